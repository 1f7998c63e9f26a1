// The dispatch of one <rpc>.
#include "protocol/Dispatcher.h"

#include "middleware/HostLog.h"
#include "protocol/ReadOperations.h"
#include "protocol/Replies.h"
#include "protocol/Schemas.h"
#include "protocol/XmlText.h"

#include <host/KelNetconfExtensionsApi.h>

#include <exception>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

namespace {

/// The state of one request, reached through the context's agentRequest.
struct RequestState {
    // Set by the first accepted sendReply call; any later call is refused, so the first reply the
    // extension sends is the one used.
    bool replied = false;
    std::string body;
    std::uint32_t sessionId = 0;
};

// The context's sendReply callback. It finds the request through agentRequest, accepts one
// non-null reply and copies its text into body, so the extension's buffer may be freed after the
// call. It returns 0 when accepted and -1 otherwise.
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
    // For name "get", pos is 4, just after "<get". This holds because the element is unprefixed,
    // so its spelled name equals name.
    std::size_t pos = 1 + name.size();
    std::string out = text.substr(0, pos);
    out += " xmlns=\"";
    out += kBaseNamespace;
    out += '"';
    // Each pass skips space and then either reaches the end of the tag and copies the rest of the
    // element verbatim, or reads one attribute and its quoted value. Trace: `<get xmlns=""
    // a='1'/>` becomes `<get xmlns="<base>" a='1'/>`. The old declaration is dropped, while the
    // space before a and the rest are kept.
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
        // Looks for the matching quote of the same kind, since a value may hold the other quote.
        pos = text.find(text[pos], pos + 1);
        if (pos == std::string::npos) {
            return text;
        }
        ++pos;
        // Only the default declaration is dropped; xmlns:p declarations differ in name and are
        // copied.
        if (attributeName != "xmlns") {
            out.append(text, attribute, pos - attribute);
        }
    }
    return out;
}

// Builds the error-info for unknown-namespace, escaping the name and URI as element text.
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

// A null schemas disables get-schema, and a null dataStore disables get-config routing. Both are
// checked in route.
Dispatcher::Dispatcher(ExtensionEndpoint const& extension, SchemaStore const* schemas,
                       std::size_t maxDepth, FileDataStore const* dataStore)
    : _extension(extension), _schemas(schemas), _maxDepth(maxDepth), _dataStore(dataStore)
{
}

std::string Dispatcher::answer(std::string message, Requester const& requester,
                               bool& close) const
{
    close = false;
    // The message is moved into the parser, which works on it in place.
    ParsedRpc rpc = parseRpcInPlace(std::move(message), _maxDepth);
    if (rpc.problem) {
        RH_LOG_WARNING("session %u: request refused (%s): %s", requester.sessionId,
                       KelNetconfAgent::errorTagName(rpc.problem->tag),
                       loggable(rpc.problem->message, 200).c_str());
        return errorReply(&rpc, *rpc.problem);
    }
    RH_LOG_INFO("session %u: rpc message-id %s: %s", requester.sessionId,
                loggable(*rpc.messageId).c_str(), loggable(rpc.operationName).c_str());
    return route(rpc, requester, close);
}

// The agent's own answers are checked before the extension's, so an extension claiming
// close-session or get-config (with a data store) never receives them.
std::string Dispatcher::route(ParsedRpc& rpc, Requester const& requester, bool& close) const
{
    // An operation in no namespace is taken as one of base:1.0.
    bool noNamespace = rpc.operationNamespace.empty();
    std::string const uri = noNamespace ? std::string(kBaseNamespace) : rpc.operationNamespace;
    if (uri == kBaseNamespace && rpc.operationName == "close-session") {
        // The caller ends the session after sending this ok reply.
        close = true;
        return okReply(&rpc);
    }
    if (uri == kBaseNamespace && rpc.operationName == "get-config" && _dataStore != nullptr) {
        return answerGetConfig(rpc, *_dataStore, {}, _maxDepth);
    }
    // Without a schema store the monitoring namespace counts as unknown. In that case get-schema
    // falls through to unknown-namespace unless the extension serves it.
    bool monitoring = _schemas != nullptr && uri == kMonitoringNamespace;
    if (monitoring && rpc.operationName == "get-schema") {
        return getSchema(rpc, requester);
    }
    if (_extension.serves(uri, rpc.operationName)) {
        if (noNamespace) {
            // The extension gets the element as if it were in the base
            // namespace.
            rpc.operationText = withBaseNamespace(rpc.operationText, rpc.operationName);
        }
        // Receives the extension's reply text, or the rendered problem when it gave none.
        return dataReply(&rpc, execute(rpc, requester));
    }
    // Here a namespace served here (base, monitoring, extension) with an unknown operation gets
    // operation-not-supported. Any other URI, e.g. "urn:x" with operation foo, gets
    // unknown-namespace with bad-element and bad-namespace.
    if (uri != kBaseNamespace && !monitoring && uri != _extension.namespaceUri) {
        return errorReply(&rpc, {ErrorTag::UnknownNamespace, ErrorType::Protocol,
                                 "namespace " + uri + " of operation " + rpc.operationName +
                                     " is not known here",
                                 badElementAndNamespace(rpc.operationName, uri)});
    }
    return errorReply(&rpc, {ErrorTag::OperationNotSupported, ErrorType::Protocol,
                             "operation " + rpc.operationName + " is not supported", ""});
}

std::string Dispatcher::getSchema(ParsedRpc const& rpc, Requester const& requester) const
{
    // Only reached when _schemas is non-null; the store reads the request from the operation
    // element's text.
    SchemaAnswer schema = _schemas->getSchema(rpc.operationText);
    if (schema.problem) {
        RH_LOG_WARNING("session %u: get-schema refused (%s): %s", requester.sessionId,
                       KelNetconfAgent::errorTagName(schema.problem->tag),
                       loggable(schema.problem->message, 200).c_str());
        return errorReply(&rpc, *schema.problem);
    }
    return dataReply(&rpc, schema.body);
}

std::string Dispatcher::execute(ParsedRpc const& rpc, Requester const& requester) const
{
    // The state lives only for this call. The context handed to the extension is therefore usable
    // only until execute returns, and a later sendReply would reach a destroyed object.
    RequestState state;
    state.sessionId = requester.sessionId;
    // Value-initialised so that any field not set below is zero or null.
    KelNetconfApiContext_1 context{};
    context.requesterId = static_cast<int>(requester.sessionId);
    context.agentSession = requester.agentSession;
    context.requesterName = requester.user.c_str();
    context.agentRequest = &state;
    context.securityHandle = requester.securityHandle;
    context.sendReply = sendReplyEntry;

    int result = -1;
    // Exceptions are stopped here and counted as a failure (-1), so none reaches the caller of
    // answer.
    try {
        result = _extension.api->execute(rpc.operationText.c_str(), &context);
    } catch (std::exception const& e) {
        RH_LOG_ERROR("session %u: the extension threw: %s", requester.sessionId, e.what());
        result = -1;
    } catch (...) {
        RH_LOG_ERROR("session %u: the extension threw an unknown exception", requester.sessionId);
        result = -1;
    }
    // A reply counts even when execute reports failure; the nonzero result is only logged.
    if (state.replied) {
        if (result != 0) {
            RH_LOG_WARNING("session %u: the extension replied but returned %d",
                           requester.sessionId, result);
        }
        return state.body;
    }
    // Without a reply the answer is operation-failed whatever the result was; a 0 result without a
    // reply is additionally logged as an error.
    if (result == 0) {
        RH_LOG_ERROR("session %u: the extension returned 0 without a reply", requester.sessionId);
    }
    return renderProblem({ErrorTag::OperationFailed, ErrorType::Application,
                          "the operation " + rpc.operationName + " failed without a reply", ""});
}

} // namespace RefHost
