// The open sessions of the host and its statistics since it started, as
// ietf-netconf-monitoring (RFC 6022) shows them, and the ending of one
// session by another (kill-session).
#ifndef REFHOST_SESSION_REGISTRY_H
#define REFHOST_SESSION_REGISTRY_H

#include "protocol/MonitoringState.h"
#include "transport/MessageBudget.h"
#include "transport/SessionControl.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace RefHost {

/// What a session counts into the registry as it answers.
enum class SessionCount {
    Rpc,          ///< a correct <rpc> received (in-rpcs)
    BadRpc,       ///< a message that is no correct <rpc> (in-bad-rpcs)
    RpcError,     ///< a reply with an <rpc-error> sent (out-rpc-errors)
    Notification, ///< a notification sent (out-notifications)
};

/// How a kill ended.
enum class KillResult {
    Ended,     ///< the session was open and has ended
    NotOpen,   ///< no open session has that id
    TimedOut,  ///< told to end, but not ended by the deadline
    Cancelled, ///< the killer's own session is ending: no longer waited for
};

/// The sessions that the daemon serves (one, for a single session), shared
/// by their threads; every member takes the registry's lock.
///
/// A session is open from the moment it sent its hello (in-sessions counts
/// it) until it ends. Statistics follow RFC 6022: in-bad-hellos counts
/// sessions dropped for an invalid client hello, dropped-sessions those
/// that ended other than by <close-session> or by kill(), and the counters
/// of the statistics are the sums of every session's, closed ones too.
class SessionRegistry {
public:
    using WallClock = Monitoring::WallClock;

    explicit SessionRegistry(WallClock::time_point startTime = WallClock::now());

    /// How the registry ends an open session: its control, cancelled with
    /// the reason, and a call that shuts its connection so that its reads
    /// and writes end too. Called under the registry's lock.
    struct Ending {
        std::shared_ptr<SessionControl> control;
        std::function<void()> shutConnection;
    };

    /// The session sent its hello and is open from now on (login time now,
    /// transport netconf-ssh).
    void open(std::uint32_t id, std::string user, Ending ending);
    /// The session has ended; dropped: abnormally (not by <close-session>,
    /// nor for a bad hello, which badHello() counts), unless by kill().
    /// Unknown ids are ignored.
    void close(std::uint32_t id, bool dropped);
    /// A session was dropped for an invalid hello.
    void badHello();
    /// One message of session id counted (and into the statistics).
    void count(std::uint32_t id, SessionCount what);

    bool isOpen(std::uint32_t id) const;
    std::size_t openCount() const;

    /// The sessions and the statistics into state; its other parts are
    /// left as they are.
    void snapshot(Monitoring::State& state) const;

    /// Ends session target for reason: its control is cancelled, its
    /// connection shut, and the session is waited for until it has left
    /// the registry (a request in hand is finished or refused whole by
    /// then), to the limit's deadline or its cancel. Never for a session
    /// that is not open: NotOpen.
    KillResult kill(std::uint32_t target, std::string const& reason, WaitLimit const& limit);

private:
    struct Entry {
        Monitoring::SessionInfo info;
        Ending ending;
        bool killed = false;
    };

    mutable std::mutex _mutex;
    std::condition_variable _closed;
    std::map<std::uint32_t, Entry> _open;
    Monitoring::Statistics _statistics;
};

} // namespace RefHost

#endif
