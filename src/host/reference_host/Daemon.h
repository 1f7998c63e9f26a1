// The daemon mode of the reference host: one process, the extension loaded
// once, many NETCONF sessions on a UNIX stream socket.
#ifndef REFHOST_DAEMON_H
#define REFHOST_DAEMON_H

#include "ExtensionHost.h"
#include "MessageBudget.h"
#include "Session.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/types.h>

namespace RefHost {

class SecurityService;

struct DaemonSettings {
    std::string socketPath;   ///< where the daemon listens
    std::string socketGroup;  ///< group of the socket; empty: the daemon's group
    std::string rulesFile;    ///< reread on SIGHUP
    /// What every session gets: limits, timeouts, schemas. The user and the
    /// session-id are set per connection.
    SessionSettings session;
    std::size_t maxSessions = 64; ///< connections beyond are closed at once
    /// Bytes that the messages of all sessions may take at once (being
    /// read, parsed, answered); 0: no budget. A --max-message-size whose
    /// cost passes it is lowered to the largest message that fits.
    std::size_t memoryBudget = kDefaultMemoryBudget;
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
/// run() waits on the listening socket and on a signal descriptor
/// (signalfd) of SIGTERM, SIGINT and SIGHUP, which the caller blocks in
/// every thread before any thread starts:
/// - SIGHUP rereads the rules file; a file that cannot be read keeps the
///   rules in force, and the log says why.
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

    /// Serves until SIGTERM or SIGINT arrives on signalFd. Returns 0, or 1
    /// when waiting or accepting failed for good.
    int run(int signalFd);

    /// Sessions served so far.
    std::uint32_t sessionsServed() const { return _nextSessionId - 1; }

private:
    struct Connection {
        int fd = -1;
        std::uint32_t sessionId = 0;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void accept();
    void serve(Connection& connection, std::string user);
    void reapFinished();
    void reloadRules();
    void stopSessions();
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
    std::mutex _mutex;
    std::list<std::unique_ptr<Connection>> _connections;
    std::unique_ptr<MessageBudget> _budget;
};

} // namespace RefHost

#endif
