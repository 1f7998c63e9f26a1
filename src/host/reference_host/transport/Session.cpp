// One NETCONF session: its ends, its audit records and its loop.
#include "transport/Session.h"

#include "middleware/HostLog.h"
#include "middleware/SecurityService.h"
#include "protocol/OperationTable.h"
#include "protocol/Replies.h"
#include "protocol/XmlText.h"
#include "transport/KillSession.h"

#include <algorithm>
#include <exception>

#include <sys/socket.h>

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
      _locks(_settings.locks ? _settings.locks : std::make_shared<LockTable>()),
      _requester{_settings.sessionId, _settings.user, 0, this, &_control->cancelled},
      _dispatcher(extension, security, *_locks, _settings.schemas, _settings.maxDepth)
{
    if (_settings.registry != nullptr) {
        _dispatcher.registerOperation({"kill-session", kBaseNamespace, Right::ByRules,
                                       [this](OperationCall& call) {
                                           return killSession(call.rpc, call.requester);
                                       }});
    }
    registerReads();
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
    // However the session ends, its locks end with it.
    _locks->releaseAll(_settings.sessionId);
    _security.closeSession(_requester.securityHandle);
    _requester.securityHandle = 0;
    // The record comes before the registry lets go: a killer answers <ok/>
    // once the session has left it, and its record must then be there.
    std::string why = failed ? "unexpected failure" : endText();
    RH_AUDIT(_logPrefix, "NETCONF session %u closed (%s)", _settings.sessionId, why.c_str());
    if (_settings.registry != nullptr) {
        bool dropped = failed || (_end != SessionEnd::CloseSession && !_badHello);
        _settings.registry->close(_settings.sessionId, dropped);
    }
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
            bool error = carriesRpcError(reply);
            bool sent = send(reply);
            reply = std::string();
            if (sent && error) {
                count(SessionCount::RpcError);
            }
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
    bool parsed = false;
    std::string reply = _dispatcher.answer(std::move(message), _requester, close, &parsed);
    count(parsed ? SessionCount::Rpc : SessionCount::BadRpc);
    return reply;
}

void Session::registerOpen()
{
    if (_settings.registry == nullptr) {
        return;
    }
    // Kill ends the session the way the daemon closes one: cancelled with
    // the reason, its connection shut so that its reads and writes end.
    int in = _in;
    int out = _out;
    _settings.registry->open(_settings.sessionId, _settings.user,
                             {_control, [in, out] {
                                  ::shutdown(in, SHUT_RDWR);
                                  if (out != in) {
                                      ::shutdown(out, SHUT_RDWR);
                                  }
                              }});
}

void Session::count(SessionCount what)
{
    if (_settings.registry != nullptr) {
        _settings.registry->count(_settings.sessionId, what);
    }
}

std::string Session::killSession(ParsedRpc const& rpc, Requester const& requester)
{
    // The killed session is waited for as long as a reply may take.
    std::chrono::milliseconds wait = _settings.writeTimeout.count() > 0
                                         ? _settings.writeTimeout
                                         : std::chrono::seconds(Defaults::kWriteTimeout);
    return RefHost::killSession(
        rpc, requester,
        KillContext{*_settings.registry,
                    [this](std::uint32_t id) { _locks->releaseAll(id); }, wait,
                    &_control->cancelled});
}

} // namespace RefHost
