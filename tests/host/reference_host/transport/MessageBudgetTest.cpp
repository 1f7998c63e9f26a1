// The daemon-wide budget of the messages in flight and the lane that users
// take in turn: what is granted at once, what waits and how every wait
// ends, and that one user's holdings or queue never hold another up.
#include "transport/MessageBudget.h"
#include "transport/Session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using RefHost::BudgetShare;
using RefHost::FairLane;
using RefHost::MessageBudget;
using RefHost::WaitLimit;
using RefHost::WaitResult;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLong = std::chrono::seconds(30);

WaitLimit within(std::chrono::milliseconds time) { return WaitLimit{Clock::now() + time, nullptr}; }

// total 1000: lane 200, two sessions with a floor of 100, 600 shared of
// which a user holds at most 300.
MessageBudget smallBudget() { return MessageBudget(1000, 200, 100, 2, 300); }

TEST(Budget, FloorIsGrantedAtOnceAndTheRestWithinTheUsersShare)
{
    MessageBudget budget = smallBudget();
    EXPECT_EQ(budget.extra(), 600u);
    BudgetShare a(&budget, 1);
    BudgetShare b(&budget, 1);
    BudgetShare c(&budget, 2);
    EXPECT_EQ(a.hold(100), WaitResult::Granted);
    EXPECT_EQ(b.hold(100), WaitResult::Granted) << "floors need no wait";
    EXPECT_EQ(a.hold(400), WaitResult::Granted) << "user 1's whole share beyond the floor";
    EXPECT_EQ(a.hold(401), WaitResult::TooLarge) << "more than a user's share: never";
    EXPECT_EQ(b.hold(150, within(std::chrono::milliseconds(50))), WaitResult::TimedOut)
        << "one session of a user grows beyond its floor at a time";
    EXPECT_EQ(c.hold(400, within(std::chrono::milliseconds(50))), WaitResult::Granted)
        << "another user's share is there";
    EXPECT_EQ(budget.reserved(), 900u);
    EXPECT_EQ(a.hold(50), WaitResult::Granted) << "shrinking";
    EXPECT_EQ(b.hold(150, within(std::chrono::milliseconds(50))), WaitResult::Granted)
        << "user 1's turn to grow came back";
    EXPECT_LE(budget.peakReserved(), budget.total());
}

// What one user holds beyond its floors leaves another user its own share
// and every session its floor.
TEST(Budget, OneUsersHoldingsLeaveAnotherUserItsShare)
{
    MessageBudget budget(1000, 200, 100, 4, 200);
    std::vector<std::unique_ptr<BudgetShare>> hostile;
    for (int i = 0; i < 3; ++i) {
        hostile.push_back(std::make_unique<BudgetShare>(&budget, 1));
        hostile.back()->hold(100 + (i == 0 ? 200 : 0), within(std::chrono::milliseconds(10)));
    }
    BudgetShare honest(&budget, 2);
    EXPECT_EQ(honest.hold(100), WaitResult::Granted) << "its floor at once";
    EXPECT_EQ(honest.hold(300, within(std::chrono::milliseconds(10))), WaitResult::Granted)
        << "its own share beyond the floor";
}

TEST(Budget, AWaitEndsWhenRoomComesBackAtItsDeadlineWhenCancelledAndAtStop)
{
    MessageBudget budget = smallBudget();
    BudgetShare holder(&budget, 1);
    ASSERT_EQ(holder.hold(400), WaitResult::Granted);
    BudgetShare waiter(&budget, 1);

    std::future<WaitResult> granted =
        std::async(std::launch::async, [&] { return waiter.hold(150, within(kLong)); });
    while (budget.waits() == 0) {
        std::this_thread::yield();
    }
    holder.hold(100);
    ASSERT_EQ(granted.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(granted.get(), WaitResult::Granted);

    waiter.hold(0);
    ASSERT_EQ(holder.hold(400, within(kLong)), WaitResult::Granted);
    std::atomic<bool> cancelled{false};
    std::future<WaitResult> cancel = std::async(std::launch::async, [&] {
        return waiter.hold(300, WaitLimit{std::nullopt, &cancelled});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancelled = true;
    ASSERT_EQ(cancel.wait_for(kLong), std::future_status::ready)
        << "a cancelled session wakes without a notification";
    EXPECT_EQ(cancel.get(), WaitResult::Cancelled);

    std::future<WaitResult> stopped =
        std::async(std::launch::async, [&] { return waiter.hold(300); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    budget.stop();
    ASSERT_EQ(stopped.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(stopped.get(), WaitResult::Stopped);
    EXPECT_EQ(waiter.hold(100), WaitResult::Granted) << "the floor needs no wait, even now";
}

TEST(Budget, ASessionThatEndsGivesEverythingBack)
{
    MessageBudget budget = smallBudget();
    {
        BudgetShare share(&budget, 1);
        ASSERT_EQ(share.hold(400), WaitResult::Granted);
    }
    EXPECT_EQ(budget.reserved(), 0u);
    BudgetShare next(&budget, 1);
    EXPECT_EQ(next.hold(400), WaitResult::Granted) << "the share came back with the session";
    BudgetShare none(nullptr, 1);
    EXPECT_EQ(none.hold(SIZE_MAX), WaitResult::Granted) << "no budget, no bound";
}

// Many sessions of a few users growing messages step by step, with the
// budget far smaller than their sum: every message completes and the
// reservations never pass the budget.
TEST(Concurrency, SessionsGrowingMessagesAtOnceAllComplete)
{
    MessageBudget budget(2000, 500, 100, 8, 400);
    constexpr int kSessions = 8;
    constexpr int kMessages = 20;
    std::atomic<int> completed{0};
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s) {
        sessions.emplace_back([&, s] {
            BudgetShare share(&budget, static_cast<std::uint64_t>(s % 3));
            for (int m = 0; m < kMessages; ++m) {
                std::size_t size = 100 + static_cast<std::size_t>((s * 7 + m * 13) % 5) * 100;
                bool ok = true;
                for (std::size_t held = 50; held <= size && ok; held += 50) {
                    ok = share.hold(held, within(kLong)) == WaitResult::Granted;
                }
                completed.fetch_add(ok ? 1 : 0);
                share.hold(0);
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

// The lane goes to the user served least recently: a user that queued
// many messages gets one turn, then the user that came later.
TEST(Lane, UsersTakeTurnsWhateverOneOfThemHasQueued)
{
    FairLane lane;
    ASSERT_EQ(lane.acquire(1, {}), WaitResult::Granted);
    std::mutex mutex;
    std::vector<std::uint64_t> order;
    std::vector<std::thread> waiting;
    auto queue = [&](std::uint64_t user) {
        std::size_t before = lane.waiting();
        waiting.emplace_back([&, user] {
            if (lane.acquire(user, WaitLimit{Clock::now() + kLong, nullptr}) ==
                WaitResult::Granted) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(user);
                }
                lane.release();
            }
        });
        while (lane.waiting() == before) {
            std::this_thread::yield();
        }
    };
    for (int i = 0; i < 4; ++i) {
        queue(1);
    }
    queue(2);
    queue(3);
    lane.release();
    for (std::thread& thread : waiting) {
        thread.join();
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 1, 1, 1, 1}))
        << "users 2 and 3 were never served; user 1's queue comes after them";
}

TEST(Lane, AWaitEndsAtItsDeadlineWhenCancelledAndAtStop)
{
    FairLane lane;
    ASSERT_EQ(lane.acquire(1, {}), WaitResult::Granted);
    EXPECT_EQ(lane.acquire(2, within(std::chrono::milliseconds(30))), WaitResult::TimedOut);
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(lane.acquire(2, WaitLimit{std::nullopt, &cancelled}), WaitResult::Cancelled);
    EXPECT_EQ(lane.waiting(), 0u) << "a waiter that gave up left the queue";
    std::future<WaitResult> stopped =
        std::async(std::launch::async, [&] { return lane.acquire(3, {}); });
    while (lane.waiting() == 0) {
        std::this_thread::yield();
    }
    lane.stop();
    ASSERT_EQ(stopped.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(stopped.get(), WaitResult::Stopped);
    lane.release();
    EXPECT_EQ(lane.acquire(1, {}), WaitResult::Stopped);
}

// The default budget holds the default limit with a floor for every
// session; a limit it cannot hold is lowered to the largest it can.
TEST(Budget, LayoutOfABudget)
{
    std::size_t const mib = 1024 * 1024;
    RefHost::BudgetLayout fits =
        RefHost::layOutBudget(RefHost::Defaults::kMemoryBudget, 64, RefHost::Defaults::kMaxMessageSize);
    EXPECT_EQ(fits.maxMessageSize, RefHost::Defaults::kMaxMessageSize);
    EXPECT_EQ(fits.floor, RefHost::kSessionFloor);
    EXPECT_GE(fits.lane, RefHost::parserMemoryLimit(fits.maxMessageSize));
    EXPECT_LE(fits.lane + fits.floor * 64 + fits.userShare * RefHost::kUserShareDivisor,
              fits.total);

    RefHost::BudgetLayout lowered = RefHost::layOutBudget(32 * mib, 64, 16 * mib);
    EXPECT_LT(lowered.maxMessageSize, 16 * mib);
    EXPECT_LE(RefHost::receiveCost(lowered.maxMessageSize), lowered.floor + lowered.userShare);
    RefHost::BudgetLayout above = RefHost::layOutBudget(32 * mib, 64, lowered.maxMessageSize + 1);
    EXPECT_EQ(above.maxMessageSize, lowered.maxMessageSize) << "the largest that fits";
}


// The time a message or a reply may take at the minimum rate, computed in
// 64 bits on every target: sizes whose product with 1000 passes 2^32 (a
// too-big message of megabytes on a 32-bit node) or 2^64, up to the cap.
TEST(Limits, TimeAtTheMinimumRateDoesNotWrap)
{
    struct Case {
        std::uint64_t bytes;
        std::uint64_t rate;
        long long milliseconds;
    };
    long long const month = 30ll * 24 * 3600 * 1000;
    for (Case const& c : std::vector<Case>{
             {1000, 500, 2000},
             {4'294'968ull, 500, 8'589'936ll},            // bytes * 1000 just past 2^32
             {20ull * 1000 * 1000, 500, 40'000'000ll},    // a too-big 20 MB message
             {5'000'000'000ull, 1'000'000, 5'000'000ll},  // bytes themselves past 2^32
             {2'000'000'000'000'000ull, 1024 * 1024 * 1024, 1'862'645'149ll}, // past 2^60
             {UINT64_MAX, 1, month},                      // capped, not wrapped
             {1000, 0, 0}}) {                             // no rate, no limit
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(RefHost::timeAtRate(c.bytes, c.rate).count(), c.milliseconds);
    }
    // A message sent at 200 times the minimum rate always arrives within
    // the time that rate allows.
    for (std::uint64_t bytes = 1000; bytes < (1ull << 40); bytes *= 7) {
        auto sent = RefHost::timeAtRate(bytes, 200 * RefHost::Defaults::kMinRate);
        EXPECT_LE(sent, RefHost::timeAtRate(bytes, RefHost::Defaults::kMinRate)) << bytes;
    }
}

} // namespace
