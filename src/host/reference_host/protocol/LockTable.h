// The global locks of the datastores kept here (RFC 6241 sections 7.5 and
// 7.6), and the saves in progress on them: one table for all sessions of a
// daemon, one of its own for a single session.
#ifndef REFHOST_LOCK_TABLE_H
#define REFHOST_LOCK_TABLE_H

#include "protocol/MonitoringState.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace RefHost {

/// The datastores kept here.
enum class Datastore { Running, Startup };

inline constexpr std::size_t kDatastoreCount = 2;

/// "running" or "startup".
char const* datastoreName(Datastore datastore);
/// The datastore of that name; none for any other (candidate, a URL).
std::optional<Datastore> datastoreNamed(std::string_view name);

/// Who holds a lock, or is saving.
struct LockOwner {
    std::uint32_t sessionId = 0; ///< 0: not a NETCONF session
    std::string user;
};

/// What a lock, an unlock or the start of a save met.
enum class LockOutcome {
    Granted,
    HeldByOther,     ///< the lock is another session's (holder says whose)
    HeldBySelf,      ///< lock: this session holds it already
    NotLocked,       ///< unlock: nobody holds it
    WriteInProgress, ///< lock: a save did not end within the deadline
    Cancelled        ///< lock: the session was cancelled while it waited
};

struct LockResult {
    LockOutcome outcome = LockOutcome::Granted;
    LockOwner holder; ///< the lock's holder, or the saving session
};

/// The locks of running and startup, and how many saves are in progress on
/// each. A lock and a save on the same datastore are ordered: a save is
/// refused (HeldByOther) when another session holds the lock, and a lock
/// that meets a save in progress waits until the save ends, so it is never
/// granted in the middle of one. The wait ends at the deadline
/// (WriteInProgress, naming the saving session) or when *cancelled is set
/// (Cancelled), checked at least every kWaitCheck.
///
/// (In the daemon, requests run one at a time in its lane, so a lock never
/// meets a save there; the table keeps the order whoever calls it.)
class LockTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWaitCheck{200};

    LockResult lock(Datastore datastore, LockOwner const& owner,
                    std::optional<Clock::time_point> deadline,
                    std::atomic<bool> const* cancelled = nullptr);
    /// Only the holder unlocks: HeldByOther or NotLocked otherwise.
    LockResult unlock(Datastore datastore, std::uint32_t sessionId);
    /// Every lock of the session ends (whatever ended the session).
    void releaseAll(std::uint32_t sessionId);

    /// A save into the datastore starts: refused with HeldByOther when
    /// another session holds its lock. Granted saves end with endWrite().
    LockResult beginWrite(Datastore datastore, LockOwner const& owner);
    void endWrite(Datastore datastore);

    std::optional<LockOwner> holder(Datastore datastore) const;
    /// The lock of the datastore of that name as <netconf-state> shows it
    /// (a Monitoring::LockLookup); none when it is not locked or not kept.
    std::optional<Monitoring::LockInfo> lockInfo(std::string const& datastore) const;

private:
    struct Slot {
        std::optional<LockOwner> lock;
        Monitoring::WallClock::time_point since{};
        std::size_t writes = 0;
        LockOwner writer; ///< the latest save's session
    };

    Slot& slot(Datastore datastore) { return _slots[static_cast<std::size_t>(datastore)]; }

    mutable std::mutex _mutex;
    std::condition_variable _writesEnded;
    std::array<Slot, kDatastoreCount> _slots{};
};

/// A save in progress for one scope, once beginWrite() granted it.
class WriteInProgress {
public:
    WriteInProgress(LockTable& table, Datastore datastore) : _table(table), _datastore(datastore)
    {
    }
    ~WriteInProgress() { _table.endWrite(_datastore); }
    WriteInProgress(WriteInProgress const&) = delete;
    WriteInProgress& operator=(WriteInProgress const&) = delete;

private:
    LockTable& _table;
    Datastore _datastore;
};

} // namespace RefHost

#endif
