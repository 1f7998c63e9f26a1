// The agent part of the reference host: one NETCONF session.
#include "Session.h"

#include "HostLog.h"
#include "Schemas.h"
#include "SecurityService.h"
#include "XmlText.h"

#include <host/KelNetconfExtensionsApi.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

namespace {

/// Client text for a log line: control characters replaced, length capped.
std::string loggable(std::string const& text, std::size_t limit = 80)
{
    std::string out;
    for (char c : text.substr(0, limit)) {
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

/// The state of one request, reached through the context's agentRequest.
struct RequestState {
    bool replied = false;
    std::string body;
    std::uint32_t sessionId = 0;
};

int sendReplyEntry(KelNetconfApiContext_1* context, char const* text)
{
    if (context == nullptr || context->agentRequest == nullptr) {
        return -1;
    }
    auto* state = static_cast<RequestState*>(context->agentRequest);
    if (state->replied) {
        RH_LOG_WARNING("session %u: a second reply to the same request was ignored",
                       state->sessionId);
        return -1;
    }
    if (text == nullptr) {
        RH_LOG_ERROR("session %u: the extension sent a null reply", state->sessionId);
        return -1;
    }
    state->replied = true;
    state->body = text;
    return 0;
}

bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// The operation element's text with the base namespace as its default
/// namespace, for an element in no namespace (so unprefixed): a default
/// namespace declaration on its start tag (xmlns="", from the element or
/// added from its ancestors) is replaced. The text is well-formed: the
/// whole message was parsed before.
std::string withBaseNamespace(std::string const& text, std::string const& name)
{
    std::size_t pos = 1 + name.size();
    std::string out = text.substr(0, pos);
    out += " xmlns=\"";
    out += kBaseNamespace;
    out += '"';
    while (pos < text.size()) {
        std::size_t attribute = pos;
        while (pos < text.size() && isSpaceChar(text[pos])) {
            ++pos;
        }
        if (pos >= text.size() || text[pos] == '>' || text[pos] == '/') {
            out.append(text, attribute, std::string::npos);
            return out;
        }
        std::size_t nameStart = pos;
        while (pos < text.size() && text[pos] != '=' && !isSpaceChar(text[pos])) {
            ++pos;
        }
        std::string attributeName = text.substr(nameStart, pos - nameStart);
        pos = text.find_first_of("\"'", pos);
        if (pos == std::string::npos) {
            return text;
        }
        pos = text.find(text[pos], pos + 1);
        if (pos == std::string::npos) {
            return text;
        }
        ++pos;
        if (attributeName != "xmlns") {
            out.append(text, attribute, pos - attribute);
        }
    }
    return out;
}

std::string badElementAndNamespace(std::string const& name, std::string const& uri)
{
    std::string info = "<bad-element>";
    appendEscapedText(info, name);
    info += "</bad-element><bad-namespace>";
    appendEscapedText(info, uri);
    info += "</bad-namespace>";
    return info;
}

} // namespace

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
    }
    return "unknown";
}

Session::Session(int inFd, int outFd, ExtensionEndpoint const& extension,
                 SecurityService& security, SessionSettings settings)
    : _in(inFd),
      _out(outFd),
      _extension(extension),
      _security(security),
      _settings(std::move(settings)),
      _decoder(std::min(_settings.maxHelloSize, _settings.maxMessageSize)),
      _share(_settings.budget)
{
}

namespace {
/// One read; the decoder may hold up to two of them beside a message.
constexpr std::size_t kReadSize = 64 * 1024;
} // namespace

std::size_t messageCost(std::size_t size)
{
    // While read: at most the message and two reads, twice while a buffer
    // grows. Then: the message, what its parse may take, and the reads
    // that the decoder still holds.
    std::size_t reading = 4 * (size + 2 * kReadSize);
    std::size_t parser = parserMemoryLimit(size);
    std::size_t answering = parser > SIZE_MAX - size - 2 * kReadSize
                                ? SIZE_MAX
                                : size + parser + 2 * kReadSize;
    return std::max(reading, answering);
}

std::size_t largestMessageWithin(std::size_t budget, std::size_t limit)
{
    if (messageCost(limit) <= budget) {
        return limit;
    }
    std::size_t low = 0;
    std::size_t high = limit;
    while (low + 1 < high) {
        std::size_t middle = low + (high - low) / 2;
        (messageCost(middle) <= budget ? low : high) = middle;
    }
    return low;
}

bool Session::reserve(std::size_t bytes, bool reading)
{
    std::uint64_t waited = _share.waits();
    BudgetShare::Result result = _share.hold(bytes);
    if (_share.waits() != waited) {
        RH_LOG_INFO("session %u: waited for the memory budget (%zu bytes held)",
                    _settings.sessionId, _share.held());
    }
    if (result == BudgetShare::Result::TooLarge) {
        // Never for a message within the limit that the daemon derived
        // from the budget; should it happen, the message is dropped and
        // answered with resource-denied, and the session goes on.
        RH_LOG_ERROR("session %u: a message needs more than the memory budget holds; "
                     "it is discarded",
                     _settings.sessionId);
        if (!reading) {
            return false;
        }
        _decoder.discardMessage();
        result = _share.hold(_decoder.footprintAfter(kReadSize));
    }
    if (result == BudgetShare::Result::Stopped) {
        RH_LOG_INFO("session %u: the daemon is stopping", _settings.sessionId);
        _end = SessionEnd::EndOfInput;
        return false;
    }
    return result == BudgetShare::Result::Granted;
}

Session::Opened::Opened(Session& session)
    : _session(session), _exceptions(std::uncaught_exceptions())
{
    SessionSettings const& settings = session._settings;
    session._securityHandle = session._security.openSession(settings.user, settings.sessionId);
    session._logPrefix = Kel::LoggingWrapper::instance()->getNetconfLogPrefix(
        settings.user.c_str(), static_cast<int>(settings.sessionId));
    RH_AUDIT(session._logPrefix, "NETCONF session %u opened for user %s", settings.sessionId,
             settings.user.c_str());
}

Session::Opened::~Opened()
{
    _session._security.closeSession(_session._securityHandle);
    _session._securityHandle = 0;
    char const* why = std::uncaught_exceptions() > _exceptions
                          ? "unexpected failure"
                          : sessionEndName(_session._end.value_or(SessionEnd::EndOfInput));
    try {
        RH_AUDIT(_session._logPrefix, "NETCONF session %u closed (%s)",
                 _session._settings.sessionId, why);
    } catch (...) {
        // A destructor throws nothing; the handle is removed already.
    }
}

void Session::giveBackMemory()
{
    // A big message's parse leaves its small blocks freed in this thread's
    // malloc arena, where they would stay resident beside the next
    // message's, in another arena, outside of what the budget counts. They
    // go back to the system before the budget is given back.
    if (_share.held() >= FrameDecoder::kKeptCapacity) {
        ::malloc_trim(0);
    }
}

std::string Session::answerWithin(std::string message, bool& close)
{
    // The message, its parse and its answer are reserved before the parse
    // starts, and kept until the reply is written.
    std::size_t size = message.size();
    if (!reserve(_decoder.footprint() + size + parserMemoryLimit(size), false)) {
        // The daemon is stopping, or (never within the derived limit) the
        // message needs more than the budget: a clear answer, no parse
        // beyond the budget.
        close = _end.has_value();
        return errorReply(nullptr, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                                    close ? "the server is stopping; the message was not "
                                            "processed"
                                          : "the message needs more memory than the server's "
                                            "budget holds",
                                    ""});
    }
    try {
        return answer(std::move(message), close);
    } catch (std::bad_alloc const&) {
        RH_LOG_ERROR("session %u: out of memory while answering a message of %zu bytes",
                     _settings.sessionId, size);
    }
    message = std::string();
    return errorReply(nullptr, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                                "not enough memory to process the message", ""});
}

bool Session::readMore(std::optional<Clock::time_point> deadline, char const* waitingFor)
{
    char buffer[64 * 1024];
    for (;;) {
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                             Clock::now());
            int wait = static_cast<int>(std::max<long long>(
                0, std::min<long long>(left.count() + 1, 24 * 3600 * 1000)));
            struct pollfd input = {_in, POLLIN, 0};
            int ready = ::poll(&input, 1, wait);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                if (Clock::now() < *deadline) {
                    continue;
                }
                RH_LOG_WARNING("session %u: %s; closing", _settings.sessionId,
                               waitingFor != nullptr ? waitingFor : "time limit reached");
                _end = SessionEnd::Timeout;
                return false;
            }
            // ready < 0 (the descriptor is unusable) is reported by read.
        }
        if (_settings.budget != nullptr) {
            // A read is reserved once there is something to read: an idle
            // session holds nothing. A session whose reservation waits reads
            // nothing further meanwhile (back-pressure, nothing is lost).
            struct pollfd input = {_in, POLLIN, 0};
            if (!deadline && ::poll(&input, 1, -1) < 0 && errno == EINTR) {
                continue;
            }
            if (!reserve(_decoder.footprintAfter(sizeof buffer), true)) {
                return false;
            }
        }
        ssize_t got = ::read(_in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int error = errno;
            RH_LOG_ERROR("session %u: read failed: %s", _settings.sessionId, std::strerror(error));
            _end = SessionEnd::IoFailure;
            return false;
        }
        if (got == 0) {
            if (_decoder.hasPartialMessage()) {
                RH_LOG_WARNING("session %u: input ended inside a message", _settings.sessionId);
            }
            _end = SessionEnd::EndOfInput;
            return false;
        }
        _decoder.append(buffer, static_cast<std::size_t>(got));
        _share.hold(_decoder.footprint());
        return true;
    }
}

std::optional<FrameEvent> Session::nextEvent(std::optional<Clock::time_point> deadline,
                                             char const* waitingFor)
{
    for (;;) {
        if (std::optional<FrameEvent> event = _decoder.next()) {
            return event;
        }
        if (!readMore(deadline, waitingFor)) {
            return std::nullopt;
        }
    }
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

void Session::limitWrites()
{
    _writesLimited = true;
    if (_settings.writeTimeout.count() <= 0) {
        return;
    }
    // A blocking write then ends with EAGAIN when the client has taken
    // nothing for that long. A pipe has no such option: it stays unlimited.
    long long ms = _settings.writeTimeout.count();
    struct timeval limit {};
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(_out, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 &&
        errno != ENOTSOCK) {
        RH_LOG_WARNING("session %u: no write time limit: %s", _settings.sessionId,
                       std::strerror(errno));
    }
}

bool Session::send(std::string const& message)
{
    if (!_writesLimited) {
        limitWrites();
    }
    std::string framed = frameMessage(_outputFraming, message);
    char const* data = framed.data();
    std::size_t size = framed.size();
    while (size > 0) {
        ssize_t written = ::write(_out, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            RH_LOG_WARNING("session %u: the client took no reply byte for %lld ms; closing",
                           _settings.sessionId,
                           static_cast<long long>(_settings.writeTimeout.count()));
            _end = SessionEnd::Timeout;
            return false;
        }
        if (written < 0) {
            int error = errno;
            RH_LOG_ERROR("session %u: write failed: %s", _settings.sessionId,
                         std::strerror(error));
            _end = SessionEnd::IoFailure;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool Session::exchangeHellos()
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
    // Both hellos use end-of-message framing.
    if (!send(buildHello(capabilities, _settings.sessionId))) {
        return false;
    }
    std::optional<Clock::time_point> deadline;
    if (_settings.helloTimeout.count() > 0) {
        deadline = Clock::now() + _settings.helloTimeout;
    }
    char const* late = "no complete hello from the client within the time limit";
    // A client that took our hello for its switch to base:1.1 before it sent
    // its own frames that in chunks already; a chunked message starts with
    // "\n#", which no end-of-message framed XML document does.
    while (_decoder.undecoded().size() < 2) {
        if (!readMore(deadline, late)) {
            return false;
        }
    }
    bool chunkedHello = _decoder.undecoded().compare(0, 2, "\n#") == 0;
    if (chunkedHello) {
        _decoder.setFraming(Framing::Chunked);
    }
    // The hello has a small limit of its own; one that passes it is
    // refused at once, not read to its end.
    std::optional<FrameEvent> event;
    while (!(event = _decoder.next()) && !_decoder.overLimit()) {
        if (!readMore(deadline, late)) {
            return false;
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
        _end = SessionEnd::ProtocolFailure;
        return false;
    }
    if (event->kind == FrameEvent::Kind::FramingError) {
        RH_LOG_ERROR("session %u: framing error in the client's hello: %s", _settings.sessionId,
                     loggable(event->text, 200).c_str());
        _end = SessionEnd::ProtocolFailure;
        return false;
    }
    if (event->kind != FrameEvent::Kind::Message) {
        RH_LOG_ERROR("session %u: the client's hello is too big", _settings.sessionId);
        _end = SessionEnd::ProtocolFailure;
        return false;
    }
    if (!reserve(_decoder.footprint() + event->text.size() +
                     parserMemoryLimit(event->text.size()),
                 false)) {
        _end = _end.value_or(SessionEnd::ProtocolFailure);
        return false;
    }
    ParsedHello hello = parseHello(event->text);
    event->text = std::string();
    _share.endMessage(_decoder.footprint());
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
    if (refusal.empty() && chunkedHello && !base11) {
        refusal = "the client's hello is framed in chunks but does not offer base:1.1";
    }
    if (!refusal.empty()) {
        RH_LOG_ERROR("session %u: %s; closing", _settings.sessionId, loggable(refusal, 200).c_str());
        _end = SessionEnd::ProtocolFailure;
        return false;
    }
    Framing framing = base11 ? Framing::Chunked : Framing::EndOfMessage;
    _decoder.setFraming(framing);
    _decoder.setMaxMessageSize(_settings.maxMessageSize);
    _outputFraming = framing;
    RH_LOG_INFO("session %u: user %s, %s framing%s", _settings.sessionId, _settings.user.c_str(),
                base11 ? "chunked (base:1.1)" : "end-of-message (base:1.0)",
                chunkedHello ? " (the client's hello came in chunks)" : "");
    if (_settings.onEstablished) {
        _settings.onEstablished();
    }
    return true;
}

SessionEnd Session::run()
{
    Opened opened(*this);

    if (exchangeHellos()) {
        while (!_end) {
            std::optional<Clock::time_point> deadline;
            if (_settings.idleTimeout.count() > 0) {
                deadline = Clock::now() + _settings.idleTimeout;
            }
            std::optional<FrameEvent> event =
                nextEvent(deadline, "no message from the client within the idle limit");
            if (!event) {
                break;
            }
            std::string reply;
            bool close = false;
            switch (event->kind) {
            case FrameEvent::Kind::Message:
                reply = answerWithin(std::move(event->text), close);
                break;
            case FrameEvent::Kind::NoMemory:
                RH_LOG_WARNING("session %u: message discarded for want of memory",
                               _settings.sessionId);
                reply = errorReply(nullptr, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                                             "not enough memory to keep the message", ""});
                break;
            case FrameEvent::Kind::TooBig:
                RH_LOG_WARNING("session %u: message over %zu bytes discarded", _settings.sessionId,
                               _settings.maxMessageSize);
                reply = errorReply(nullptr, {ErrorTag::TooBig, ErrorType::Rpc,
                                             "the message exceeds the limit of " +
                                                 std::to_string(_settings.maxMessageSize) +
                                                 " bytes",
                                             ""});
                break;
            case FrameEvent::Kind::FramingError:
                // Chunked framing cannot be resynchronised: report and end.
                RH_LOG_ERROR("session %u: framing error: %s", _settings.sessionId,
                             event->text.c_str());
                reply = errorReply(nullptr, {ErrorTag::MalformedMessage, ErrorType::Rpc,
                                             "framing error: " + event->text, ""});
                close = true;
                _end = SessionEnd::ProtocolFailure;
                break;
            }
            if (reply.empty()) {
                break; // the daemon stopped while the message waited
            }
            bool sent = send(reply);
            reply = std::string();
            giveBackMemory();
            _share.endMessage(_decoder.footprint());
            if (!sent) {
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
    _share.endMessage(0);
    return end;
}

std::string Session::errorReply(ParsedRpc const* rpc, MessageProblem const& problem)
{
    return buildRpcReply(rpc, renderProblem(problem));
}

std::string Session::answer(std::string message, bool& close)
{
    close = false;
    ParsedRpc rpc = parseRpcInPlace(std::move(message), _settings.maxDepth);
    if (rpc.problem) {
        RH_LOG_WARNING("session %u: request refused (%s): %s", _settings.sessionId,
                       KelNetconfAgent::errorTagName(rpc.problem->tag),
                       loggable(rpc.problem->message, 200).c_str());
        return errorReply(&rpc, *rpc.problem);
    }
    RH_LOG_INFO("session %u: rpc message-id %s: %s", _settings.sessionId,
                loggable(*rpc.messageId).c_str(), loggable(rpc.operationName).c_str());
    // An operation in no namespace is taken as one of base:1.0.
    bool noNamespace = rpc.operationNamespace.empty();
    std::string const& uri = noNamespace ? std::string(kBaseNamespace) : rpc.operationNamespace;
    if (uri == kBaseNamespace && rpc.operationName == "close-session") {
        close = true;
        return buildRpcReply(&rpc, "<ok/>\n");
    }
    bool monitoring = _settings.schemas != nullptr && uri == kMonitoringNamespace;
    if (monitoring && rpc.operationName == "get-schema") {
        SchemaAnswer schema = _settings.schemas->getSchema(rpc.operationText);
        if (schema.problem) {
            RH_LOG_WARNING("session %u: get-schema refused (%s): %s", _settings.sessionId,
                           KelNetconfAgent::errorTagName(schema.problem->tag),
                           loggable(schema.problem->message, 200).c_str());
            return errorReply(&rpc, *schema.problem);
        }
        return buildRpcReply(&rpc, schema.body);
    }
    if (_extension.serves(uri, rpc.operationName)) {
        if (!noNamespace) {
            return buildRpcReply(&rpc, execute(rpc));
        }
        // The extension gets the element as if it were in the base namespace.
        rpc.operationText = withBaseNamespace(rpc.operationText, rpc.operationName);
        return buildRpcReply(&rpc, execute(rpc));
    }
    if (uri != kBaseNamespace && !monitoring && uri != _extension.namespaceUri) {
        return errorReply(&rpc, {ErrorTag::UnknownNamespace, ErrorType::Protocol,
                                 "namespace " + uri + " of operation " + rpc.operationName +
                                     " is not known here",
                                 badElementAndNamespace(rpc.operationName, uri)});
    }
    return errorReply(&rpc, {ErrorTag::OperationNotSupported, ErrorType::Protocol,
                             "operation " + rpc.operationName + " is not supported", ""});
}

std::string Session::execute(ParsedRpc const& rpc)
{
    RequestState state;
    state.sessionId = _settings.sessionId;
    KelNetconfApiContext_1 context{};
    context.requesterId = static_cast<int>(_settings.sessionId);
    context.agentSession = this;
    context.requesterName = _settings.user.c_str();
    context.agentRequest = &state;
    context.securityHandle = _securityHandle;
    context.sendReply = sendReplyEntry;

    int result = -1;
    try {
        result = _extension.api->execute(rpc.operationText.c_str(), &context);
    } catch (std::exception const& e) {
        RH_LOG_ERROR("session %u: the extension threw: %s", _settings.sessionId, e.what());
        result = -1;
    } catch (...) {
        RH_LOG_ERROR("session %u: the extension threw an unknown exception", _settings.sessionId);
        result = -1;
    }
    if (state.replied) {
        if (result != 0) {
            RH_LOG_WARNING("session %u: the extension replied but returned %d",
                           _settings.sessionId, result);
        }
        return state.body;
    }
    if (result == 0) {
        RH_LOG_ERROR("session %u: the extension returned 0 without a reply", _settings.sessionId);
    }
    return renderProblem({ErrorTag::OperationFailed, ErrorType::Application,
                          "the operation " + rpc.operationName + " failed without a reply", ""});
}

} // namespace RefHost
