// The open sessions of the host and its statistics.
#include "transport/SessionRegistry.h"

#include <algorithm>

namespace RefHost {

namespace {

// Adds one to the single counter that what selects; count() calls this twice per message, once for
// the session and once for the totals.
void add(Monitoring::Counters& counters, SessionCount what)
{
    // zero-based-counter32: wraps at 2^32 as unsigned arithmetic does.
    switch (what) {
    case SessionCount::Rpc:
        ++counters.inRpcs;
        break;
    case SessionCount::BadRpc:
        ++counters.inBadRpcs;
        break;
    case SessionCount::RpcError:
        ++counters.outRpcErrors;
        break;
    case SessionCount::Notification:
        ++counters.outNotifications;
        break;
    }
}

} // namespace

SessionRegistry::SessionRegistry(WallClock::time_point startTime)
{
    _statistics.startTime = startTime;
}

void SessionRegistry::open(std::uint32_t id, std::string user, Ending ending)
{
    std::lock_guard<std::mutex> lock(_mutex);
    Entry entry;
    entry.info.id = id;
    entry.info.user = std::move(user);
    entry.info.loginTime = WallClock::now();
    entry.ending = std::move(ending);
    // A repeated id replaces the earlier entry in the map, and inSessions is still incremented for
    // it.
    _open[id] = std::move(entry);
    ++_statistics.inSessions;
}

void SessionRegistry::close(std::uint32_t id, bool dropped)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _open.find(id);
        if (found == _open.end()) {
            return;
        }
        // kill() sets killed under this same lock before it cancels, so a session ended through
        // kill() never adds to droppedSessions, whatever the caller passes.
        if (dropped && !found->second.killed) {
            ++_statistics.droppedSessions;
        }
        _open.erase(found);
    }
    // Notified after the lock is released, so that kill() can wake, take the lock and see the
    // entry gone.
    _closed.notify_all();
}

void SessionRegistry::badHello()
{
    std::lock_guard<std::mutex> lock(_mutex);
    ++_statistics.inBadHellos;
}

void SessionRegistry::count(std::uint32_t id, SessionCount what)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _open.find(id);
    if (found != _open.end()) {
        add(found->second.info.counters, what);
    }
    // The totals are counted even for an id that is no longer open; the session's own counters
    // only while its entry exists.
    add(_statistics.counters, what);
}

bool SessionRegistry::isOpen(std::uint32_t id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _open.count(id) != 0;
}

std::size_t SessionRegistry::openCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _open.size();
}

void SessionRegistry::snapshot(Monitoring::State& state) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The copy is made under the lock, so the sessions and the statistics match each other at one
    // moment.
    state.sessions.clear();
    state.sessions.reserve(_open.size());
    for (auto const& [id, entry] : _open) {
        state.sessions.push_back(entry.info);
    }
    state.statistics = _statistics;
}

KillResult SessionRegistry::kill(std::uint32_t target, std::string const& reason,
                                 WaitLimit const& limit)
{
    std::unique_lock<std::mutex> lock(_mutex);
    auto found = _open.find(target);
    if (found == _open.end()) {
        return KillResult::NotOpen;
    }
    // Marked before the session is told to end, so that its close() sees the flag.
    found->second.killed = true;
    Ending& ending = found->second.ending;
    if (ending.control) {
        ending.control->cancel(reason);
    }
    // This runs with the registry's lock held, so it must not call back into the registry:
    // std::mutex is not recursive and the call would deadlock.
    if (ending.shutConnection) {
        ending.shutConnection();
    }
    // The session leaves the registry when its loop has ended: whatever
    // it had in hand is answered or refused by then. The wait looks at the
    // killer's cancel between short waits.
    for (;;) {
        // Ended is checked before the cancel flag and the deadline, so a session that has already
        // left the registry always reports Ended.
        if (_open.count(target) == 0) {
            return KillResult::Ended;
        }
        if (limit.cancelled != nullptr && limit.cancelled->load()) {
            return KillResult::Cancelled;
        }
        auto next = std::chrono::steady_clock::now() + WaitLimit::kWaitCheck;
        if (limit.deadline) {
            if (std::chrono::steady_clock::now() >= *limit.deadline) {
                return KillResult::TimedOut;
            }
            next = std::min(next, *limit.deadline);
        }
        // wait_until releases the lock while it waits, so the ending session's close() can remove
        // the entry. Each wait is at most kWaitCheck, so a cancel is seen without a notification.
        _closed.wait_until(lock, next);
    }
}

} // namespace RefHost
