// The daemon mode of the reference host.
#include "transport/Daemon.h"

#include "middleware/AccessRules.h"
#include "middleware/HostLog.h"
#include "middleware/RulesWatch.h"
#include "middleware/SecurityService.h"
#include "transport/PeerIdentity.h"
#include "transport/Relay.h"
#include "transport/ServiceManager.h"
#include "transport/Session.h"

#include <KelLogSink.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <cstring>
#include <system_error>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace RefHost {

namespace {

// Wakes the accepting loop when a session thread has finished, so that its
// thread is joined and its descriptor closed without delay.
int wakeFd = -1;

constexpr int kStopGraceSeconds = 10;

std::string errnoText(int error) { return std::strerror(error); }

sockaddr_un socketAddress(std::string const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw DaemonError("socket path '" + path + "' is empty or longer than " +
                          std::to_string(sizeof address.sun_path - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

gid_t groupId(std::string const& name)
{
    long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            throw DaemonError("socket group '" + name + "' does not exist");
        }
        return found->gr_gid;
    }
}

/// Removes a socket file left by a daemon that is gone; refuses to touch
/// anything else.
void clearStaleSocket(std::string const& path, sockaddr_un const& address)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw DaemonError("socket path " + path + ": " + errnoText(errno));
    }
    if (!S_ISSOCK(info.st_mode)) {
        throw DaemonError("socket path " + path + " exists and is not a socket");
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        throw DaemonError(std::string("socket: ") + errnoText(errno));
    }
    int rc = ::connect(probe, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    int error = errno;
    ::close(probe);
    if (rc == 0) {
        throw DaemonError("a daemon is listening on " + path + " already");
    }
    if (error != ECONNREFUSED) {
        throw DaemonError("socket path " + path + ": " + errnoText(error));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw DaemonError("removing the stale socket " + path + ": " + errnoText(errno));
    }
    RH_LOG_INFO("removed the stale socket %s", path.c_str());
}

// The connection whose closing makes room: among the users who hold the
// most (of the connections mid-hello alone, for a hello slot), more than
// one, and have one without a request in hand, the idlest such connection,
// an established session before one mid-hello. held: what its user holds.
std::size_t chooseVictim(std::vector<Holding> const& live, bool midHelloOnly, std::size_t& held)
{
    std::map<uid_t, std::size_t> holds;
    std::map<uid_t, bool> closable;
    for (Holding const& holding : live) {
        if (midHelloOnly && holding.established) {
            continue;
        }
        ++holds[holding.uid];
        closable[holding.uid] = closable[holding.uid] || !holding.busy;
    }
    std::size_t most = 0;
    for (auto const& [uid, count] : holds) {
        most = closable[uid] ? std::max(most, count) : most;
    }
    if (most < 2) {
        return Admission::kNone;
    }
    auto rank = [](Holding const& holding) {
        return std::make_pair(holding.established ? 0 : 1, holding.lastActive);
    };
    std::size_t victim = Admission::kNone;
    for (std::size_t i = 0; i < live.size(); ++i) {
        Holding const& holding = live[i];
        if ((midHelloOnly && holding.established) || holding.busy ||
            holds[holding.uid] != most) {
            continue;
        }
        if (victim == Admission::kNone || rank(holding) < rank(live[victim])) {
            victim = i;
        }
    }
    held = most;
    return victim;
}

} // namespace

Daemon::Daemon(ExtensionEndpoint const& extension, SecurityService& security,
               DaemonSettings settings)
    : _extension(extension), _security(security), _settings(std::move(settings)),
      _rulesWatch(std::make_unique<RulesWatch>(_settings.rulesFile, _security)),
      _rate(_settings.maxConnectionRate,
            std::max(_settings.maxConnectionRate * Defaults::kConnectionBurstSeconds,
                     _settings.maxSessionsPerUser),
            std::chrono::seconds(Defaults::kConnectionPenalty))
{
    setUpBudget();
}

void Daemon::setUpBudget()
{
    _settings.session.lane = &_lane;
    if (_settings.memoryBudget == 0) {
        return;
    }
    std::size_t& limit = _settings.session.maxMessageSize;
    BudgetLayout layout = layOutBudget(_settings.memoryBudget, _settings.maxSessions, limit);
    if (layout.maxMessageSize < limit) {
        RH_LOG_WARNING("the memory budget of %zu bytes holds the parse of one message and a "
                       "user's share of %zu sessions receiving for messages of up to %zu bytes: "
                       "messages are limited to that, not %zu bytes",
                       _settings.memoryBudget, _settings.maxSessions, layout.maxMessageSize,
                       limit);
        limit = layout.maxMessageSize;
    }
    _budget = std::make_unique<MessageBudget>(layout.total, layout.lane, layout.floor,
                                              layout.sessions, layout.userShare);
    _settings.session.budget = _budget.get();
    RH_LOG_INFO("memory budget %zu bytes: %zu for the parse of one message at a time, %zu for "
                "each of %zu sessions, %zu shared of which one user holds at most %zu",
                _budget->total(), _budget->lane(), _budget->floor(), _settings.maxSessions,
                _budget->extra(), _budget->userShare());
}

Daemon::~Daemon()
{
    stopSessions();
    if (_listenFd >= 0) {
        ::close(_listenFd);
    }
    removeSocket();
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
}

namespace {

// The eventfd that wakes the accepting loop, made once.
void makeWakeFd()
{
    if (wakeFd < 0) {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            throw DaemonError(std::string("eventfd: ") + errnoText(errno));
        }
    }
}

} // namespace

// A socket bound to path, mode 0660 and the group set, listening with the
// system's backlog (SOMAXCONN, capped by net.core.somaxconn), as systemd's
// socket units do: a burst of connections waits in the queue instead of
// failing. Throws DaemonError.
int Daemon::bindSocket(std::string const& path)
{
    sockaddr_un address = socketAddress(path);
    gid_t group = static_cast<gid_t>(-1);
    if (!_settings.socketGroup.empty()) {
        group = groupId(_settings.socketGroup);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw DaemonError(std::string("socket: ") + errnoText(errno));
    }
    auto fail = [&](char const* step, int error) {
        ::close(fd);
        ::unlink(path.c_str());
        throw DaemonError(std::string(step) + " " + _settings.socketPath + ": " +
                          errnoText(error));
    };
    ::unlink(path.c_str());
    // Mode 0660 from the start.
    mode_t previous = ::umask(0117);
    int rc = ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    int error = errno;
    ::umask(previous);
    if (rc != 0) {
        ::close(fd);
        throw DaemonError("binding " + path + ": " + errnoText(error));
    }
    if (::chmod(path.c_str(), 0660) != 0 ||
        (group != static_cast<gid_t>(-1) &&
         ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)) {
        fail("setting mode and group of", errno);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        fail("listening on", errno);
    }
    return fd;
}

void Daemon::listen()
{
    sockaddr_un address = socketAddress(_settings.socketPath);
    // The socket is made under a name of its own and renamed into place
    // when it listens with its mode and group: a client never finds a
    // socket that refuses it or has the wrong rights.
    std::string building = _settings.socketPath + ".new-" + std::to_string(::getpid());
    socketAddress(building);
    if (!_settings.socketGroup.empty()) {
        groupId(_settings.socketGroup);
    }
    clearStaleSocket(_settings.socketPath, address);
    int fd = bindSocket(building);
    struct stat info {};
    if (::lstat(building.c_str(), &info) != 0 ||
        ::rename(building.c_str(), _settings.socketPath.c_str()) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(building.c_str());
        throw DaemonError("creating " + _settings.socketPath + ": " + errnoText(error));
    }
    _socketCreated = true;
    _socketDev = info.st_dev;
    _socketIno = info.st_ino;
    _listenFd = fd;
    makeWakeFd();
    RH_LOG_INFO("listening on %s", _settings.socketPath.c_str());
}

void Daemon::adopt(int listenFd)
{
    makeWakeFd();
    _listenFd = listenFd;
    RH_LOG_INFO("listening on %s, the socket passed in by the service manager",
                _settings.socketPath.c_str());
}

void Daemon::removeSocket()
{
    if (!_socketCreated) {
        return;
    }
    _socketCreated = false;
    // Only our own socket: a later daemon may have replaced it.
    struct stat info {};
    if (::lstat(_settings.socketPath.c_str(), &info) == 0 && info.st_dev == _socketDev &&
        info.st_ino == _socketIno) {
        ::unlink(_settings.socketPath.c_str());
    }
}

int Daemon::run(int signalFd)
{
    if (_listenFd < 0) {
        throw DaemonError("run() before listen()");
    }
    int status = 0;
    _rulesWatch->start(_settings.watchRules);
    tell("READY=1\nSTATUS=serving NETCONF sessions on " + _settings.socketPath);
    for (;;) {
        pollfd fds[4] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {_listenFd, POLLIN, 0},
                         {_rulesWatch->fd(), POLLIN, 0}};
        int ready = ::poll(fds, 4, _rulesWatch->pollTimeout());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            RH_LOG_ERROR("waiting for connections failed: %s", errnoText(errno).c_str());
            status = 1;
            break;
        }
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            while (::read(wakeFd, &count, sizeof count) > 0) {
            }
            reapFinished();
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info {};
            ssize_t got = ::read(signalFd, &info, sizeof info);
            if (got == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGHUP) {
                    reload();
                } else {
                    RH_LOG_INFO("signal %u: stopping", info.ssi_signo);
                    break;
                }
            }
        }
        if (fds[3].revents != 0) {
            _rulesWatch->readEvents();
        }
        _rulesWatch->rereadIfDue();
        if (fds[2].revents != 0) {
            accept();
        }
    }
    tell("STOPPING=1\nSTATUS=stopping: ending the sessions");
    // Stop accepting first, then end the sessions.
    ::close(_listenFd);
    _listenFd = -1;
    removeSocket();
    stopSessions();
    RH_LOG_INFO("stopped after %u sessions", sessionsServed());
    return status;
}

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
        holdings.push_back({connection->uid, control.established,
                            control.busyWith(connection->fd), control.lastActive()});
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

Admission decideAdmission(std::vector<Holding> const& live, uid_t newcomer,
                          AdmissionLimits const& limits)
{
    Admission out;
    for (Holding const& holding : live) {
        ++out.active;
        out.pending += holding.established ? 0 : 1;
        if (holding.uid == newcomer) {
            ++out.ofUser;
            out.pendingOfUser += holding.established ? 0 : 1;
        }
    }
    bool needSession = out.active >= limits.maxSessions;
    bool needHello = out.pending >= limits.maxPendingHellos;
    if (out.ofUser >= limits.maxSessionsPerUser) {
        out.cause = RefusalLog::UserFull;
    } else if (out.pendingOfUser >= limits.maxPendingHellosPerUser) {
        out.cause = RefusalLog::UserHellosFull;
    } else if (needSession && out.ofUser > 0) {
        out.cause = RefusalLog::DaemonFull;
    } else if (needHello && out.pendingOfUser > 0) {
        out.cause = RefusalLog::HellosFull;
    } else if (needSession || needHello) {
        // One connection mid-hello frees a hello slot and a session alike.
        out.helloSlot = needHello;
        out.victim = chooseVictim(live, needHello, out.victimHeld);
        out.admitted = out.victim != Admission::kNone;
        out.cause = out.admitted ? RefusalLog::kCauses
                                 : (needSession ? RefusalLog::DaemonFull : RefusalLog::HellosFull);
        return out;
    }
    out.admitted = out.cause == RefusalLog::kCauses;
    return out;
}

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

void RefusalLog::refused(Cause cause, std::string const& text)
{
    Entry& entry = _entries[cause];
    auto now = std::chrono::steady_clock::now();
    if (entry.logged && now - entry.last < std::chrono::seconds(1)) {
        ++entry.unlogged;
        return;
    }
    if (entry.unlogged > 0) {
        RH_LOG_ERROR("%s (and %llu more refused for this cause since the last record)",
                     text.c_str(), entry.unlogged);
    } else {
        RH_LOG_ERROR("%s", text.c_str());
    }
    entry.logged = true;
    entry.last = now;
    entry.unlogged = 0;
}

void Daemon::serve(Connection& connection, std::string user)
{
    try {
        SessionSettings settings = _settings.session;
        settings.user = std::move(user);
        settings.sessionId = connection.sessionId;
        settings.userKey = connection.uid;
        settings.control = connection.control;
        Session session(connection.fd, connection.fd, _extension, _security, settings);
        session.run();
    } catch (std::exception const& e) {
        RH_LOG_ERROR("session %u: unexpected failure: %s", connection.sessionId, e.what());
    }
    // The peer sees the end at once; the descriptor itself is closed when
    // the thread is joined, so that its number is not reused while the
    // accepting thread may still shut it.
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.finished = true;
    std::uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) < 0) {
        // The counter is full: the loop is awake anyway.
    }
}

void Daemon::reapFinished()
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _connections.begin(); it != _connections.end();) {
        Connection& connection = **it;
        if (!connection.finished) {
            ++it;
            continue;
        }
        if (connection.thread.joinable()) {
            connection.thread.join();
        }
        ::close(connection.fd);
        it = _connections.erase(it);
    }
}

void Daemon::stopSessions()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& connection : _connections) {
            connection->control->stopping = true;
        }
    }
    // A session waiting for memory to read further ends too; a message
    // read whole and waiting for its turn in the lane is answered.
    if (_budget) {
        _budget->stop();
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& connection : _connections) {
            // A session ends when its input ends: the request in flight is
            // answered first, since the reply is written before the next read.
            ::shutdown(connection->fd, SHUT_RD);
        }
    }
    waitForSessions(kStopGraceSeconds);
    endSessions();
}

// Until every session has finished, or for seconds at most.
void Daemon::waitForSessions(int seconds)
{
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        bool allFinished = true;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (auto const& connection : _connections) {
                allFinished = allFinished && connection->finished;
            }
        }
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (allFinished || now.tv_sec - start.tv_sec >= seconds || wakeFd < 0) {
            return;
        }
        pollfd wake = {wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, 200) > 0) {
            std::uint64_t count = 0;
            while (::read(wakeFd, &count, sizeof count) > 0) {
            }
        }
    }
}

// A client that reads no more would keep its session in a write for ever:
// after the grace period the output is shut too, and every thread joined.
void Daemon::endSessions()
{
    std::list<std::unique_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ending.swap(_connections);
    }
    for (auto& connection : ending) {
        if (!connection->finished) {
            RH_LOG_ERROR("session %u: no end after %d s, shutting its output",
                         connection->sessionId, kStopGraceSeconds);
            connection->control->cancel("the daemon is stopping");
            ::shutdown(connection->fd, SHUT_RDWR);
        }
        if (connection->thread.joinable()) {
            connection->thread.join();
        }
        ::close(connection->fd);
    }
}

void Daemon::reloadRules()
{
    _rulesWatch->reread();
}

} // namespace RefHost

namespace RefHost {

void Daemon::tell(std::string const& state) const
{
    ServiceManager const* manager = _settings.serviceManager;
    if (manager != nullptr && !manager->notify(state)) {
        RH_LOG_WARNING("telling the service manager '%s' failed: %s", state.c_str(),
                       errnoText(errno).c_str());
    }
}

// SIGHUP: the rules again, and the log files opened anew, so that a file
// renamed by a log rotation gets no more records.
void Daemon::reload()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long microseconds = static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                                      static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
    tell("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(microseconds));
    std::string problem = Kel::logSink()->reopen();
    if (!problem.empty()) {
        RH_LOG_ERROR("opening the log files again failed, records go where they went: %s",
                     problem.c_str());
    }
    reloadRules();
    tell("READY=1\nSTATUS=serving NETCONF sessions on " + _settings.socketPath);
}

} // namespace RefHost
