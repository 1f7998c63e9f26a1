// The agent part of the reference host: one NETCONF session.
#include "transport/Session.h"

#include "middleware/HostLog.h"
#include "middleware/SecurityService.h"
#include "protocol/Replies.h"
#include "protocol/Schemas.h"
#include "protocol/XmlText.h"

#include <host/KelNetconfExtensionsApi.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

char const* sessionEndName(SessionEnd end)
{
    switch (end) {
    case SessionEnd::CloseSession:
        return "close-session";
    case SessionEnd::EndOfInput:
        return "end of input";
    case SessionEnd::ProtocolFailure:
        return "protocol failure";
    case SessionEnd::IoFailure:
        return "input/output failure";
    case SessionEnd::Timeout:
        return "time limit";
    case SessionEnd::Stopping:
        return "the daemon is stopping";
    case SessionEnd::Cancelled:
        return "closed by the daemon";
    }
    return "unknown";
}

void SessionControl::cancel(std::string reason)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _reason = std::move(reason);
    }
    cancelled = true;
}

std::string SessionControl::reason() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _reason;
}

bool SessionControl::beginRequest()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (cancelled) {
        return false;
    }
    _busy = true;
    return true;
}

void SessionControl::endRequest() { _busy = false; }

bool SessionControl::cancelIfIdle(std::string reason)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_busy) {
        return false;
    }
    _reason = std::move(reason);
    cancelled = true;
    return true;
}

Session::Session(int inFd, int outFd, ExtensionEndpoint const& extension,
                 SecurityService& security, SessionSettings settings)
    : _in(inFd),
      _out(outFd),
      _extension(extension),
      _security(security),
      _settings(std::move(settings)),
      _decoder(std::min(_settings.maxHelloSize, _settings.maxMessageSize)),
      _control(_settings.control ? _settings.control : std::make_shared<SessionControl>()),
      _share(_settings.budget, _settings.userKey),
      _requester{_settings.sessionId, _settings.user, 0, this},
      _dispatcher(extension, _settings.schemas, _settings.maxDepth, _settings.dataStore)
{
}

namespace {
/// One read; the decoder may hold up to two of them beside a message.
constexpr std::size_t kReadSize = 64 * 1024;
} // namespace

std::chrono::milliseconds timeAtRate(std::uint64_t bytes, std::uint64_t rate)
{
    if (rate == 0) {
        return std::chrono::milliseconds(0);
    }
    // 64-bit on every target: bytes * 1000 stays below 2^64 for any rate
    // under the cap, which is far past any limit.
    std::uint64_t const most = 30ull * 24 * 3600 * 1000; // a month
    std::uint64_t ms = bytes / rate >= most / 1000 ? most : bytes * 1000 / rate;
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

std::size_t receiveCost(std::size_t size)
{
    // At most the message and two reads, twice while a buffer grows.
    return size > SIZE_MAX / 4 - 2 * kReadSize ? SIZE_MAX : 4 * (size + 2 * kReadSize);
}

std::size_t laneCost(std::size_t size)
{
    std::size_t parser = parserMemoryLimit(size);
    return parser > SIZE_MAX - size ? SIZE_MAX : size + parser;
}

BudgetLayout layOutBudget(std::size_t total, std::size_t sessions, std::size_t maxMessageSize)
{
    auto layout = [&](std::size_t limit) {
        BudgetLayout out;
        out.total = total;
        out.sessions = sessions;
        out.maxMessageSize = limit;
        out.lane = laneCost(limit);
        std::size_t left = out.lane < total ? total - out.lane : 0;
        // A floor of its own for every session, and at most half of what
        // is left for all of them: the rest is shared.
        out.floor = sessions == 0 ? 0 : std::min(kSessionFloor, left / 2 / sessions);
        std::size_t extra = left - out.floor * sessions;
        out.userShare = extra / kUserShareDivisor;
        return out;
    };
    auto fits = [&](BudgetLayout const& candidate) {
        return candidate.lane <= total &&
               receiveCost(candidate.maxMessageSize) <= candidate.floor + candidate.userShare;
    };
    if (fits(layout(maxMessageSize))) {
        return layout(maxMessageSize);
    }
    std::size_t low = 0;
    std::size_t high = maxMessageSize;
    while (low + 1 < high) {
        std::size_t middle = low + (high - low) / 2;
        (fits(layout(middle)) ? low : high) = middle;
    }
    return layout(low);
}

WaitLimit Session::limitUntil(std::optional<Clock::time_point> deadline) const
{
    return WaitLimit{deadline, &_control->cancelled};
}

void Session::endWith(SessionEnd end)
{
    // Whatever ended the reading or writing, a session closed by the
    // daemon, or ended by its stop, says so.
    if (_control->cancelled) {
        end = SessionEnd::Cancelled;
    } else if (_control->stopping && (end == SessionEnd::EndOfInput || end == SessionEnd::IoFailure)) {
        end = SessionEnd::Stopping;
    }
    _end = end;
}

std::string Session::endText() const
{
    SessionEnd end = _end.value_or(SessionEnd::EndOfInput);
    if (end == SessionEnd::Cancelled) {
        std::string reason = _control->reason();
        return reason.empty() ? sessionEndName(end) : reason;
    }
    return sessionEndName(end);
}

void Session::openSession()
{
    _requester.securityHandle = _security.openSession(_settings.user, _settings.sessionId);
    _logPrefix = Kel::LoggingWrapper::instance()->getNetconfLogPrefix(
        _settings.user.c_str(), static_cast<int>(_settings.sessionId));
    RH_AUDIT(_logPrefix, "NETCONF session %u opened for user %s", _settings.sessionId,
             _settings.user.c_str());
}

void Session::closeSession(bool failed)
{
    _security.closeSession(_requester.securityHandle);
    _requester.securityHandle = 0;
    std::string why = failed ? "unexpected failure" : endText();
    RH_AUDIT(_logPrefix, "NETCONF session %u closed (%s)", _settings.sessionId, why.c_str());
}

Session::Opened::Opened(Session& session)
    : _session(session), _exceptions(std::uncaught_exceptions())
{
    session.openSession();
}

Session::Opened::~Opened()
{
    try {
        _session.closeSession(std::uncaught_exceptions() > _exceptions);
    } catch (...) {
        // A destructor throws nothing; the handle is removed already.
    }
}

void Session::giveBackMemory(std::size_t messageSize)
{
    // A big message's buffers and the small blocks of its parse are freed
    // in this thread's malloc arena, where they would stay resident beside
    // the next message's, in another arena, outside of what the budget
    // counts (an idle session holds nothing of it). They go back to the
    // system before the lane is given back; below two reads, what stays is
    // within what a read reserves anyway.
    if (messageSize >= 2 * kReadSize) {
        ::malloc_trim(0);
    }
}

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
        // Read straight into the decoder's buffer, which the budget counts
        // and which goes once decoded: no buffer of the session's own stays
        // resident on its stack.
        bool partialBefore = _decoder.hasPartialMessage();
        long got = _decoder.appendRead(
            size, [this](char* into, std::size_t room) { return ::read(_in, into, room); });
        if (got < 0 && errno == EINTR) {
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

bool Session::send(std::string const& message)
{
    // The reply is written with its framing around it, not as a framed
    // copy: what the session holds for it is the reply itself.
    FramedMessage framed(_outputFraming, message);
    return writeAll(framed);
}

namespace {
/// How far the pieces of a framed message are written.
class OutputCursor {
public:
    explicit OutputCursor(FramedMessage const& framed)
        : _pieces(framed.pieces()), _left(framed.size())
    {
    }

    std::size_t left() const { return _left; }

    /// The next pieces to write, at most `most` of them.
    int fill(iovec* vector, int most) const
    {
        int count = 0;
        std::size_t offset = _offset;
        for (std::size_t i = _piece; i < _pieces.size() && count < most; ++i, offset = 0) {
            vector[count].iov_base = const_cast<char*>(_pieces[i].data() + offset);
            vector[count].iov_len = _pieces[i].size() - offset;
            ++count;
        }
        return count;
    }

    void advance(std::size_t written)
    {
        _left -= written;
        while (written > 0 && _piece < _pieces.size()) {
            std::size_t inPiece = std::min(written, _pieces[_piece].size() - _offset);
            _offset += inPiece;
            written -= inPiece;
            if (_offset == _pieces[_piece].size()) {
                ++_piece;
                _offset = 0;
            }
        }
    }

private:
    std::vector<std::string_view> const& _pieces;
    std::size_t _left;
    std::size_t _piece = 0;
    std::size_t _offset = 0;
};

/// One write of the next pieces: without blocking to a socket, blocking
/// to anything else (socket turns false at the first ENOTSOCK).
ssize_t writePieces(int fd, OutputCursor const& cursor, bool& socket)
{
    constexpr int kMostPieces = 16;
    iovec vector[kMostPieces];
    int count = cursor.fill(vector, kMostPieces);
    if (socket) {
        msghdr header{};
        header.msg_iov = vector;
        header.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t written = ::sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written >= 0 || errno != ENOTSOCK) {
            return written;
        }
        socket = false;
    }
    return ::writev(fd, vector, count);
}
} // namespace

bool Session::writeAll(FramedMessage const& framed)
{
    // A socket is written without blocking: the client must take a byte
    // within the write limit, and the whole reply within the limit and a
    // second per minRate bytes. A pipe (a single session) blocks without a
    // limit.
    std::optional<Clock::time_point> whole;
    std::optional<Clock::time_point> stalled;
    if (_settings.writeTimeout.count() > 0) {
        whole = Clock::now() + _settings.writeTimeout + timeAtRate(framed.size(), _settings.minRate);
        stalled = Clock::now() + _settings.writeTimeout;
    }
    OutputCursor cursor(framed);
    bool socket = true;
    while (cursor.left() > 0) {
        ssize_t written = writePieces(_out, cursor, socket);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!awaitOutput(whole, stalled, framed.size(), cursor.left())) {
                return false;
            }
            continue;
        }
        if (written < 0) {
            int error = errno;
            if (!_control->cancelled && !_control->stopping) {
                RH_LOG_ERROR("session %u: write failed: %s", _settings.sessionId,
                             std::strerror(error));
            }
            endWith(SessionEnd::IoFailure);
            return false;
        }
        cursor.advance(static_cast<std::size_t>(written));
        if (stalled) {
            stalled = Clock::now() + _settings.writeTimeout;
        }
    }
    return true;
}

// Waits for room in the output: false when the session ends instead
// (cancelled, or the client too slow to take the reply).
bool Session::awaitOutput(std::optional<Clock::time_point> whole,
                          std::optional<Clock::time_point> stalled, std::size_t total,
                          std::size_t left)
{
    if (_control->cancelled) {
        endWith(SessionEnd::Cancelled);
        return false;
    }
    Clock::time_point now = Clock::now();
    if (stalled && now >= *stalled) {
        RH_LOG_WARNING("session %u: the client took no reply byte for %lld ms; closing",
                       _settings.sessionId,
                       static_cast<long long>(_settings.writeTimeout.count()));
        endWith(SessionEnd::Timeout);
        return false;
    }
    if (whole && now >= *whole) {
        RH_LOG_WARNING("session %u: the client took a reply of %zu bytes slower than %zu "
                       "bytes a second (%zu bytes left); closing",
                       _settings.sessionId, total, _settings.minRate, left);
        endWith(SessionEnd::Timeout);
        return false;
    }
    long long ms = whole && stalled ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::min(*whole, *stalled) - now)
                                          .count()
                                    : 24 * 3600 * 1000;
    struct pollfd output = {_out, POLLOUT, 0};
    int wait = static_cast<int>(std::min<long long>(ms + 1, WaitLimit::kWaitCheck.count()));
    if (::poll(&output, 1, wait) < 0 && errno != EINTR) {
        endWith(SessionEnd::IoFailure);
        return false;
    }
    return true;
}

std::vector<std::string> Session::ourCapabilities() const
{
    std::vector<std::string> capabilities = {kBase10Capability, kBase11Capability};
    std::vector<std::string> modules = moduleCapabilities();
    if (_settings.schemas == nullptr) {
        // Without the modules, <get-schema> is not served.
        modules.erase(std::remove_if(modules.begin(), modules.end(),
                                     [](std::string const& capability) {
                                         return capability.find(kMonitoringNamespace) == 0;
                                     }),
                      modules.end());
    }
    std::vector<std::string> offered = _extension.capabilities;
    offered.insert(offered.end(), modules.begin(), modules.end());
    for (std::string const& capability : offered) {
        if (std::find(capabilities.begin(), capabilities.end(), capability) ==
            capabilities.end()) {
            capabilities.push_back(capability);
        }
    }
    return capabilities;
}

// The client's hello, read within the hello's limits. A client that took
// our hello for its switch to base:1.1 before it sent its own frames that
// in chunks already; a chunked message starts with "\n#", which no
// end-of-message framed XML document does.
std::optional<FrameEvent> Session::receiveHello(bool& chunked)
{
    while (_decoder.undecoded().size() < 2) {
        if (!readMore()) {
            return std::nullopt;
        }
    }
    chunked = _decoder.undecoded().compare(0, 2, "\n#") == 0;
    if (chunked) {
        _decoder.setFraming(Framing::Chunked);
    }
    // The hello has a small limit of its own; one that passes it is
    // refused at once, not read to its end.
    std::optional<FrameEvent> event;
    while (!(event = _decoder.next()) && !_decoder.overLimit()) {
        if (!readMore()) {
            return std::nullopt;
        }
    }
    if (!event || event->kind == FrameEvent::Kind::TooBig ||
        event->kind == FrameEvent::Kind::NoMemory) {
        RH_LOG_ERROR("session %u: the client's hello passes the limit of %zu bytes; closing",
                     _settings.sessionId, _decoder.maxMessageSize());
        send(errorReply(nullptr, {ErrorTag::TooBig, ErrorType::Rpc,
                                  "the client's hello exceeds the limit of " +
                                      std::to_string(_decoder.maxMessageSize()) + " bytes",
                                  ""}));
        endWith(SessionEnd::ProtocolFailure);
        return std::nullopt;
    }
    if (event->kind == FrameEvent::Kind::FramingError) {
        RH_LOG_ERROR("session %u: framing error in the client's hello: %s", _settings.sessionId,
                     loggable(event->text, 200).c_str());
        endWith(SessionEnd::ProtocolFailure);
        return std::nullopt;
    }
    return event;
}

// Parses the client's hello in the lane, in its turn, within the hello's
// deadline, and sets the session's framing from it.
bool Session::answerHello(std::string text, bool chunked)
{
    LaneTurn turn;
    WaitResult waited = turn.take(_settings.lane, _settings.userKey, limitUntil(_helloDeadline));
    if (waited != WaitResult::Granted) {
        RH_LOG_WARNING("session %u: the client's hello got no turn: %s; closing",
                       _settings.sessionId, waitResultName(waited));
        endWith(waited == WaitResult::Stopped     ? SessionEnd::Stopping
                : waited == WaitResult::Cancelled ? SessionEnd::Cancelled
                                                  : SessionEnd::Timeout);
        return false;
    }
    if (_settings.budget != nullptr) {
        _settings.budget->useLane(laneCost(text.size()));
    }
    ParsedHello hello = parseHello(text);
    text = std::string();
    if (_settings.budget != nullptr) {
        _settings.budget->useLane(0);
    }
    turn.release();
    std::string refusal;
    if (hello.problem) {
        refusal = *hello.problem;
    } else if (hello.hasSessionId) {
        refusal = "the client's hello carries a session-id";
    }
    bool base11 = std::find(hello.capabilities.begin(), hello.capabilities.end(),
                            kBase11Capability) != hello.capabilities.end();
    bool base10 = std::find(hello.capabilities.begin(), hello.capabilities.end(),
                            kBase10Capability) != hello.capabilities.end();
    if (refusal.empty() && !base10 && !base11) {
        refusal = "the client offers neither base:1.0 nor base:1.1";
    }
    if (refusal.empty() && chunked && !base11) {
        refusal = "the client's hello is framed in chunks but does not offer base:1.1";
    }
    if (!refusal.empty()) {
        RH_LOG_ERROR("session %u: %s; closing", _settings.sessionId, loggable(refusal, 200).c_str());
        endWith(SessionEnd::ProtocolFailure);
        return false;
    }
    Framing framing = base11 ? Framing::Chunked : Framing::EndOfMessage;
    _decoder.setFraming(framing);
    _decoder.setMaxMessageSize(_settings.maxMessageSize);
    _outputFraming = framing;
    RH_LOG_INFO("session %u: user %s, %s framing%s", _settings.sessionId, _settings.user.c_str(),
                base11 ? "chunked (base:1.1)" : "end-of-message (base:1.0)",
                chunked ? " (the client's hello came in chunks)" : "");
    return true;
}

bool Session::exchangeHellos()
{
    if (_settings.helloTimeout.count() > 0) {
        _helloDeadline = Clock::now() + _settings.helloTimeout;
    }
    // Both hellos use end-of-message framing.
    if (!send(buildHello(ourCapabilities(), _settings.sessionId))) {
        return false;
    }
    bool chunked = false;
    std::optional<FrameEvent> event = receiveHello(chunked);
    if (!event || !answerHello(std::move(event->text), chunked)) {
        return false;
    }
    if (!holdWithin(_decoder.footprint(), _helloDeadline)) {
        return false;
    }
    _inHello = false;
    _lastActive = Clock::now();
    _control->established = true;
    if (_settings.onEstablished) {
        _settings.onEstablished();
    }
    return true;
}

std::string Session::refusedTurn(WaitResult result, bool& close)
{
    switch (result) {
    case WaitResult::Stopped:
        endWith(SessionEnd::Stopping);
        close = true;
        return errorReply(nullptr, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                                    "the server is stopping; the message was not processed",
                                    ""});
    case WaitResult::Cancelled:
        endWith(SessionEnd::Cancelled);
        close = true;
        return errorReply(nullptr, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                                    "the session is being closed: " + _control->reason(), ""});
    case WaitResult::TimedOut:
        RH_LOG_WARNING("session %u: the message got no turn within %lld ms; refused",
                       _settings.sessionId,
                       static_cast<long long>(_settings.writeTimeout.count()));
        return errorReply(nullptr, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                                    "the server is busy: the message got no turn within " +
                                        std::to_string(_settings.writeTimeout.count() / 1000) +
                                        " s and was not processed",
                                    ""});
    case WaitResult::Granted:
    case WaitResult::TooLarge:
        break;
    }
    return errorReply(nullptr, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                                "the message needs more memory than the server's budget holds",
                                ""});
}

std::string Session::answerInTurn(std::string message, bool& close)
{
    // The message's bytes stay charged to the session: the decoder dropped
    // them when it handed the message out, so this holds no more than the
    // read did. Its parse is charged to the lane, which it waits for in its
    // user's turn. Both waits end at the same deadline, or on cancel.
    std::optional<Clock::time_point> deadline;
    if (_settings.writeTimeout.count() > 0) {
        deadline = Clock::now() + _settings.writeTimeout;
    }
    WaitResult waited =
        _share.hold(_decoder.footprint() + message.capacity(), limitUntil(deadline));
    LaneTurn turn;
    if (waited == WaitResult::Granted) {
        waited = turn.take(_settings.lane, _settings.userKey, limitUntil(deadline));
    }
    if (waited != WaitResult::Granted) {
        message = std::string();
        _share.hold(_decoder.footprint());
        return refusedTurn(waited, close);
    }
    std::size_t size = message.size();
    if (_settings.budget != nullptr) {
        _settings.budget->useLane(laneCost(size));
    }
    std::string reply = answerInLane(std::move(message), close);
    giveBackMemory(size);
    if (_settings.budget != nullptr) {
        _settings.budget->useLane(0);
    }
    return reply;
}

std::string Session::answerInLane(std::string message, bool& close)
{
    std::size_t size = message.size();
    std::string reply;
    try {
        reply = answer(std::move(message), close);
    } catch (std::bad_alloc const&) {
        RH_LOG_ERROR("session %u: out of memory while answering a message of %zu bytes",
                     _settings.sessionId, size);
        reply = errorReply(nullptr, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                                     "not enough memory to process the message", ""});
    }
    // From here on the reply holds its own bytes in the session's share,
    // the message's are gone. A reply the share cannot hold now is not
    // waited for in the lane: the client gets resource-denied instead.
    if (!_share.tryHold(_decoder.footprint() + reply.capacity())) {
        RH_LOG_WARNING("session %u: a reply of %zu bytes passes user %s's share of the memory "
                       "budget; resource-denied instead",
                       _settings.sessionId, reply.size(), _settings.user.c_str());
        close = false;
        reply = errorReply(nullptr,
                           {ErrorTag::ResourceDenied, ErrorType::Rpc,
                            "the reply needs more memory than the server's budget leaves for "
                            "user " +
                                _settings.user + "'s sessions",
                            ""});
        _share.tryHold(_decoder.footprint() + reply.capacity());
    }
    return reply;
}

std::string Session::answerEvent(FrameEvent event, bool& close)
{
    switch (event.kind) {
    case FrameEvent::Kind::Message:
        return answerInTurn(std::move(event.text), close);
    case FrameEvent::Kind::NoMemory:
        RH_LOG_WARNING("session %u: message discarded for want of memory", _settings.sessionId);
        return errorReply(nullptr, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                                    "not enough memory to keep the message", ""});
    case FrameEvent::Kind::TooBig:
        RH_LOG_WARNING("session %u: message over %zu bytes discarded", _settings.sessionId,
                       _settings.maxMessageSize);
        return errorReply(nullptr, {ErrorTag::TooBig, ErrorType::Rpc,
                                    "the message exceeds the limit of " +
                                        std::to_string(_settings.maxMessageSize) + " bytes",
                                    ""});
    case FrameEvent::Kind::FramingError:
        // Chunked framing cannot be resynchronised: report and end.
        RH_LOG_ERROR("session %u: framing error: %s", _settings.sessionId,
                     loggable(event.text, 200).c_str());
        close = true;
        endWith(SessionEnd::ProtocolFailure);
        return errorReply(nullptr, {ErrorTag::MalformedMessage, ErrorType::Rpc,
                                    "framing error: " + event.text, ""});
    }
    return std::string();
}

SessionEnd Session::run()
{
    Opened opened(*this);

    if (exchangeHellos()) {
        while (!_end) {
            std::optional<FrameEvent> event = nextEvent();
            if (!event) {
                break;
            }
            bool close = false;
            std::string reply = answerEvent(std::move(*event), close);
            event.reset();
            bool sent = send(reply);
            reply = std::string();
            _lastActive = Clock::now();
            _control->touch();
            if (_decoder.hasPartialMessage()) {
                // The next message's clock runs from now: the time it waited
                // while this one was answered is the server's, not its client's.
                _messageStart = _lastActive;
                _messageBytes = _decoder.undecoded().size();
            }
            if (!sent || !holdDecoded()) {
                break;
            }
            if (close && !_end) {
                _end = SessionEnd::CloseSession;
            }
        }
    }
    SessionEnd end = _end.value_or(SessionEnd::EndOfInput);
    if (end == SessionEnd::CloseSession) {
        lingerAfterClose();
    }
    _end = end;
    _share.hold(0);
    return end;
}

std::string Session::answer(std::string message, bool& close)
{
    return _dispatcher.answer(std::move(message), _requester, close);
}

} // namespace RefHost
