// The hello exchange of a session: ours, the client's within its limits,
// and the framing that both choose.
#include "transport/Session.h"

#include "middleware/HostLog.h"
#include "protocol/Replies.h"
#include "protocol/Schemas.h"
#include "protocol/XmlText.h"

#include <host/KelNetconfExtensionsApi.h>

#include <algorithm>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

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
    registerOpen();
    bool chunked = false;
    std::optional<FrameEvent> event = receiveHello(chunked);
    if (!event || !answerHello(std::move(event->text), chunked)) {
        // A hello that is refused, not one that never came whole.
        _badHello = _end == SessionEnd::ProtocolFailure;
        if (_badHello && _settings.registry != nullptr) {
            _settings.registry->badHello();
        }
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

} // namespace RefHost
