// The daemon mode of the reference host: one process, the extension loaded
// once, many NETCONF sessions on a UNIX stream socket.
#ifndef REFHOST_DAEMON_H
#define REFHOST_DAEMON_H

#include "Defaults.h"
#include "middleware/ExtensionHost.h"
#include "transport/MessageBudget.h"
#include "transport/Session.h"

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
};

} // namespace RefHost

#endif
