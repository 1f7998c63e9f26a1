// The daemon-wide bound on the memory that the messages of all sessions may
// take while they are received, parsed and answered, and the one lane in
// which messages are parsed and executed, taken by users in turn.
#ifndef REFHOST_MESSAGE_BUDGET_H
#define REFHOST_MESSAGE_BUDGET_H

#include "Defaults.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>

namespace RefHost {


/// How a wait for memory or for the lane ended.
enum class WaitResult {
    Granted,
    Stopped,   ///< the daemon is stopping
    TimedOut,  ///< the session's deadline passed first
    Cancelled, ///< the session is being closed (to make room, or its peer is gone)
    TooLarge   ///< more than could ever be granted: waiting would not help
};

char const* waitResultName(WaitResult result);

class BudgetShare;

/// What bounds a wait: the session's deadline (none: no limit) and its
/// cancellation flag (null: none). A wait checks both at least every
/// kWaitCheck, whatever wakes it.
struct WaitLimit {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::atomic<bool> const* cancelled = nullptr;

    static constexpr std::chrono::milliseconds kWaitCheck{200};
};

/// Bytes that the sessions of a daemon reserve before they hold them.
///
/// The budget is split three ways:
/// - the lane: what the parse of the costliest message allowed may take.
///   Only the session that holds the FairLane parses, so this part is
///   never shared and never waited for;
/// - a floor for every session the daemon serves at once: what a session
///   holds up to its floor is granted at once. Small requests, their
///   replies and the hello stay within it, so an honest user never waits
///   for memory, whatever the others hold;
/// - the rest, shared by the bytes of sessions beyond their floor: one
///   session of a user at a time grows beyond its floor, up to userShare,
///   and as many users at once as the rest holds shares. That session never
///   waits again until it is back within its floor, so two sessions never
///   wait for each other's bytes. Another session that would pass its floor
///   waits, unread, until the turn of its user is free, its deadline
///   passes, it is cancelled or the daemon stops.
class MessageBudget {
public:
    /// total: the whole budget; lane: the parse of the costliest message;
    /// floor: per session, sessions of them; userShare: of what is left, the
    /// most one user holds. Parts that do not fit total are cut.
    MessageBudget(std::size_t total, std::size_t lane, std::size_t floor, std::size_t sessions,
                  std::size_t userShare);
    MessageBudget(MessageBudget const&) = delete;
    MessageBudget& operator=(MessageBudget const&) = delete;

    std::size_t total() const { return _total; }
    std::size_t lane() const { return _lane; }
    std::size_t floor() const { return _floor; }
    /// What is shared beyond the floors.
    std::size_t extra() const { return _extra; }
    std::size_t userShare() const { return _userShare; }

    /// Wakes every waiting session; growing beyond the floor fails from now on.
    void stop();

    /// The lane is in use for a parse of bytes at most, or free again (0):
    /// counted in reserved() only, it is never waited for.
    void useLane(std::size_t bytes);

    /// Bytes reserved now (the lane counted while in use), and the most
    /// reserved at any time.
    std::size_t reserved() const;
    std::size_t peakReserved() const;
    /// How many times a session had to wait.
    std::uint64_t waits() const;

private:
    friend class BudgetShare;

    void notePeakLocked();

    std::size_t const _total;
    std::size_t const _lane;
    std::size_t const _floor;
    std::size_t const _extra;
    std::size_t const _userShare;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::size_t _floorsUsed = 0;
    std::size_t _extraUsed = 0;
    std::size_t _laneUsed = 0;
    /// The one session of each user that may grow beyond its floor.
    std::map<std::uint64_t, BudgetShare const*> _growing;
    std::size_t const _growingMost;
    std::size_t _peak = 0;
    std::uint64_t _waits = 0;
    bool _stopped = false;
};

/// What one session holds of a budget, charged to its user. Without a
/// budget (null) every request is granted at once. Gives everything back
/// when destroyed.
class BudgetShare {
public:
    BudgetShare(MessageBudget* budget, std::uint64_t user) : _budget(budget), _user(user) {}
    ~BudgetShare();
    BudgetShare(BudgetShare const&) = delete;
    BudgetShare& operator=(BudgetShare const&) = delete;

    /// Sets what this session holds to bytes. Shrinking never waits; growing
    /// beyond the floor waits for room within the limit.
    WaitResult hold(std::size_t bytes, WaitLimit const& limit = {});

    /// Sets what this session holds to bytes if that needs no wait.
    bool tryHold(std::size_t bytes);

    std::size_t held() const { return _floorPart + _extraPart; }
    /// How many times this session has waited.
    std::uint64_t waits() const { return _waits; }

private:
    /// The result of growing to bytes now, or nothing when it must wait.
    std::optional<WaitResult> growLocked(std::size_t bytes);
    void setLocked(std::size_t floorPart, std::size_t extraPart);

    MessageBudget* _budget;
    std::uint64_t _user;
    std::size_t _floorPart = 0;
    std::size_t _extraPart = 0;
    std::uint64_t _waits = 0;
};

/// The one lane in which sessions parse and execute their messages (the
/// extension's execute is serialised anyway). It is handed to users in
/// turn: when it comes free, it goes to the waiting session of the user
/// served least recently (a user never served first), and among one user's
/// sessions in the order they came. An honest user's request so waits for
/// at most the message in progress and one of each other user waiting,
/// however many messages one user has queued.
class FairLane {
public:
    FairLane() = default;
    FairLane(FairLane const&) = delete;
    FairLane& operator=(FairLane const&) = delete;

    /// Waits for the lane for the user's session, within the limit.
    WaitResult acquire(std::uint64_t user, WaitLimit const& limit);
    /// Gives the lane back; it goes to the next user in turn.
    void release();
    /// Wakes every waiting session; acquiring fails from now on.
    void stop();

    /// How many times a session had to wait, and how many are waiting now.
    std::uint64_t waits() const;
    std::size_t waiting() const;

private:
    struct Waiter {
        std::uint64_t user;
        std::uint64_t arrival;
        bool granted = false;
    };

    void grantLocked(std::uint64_t user);
    void passOnLocked();

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _busy = false;
    bool _stopped = false;
    std::uint64_t _turns = 0;
    std::uint64_t _arrivals = 0;
    std::uint64_t _waits = 0;
    std::map<std::uint64_t, std::uint64_t> _lastServed;
    std::list<Waiter*> _waiting;
};

/// Holds the lane for one scope once acquire() has granted it.
class LaneTurn {
public:
    LaneTurn() = default;
    LaneTurn(LaneTurn const&) = delete;
    LaneTurn& operator=(LaneTurn const&) = delete;
    ~LaneTurn() { release(); }

    /// Waits for the lane (null: granted at once).
    WaitResult take(FairLane* lane, std::uint64_t user, WaitLimit const& limit);
    void release();

private:
    FairLane* _lane = nullptr;
};

} // namespace RefHost

#endif
