// <kill-session>: one session ends another.
#include "transport/KillSession.h"

#include "middleware/HostLog.h"
#include "protocol/ExpatParser.h"
#include "protocol/Replies.h"
#include "protocol/XmlText.h"

#include <host/KelNetconfExtensionsApi.h>

#include <expat.h>

#include <climits>
#include <memory>
#include <new>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

namespace {

// Expat splits each element name into its namespace and local name joined by this separator, so
// "uri\nkill-session" becomes the URI and "kill-session", and a name without the separator has no
// namespace. This code parses a kill-session operation while tracking element depth. It records
// the operation's namespace, the text of each session-id child in that namespace, the first other
// child, and whether session-id appears twice. parseKillSession turns that record into a session
// number or a NETCONF error. killSession refuses the requester's own number, asks the registry to
// end the target, and maps each outcome to a reply.
constexpr char kSeparator = '\n';

/// The parse of one <kill-session> element: its namespace, the text of
/// its <session-id> child, any other child.
struct KillParse {
    // Set only while parse runs XML_Parse and reset to null right after, so it never points at a
    // freed parser.
    XML_Parser parser = nullptr;
    // Raised by each start tag and lowered by each end tag: the operation element is level 0, its
    // children level 1, so their text arrives at depth 2.
    std::size_t depth = 0;
    std::string operationNamespace;
    std::optional<std::string> sessionId;
    std::string unknownChild;
    // Set once a second session-id starts; emplace then empties the text, so only the last one's
    // digits remain.
    bool twice = false;
    // parse reports a failure whenever this is set after the document is read, even if Expat
    // itself succeeded.
    bool failed = false;
};

// The level is taken before the increment, so the outer element sees 0. A session-id in another
// namespace is treated as an unknown child, and only the first unknown child's local name is kept.
void startBody(KillParse& state, std::string const& name)
{
    std::size_t at = name.find(kSeparator);
    std::string uri = at == std::string::npos ? std::string() : name.substr(0, at);
    std::string local = at == std::string::npos ? name : name.substr(at + 1);
    std::size_t level = state.depth++;
    if (level == 0) {
        state.operationNamespace = uri;
    } else if (level == 1 && local == "session-id" && uri == state.operationNamespace) {
        state.twice = state.twice || state.sessionId.has_value();
        state.sessionId.emplace();
    } else if (level == 1 && state.unknownChild.empty()) {
        state.unknownChild = local;
    }
}

void XMLCALL onStart(void* data, XML_Char const* name, XML_Char const**)
{
    auto* state = static_cast<KillParse*>(data);
    ExpatParse::guarded(*state, [&] { startBody(*state, name); });
}

void XMLCALL onEnd(void* data, XML_Char const*)
{
    --static_cast<KillParse*>(data)->depth;
}

// Expat may deliver one text node in several pieces, so pieces are appended. Text deeper inside a
// child (depth 3 and more) is ignored.
void XMLCALL onText(void* data, XML_Char const* text, int length)
{
    auto* state = static_cast<KillParse*>(data);
    if (state->depth != 2 || !state->sessionId || length <= 0) {
        return;
    }
    ExpatParse::guarded(*state, [&] {
        state->sessionId->append(text, static_cast<std::size_t>(length));
    });
}

std::string badElement(std::string const& name)
{
    std::string info = "<bad-element>";
    appendEscapedText(info, name);
    info += "</bad-element>";
    return info;
}

/// A session-id-type: a number from 1 to 2^32 - 1, digits alone.
std::optional<std::uint32_t> sessionIdValue(std::string_view text)
{
    // Ten digits cover every value up to 4294967295, and ten digits can never overflow the 64-bit
    // accumulator, so the range check below is exact.
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // "0" and "4294967296" both pass the digit loop but are refused here.
    if (value == 0 || value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

/// Parses the element into state; false on a failure of ours.
bool parse(std::string const& operationText, KillParse& state)
{
    // The parser is freed on every path, including the throws below.
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(
        XML_ParserCreateNS("UTF-8", kSeparator), XML_ParserFree);
    // XML_Parse takes an int length, so a longer text is reported as an allocation failure, the
    // same as a parser that could not be made.
    if (!parser || operationText.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::bad_alloc();
    }
    state.parser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    // External parameter entities are never read.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    bool parsed = XML_Parse(parser.get(), operationText.data(),
                            static_cast<int>(operationText.size()), XML_TRUE) == XML_STATUS_OK;
    state.parser = nullptr;
    return parsed && !state.failed;
}

} // namespace

KillTarget parseKillSession(std::string const& operationText)
{
    KillParse state;
    KillTarget out;
    // The checks run in a fixed order. Given "<kill-session><x/></kill-session>", the unknown
    // element is reported, not the missing session-id.
    if (!parse(operationText, state)) {
        // The agent parsed the whole message before: only a failure of ours.
        out.problem = MessageProblem{ErrorTag::OperationFailed, ErrorType::Application,
                                     "the kill-session request could not be processed", ""};
    } else if (!state.unknownChild.empty()) {
        out.problem = MessageProblem{ErrorTag::UnknownElement, ErrorType::Protocol,
                                     "kill-session has no parameter " + state.unknownChild,
                                     badElement(state.unknownChild)};
    } else if (!state.sessionId) {
        out.problem = MessageProblem{ErrorTag::MissingElement, ErrorType::Protocol,
                                     "kill-session needs a session-id", badElement("session-id")};
    } else if (state.twice) {
        out.problem = MessageProblem{ErrorTag::BadElement, ErrorType::Protocol,
                                     "kill-session parameter session-id is given twice",
                                     badElement("session-id")};
    } else if (auto id = sessionIdValue(trimXmlSpace(*state.sessionId))) {
        out.sessionId = *id;
    } else {
        out.problem = MessageProblem{ErrorTag::InvalidValue, ErrorType::Protocol,
                                     "session-id " + std::string(trimXmlSpace(*state.sessionId)) +
                                         " is no session-id",
                                     badElement("session-id")};
    }
    return out;
}

namespace {

MessageProblem invalidTarget(std::string message)
{
    return {ErrorTag::InvalidValue, ErrorType::Protocol, std::move(message),
            badElement("session-id")};
}

} // namespace

std::string killSession(ParsedRpc const& rpc, Requester const& requester,
                        KillContext const& context)
{
    KillTarget target = parseKillSession(rpc.operationText);
    // sessionId holds a number only when there is no problem, hence the first test.
    if (!target.problem && target.sessionId == requester.sessionId) {
        target.problem = invalidTarget("session " + std::to_string(target.sessionId) +
                                       " is the requester's own; close-session ends it");
    }
    if (target.problem) {
        RH_LOG_WARNING("session %u: kill-session refused: %s", requester.sessionId,
                       loggable(target.problem->message, 200).c_str());
        return errorReply(&rpc, *target.problem);
    }
    std::uint32_t id = target.sessionId;
    std::string reason = "killed by session " + std::to_string(requester.sessionId) + " (user " +
                         requester.user + ")";
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // With a limit of zero or less, no deadline is passed to the registry.
    if (context.waitLimit.count() > 0) {
        deadline = std::chrono::steady_clock::now() + context.waitLimit;
    }
    KillResult result = context.registry.kill(id, reason, {deadline, context.killerCancelled});
    switch (result) {
    case KillResult::Ended:
        // Locks are released only when the target has actually ended, and only if the context
        // supplies the callback.
        if (context.releaseLocks) {
            context.releaseLocks(id);
        }
        RH_LOG_INFO("session %u: session %u %s", requester.sessionId, id, reason.c_str());
        return okReply(&rpc);
    case KillResult::NotOpen:
        RH_LOG_WARNING("session %u: kill-session refused: no open session %u",
                       requester.sessionId, id);
        return errorReply(&rpc, invalidTarget("no session " + std::to_string(id) + " is open"));
    case KillResult::TimedOut:
        RH_LOG_ERROR("session %u: session %u was told to end but has not ended within %lld ms",
                     requester.sessionId, id, static_cast<long long>(context.waitLimit.count()));
        return errorReply(&rpc, {ErrorTag::OperationFailed, ErrorType::Application,
                                 "session " + std::to_string(id) +
                                     " is ending but has not ended yet",
                                 ""});
    // Falls through to the resource-denied reply after the switch: the wait was cut short by the
    // killer's own cancellation flag.
    case KillResult::Cancelled:
        break;
    }
    return errorReply(&rpc, {ErrorTag::ResourceDenied, ErrorType::Rpc,
                             "the session is being closed; session " + std::to_string(id) +
                                 " is ending",
                             ""});
}

} // namespace RefHost
