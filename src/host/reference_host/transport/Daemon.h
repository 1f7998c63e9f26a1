// The daemon mode of the reference host: one process, the extension loaded
// once, many NETCONF sessions on a UNIX stream socket.
#ifndef REFHOST_DAEMON_H
#define REFHOST_DAEMON_H

#include "Defaults.h"
#include "middleware/ExtensionHost.h"
#include "transport/Admission.h"
#include "transport/ConnectionRate.h"
#include "transport/MessageBudget.h"
#include "transport/Session.h"
#include "transport/SessionRegistry.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace RefHost {

class RulesWatch;
struct PeerIdentity;
class SecurityService;
class ServiceManager;

struct DaemonSettings {
    std::string socketPath;   ///< where the daemon listens
    std::string socketGroup;  ///< group of the socket; empty: the daemon's group
    std::string rulesFile;    ///< reread on SIGHUP
    /// What every session gets: limits, timeouts, schemas. The user and the
    /// session-id are set per connection.
    SessionSettings session;
    std::size_t maxSessions = Defaults::kMaxSessions; ///< connections beyond are refused
    /// Told of readiness, reloads and the stop (sd_notify); none when null.
    ServiceManager const* serviceManager = nullptr;
    /// Reread the rules when their file is written or replaced, without
    /// waiting for SIGHUP.
    bool watchRules = true;
    /// Connections of one user (the uid of the connecting process), hello
    /// done or not; beyond, the user's next connection is refused.
    std::size_t maxSessionsPerUser = Defaults::kMaxSessionsPerUser;
    /// Connections whose hello is not done yet (counted apart, within
    /// maxSessions); beyond, the next connection is refused, unless its
    /// user has none mid-hello: then the oldest of the user with the most
    /// makes room (see decideAdmission()).
    std::size_t maxPendingHellos = Defaults::kMaxPendingHellos;
    /// Of those, one user's; beyond, the user's next connection is refused.
    std::size_t maxPendingHellosPerUser = Defaults::kMaxPendingHellosPerUser;
    /// Bytes that the messages of all sessions may take at once (being
    /// read, parsed, answered); 0: no budget. A --max-message-size whose
    /// cost passes it is lowered to the largest message that fits.
    std::size_t memoryBudget = Defaults::kMemoryBudget;
    /// Sessions a second that one user may open (see ConnectionRate); 0:
    /// no limit.
    std::size_t maxConnectionRate = Defaults::kMaxConnectionRate;
};

/// The socket could not be set up; the text names the path and the cause.
class DaemonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Serves NETCONF sessions on a UNIX stream socket, one thread per session,
/// all of them with the one loaded extension.
///
/// The session's user is the account name of the uid that the kernel
/// records for the connecting process (SO_PEERCRED); nothing the client
/// sends chooses it. Each session gets a session-id unique within the
/// daemon (counting from 1) and its own random security handle.
///
/// No client locks out the others: a user has at most maxSessionsPerUser
/// connections and maxPendingHellosPerUser of them mid-hello, connections
/// mid-hello are at most maxPendingHellos, all of them at most maxSessions.
/// A user with no connection (none mid-hello) is not shut out by the
/// others': when the daemon (the hello slots) is full, one connection is
/// closed with the reason in the log and the audit, to make room, as
/// decideAdmission() chooses it: only when the newcomer is served then,
/// never one with a request in hand. Otherwise a connection over any of
/// these is refused: the daemon writes kRefusalPrefix, the reason and a
/// line feed (the relay shows it and ends with 1), closes it and logs it
/// (RefusalLog). A user who opens sessions faster than maxConnectionRate
/// is refused for a while (ConnectionRate), with one record a penalty.
///
/// Messages are parsed and executed in one FairLane, users in turn, and
/// the memory of all sessions is bounded by one MessageBudget (see there).
///
/// run() waits on the listening socket and on a signal descriptor
/// (signalfd) of SIGTERM, SIGINT and SIGHUP, which the caller blocks in
/// every thread before any thread starts:
/// - SIGHUP rereads the rules file and opens the log files again (after a
///   rotation); a rules file that cannot be read keeps the rules in force,
///   and the log says why. A rules file that is written or replaced is
///   reread as well, without a signal, once the edit has settled
///   (RulesWatch).
/// - SIGTERM or SIGINT: stop accepting, remove the socket, end every
///   session after its request in flight has been answered (its input is
///   shut, so the session sees the end of its input), wait for the session
///   threads, return. Unloading the extension is the caller's.
class Daemon {
public:
    Daemon(ExtensionEndpoint const& extension, SecurityService& security, DaemonSettings settings);
    ~Daemon();
    Daemon(Daemon const&) = delete;
    Daemon& operator=(Daemon const&) = delete;

    /// Creates the socket: mode 0660, group as set. A socket file that no
    /// daemon answers on is replaced; anything else at the path, or a live
    /// daemon, is an error (DaemonError).
    void listen();

    /// Serves on a listening socket passed in by the service manager
    /// (socket activation) instead of making one; the socket file is the
    /// manager's and stays when the daemon stops, so connections made
    /// while the daemon restarts wait in its queue.
    void adopt(int listenFd);

    /// Serves until SIGTERM or SIGINT arrives on signalFd. Returns 0, or 1
    /// when waiting or accepting failed for good.
    int run(int signalFd);

    /// The settings in force: a --max-message-size that the memory budget
    /// does not hold is lowered to the largest message that fits.
    DaemonSettings const& settings() const { return _settings; }
    ConnectionRate const& connectionRate() const { return _rate; }

    /// The open sessions and the statistics, which every session shares.
    SessionRegistry& registry() { return _registry; }

    /// Sessions served so far.
    std::uint32_t sessionsServed() const { return _nextSessionId - 1; }

private:
    struct Connection {
        int fd = -1;
        std::uint32_t sessionId = 0;
        uid_t uid = 0;
        std::string user;
        std::shared_ptr<SessionControl> control = std::make_shared<SessionControl>();
        bool evicted = false; ///< closed to make room; no longer counted
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void accept();
    int acceptOne();
    void admit(int fd, PeerIdentity const& peer);
    Admission decide(PeerIdentity const& peer, std::vector<Connection*>& live) const;
    bool refusedByLimits(int fd, PeerIdentity const& peer, Admission const& admission);
    void refusePenalized(int fd, PeerIdentity const& peer, bool starts);
    bool makeRoom(Connection& victim, Admission const& admission, std::string const& forUser);
    void startSession(int fd, PeerIdentity const& peer);
    void refuse(int fd, RefusalLog::Cause cause, std::string const& reason,
                std::string const& logText);
    void serve(Connection& connection, std::string user);
    void reapFinished();
    void reloadRules();
    void reload();
    void tell(std::string const& state) const;
    void stopSessions();
    void waitForSessions(int seconds);
    void endSessions();
    int bindSocket(std::string const& path);
    void removeSocket();
    void setUpBudget();

    ExtensionEndpoint const& _extension;
    SecurityService& _security;
    DaemonSettings _settings;
    int _listenFd = -1;
    bool _socketCreated = false;
    dev_t _socketDev = 0;
    ino_t _socketIno = 0;
    std::uint32_t _nextSessionId = 1;
    std::unique_ptr<RulesWatch> _rulesWatch;
    std::mutex _mutex;
    std::list<std::unique_ptr<Connection>> _connections;
    RefusalLog _refusals;
    ConnectionRate _rate;
    std::unique_ptr<MessageBudget> _budget;
    FairLane _lane;
    SessionRegistry _registry;
};

} // namespace RefHost

#endif
