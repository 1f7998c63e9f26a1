// A session's reads: each within its deadline (the hello, a message at
// the minimum rate, the idle limit), memory reserved before the read.
#include "transport/Session.h"

#include "middleware/HostLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace RefHost {

namespace {
/// One read; the decoder may hold up to two of them beside a message.
constexpr std::size_t kReadSize = kSessionReadSize;
} // namespace

std::optional<Session::Clock::time_point> Session::readDeadline(std::string& why) const
{
    if (_inHello) {
        why = "no complete hello from the client within the time limit";
        return _helloDeadline;
    }
    if (_decoder.hasPartialMessage()) {
        if (_settings.messageTimeout.count() <= 0) {
            return std::nullopt;
        }
        why = "the message did not arrive at the minimum rate (" +
              std::to_string(_messageBytes) + " bytes in " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() -
                                                                              _messageStart)
                                 .count()) +
              " s; " + std::to_string(_settings.messageTimeout.count() / 1000) + " s and " +
              std::to_string(_settings.minRate) + " bytes a second are allowed)";
        return _messageStart + _settings.messageTimeout +
               timeAtRate(_messageBytes, _settings.minRate);
    }
    if (_settings.idleTimeout.count() <= 0) {
        return std::nullopt;
    }
    why = "no message from the client within the idle limit";
    return _lastActive + _settings.idleTimeout;
}

bool Session::reserveRead(std::optional<Clock::time_point> deadline, std::string const& why,
                          std::size_t size)
{
    // A read is reserved once there is something to read: an idle session
    // holds nothing. Beyond its floor a session waits, unread, for room in
    // its user's share; the wait ends at the session's deadline.
    std::uint64_t waited = _share.waits();
    WaitResult result = _share.hold(_decoder.footprintAfter(size), limitUntil(deadline));
    if (_share.waits() != waited && result == WaitResult::Granted) {
        RH_LOG_INFO("session %u: waited for the memory budget (%zu bytes held)",
                    _settings.sessionId, _share.held());
    }
    switch (result) {
    case WaitResult::Granted:
        return true;
    case WaitResult::TooLarge:
        // Never for a message within the limit that the daemon derived
        // from the budget; should it happen, the message is dropped and
        // answered with resource-denied, and the session goes on.
        RH_LOG_ERROR("session %u: a message needs more than the memory budget holds for "
                     "user %s; it is discarded",
                     _settings.sessionId, _settings.user.c_str());
        _decoder.discardMessage();
        if (_share.hold(_decoder.footprintAfter(size), limitUntil(deadline)) ==
            WaitResult::Granted) {
            return true;
        }
        endWith(SessionEnd::IoFailure);
        return false;
    case WaitResult::TimedOut:
        RH_LOG_WARNING("session %u: %s, waiting for memory that user %s's other sessions hold; "
                       "closing",
                       _settings.sessionId, why.c_str(), _settings.user.c_str());
        endWith(SessionEnd::Timeout);
        return false;
    case WaitResult::Stopped:
        RH_LOG_INFO("session %u: the daemon is stopping", _settings.sessionId);
        endWith(SessionEnd::Stopping);
        return false;
    case WaitResult::Cancelled:
        endWith(SessionEnd::Cancelled);
        return false;
    }
    return false;
}

void Session::noteRead(bool partialBefore, std::size_t bytes)
{
    Clock::time_point now = Clock::now();
    if (!partialBefore) {
        _messageStart = now;
        _messageBytes = 0;
    }
    _messageBytes += bytes;
    _control->touch();
}

bool Session::readMore()
{
    for (;;) {
        if (_control->cancelled) {
            endWith(SessionEnd::Cancelled);
            return false;
        }
        std::string why;
        std::optional<Clock::time_point> deadline = readDeadline(why);
        std::optional<bool> ready = awaitInput(deadline, why);
        if (!ready) {
            return false;
        }
        if (!*ready) {
            continue;
        }
        // Ready, or the descriptor is unusable, which the read reports. A
        // read takes what is there, up to kReadSize: a small message
        // reserves and touches no more than its bytes.
        int available = 0;
        std::size_t size = ::ioctl(_in, FIONREAD, &available) == 0 && available > 0
                               ? std::min(static_cast<std::size_t>(available), kReadSize)
                               : kReadSize;
        if (_settings.budget != nullptr && !reserveRead(deadline, why, size)) {
            return false;
        }
        // Bytes read are in hand until they are decoded: the daemon does
        // not close the session for room meanwhile (they may end a request).
        if (!_inHello && !_control->beginRequest()) {
            endWith(SessionEnd::Cancelled);
            return false;
        }
        // Read straight into the decoder's buffer, which the budget counts
        // and which goes once decoded: no buffer of the session's own stays
        // resident on its stack.
        bool partialBefore = _decoder.hasPartialMessage();
        long got = _decoder.appendRead(
            size, [this](char* into, std::size_t room) { return ::read(_in, into, room); });
        if (got < 0 && errno == EINTR) {
            _control->endRequest();
            continue;
        }
        return tookInput(partialBefore, got);
    }
}

// Waits for input up to the deadline: true when some is there, false to
// look again, nothing when the session ends for want of it.
std::optional<bool> Session::awaitInput(std::optional<Clock::time_point> deadline,
                                        std::string const& why)
{
    int wait = -1;
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        wait = static_cast<int>(
            std::max<long long>(0, std::min<long long>(left.count() + 1, 24 * 3600 * 1000)));
    }
    struct pollfd input = {_in, POLLIN, 0};
    int ready = ::poll(&input, 1, wait);
    if (ready < 0 && errno == EINTR) {
        return false;
    }
    if (ready == 0) {
        if (deadline && Clock::now() < *deadline) {
            return false;
        }
        RH_LOG_WARNING("session %u: %s; closing", _settings.sessionId, why.c_str());
        endWith(SessionEnd::Timeout);
        return std::nullopt;
    }
    return true;
}

// After a read into the decoder: the end of input, or a failed read, ends
// the session.
bool Session::tookInput(bool partialBefore, long got)
{
    if (got < 0) {
        int error = errno;
        if (!_control->cancelled && !_control->stopping) {
            RH_LOG_ERROR("session %u: read failed: %s", _settings.sessionId,
                         std::strerror(error));
        }
        endWith(SessionEnd::IoFailure);
        return false;
    }
    if (got == 0) {
        if (_decoder.hasPartialMessage()) {
            RH_LOG_WARNING("session %u: input ended inside a message", _settings.sessionId);
        }
        endWith(SessionEnd::EndOfInput);
        return false;
    }
    noteRead(partialBefore, static_cast<std::size_t>(got));
    return true;
}

std::optional<FrameEvent> Session::nextEvent()
{
    // What was reserved for a read stays held until its bytes are decoded:
    // a message handed out takes its bytes from the decoder's part, so
    // answering it needs nothing more than the read did.
    for (;;) {
        if (std::optional<FrameEvent> event = _decoder.next()) {
            // Whatever is read whole is answered, unless the daemon closed
            // the session first.
            if (!_control->beginRequest()) {
                endWith(SessionEnd::Cancelled);
                return std::nullopt;
            }
            return event;
        }
        _control->endRequest();
        if (!holdDecoded() || !readMore()) {
            return std::nullopt;
        }
    }
}

bool Session::holdDecoded()
{
    std::string why;
    return holdWithin(_decoder.footprint(), readDeadline(why));
}

bool Session::holdWithin(std::size_t bytes, std::optional<Clock::time_point> deadline)
{
    WaitResult result = _share.hold(bytes, limitUntil(deadline));
    switch (result) {
    case WaitResult::Granted:
        return true;
    case WaitResult::Stopped:
        endWith(SessionEnd::Stopping);
        break;
    case WaitResult::Cancelled:
        endWith(SessionEnd::Cancelled);
        break;
    case WaitResult::TimedOut:
    case WaitResult::TooLarge:
        RH_LOG_WARNING("session %u: holding %zu bytes failed: %s; closing", _settings.sessionId,
                       bytes, waitResultName(result));
        endWith(SessionEnd::Timeout);
        break;
    }
    return false;
}

void Session::lingerAfterClose()
{
    // The client reads the <ok/> and closes its side; closing ours first
    // may make it discard the reply. Wait for its end of input, a bounded
    // moment, discarding anything it still sends.
    if (_settings.closeLinger.count() <= 0) {
        return;
    }
    Clock::time_point deadline = Clock::now() + _settings.closeLinger;
    char buffer[4096];
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            RH_LOG_INFO("session %u: the client did not close its side after close-session",
                        _settings.sessionId);
            return;
        }
        struct pollfd input = {_in, POLLIN, 0};
        int ready = ::poll(&input, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return;
        }
        if (ready == 0) {
            continue; // the time left is checked above
        }
        ssize_t got = ::read(_in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
    }
}

} // namespace RefHost
