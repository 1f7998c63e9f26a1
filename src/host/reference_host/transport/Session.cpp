// One NETCONF session: its ends, its audit records and its loop.
#include "transport/Session.h"

#include "middleware/HostLog.h"
#include "middleware/SecurityService.h"

#include <algorithm>
#include <exception>

namespace RefHost {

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
      _dispatcher(extension, _settings.schemas, _settings.maxDepth)
{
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
