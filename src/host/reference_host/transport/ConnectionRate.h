// The rate at which one user may open sessions.
#ifndef REFHOST_CONNECTION_RATE_H
#define REFHOST_CONNECTION_RATE_H

#include <chrono>
#include <cstddef>
#include <map>

#include <sys/types.h>

namespace RefHost {

/// The rate at which one user may open sessions, bounded the way sshd
/// bounds connection storms (MaxStartups, PerSourcePenalties): on average
/// perSecond sessions a second, in bursts of up to burst sessions. A user
/// who opens them faster is penalized: its connections are refused for the
/// penalty's time, and its rate starts again, empty, when that ends, so
/// that a client connecting in a loop is refused for as long as it loops.
/// Used by the accepting thread alone.
class ConnectionRate {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionRate(std::size_t perSecond, std::size_t burst, Clock::duration penalty);

    /// True when the user is under a penalty at now; the refusal is counted.
    bool penalized(uid_t user, Clock::time_point now);
    /// Takes one session of the user's rate; false when there is none
    /// left: the penalty starts at now.
    bool take(uid_t user, Clock::time_point now);
    /// Connections refused during the user's penalty before the one that
    /// take() started last.
    unsigned long long refusedBefore(uid_t user) const;

    std::size_t perSecond() const { return _perSecond; }
    std::size_t burst() const { return _burst; }
    Clock::duration penalty() const { return _penalty; }

private:
    struct Bucket {
        double sessions = 0;       ///< sessions the user may open at once
        Clock::time_point filled;  ///< when sessions was last brought up to date
        Clock::time_point penaltyEnd;
        unsigned long long refused = 0;     ///< in the penalty under way or last
        unsigned long long refusedLast = 0; ///< in the one before
    };
    Bucket& bucket(uid_t user, Clock::time_point now);
    void forgetRested(Clock::time_point now);

    std::size_t _perSecond;
    std::size_t _burst;
    Clock::duration _penalty;
    std::map<uid_t, Bucket> _buckets;
    /// Users remembered before those at rest are forgotten.
    static constexpr std::size_t kRemembered = 256;
};

} // namespace RefHost

#endif
