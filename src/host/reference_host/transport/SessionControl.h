// What the daemon and one of its sessions share while the session runs.
#ifndef REFHOST_SESSION_CONTROL_H
#define REFHOST_SESSION_CONTROL_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace RefHost {

/// What the daemon and one of its sessions share while the session runs:
/// how far it got, when it last did something, and whether it is to end.
class SessionControl {
public:
    using Clock = std::chrono::steady_clock;

    SessionControl() { touch(); }

    /// Its hellos are exchanged.
    std::atomic<bool> established{false};
    /// The daemon is stopping: the session's end says so.
    std::atomic<bool> stopping{false};
    /// Set by cancel(); every wait of the session checks it.
    std::atomic<bool> cancelled{false};

    /// The session is to end for this reason (logged and audited); its
    /// descriptor is shut by the caller so that reads and writes end too.
    void cancel(std::string reason);
    std::string reason() const;

    /// The session has a request in hand: read whole, waiting for its turn,
    /// running or being answered, until it waits for input again; or it is
    /// reading bytes that may complete one. False, and nothing in hand, when
    /// the session is cancelled already: the request is not to be run (the
    /// bytes are not to be read).
    bool beginRequest();
    /// The session waits for input with no request in hand.
    void endRequest();
    bool busy() const { return _busy.load(); }
    /// True when a request is in hand or, once established, the client's
    /// bytes wait on input (the session's descriptor), not read yet: a
    /// request may be there.
    bool busyWith(int input) const;
    /// cancel(reason) unless busyWith(input); true when cancelled. A session
    /// closed to make room never has a request in flight, nor one read and
    /// not answered: a request sent before the decision is answered.
    bool cancelIfIdle(std::string reason, int input);

    /// The session received or answered a message now.
    void touch() { _lastActive = Clock::now().time_since_epoch().count(); }
    Clock::time_point lastActive() const
    {
        return Clock::time_point(Clock::duration(_lastActive.load()));
    }

private:
    mutable std::mutex _mutex;
    std::string _reason;
    std::atomic<bool> _busy{false};
    std::atomic<Clock::rep> _lastActive{0};
};

} // namespace RefHost

#endif
