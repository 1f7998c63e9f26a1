// The global locks of the datastores, and the saves in progress on them.
#include "protocol/LockTable.h"

#include <algorithm>

namespace RefHost {

char const* datastoreName(Datastore datastore)
{
    return datastore == Datastore::Running ? "running" : "startup";
}

std::optional<Datastore> datastoreNamed(std::string_view name)
{
    if (name == "running") {
        return Datastore::Running;
    }
    if (name == "startup") {
        return Datastore::Startup;
    }
    return std::nullopt;
}

LockResult LockTable::lock(Datastore datastore, LockOwner const& owner,
                           std::optional<Clock::time_point> deadline,
                           std::atomic<bool> const* cancelled)
{
    std::unique_lock<std::mutex> guard(_mutex);
    Slot& entry = slot(datastore);
    // Each pass re-reads the slot under the mutex: an existing lock ends the call at once
    // (HeldBySelf when the same session holds it), and the lock is granted only when no save is
    // counted.
    for (;;) {
        if (entry.lock) {
            bool self = entry.lock->sessionId == owner.sessionId;
            return {self ? LockOutcome::HeldBySelf : LockOutcome::HeldByOther, *entry.lock};
        }
        if (entry.writes == 0) {
            break;
        }
        // A save is in progress: the lock is granted after it ends.
        if (cancelled != nullptr && cancelled->load()) {
            return {LockOutcome::Cancelled, entry.writer};
        }
        auto now = Clock::now();
        if (deadline && now >= *deadline) {
            return {LockOutcome::WriteInProgress, entry.writer};
        }
        // In this table only endWrite() notifies _writesEnded, so the wait is capped at kWaitCheck
        // to notice the flag; with a deadline 500 ms away the waits run about 200, 200 and 100 ms,
        // then WriteInProgress if the save is still counted.
        auto until = now + kWaitCheck;
        _writesEnded.wait_until(guard, deadline ? std::min(until, *deadline) : until);
    }
    entry.lock = owner;
    entry.since = Monitoring::WallClock::now();
    return {LockOutcome::Granted, owner};
}

LockResult LockTable::unlock(Datastore datastore, std::uint32_t sessionId)
{
    std::lock_guard<std::mutex> guard(_mutex);
    Slot& entry = slot(datastore);
    if (!entry.lock) {
        return {LockOutcome::NotLocked, {}};
    }
    if (entry.lock->sessionId != sessionId) {
        return {LockOutcome::HeldByOther, *entry.lock};
    }
    LockOwner was = *entry.lock;
    entry.lock.reset();
    return {LockOutcome::Granted, was};
}

void LockTable::releaseAll(std::uint32_t sessionId)
{
    std::lock_guard<std::mutex> guard(_mutex);
    for (Slot& entry : _slots) {
        if (entry.lock && entry.lock->sessionId == sessionId) {
            entry.lock.reset();
        }
    }
}

LockResult LockTable::beginWrite(Datastore datastore, LockOwner const& owner)
{
    std::lock_guard<std::mutex> guard(_mutex);
    Slot& entry = slot(datastore);
    // The lock's holder, or any session when nobody holds it, may save; the counter lets saves
    // overlap, and writer keeps only the latest one.
    if (entry.lock && entry.lock->sessionId != owner.sessionId) {
        return {LockOutcome::HeldByOther, *entry.lock};
    }
    ++entry.writes;
    entry.writer = owner;
    return {LockOutcome::Granted, owner};
}

void LockTable::endWrite(Datastore datastore)
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        Slot& entry = slot(datastore);
        if (entry.writes > 0) {
            --entry.writes;
        }
    }
    // Notifying after the mutex is released lets woken lock() calls take it at once; all waiters
    // are woken because they may wait on either datastore.
    _writesEnded.notify_all();
}

std::optional<LockOwner> LockTable::holder(Datastore datastore) const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _slots[static_cast<std::size_t>(datastore)].lock;
}

std::optional<Monitoring::LockInfo> LockTable::lockInfo(std::string const& datastore) const
{
    // The name is resolved before the mutex is taken; any other name, such as candidate, yields
    // none, as does an unlocked datastore.
    std::optional<Datastore> kept = datastoreNamed(datastore);
    if (!kept) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(_mutex);
    Slot const& entry = _slots[static_cast<std::size_t>(*kept)];
    if (!entry.lock) {
        return std::nullopt;
    }
    return Monitoring::LockInfo{entry.lock->sessionId, entry.since};
}

} // namespace RefHost
