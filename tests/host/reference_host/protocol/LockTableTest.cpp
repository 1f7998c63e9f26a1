// The datastores' locks: who gets them, who is refused and why, their end
// with their session, and their order with the saves in progress.
#include "protocol/LockTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using RefHost::Datastore;
using RefHost::LockOutcome;
using RefHost::LockOwner;
using RefHost::LockTable;

LockOwner const alice{3, "alice"};
LockOwner const bob{4, "bob"};

// A deadline one hour ahead, long enough that any lock that waits on a save here is ended by
// endWrite or by the cancel flag and not by time running out.
LockTable::Clock::time_point far() { return LockTable::Clock::now() + std::chrono::hours(1); }

// The first lock on a datastore is Granted, a lock by another session is HeldByOther and names the
// holder, and a repeated lock by the holder is HeldBySelf.
TEST(LockTable, GrantsOneHolderAndNamesItToEveryLaterLock)
{
    LockTable table;
    EXPECT_EQ(table.lock(Datastore::Startup, alice, far()).outcome, LockOutcome::Granted);

    auto other = table.lock(Datastore::Startup, bob, far());
    EXPECT_EQ(other.outcome, LockOutcome::HeldByOther);
    EXPECT_EQ(other.holder.sessionId, 3u);
    EXPECT_EQ(other.holder.user, "alice");

    auto again = table.lock(Datastore::Startup, alice, far());
    EXPECT_EQ(again.outcome, LockOutcome::HeldBySelf);
    EXPECT_EQ(again.holder.sessionId, 3u);

    // The other datastore is locked on its own.
    EXPECT_EQ(table.lock(Datastore::Running, bob, far()).outcome, LockOutcome::Granted);
    // As <netconf-state> shows them.
    ASSERT_TRUE(table.lockInfo("running"));
    // lockInfo looks datastores up by their names as text; candidate was never locked here, so it
    // gives nothing.
    EXPECT_EQ(table.lockInfo("running")->sessionId, 4u);
    ASSERT_TRUE(table.lockInfo("startup"));
    EXPECT_EQ(table.lockInfo("startup")->sessionId, 3u);
    EXPECT_FALSE(table.lockInfo("candidate"));
}

TEST(LockTable, OnlyTheHolderUnlocks)
{
    LockTable table;
    // Unlocking a datastore that no session holds is NotLocked, even before any lock was taken.
    EXPECT_EQ(table.unlock(Datastore::Startup, 3).outcome, LockOutcome::NotLocked);
    table.lock(Datastore::Startup, alice, far());

    // A refused unlock names the holder and leaves the lock where it was.
    auto byOther = table.unlock(Datastore::Startup, bob.sessionId);
    EXPECT_EQ(byOther.outcome, LockOutcome::HeldByOther);
    EXPECT_EQ(byOther.holder.user, "alice");
    EXPECT_EQ(table.holder(Datastore::Startup)->sessionId, 3u) << "still alice's";

    EXPECT_EQ(table.unlock(Datastore::Startup, alice.sessionId).outcome, LockOutcome::Granted);
    EXPECT_FALSE(table.holder(Datastore::Startup));
    // Once alice unlocked, bob's lock is granted at once.
    EXPECT_EQ(table.lock(Datastore::Startup, bob, far()).outcome, LockOutcome::Granted);
}

TEST(LockTable, ASessionsLocksEndWithItAndNoOneElses)
{
    LockTable table;
    table.lock(Datastore::Startup, alice, far());
    table.lock(Datastore::Running, bob, far());
    // releaseAll drops only the given session's locks: alice's startup lock goes and bob's running
    // lock stays.
    table.releaseAll(alice.sessionId);
    EXPECT_FALSE(table.holder(Datastore::Startup));
    ASSERT_TRUE(table.holder(Datastore::Running));
    EXPECT_EQ(table.holder(Datastore::Running)->sessionId, 4u);
    EXPECT_EQ(table.lock(Datastore::Startup, bob, far()).outcome, LockOutcome::Granted);
}

TEST(LockTable, ASaveIsRefusedUnderAnotherSessionsLockOnly)
{
    LockTable table;
    table.lock(Datastore::Startup, alice, far());
    // A save under another session's lock is refused and names the holder, so the refusal can say
    // who holds it.
    auto refused = table.beginWrite(Datastore::Startup, bob);
    EXPECT_EQ(refused.outcome, LockOutcome::HeldByOther);
    EXPECT_EQ(refused.holder.sessionId, 3u);

    // The holder may save under its own lock; each Granted beginWrite is paired with endWrite so
    // that it holds up no later lock.
    EXPECT_EQ(table.beginWrite(Datastore::Startup, alice).outcome, LockOutcome::Granted);
    table.endWrite(Datastore::Startup);
    // Running is not locked, so bob's save on it is granted.
    EXPECT_EQ(table.beginWrite(Datastore::Running, bob).outcome, LockOutcome::Granted);
    table.endWrite(Datastore::Running);
}

TEST(LockTable, ALockIsNeverGrantedDuringASave)
{
    LockTable table;
    ASSERT_EQ(table.beginWrite(Datastore::Startup, bob).outcome, LockOutcome::Granted);

    // A deadline that has passed: refused at once, naming the saving session.
    auto refused = table.lock(Datastore::Startup, alice, LockTable::Clock::now());
    EXPECT_EQ(refused.outcome, LockOutcome::WriteInProgress);
    EXPECT_EQ(refused.holder.sessionId, 4u);
    EXPECT_FALSE(table.holder(Datastore::Startup));

    // The other datastore is not held up by it.
    EXPECT_EQ(table.lock(Datastore::Running, alice, LockTable::Clock::now()).outcome,
              LockOutcome::Granted);

    // A lock that waits is granted once the save ended, not before.
    std::atomic<bool> saveEnded{false};
    // The waiting lock runs on its own thread so this thread can end the save; the pair records
    // whether saveEnded was already set when lock returned.
    auto waiting = std::async(std::launch::async, [&] {
        auto result = table.lock(Datastore::Startup, alice, far());
        return std::make_pair(result.outcome, saveEnded.load());
    });
    // The flag is set before endWrite, so a lock granted after endWrite always sees it true, and a
    // grant seen with it false came before the save ended.
    saveEnded = true;
    table.endWrite(Datastore::Startup);
    // get waits for the thread, so it ends before the table goes out of scope.
    auto [outcome, afterSave] = waiting.get();
    EXPECT_EQ(outcome, LockOutcome::Granted);
    EXPECT_TRUE(afterSave);
}

TEST(LockTable, AWaitForASaveEndsOnCancel)
{
    LockTable table;
    // Bob's save on running is never ended in this test, so both locks below can end only through
    // the cancel flag.
    table.beginWrite(Datastore::Running, bob);

    // With the flag already set and no deadline, lock returns Cancelled without waiting.
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(table.lock(Datastore::Running, alice, std::nullopt, &cancelled).outcome,
              LockOutcome::Cancelled);

    // Cancelled while it waits, without any deadline.
    cancelled = false;
    // With no deadline this lock waits until the flag is set; whether the flag is set before or
    // during the wait, the outcome is Cancelled.
    auto waiting = std::async(std::launch::async, [&] {
        return table.lock(Datastore::Running, alice, std::nullopt, &cancelled).outcome;
    });
    cancelled = true;
    EXPECT_EQ(waiting.get(), LockOutcome::Cancelled);
    // A cancelled wait leaves the datastore unlocked.
    EXPECT_FALSE(table.holder(Datastore::Running));
}

} // namespace
