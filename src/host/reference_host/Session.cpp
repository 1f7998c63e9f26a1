// The agent part of the reference host: one NETCONF session.
#include "Session.h"

#include "HostLog.h"
#include "SecurityService.h"
#include "XmlText.h"

#include <host/KelNetconfExtensionsApi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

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
      _decoder(_settings.maxMessageSize)
{
}

std::optional<FrameEvent> Session::nextEvent()
{
    char buffer[64 * 1024];
    for (;;) {
        if (std::optional<FrameEvent> event = _decoder.next()) {
            return event;
        }
        ssize_t got = ::read(_in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int error = errno;
            RH_LOG_ERROR("session %u: read failed: %s", _settings.sessionId, std::strerror(error));
            _end = SessionEnd::IoFailure;
            return std::nullopt;
        }
        if (got == 0) {
            if (_decoder.hasPartialMessage()) {
                RH_LOG_WARNING("session %u: input ended inside a message", _settings.sessionId);
            }
            _end = SessionEnd::EndOfInput;
            return std::nullopt;
        }
        _decoder.append(buffer, static_cast<std::size_t>(got));
    }
}

bool Session::send(std::string const& message)
{
    std::string framed = frameMessage(_outputFraming, message);
    char const* data = framed.data();
    std::size_t size = framed.size();
    while (size > 0) {
        ssize_t written = ::write(_out, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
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
    for (std::string const& capability : _extension.capabilities) {
        if (std::find(capabilities.begin(), capabilities.end(), capability) ==
            capabilities.end()) {
            capabilities.push_back(capability);
        }
    }
    // Both hellos use end-of-message framing.
    if (!send(buildHello(capabilities, _settings.sessionId))) {
        return false;
    }
    std::optional<FrameEvent> event = nextEvent();
    if (!event) {
        return false;
    }
    if (event->kind != FrameEvent::Kind::Message) {
        RH_LOG_ERROR("session %u: the client's hello is too big", _settings.sessionId);
        _end = SessionEnd::ProtocolFailure;
        return false;
    }
    ParsedHello hello = parseHello(event->text);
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
    if (!refusal.empty()) {
        RH_LOG_ERROR("session %u: %s; closing", _settings.sessionId, loggable(refusal, 200).c_str());
        _end = SessionEnd::ProtocolFailure;
        return false;
    }
    Framing framing = base11 ? Framing::Chunked : Framing::EndOfMessage;
    _decoder.setFraming(framing);
    _outputFraming = framing;
    RH_LOG_INFO("session %u: user %s, %s framing", _settings.sessionId, _settings.user.c_str(),
                base11 ? "chunked (base:1.1)" : "end-of-message (base:1.0)");
    return true;
}

SessionEnd Session::run()
{
    _securityHandle = _security.openSession(_settings.user);
    _logPrefix = Kel::LoggingWrapper::instance()->getNetconfLogPrefix(
        _settings.user.c_str(), static_cast<int>(_settings.sessionId));
    RH_AUDIT(_logPrefix, "NETCONF session %u opened for user %s", _settings.sessionId,
             _settings.user.c_str());

    if (exchangeHellos()) {
        while (!_end) {
            std::optional<FrameEvent> event = nextEvent();
            if (!event) {
                break;
            }
            std::string reply;
            bool close = false;
            switch (event->kind) {
            case FrameEvent::Kind::Message:
                reply = answer(event->text, close);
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
            if (!send(reply)) {
                break;
            }
            if (close && !_end) {
                _end = SessionEnd::CloseSession;
            }
        }
    }
    SessionEnd end = _end.value_or(SessionEnd::EndOfInput);
    _security.closeSession(_securityHandle);
    RH_AUDIT(_logPrefix, "NETCONF session %u closed (%s)", _settings.sessionId,
             sessionEndName(end));
    return end;
}

std::string Session::errorReply(ParsedRpc const* rpc, MessageProblem const& problem)
{
    return buildRpcReply(rpc, renderProblem(problem));
}

std::string Session::answer(std::string const& message, bool& close)
{
    close = false;
    ParsedRpc rpc = parseRpc(message, _settings.maxDepth);
    if (rpc.problem) {
        RH_LOG_WARNING("session %u: request refused (%s): %s", _settings.sessionId,
                       KelNetconfAgent::errorTagName(rpc.problem->tag),
                       loggable(rpc.problem->message, 200).c_str());
        return errorReply(&rpc, *rpc.problem);
    }
    RH_LOG_INFO("session %u: rpc message-id %s: %s", _settings.sessionId,
                loggable(*rpc.messageId).c_str(), loggable(rpc.operationName).c_str());
    if (rpc.operationNamespace == kBaseNamespace && rpc.operationName == "close-session") {
        close = true;
        return buildRpcReply(&rpc, "<ok/>\n");
    }
    if (_extension.serves(rpc.operationNamespace, rpc.operationName)) {
        return buildRpcReply(&rpc, execute(rpc));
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
