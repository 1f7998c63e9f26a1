// The daemon-wide bound on the memory that the messages of all sessions may
// take while they are received, parsed and answered.
#ifndef REFHOST_MESSAGE_BUDGET_H
#define REFHOST_MESSAGE_BUDGET_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace RefHost {

/// The daemon's default budget: one message at the default limit of 16 MiB
/// in its costliest shape (about 84 MiB: the message, four times it and
/// 4 MiB for its parse) and 12 MiB for the messages of the other sessions.
inline constexpr std::size_t kDefaultMemoryBudget = 96 * 1024 * 1024;

class BudgetShare;

/// Bytes that the sessions of a daemon reserve before they use them: the
/// bytes of a message buffered, and what its parse and answer may cost.
///
/// The budget is split in two: a shared part that any session draws from as
/// long as it has room, and a lane as large as the costliest message
/// allowed. A session that finds the shared part taken waits (its socket is
/// not read further) for room there or for the lane, which is given to the
/// waiting sessions one after the other in the order they came. The session
/// holding the lane takes everything its message still needs from it and
/// never waits, so one message always makes progress whatever the others
/// hold, and every waiting session gets its turn. The lane is given back when
/// that message has been answered.
class MessageBudget {
public:
    /// total: the whole budget. lane: what the costliest message allowed
    /// costs; a lane larger than total is cut to total.
    MessageBudget(std::size_t total, std::size_t lane);
    MessageBudget(MessageBudget const&) = delete;
    MessageBudget& operator=(MessageBudget const&) = delete;

    std::size_t total() const { return _total; }
    std::size_t lane() const { return _lane; }

    /// Wakes every waiting session; growing fails from now on.
    void stop();

    /// Bytes reserved now, and the most reserved at any time.
    std::size_t reserved() const;
    std::size_t peakReserved() const;
    /// How many times a session had to wait.
    std::uint64_t waits() const;

private:
    friend class BudgetShare;

    std::size_t const _total;
    std::size_t const _lane;
    std::size_t const _shared;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::size_t _sharedUsed = 0;
    std::size_t _laneUsed = 0;
    std::size_t _peak = 0;
    std::uint64_t _waits = 0;
    BudgetShare* _laneHolder = nullptr;
    std::deque<BudgetShare*> _queue; // waiting for the lane, first come first
    bool _stopped = false;
};

/// What one session holds of a budget. Without a budget (null) every
/// request is granted at once. Gives everything back when destroyed.
class BudgetShare {
public:
    enum class Result {
        Granted,
        Stopped,  ///< the budget was stopped while waiting
        TooLarge  ///< more than the lane: no turn would ever hold it
    };

    explicit BudgetShare(MessageBudget* budget) : _budget(budget) {}
    ~BudgetShare();
    BudgetShare(BudgetShare const&) = delete;
    BudgetShare& operator=(BudgetShare const&) = delete;

    /// Sets what this session holds to bytes. Growing waits while neither
    /// the shared part nor the lane has room; shrinking never waits.
    Result hold(std::size_t bytes);

    /// The message in hand is answered: the lane, if held, goes back, and
    /// the session keeps bytes (what it has read of the next message) in
    /// the shared part, even past its size: that is never more than one
    /// read.
    void endMessage(std::size_t bytes);

    std::size_t held() const { return _shared + _inLane; }
    /// How many times this session has waited.
    std::uint64_t waits() const { return _waits; }
    bool holdsLane() const;

private:
    void releaseLocked(std::size_t bytes);

    MessageBudget* _budget;
    std::size_t _shared = 0;
    std::size_t _inLane = 0;
    bool _queued = false;
    std::uint64_t _waits = 0;
};

} // namespace RefHost

#endif
