// The daemon-wide budget of the messages in flight: what waits, what is
// refused, and that waiting sessions always get their turn.
#include "MessageBudget.h"
#include "Session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using RefHost::BudgetShare;
using RefHost::MessageBudget;
using Result = RefHost::BudgetShare::Result;

namespace {

constexpr auto kLong = std::chrono::seconds(30);

TEST(Budget, SharedPartIsGrantedAtOnceAndGivenBack)
{
    MessageBudget budget(100, 60); // 40 shared
    BudgetShare a(&budget);
    BudgetShare b(&budget);
    EXPECT_EQ(a.hold(30), Result::Granted);
    EXPECT_EQ(b.hold(10), Result::Granted);
    EXPECT_EQ(budget.reserved(), 40u);
    EXPECT_FALSE(a.holdsLane());
    EXPECT_EQ(a.hold(5), Result::Granted); // shrinking
    EXPECT_EQ(budget.reserved(), 15u);
    EXPECT_EQ(budget.waits(), 0u);
}

// A session that finds the shared part taken takes the free lane and never
// waits within its message; the next one waits for the lane until the
// message is answered.
TEST(Budget, TheLaneGoesToOneSessionAtATimeInTheOrderTheyCame)
{
    MessageBudget budget(100, 60);
    BudgetShare filler(&budget);
    ASSERT_EQ(filler.hold(40), Result::Granted);
    BudgetShare first(&budget);
    ASSERT_EQ(first.hold(50), Result::Granted);
    EXPECT_TRUE(first.holdsLane());
    BudgetShare second(&budget);
    std::future<Result> waiting = std::async(std::launch::async, [&] { return second.hold(20); });
    // It cannot be granted before the lane comes back: it stays queued.
    while (budget.waits() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(first.hold(60), Result::Granted) << "the lane holder grows without waiting";
    EXPECT_EQ(first.hold(61), Result::TooLarge);
    first.endMessage(0);
    ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Result::Granted);
    EXPECT_TRUE(second.holdsLane());
    EXPECT_LE(budget.peakReserved(), budget.total());
}

TEST(Budget, MoreThanTheLaneIsRefusedWithoutWaiting)
{
    MessageBudget budget(100, 60);
    BudgetShare share(&budget);
    EXPECT_EQ(share.hold(61), Result::TooLarge);
    EXPECT_EQ(share.held(), 0u);
    EXPECT_EQ(budget.waits(), 0u);
}

TEST(Budget, StoppingWakesTheWaitingSessions)
{
    MessageBudget budget(100, 60);
    BudgetShare shared(&budget);
    ASSERT_EQ(shared.hold(40), Result::Granted);
    BudgetShare holder(&budget);
    ASSERT_EQ(holder.hold(60), Result::Granted);
    BudgetShare waiter(&budget);
    std::future<Result> waiting = std::async(std::launch::async, [&] { return waiter.hold(10); });
    while (budget.waits() == 0) {
        std::this_thread::yield();
    }
    budget.stop();
    ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Result::Stopped);
}

TEST(Budget, ASessionThatEndsGivesEverythingBack)
{
    MessageBudget budget(100, 60);
    {
        BudgetShare share(&budget);
        ASSERT_EQ(share.hold(40), Result::Granted);
        EXPECT_FALSE(share.holdsLane());
        ASSERT_EQ(share.hold(90), Result::Granted) << "40 shared and 50 of the lane";
        EXPECT_TRUE(share.holdsLane());
    }
    EXPECT_EQ(budget.reserved(), 0u);
    BudgetShare next(&budget);
    EXPECT_EQ(next.hold(40), Result::Granted);
    EXPECT_EQ(next.hold(100), Result::Granted) << "the lane came back with the session";
}

// Many sessions growing messages step by step, as sessions read them, with
// the budget far smaller than their sum: every message completes (no
// deadlock: all would wait for ever without the lane) and the reservations
// never pass the budget.
TEST(Concurrency, SessionsGrowingMessagesAtOnceAllComplete)
{
    constexpr std::size_t kLane = 1000;
    MessageBudget budget(1300, kLane);
    constexpr int kSessions = 8;
    constexpr int kMessages = 20;
    std::atomic<int> completed{0};
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s) {
        sessions.emplace_back([&, s] {
            BudgetShare share(&budget);
            for (int m = 0; m < kMessages; ++m) {
                std::size_t size = 100 + static_cast<std::size_t>((s * 7 + m * 13) % 9) * 100;
                bool ok = true;
                for (std::size_t held = 50; held <= size && ok; held += 50) {
                    ok = share.hold(held) == Result::Granted;
                }
                if (ok) {
                    completed.fetch_add(1);
                }
                share.endMessage(0);
            }
        });
    }
    for (std::thread& session : sessions) {
        session.join();
    }
    EXPECT_EQ(completed.load(), kSessions * kMessages);
    EXPECT_LE(budget.peakReserved(), budget.total());
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(Budget, WithoutABudgetEverythingIsGranted)
{
    BudgetShare share(nullptr);
    EXPECT_EQ(share.hold(std::size_t(1) << 40), Result::Granted);
}

// The cost of a message covers its bytes and its parse, and the largest
// message within a budget is the largest whose cost fits it.
TEST(Budget, LargestMessageWithinABudget)
{
    std::size_t const mib = 1024 * 1024;
    EXPECT_GE(RefHost::messageCost(16 * mib), 16 * mib + RefHost::parserMemoryLimit(16 * mib));
    EXPECT_EQ(RefHost::largestMessageWithin(RefHost::kDefaultMemoryBudget, 16 * mib), 16 * mib)
        << "the default budget holds a message at the default limit";
    std::size_t fits = RefHost::largestMessageWithin(32 * mib, 16 * mib);
    EXPECT_LT(fits, 16 * mib);
    EXPECT_LE(RefHost::messageCost(fits), 32 * mib);
    EXPECT_GT(RefHost::messageCost(fits + 1), 32 * mib);
}

} // namespace
