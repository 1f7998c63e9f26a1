// The rate at which one user may open sessions.
#include "transport/ConnectionRate.h"

#include <algorithm>
#include <iterator>

namespace RefHost {

ConnectionRate::ConnectionRate(std::size_t perSecond, std::size_t burst, Clock::duration penalty)
    : _perSecond(perSecond), _burst(std::max<std::size_t>(burst, 1)), _penalty(penalty)
{
}

ConnectionRate::Bucket& ConnectionRate::bucket(uid_t user, Clock::time_point now)
{
    auto found = _buckets.find(user);
    if (found == _buckets.end()) {
        forgetRested(now);
        Bucket fresh;
        fresh.sessions = static_cast<double>(_burst);
        fresh.filled = now;
        found = _buckets.emplace(user, fresh).first;
    }
    Bucket& entry = found->second;
    if (now > entry.filled) {
        double seconds = std::chrono::duration<double>(now - entry.filled).count();
        entry.sessions = std::min(static_cast<double>(_burst),
                                  entry.sessions + seconds * static_cast<double>(_perSecond));
        entry.filled = now;
    }
    return entry;
}

// Users whose rate is full again and who are under no penalty are as if
// never seen: the table holds the users of the last moments alone.
void ConnectionRate::forgetRested(Clock::time_point now)
{
    if (_buckets.size() < kRemembered) {
        return;
    }
    for (auto it = _buckets.begin(); it != _buckets.end();) {
        Bucket const& entry = it->second;
        double seconds = std::chrono::duration<double>(now - entry.filled).count();
        bool rested = now >= entry.penaltyEnd &&
                      entry.sessions + seconds * static_cast<double>(_perSecond) >=
                          static_cast<double>(_burst);
        it = rested ? _buckets.erase(it) : std::next(it);
    }
}

bool ConnectionRate::penalized(uid_t user, Clock::time_point now)
{
    if (_perSecond == 0) {
        return false;
    }
    auto found = _buckets.find(user);
    if (found == _buckets.end() || now >= found->second.penaltyEnd) {
        return false;
    }
    ++found->second.refused;
    return true;
}

bool ConnectionRate::take(uid_t user, Clock::time_point now)
{
    if (_perSecond == 0) {
        return true;
    }
    Bucket& entry = bucket(user, now);
    if (entry.sessions >= 1.0) {
        entry.sessions -= 1.0;
        return true;
    }
    // Nothing comes back during the penalty: the rate starts empty at its end.
    entry.penaltyEnd = now + _penalty;
    entry.sessions = 0;
    entry.filled = entry.penaltyEnd;
    entry.refusedLast = entry.refused;
    entry.refused = 0;
    return false;
}

unsigned long long ConnectionRate::refusedBefore(uid_t user) const
{
    auto found = _buckets.find(user);
    return found == _buckets.end() ? 0 : found->second.refusedLast;
}

} // namespace RefHost
