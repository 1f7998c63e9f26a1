// A session's message in the lane: its memory held, its turn taken, its
// answer, and the session's own errors (framing, size, memory, turns).
#include "transport/Session.h"

#include "middleware/HostLog.h"
#include "protocol/Replies.h"
#include "protocol/XmlText.h"

#include <host/KelNetconfExtensionsApi.h>

#include <new>

#include <malloc.h>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

namespace {
/// One read; the decoder may hold up to two of them beside a message.
constexpr std::size_t kReadSize = kSessionReadSize;
} // namespace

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
    _inHand = message.capacity();
    std::string reply = answerInLane(std::move(message), close);
    _inHand = 0;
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
        count(SessionCount::BadRpc);
        RH_LOG_WARNING("session %u: message over %zu bytes discarded", _settings.sessionId,
                       _settings.maxMessageSize);
        return errorReply(nullptr, {ErrorTag::TooBig, ErrorType::Rpc,
                                    "the message exceeds the limit of " +
                                        std::to_string(_settings.maxMessageSize) + " bytes",
                                    ""});
    case FrameEvent::Kind::FramingError:
        // Chunked framing cannot be resynchronised: report and end.
        count(SessionCount::BadRpc);
        RH_LOG_ERROR("session %u: framing error: %s", _settings.sessionId,
                     loggable(event.text, 200).c_str());
        close = true;
        endWith(SessionEnd::ProtocolFailure);
        return errorReply(nullptr, {ErrorTag::MalformedMessage, ErrorType::Rpc,
                                    "framing error: " + event.text, ""});
    }
    return std::string();
}

} // namespace RefHost
