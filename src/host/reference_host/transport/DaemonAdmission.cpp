// The daemon's admission of each connection: its peer, its user's rate,
// the limits, the connection closed to make room, or the refusal.
#include "transport/Daemon.h"

#include "middleware/HostLog.h"
#include "transport/PeerIdentity.h"
#include "transport/Relay.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace RefHost {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

} // namespace

// The next connection's descriptor, or -1 when there is none to take.
int Daemon::acceptOne()
{
    int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            RH_LOG_ERROR("accepting a connection failed: %s", errnoText(error).c_str());
            // Leave the connection queued a moment instead of spinning.
            timespec pause {0, 100 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    return fd;
}

void Daemon::accept()
{
    int fd = acceptOne();
    if (fd < 0) {
        return;
    }
    std::string why;
    std::optional<PeerIdentity> peer = peerIdentity(fd, why);
    if (!peer) {
        refuse(fd, RefusalLog::NoIdentity, "the connecting process has no account name",
               "connection refused: " + why);
        return;
    }
    admit(fd, *peer);
}

// Decides first, then closes at most one connection to make room, then
// serves: nobody is closed for a newcomer that is refused after all. A
// victim that took a request meanwhile is kept, and the decision made anew.
void Daemon::admit(int fd, PeerIdentity const& peer)
{
    ConnectionRate::Clock::time_point now = ConnectionRate::Clock::now();
    if (_rate.penalized(peer.uid, now)) {
        refusePenalized(fd, peer, false);
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<Connection*> live;
        Admission admission = decide(peer, live);
        if (refusedByLimits(fd, peer, admission)) {
            return;
        }
        if (attempt == 0 && !_rate.take(peer.uid, now)) {
            refusePenalized(fd, peer, true);
            return;
        }
        if (admission.victim == Admission::kNone ||
            makeRoom(*live[admission.victim], admission, peer.user)) {
            startSession(fd, peer);
            return;
        }
    }
    refuse(fd, RefusalLog::DaemonFull, "the daemon is busy; try again later",
           "connection of user " + peer.user + " refused: no session could make room");
}

Admission Daemon::decide(PeerIdentity const& peer, std::vector<Connection*>& live) const
{
    std::vector<Holding> holdings;
    for (auto const& connection : _connections) {
        if (connection->finished || connection->evicted) {
            continue;
        }
        SessionControl const& control = *connection->control;
        live.push_back(connection.get());
        holdings.push_back(
            {connection->uid, control.established, control.busyWith(connection->fd),
             control.lastActive()});
    }
    AdmissionLimits limits{_settings.maxSessions, _settings.maxSessionsPerUser,
                           _settings.maxPendingHellos, _settings.maxPendingHellosPerUser};
    return decideAdmission(holdings, peer.uid, limits);
}

bool Daemon::refusedByLimits(int fd, PeerIdentity const& peer, Admission const& admission)
{
    if (admission.admitted) {
        return false;
    }
    std::string reason;
    switch (admission.cause) {
    case RefusalLog::UserFull:
        reason = "user " + peer.user + " has " + std::to_string(admission.ofUser) +
                 " sessions open, the most allowed per user";
        break;
    case RefusalLog::UserHellosFull:
        reason = "user " + peer.user + " has " + std::to_string(admission.pendingOfUser) +
                 " connections waiting for their hello, the most allowed per user";
        break;
    case RefusalLog::HellosFull:
        reason = std::to_string(admission.pending) +
                 " connections are waiting for their hello, the most allowed; try again later";
        break;
    default:
        reason = std::to_string(admission.active) +
                 " sessions are open, the most the daemon serves; try again later";
        break;
    }
    refuse(fd, admission.cause, reason,
           "connection of user " + peer.user + " (pid " + std::to_string(peer.pid) +
               ") refused: " + reason);
    return true;
}

// A user under a penalty: refused with the reason, and one record for the
// whole penalty, written when it starts.
void Daemon::refusePenalized(int fd, PeerIdentity const& peer, bool starts)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(_rate.penalty()).count();
    std::string reason = "user " + peer.user + " opens sessions faster than " +
                         std::to_string(_rate.perSecond()) + " a second; refused for " +
                         std::to_string(seconds) + " s";
    std::string line = kRefusalPrefix + reason + "\n";
    if (::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // The client is gone already: closed all the same.
    }
    ::close(fd);
    if (!starts) {
        return;
    }
    unsigned long long before = _rate.refusedBefore(peer.uid);
    std::string earlier = before == 0 ? std::string()
                                      : " (" + std::to_string(before) +
                                            " refused during its penalty before)";
    RH_LOG_ERROR("user %s (pid %d) opened sessions faster than %zu a second, in bursts of more "
                 "than %zu: its connections are refused for %lld s%s",
                 peer.user.c_str(), static_cast<int>(peer.pid), _rate.perSecond(),
                 _rate.burst(), static_cast<long long>(seconds), earlier.c_str());
}

// Closes the chosen connection, unless it took a request since the
// decision. Called with the lock held.
bool Daemon::makeRoom(Connection& victim, Admission const& admission, std::string const& forUser)
{
    std::string reason = "to make room for user " + forUser + ": " +
                         (admission.helloSlot
                              ? std::string("the connections mid-hello were at their most")
                              : std::string("the daemon served its most sessions")) +
                         ", and user " + victim.user + " held " +
                         std::to_string(admission.victimHeld) +
                         (admission.helloSlot ? " of them" : " sessions");
    if (!victim.control->cancelIfIdle(reason, victim.fd)) {
        return false;
    }
    RH_LOG_WARNING("session %u of user %s closed %s", victim.sessionId, victim.user.c_str(),
                   reason.c_str());
    victim.evicted = true;
    ::shutdown(victim.fd, SHUT_RDWR);
    return true;
}

void Daemon::startSession(int fd, PeerIdentity const& peer)
{
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->uid = peer.uid;
    connection->user = peer.user;
    connection->sessionId = _nextSessionId++;
    RH_LOG_INFO("connection of pid %d uid %u: user %s, session %u", static_cast<int>(peer.pid),
                static_cast<unsigned>(peer.uid), peer.user.c_str(), connection->sessionId);
    Connection& ref = *connection;
    try {
        ref.thread = std::thread(&Daemon::serve, this, std::ref(ref), peer.user);
    } catch (std::system_error const& e) {
        RH_LOG_ERROR("session %u: no thread: %s", ref.sessionId, e.what());
        ::close(fd);
        return;
    }
    _connections.push_back(std::move(connection));
}

void Daemon::refuse(int fd, RefusalLog::Cause cause, std::string const& reason,
                    std::string const& logText)
{
    // One short line into the empty socket buffer: it never waits.
    std::string line = kRefusalPrefix + reason + "\n";
    if (::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // The client is gone already, or cannot take the line: closed all the same.
    }
    ::close(fd);
    _refusals.refused(cause, logText);
}

} // namespace RefHost
