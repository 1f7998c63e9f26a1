// The daemon-wide bound on the memory of the messages in flight, and the
// lane that users take in turn.
#include "transport/MessageBudget.h"

#include <algorithm>

namespace RefHost {

namespace {

using Clock = std::chrono::steady_clock;

/// Waits on the condition for at most the check interval or up to the
/// deadline; returns how the wait must end, or nothing to go on waiting.
std::optional<WaitResult> waitOnce(std::condition_variable& changed,
                                   std::unique_lock<std::mutex>& lock, WaitLimit const& limit)
{
    // Wakes at the latest kWaitCheck from now, or at the deadline if that comes first: with a
    // deadline 50 ms away the wait lasts at most 50 ms, with none at most 200 ms, so the cancel
    // flag is seen even when nobody notifies.
    Clock::time_point wake = Clock::now() + WaitLimit::kWaitCheck;
    if (limit.deadline && *limit.deadline < wake) {
        wake = *limit.deadline;
    }
    changed.wait_until(lock, wake);
    // Checked before the deadline, so a session both cancelled and late reports Cancelled; a
    // notify or spurious wake with neither set returns nothing and the caller re-checks its own
    // condition.
    if (limit.cancelled != nullptr && limit.cancelled->load()) {
        return WaitResult::Cancelled;
    }
    if (limit.deadline && Clock::now() >= *limit.deadline) {
        return WaitResult::TimedOut;
    }
    return std::nullopt;
}

} // namespace

char const* waitResultName(WaitResult result)
{
    switch (result) {
    case WaitResult::Granted:
        return "granted";
    case WaitResult::Stopped:
        return "the daemon is stopping";
    case WaitResult::TimedOut:
        return "the session's time limit passed";
    case WaitResult::Cancelled:
        return "the session is being closed";
    case WaitResult::TooLarge:
        return "more than the budget can ever hold";
    }
    return "unknown";
}

// Parts are cut in order lane, floors, extra. Example: total 1000, lane 100, floor 50, 10
// sessions, userShare 200 gives floor 50 (under 900/10), extra 400 and 2 users growing at once;
// with floor 200 the floor is cut to 90, extra and userShare become 0, and no session can grow
// past its floor.
MessageBudget::MessageBudget(std::size_t total, std::size_t lane, std::size_t floor,
                             std::size_t sessions, std::size_t userShare)
    : _total(total),
      _lane(std::min(lane, total)),
      _floor(sessions == 0 ? 0 : std::min(floor, (total - _lane) / sessions)),
      _extra(total - _lane - _floor * sessions),
      _userShare(std::min(userShare, _extra)),
      _growingMost(_userShare == 0 ? 0 : _extra / _userShare)
{
}

// Growing past the floor then returns Stopped; shrinking stays granted, since growLocked checks
// the stop only after the shrink case.
void MessageBudget::stop()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped = true;
    _changed.notify_all();
}

void MessageBudget::useLane(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Replaces rather than adds, since one parse runs at a time; clipped to the lane's size.
    _laneUsed = std::min(bytes, _lane);
    notePeakLocked();
}

std::size_t MessageBudget::reserved() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _floorsUsed + _extraUsed + _laneUsed;
}

std::size_t MessageBudget::peakReserved() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _peak;
}

std::uint64_t MessageBudget::waits() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _waits;
}

void MessageBudget::notePeakLocked()
{
    _peak = std::max(_peak, _floorsUsed + _extraUsed + _laneUsed);
}

// A share without budget has nothing counted; otherwise dropping to zero returns both parts and
// frees its user's growing slot if this share holds it.
BudgetShare::~BudgetShare()
{
    if (_budget == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(_budget->_mutex);
    setLocked(0, 0);
    _budget->_changed.notify_all();
}

void BudgetShare::setLocked(std::size_t floorPart, std::size_t extraPart)
{
    MessageBudget& budget = *_budget;
    // Old parts out, new parts in, so the totals stay the sum over all shares.
    budget._floorsUsed = budget._floorsUsed - _floorPart + floorPart;
    budget._extraUsed = budget._extraUsed - _extraPart + extraPart;
    // The user's slot is given up only when the share is fully back within its floor; the notify
    // lets another session of that user, or of a user waiting for a free slot, retry.
    if (extraPart == 0) {
        auto growing = budget._growing.find(_user);
        if (growing != budget._growing.end() && growing->second == this) {
            budget._growing.erase(growing);
            budget._changed.notify_all();
        }
    }
    _floorPart = floorPart;
    _extraPart = extraPart;
    budget.notePeakLocked();
}

std::optional<WaitResult> BudgetShare::growLocked(std::size_t bytes)
{
    MessageBudget& budget = *_budget;
    // Example: floor 50, bytes 120 gives floorPart 50 and extraPart 70; bytes 30 gives 30 and 0.
    std::size_t floorPart = std::min(bytes, budget._floor);
    std::size_t extraPart = bytes - floorPart;
    if (extraPart <= _extraPart) {
        // Shrinking, or growing within the floor: never waits.
        setLocked(floorPart, extraPart);
        budget._changed.notify_all();
        return WaitResult::Granted;
    }
    // Checked before the stop, since no wait could ever meet it.
    if (extraPart > budget._userShare) {
        return WaitResult::TooLarge;
    }
    if (budget._stopped) {
        return WaitResult::Stopped;
    }
    // A user without a slot takes one while fewer than _growingMost users grow; a slot held by
    // another session of the same user makes this one wait.
    auto growing = budget._growing.find(_user);
    if (growing == budget._growing.end()) {
        if (budget._growing.size() >= budget._growingMost) {
            return std::nullopt;
        }
        growing = budget._growing.emplace(_user, this).first;
    }
    if (growing->second != this) {
        return std::nullopt;
    }
    // Room for the whole share is there: at most _growingMost sessions
    // hold one.
    setLocked(floorPart, extraPart);
    return WaitResult::Granted;
}

WaitResult BudgetShare::hold(std::size_t bytes, WaitLimit const& limit)
{
    // Without a budget the bytes are only recorded, all as floor part.
    if (_budget == nullptr) {
        _floorPart = bytes;
        return WaitResult::Granted;
    }
    MessageBudget& budget = *_budget;
    std::unique_lock<std::mutex> lock(budget._mutex);
    bool counted = false;
    for (;;) {
        if (std::optional<WaitResult> result = growLocked(bytes)) {
            return *result;
        }
        // Counted once per call, however many times the loop wakes.
        if (!counted) {
            counted = true;
            ++budget._waits;
            ++_waits;
        }
        if (std::optional<WaitResult> end = waitOnce(budget._changed, lock, limit)) {
            return *end;
        }
    }
}

bool BudgetShare::tryHold(std::size_t bytes)
{
    if (_budget == nullptr) {
        _floorPart = bytes;
        return true;
    }
    std::lock_guard<std::mutex> lock(_budget->_mutex);
    std::optional<WaitResult> result = growLocked(bytes);
    return result && *result == WaitResult::Granted;
}

WaitResult FairLane::acquire(std::uint64_t user, WaitLimit const& limit)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (_stopped) {
        return WaitResult::Stopped;
    }
    // The fast path only when nobody queues, so a newcomer never jumps ahead of waiting sessions.
    if (!_busy && _waiting.empty()) {
        grantLocked(user);
        return WaitResult::Granted;
    }
    // Lives on this frame: it leaves _waiting either in passOnLocked when granted or just before
    // returning otherwise.
    Waiter self{user, ++_arrivals};
    _waiting.push_back(&self);
    ++_waits;
    for (;;) {
        if (self.granted) {
            return WaitResult::Granted;
        }
        std::optional<WaitResult> end;
        // Once stopped, release no longer passes the lane on, so waiting would only end at the
        // deadline.
        if (_stopped) {
            end = WaitResult::Stopped;
        } else {
            end = waitOnce(_changed, lock, limit);
        }
        if (self.granted) {
            // Granted as the limit passed: the turn is taken all the same.
            return WaitResult::Granted;
        }
        if (end) {
            _waiting.remove(&self);
            return *end;
        }
    }
}

void FairLane::grantLocked(std::uint64_t user)
{
    _busy = true;
    // Stamps the user with a rising turn number, the key passOnLocked orders by.
    _lastServed[user] = ++_turns;
}

void FairLane::passOnLocked()
{
    // The user served least recently first; a user never served counts as
    // served at turn 0. Among equals, and within a user, the first to come.
    Waiter* next = nullptr;
    std::uint64_t nextServed = 0;
    // Example: A last served at turn 3, B at 5, C never: C (0) goes first, then A, then B; two
    // waiters of C go in arrival order.
    for (Waiter* waiter : _waiting) {
        auto found = _lastServed.find(waiter->user);
        std::uint64_t served = found == _lastServed.end() ? 0 : found->second;
        if (next == nullptr || served < nextServed ||
            (served == nextServed && waiter->arrival < next->arrival)) {
            next = waiter;
            nextServed = served;
        }
    }
    // No waiter: the lane stays free, _busy having been cleared by release.
    if (next == nullptr) {
        return;
    }
    _waiting.remove(next);
    next->granted = true;
    grantLocked(next->user);
    _changed.notify_all();
}

void FairLane::release()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _busy = false;
    if (!_stopped) {
        passOnLocked();
    }
    _changed.notify_all();
}

void FairLane::stop()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped = true;
    _changed.notify_all();
}

std::uint64_t FairLane::waits() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _waits;
}

std::size_t FairLane::waiting() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _waiting.size();
}

WaitResult LaneTurn::take(FairLane* lane, std::uint64_t user, WaitLimit const& limit)
{
    // Any turn held is given back first, so one LaneTurn holds at most one lane; _lane is set only
    // on Granted, so release never gives back a lane not taken.
    release();
    if (lane == nullptr) {
        return WaitResult::Granted;
    }
    WaitResult result = lane->acquire(user, limit);
    if (result == WaitResult::Granted) {
        _lane = lane;
    }
    return result;
}

void LaneTurn::release()
{
    if (_lane != nullptr) {
        _lane->release();
        _lane = nullptr;
    }
}

} // namespace RefHost
