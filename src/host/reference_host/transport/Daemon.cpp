// The daemon: its settings and budget, its accepting loop and the thread
// of each session.
#include "transport/Daemon.h"

#include "middleware/HostLog.h"
#include "middleware/RulesWatch.h"
#include "transport/DaemonWake.h"
#include "transport/Session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RefHost {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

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
    if (!_settings.session.locks) {
        // One lock table for all sessions of the daemon.
        _settings.session.locks = std::make_shared<LockTable>();
    }
}

void Daemon::setUpBudget()
{
    _settings.session.lane = &_lane;
    _settings.session.registry = &_registry;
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
    closeWakeFd();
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
        pollfd fds[4] = {{signalFd, POLLIN, 0}, {wakeFd(), POLLIN, 0}, {_listenFd, POLLIN, 0},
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
            drainWakeFd();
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
    wakeLoop();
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

} // namespace RefHost
