// What the daemon and the service manager (systemd) tell each other:
// readiness and state changes (sd_notify(3)), a listening socket passed in
// (socket activation, sd_listen_fds(3)) and whether standard error is the
// journal's stream (JOURNAL_STREAM, systemd.exec(5)).
//
// These are small protocols that systemd documents as stable interfaces
// for programs that do not link libsystemd; they are spoken here directly,
// so the program needs no further library on any target architecture.
#ifndef REFHOST_SERVICE_MANAGER_H
#define REFHOST_SERVICE_MANAGER_H

#include <string>

namespace RefHost {

class ServiceManager {
public:
    /// No service manager: notify() does nothing, no socket is passed in.
    ServiceManager() = default;

    /// Reads NOTIFY_SOCKET, LISTEN_PID, LISTEN_FDS and JOURNAL_STREAM and
    /// removes them from the environment, so that nothing else in the
    /// process (the extension, a program it runs) takes them for its own.
    /// Call before any thread starts.
    static ServiceManager fromEnvironment();

    /// Sends a state ("READY=1", "STATUS=...", lines joined by '\n') to
    /// the manager's notification socket. Returns false, with errno set,
    /// when sending failed; true when sent or when there is no manager to
    /// tell.
    bool notify(std::string const& state) const;

    /// True when a notification socket was given.
    bool notifies() const { return !_notifySocket.empty(); }

    /// The listening socket the manager passed in (descriptor 3), or -1
    /// when it passed none. Throws std::runtime_error, saying what was
    /// found, unless exactly one descriptor was passed and it is a
    /// listening UNIX stream socket; when path is not empty, the socket
    /// must be bound to that path. The descriptor is made close-on-exec.
    int listeningSocket(std::string const& path) const;

    /// True when standard error is the stream that the manager connected to
    /// the journal (its device and inode are those of JOURNAL_STREAM).
    bool stderrIsJournal() const { return _stderrIsJournal; }

private:
    std::string _notifySocket;
    /// LISTEN_FDS when LISTEN_PID is this process; empty otherwise.
    std::string _listenFds;
    bool _stderrIsJournal = false;
};

} // namespace RefHost

#endif
