// The daemon-wide bound on the memory of the messages in flight.
#include "MessageBudget.h"

#include <algorithm>

namespace RefHost {

MessageBudget::MessageBudget(std::size_t total, std::size_t lane)
    : _total(total), _lane(std::min(lane, total)), _shared(total - std::min(lane, total))
{
}

void MessageBudget::stop()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped = true;
    _changed.notify_all();
}

std::size_t MessageBudget::reserved() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _sharedUsed + _laneUsed;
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

BudgetShare::~BudgetShare()
{
    if (_budget == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(_budget->_mutex);
    releaseLocked(held());
    if (_budget->_laneHolder == this) {
        _budget->_laneHolder = nullptr;
    }
    auto& queue = _budget->_queue;
    queue.erase(std::remove(queue.begin(), queue.end(), this), queue.end());
    _budget->_changed.notify_all();
}

bool BudgetShare::holdsLane() const
{
    if (_budget == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(_budget->_mutex);
    return _budget->_laneHolder == this;
}

void BudgetShare::releaseLocked(std::size_t bytes)
{
    std::size_t fromLane = std::min(bytes, _inLane);
    _inLane -= fromLane;
    _budget->_laneUsed -= fromLane;
    std::size_t fromShared = std::min(bytes - fromLane, _shared);
    _shared -= fromShared;
    _budget->_sharedUsed -= fromShared;
}

BudgetShare::Result BudgetShare::hold(std::size_t bytes)
{
    if (_budget == nullptr) {
        _shared = bytes;
        return Result::Granted;
    }
    MessageBudget& budget = *_budget;
    std::unique_lock<std::mutex> lock(budget._mutex);
    if (bytes <= held()) {
        releaseLocked(held() - bytes);
        budget._changed.notify_all();
        return Result::Granted;
    }
    auto leaveQueue = [&] {
        if (_queued) {
            auto& queue = budget._queue;
            queue.erase(std::find(queue.begin(), queue.end(), this));
            _queued = false;
            budget._changed.notify_all();
        }
    };
    for (;;) {
        std::size_t need = bytes - held();
        if (budget._laneHolder == this) {
            // The lane holder never waits: its message fits the lane.
            if (need > budget._lane - budget._laneUsed) {
                return Result::TooLarge;
            }
            budget._laneUsed += need;
            _inLane += need;
            break;
        }
        if (need > budget._lane) {
            leaveQueue();
            return Result::TooLarge;
        }
        if (budget._stopped) {
            leaveQueue();
            return Result::Stopped;
        }
        std::size_t room =
            budget._sharedUsed < budget._shared ? budget._shared - budget._sharedUsed : 0;
        if (need <= room) {
            budget._sharedUsed += need;
            _shared += need;
            leaveQueue();
            break;
        }
        if (budget._laneHolder == nullptr &&
            (budget._queue.empty() || budget._queue.front() == this)) {
            leaveQueue();
            budget._laneHolder = this;
            continue;
        }
        if (!_queued) {
            budget._queue.push_back(this);
            _queued = true;
            ++budget._waits;
            ++_waits;
        }
        budget._changed.wait(lock);
    }
    budget._peak = std::max(budget._peak, budget._sharedUsed + budget._laneUsed);
    return Result::Granted;
}

void BudgetShare::endMessage(std::size_t bytes)
{
    if (_budget == nullptr) {
        _shared = bytes;
        return;
    }
    MessageBudget& budget = *_budget;
    std::lock_guard<std::mutex> lock(budget._mutex);
    if (budget._laneHolder == this) {
        budget._laneHolder = nullptr;
    }
    budget._laneUsed -= _inLane;
    _inLane = 0;
    budget._sharedUsed = budget._sharedUsed - _shared + bytes;
    _shared = bytes;
    budget._peak = std::max(budget._peak, budget._sharedUsed + budget._laneUsed);
    budget._changed.notify_all();
}

} // namespace RefHost
