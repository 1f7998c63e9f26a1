// Which connections the daemon admits, which one it closes to make room,
// and the log records of those it refuses.
#ifndef REFHOST_ADMISSION_H
#define REFHOST_ADMISSION_H

#include "Defaults.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace RefHost {

/// Log records of refused connections, at most one a second for each cause;
/// a record counts the refusals of its cause left without a record since
/// the one before. Used by the accepting thread alone.
class RefusalLog {
public:
    enum Cause { NoIdentity, UserFull, DaemonFull, HellosFull, UserHellosFull, kCauses };

    /// Writes the record of one refusal, or counts it when a record of the
    /// same cause was written less than a second ago.
    void refused(Cause cause, std::string const& text);

private:
    struct Entry {
        std::chrono::steady_clock::time_point last;
        bool logged = false;
        unsigned long long unlogged = 0;
    };
    Entry _entries[kCauses];
};

/// What admission knows of one live connection.
struct Holding {
    uid_t uid = 0;
    bool established = false; ///< its hellos are exchanged
    /// A request in hand, or bytes of the client's read and not decoded or
    /// waiting to be read: never closed to make room.
    bool busy = false;
    std::chrono::steady_clock::time_point lastActive{};
};

/// The limits of connections that admission holds to.
struct AdmissionLimits {
    std::size_t maxSessions = Defaults::kMaxSessions;
    std::size_t maxSessionsPerUser = Defaults::kMaxSessionsPerUser;
    std::size_t maxPendingHellos = Defaults::kMaxPendingHellos;
    std::size_t maxPendingHellosPerUser = Defaults::kMaxPendingHellosPerUser;
};

/// What admission decides for a newcomer, before anyone is closed: refused
/// for a cause, admitted, or admitted once one connection (victim) is
/// closed to make room, which then makes room enough.
struct Admission {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    bool admitted = false;
    RefusalLog::Cause cause = RefusalLog::kCauses; ///< why it is refused
    std::size_t victim = kNone;  ///< index in the connections given
    bool helloSlot = false;      ///< the victim is closed for a hello slot
    std::size_t victimHeld = 0;  ///< what the victim's user held of that kind
    std::size_t active = 0;      ///< connections live
    std::size_t pending = 0;     ///< of them mid-hello
    std::size_t ofUser = 0;      ///< the newcomer's user's
    std::size_t pendingOfUser = 0;
};

/// Admission of a connection of user newcomer among the live ones. Within
/// every limit it is admitted. Over a limit of its user's, or a limit of
/// the daemon's (sessions, hello slots) that the user holds some of, it is
/// refused. Otherwise a user with none is not shut out: the one connection
/// whose closing leaves room under both limits of the daemon (a connection
/// mid-hello when the hello slots are full) is chosen among those of the
/// users who hold the most of that kind, more than one: the idlest, an
/// established session before one mid-hello. A connection with a request in
/// hand is never chosen. No such connection: refused, nobody closed.
Admission decideAdmission(std::vector<Holding> const& live, uid_t newcomer,
                          AdmissionLimits const& limits);

} // namespace RefHost

#endif
