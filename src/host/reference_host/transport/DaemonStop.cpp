// The daemon's signals: SIGHUP's reload, and the stop that ends every
// session after its request in flight.
#include "transport/Daemon.h"

#include "middleware/HostLog.h"
#include "middleware/RulesWatch.h"
#include "transport/DaemonWake.h"
#include "transport/ServiceManager.h"

#include <KelLogSink.h>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace RefHost {

namespace {

constexpr int kStopGraceSeconds = 10;

std::string errnoText(int error) { return std::strerror(error); }

} // namespace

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
        if (allFinished || now.tv_sec - start.tv_sec >= seconds || wakeFd() < 0) {
            return;
        }
        pollfd wake = {wakeFd(), POLLIN, 0};
        if (::poll(&wake, 1, 200) > 0) {
            drainWakeFd();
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
