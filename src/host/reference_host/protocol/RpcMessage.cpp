// The <rpc> parse: the envelope read with expat, its message-id,
// declarations and attributes kept, the operation element sliced out with
// the declarations it inherits.
#include "protocol/RpcMessage.h"

#include "protocol/ExpatParser.h"
#include "protocol/ReplyEnvelope.h"
#include "protocol/XmlText.h"

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;
using namespace ExpatParse;

namespace {

// Every callback costs at most the length of what expat hands it: elements
// below the operation element are only counted (for the depth limit), and
// nothing is kept per element or per attribute but text.

struct RpcParseState {
    explicit RpcParseState(std::size_t messageSize) : names(messageSize) {}

    XML_Parser parser = nullptr;
    ParsedRpc* out = nullptr;
    ExpandedNames names;
    std::size_t maxDepth = Defaults::kMaxDepth;
    std::optional<MessageProblem> stopReason; // set together with XML_StopParser
    std::size_t depth = 0;                    // open elements
    std::size_t operations = 0;
    std::string extraOperation; // local name of the second operation element
    bool textInRpc = false;

    // The first operation element.
    std::string operationPrefix;
    /// The prefixes it declares itself, each followed by kNameSeparator
    /// (which no prefix holds); "" stands for the default namespace.
    std::string ownPrefixes;
    /// The declarations of <rpc> that it does not redeclare.
    std::string inherited;
    XML_Index operationStart = -1;
    XML_Index operationStartTagSize = 0;
    XML_Index operationEnd = -1;

    bool failed = false; // a callback failed (see abort)

    /// The parser's budget, which the texts kept from <rpc> count against
    /// as well: they grow with the declarations and attributes expat hands
    /// over.
    MemoryBudget* budget = nullptr;
    std::size_t charged = 0; // what the kept texts hold allocated

    /// Stops the parse without building anything: cannot throw.
    void abort() noexcept
    {
        failed = true;
        XML_StopParser(parser, XML_FALSE);
    }

    void stop(MessageProblem problem)
    {
        if (!stopReason) {
            stopReason = std::move(problem);
        }
        XML_StopParser(parser, XML_FALSE);
    }

    /// Charges the growth of the kept texts to the budget; past it, stops
    /// the parse as expat stops when its own memory would pass it.
    void chargeKeptText()
    {
        std::size_t const held = out->rpcNamespaces.capacity() + out->rpcAttributes.capacity() +
                                 ownPrefixes.capacity();
        if (budget == nullptr || held <= charged) {
            return;
        }
        if (!admit(*budget, charged, held)) {
            stop(parserMemoryProblem(budget->limit));
            return;
        }
        account(*budget, charged, held);
        charged = held;
    }
};

// expat reports an element's declarations just before its start tag, while
// depth still counts its ancestors.
void rpcNamespaceStartBody(void* data, XML_Char const* prefix, XML_Char const* uri)
{
    auto* state = static_cast<RpcParseState*>(data);
    if (state->stopReason) {
        return;
    }
    if (std::optional<MessageProblem> refused = refusedDeclaration(prefix, uri)) {
        state->stop(std::move(*refused));
        return;
    }
    std::string_view prefixText = prefix != nullptr ? prefix : "";
    if (state->depth == 0) {
        appendDeclaration(state->out->rpcNamespaces, prefixText, uri != nullptr ? uri : "");
        state->chargeKeptText();
    } else if (state->depth == 1 && state->operations == 0) {
        state->ownPrefixes += prefixText;
        state->ownPrefixes += kNameSeparator;
        state->chargeKeptText();
    }
}

/// The declarations of <rpc> whose prefix the operation element does not
/// declare itself, in their order: sorting its own prefixes keeps this
/// within n log n of the number of declarations.
std::string inheritedDeclarations(std::string_view rpcDeclarations, std::string_view ownPrefixes)
{
    std::vector<std::string_view> own;
    for (std::size_t at = 0; at < ownPrefixes.size();) {
        std::size_t end = ownPrefixes.find(kNameSeparator, at);
        own.push_back(ownPrefixes.substr(at, end - at));
        at = end + 1;
    }
    std::sort(own.begin(), own.end());
    std::string result;
    forEachDeclaration(rpcDeclarations, [&](DeclarationText const& decl) {
        if (!std::binary_search(own.begin(), own.end(), decl.prefix)) {
            result += decl.whole;
        }
    });
    return result;
}

void startRpc(RpcParseState& state, ExpandedName const& element, XML_Char const** attributes)
{
    if (element.localName != "rpc" || element.uri != kBaseNamespace) {
        state.stop(malformed("the message is not an <rpc> in namespace " +
                             std::string(kBaseNamespace)));
        return;
    }
    ParsedRpc& rpc = *state.out;
    rpc.haveRpcElement = true;
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
        // Only the name's parts are split off; no copy of them is kept.
        std::string_view name(attributes[i]);
        std::string_view uri;
        std::string_view localName = name;
        std::string_view prefix;
        std::size_t first = name.find(kNameSeparator);
        if (first != std::string_view::npos) {
            uri = name.substr(0, first);
            std::size_t second = name.find(kNameSeparator, first + 1);
            localName = name.substr(first + 1, second == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : second - first - 1);
            if (second != std::string_view::npos) {
                prefix = name.substr(second + 1);
            }
        }
        if (uri.empty() && localName == "message-id") {
            rpc.messageId = attributes[i + 1];
        }
        rpc.rpcAttributes += ' ';
        if (!prefix.empty()) {
            rpc.rpcAttributes += prefix;
            rpc.rpcAttributes += ':';
        }
        rpc.rpcAttributes += localName;
        rpc.rpcAttributes += '=';
        appendQuotedValue(rpc.rpcAttributes, attributes[i + 1]);
        state.chargeKeptText();
        if (state.stopReason) {
            return;
        }
    }
}

void rpcElementStartBody(void* data, XML_Char const* name, XML_Char const** attributes)
{
    auto* state = static_cast<RpcParseState*>(data);
    std::size_t level = state->depth;
    // Open the element before any check: after a stop, expat still reports
    // the end of an empty element whose start it reported.
    ++state->depth;
    if (state->depth > state->maxDepth) {
        state->stop(MessageProblem{ErrorTag::TooBig, ErrorType::Rpc,
                                   "the message is nested deeper than " +
                                       std::to_string(state->maxDepth) + " elements",
                                   ""});
        return;
    }
    if (state->stopReason) {
        // A declaration of this start tag was refused.
        return;
    }
    if (hasOverlongName(name, attributes)) {
        state->stop(overlongName());
        return;
    }
    if (!state->names.add(name, attributes)) {
        state->stop(state->names.problem());
        return;
    }
    if (level == 0) {
        startRpc(*state, splitName(name), attributes);
    } else if (level == 1) {
        ++state->operations;
        if (state->operations == 1) {
            ExpandedName element = splitName(name);
            ParsedRpc& rpc = *state->out;
            rpc.operationNamespace = std::move(element.uri);
            rpc.operationName = std::move(element.localName);
            state->operationPrefix = std::move(element.prefix);
            state->inherited = inheritedDeclarations(rpc.rpcNamespaces, state->ownPrefixes);
            state->ownPrefixes = std::string();
            state->operationStart = XML_GetCurrentByteIndex(state->parser);
            state->operationStartTagSize = XML_GetCurrentByteCount(state->parser);
        } else if (state->operations == 2) {
            state->extraOperation = splitName(name).localName;
        }
    }
}

void rpcElementEndBody(void* data, XML_Char const*)
{
    auto* state = static_cast<RpcParseState*>(data);
    if (state->depth == 0) {
        return;
    }
    --state->depth;
    if (state->depth == 1 && state->operations == 1 && state->operationEnd < 0) {
        int count = XML_GetCurrentByteCount(state->parser);
        if (count == 0) {
            // An empty-element tag: the start tag is the whole element.
            state->operationEnd = state->operationStart + state->operationStartTagSize;
        } else {
            state->operationEnd = XML_GetCurrentByteIndex(state->parser) + count;
        }
    }
}

void rpcCharactersBody(void* data, XML_Char const* text, int length)
{
    auto* state = static_cast<RpcParseState*>(data);
    if (state->depth == 1 && length > 0 &&
        !isXmlSpace(std::string_view(text, static_cast<std::size_t>(length)))) {
        state->textInRpc = true;
    }
}

void refuseDoctype(RpcParseState* state) noexcept
{
    try {
        state->stop(malformed(kNoDoctype));
    } catch (...) {
        state->abort();
    }
}

void XMLCALL rpcDoctype(void* data, XML_Char const*, XML_Char const*, XML_Char const*, int)
{
    refuseDoctype(static_cast<RpcParseState*>(data));
}

void XMLCALL rpcEntityDecl(void* data, XML_Char const*, int, XML_Char const*, int,
                           XML_Char const*, XML_Char const*, XML_Char const*, XML_Char const*)
{
    refuseDoctype(static_cast<RpcParseState*>(data));
}

void XMLCALL rpcInstruction(void* data, XML_Char const* target, XML_Char const*)
{
    auto* state = static_cast<RpcParseState*>(data);
    try {
        if (std::optional<MessageProblem> refused = refusedInstruction(target)) {
            state->stop(std::move(*refused));
        }
    } catch (...) {
        state->abort();
    }
}

/// Writes the operation text to the front of the message: the start of
/// its start tag up to the end of its name, the inherited declarations,
/// the rest of the element. Every piece moves towards the front (the
/// declarations are never longer than as sent on <rpc>, which precedes
/// the operation element), so nothing is copied but what moves. Returns
/// false, leaving the message as it was, when that does not hold.
bool operationToFront(std::string& message, std::size_t start, std::size_t afterName,
                      std::size_t end, std::string_view inherited)
{
    if (inherited.size() > start || end > message.size()) {
        return false;
    }
    char* data = message.data();
    std::memmove(data, data + start, afterName);
    std::memcpy(data + afterName, inherited.data(), inherited.size());
    std::memmove(data + afterName + inherited.size(), data + start + afterName,
                 end - start - afterName);
    message.resize(end - start + inherited.size());
    return true;
}

/// owned, when given, is the message that text views: the operation text
/// is then built in it and taken from it.
std::optional<MessageProblem> finishRpc(RpcParseState& state, std::string_view text,
                                        std::string* owned)
{
    ParsedRpc& rpc = *state.out;
    if (!rpc.messageId) {
        return MessageProblem{ErrorTag::MissingAttribute, ErrorType::Rpc,
                              "the rpc element has no message-id attribute",
                              "<bad-attribute>message-id</bad-attribute>"
                              "<bad-element>rpc</bad-element>"};
    }
    if (state.textInRpc) {
        return malformed("the rpc element holds text outside its operation element");
    }
    if (state.operations == 0) {
        return MessageProblem{ErrorTag::MissingElement, ErrorType::Protocol,
                              "the rpc element holds no operation element", ""};
    }
    if (state.operations > 1) {
        std::string info = "<bad-element>";
        appendEscapedText(info, state.extraOperation);
        info += "</bad-element>";
        return MessageProblem{ErrorTag::UnknownElement, ErrorType::Protocol,
                              "the rpc element holds more than one operation element", info};
    }

    std::string qualifiedName = state.operationPrefix.empty()
                                    ? rpc.operationName
                                    : state.operationPrefix + ":" + rpc.operationName;
    bool sliceOk = state.operationStart >= 0 && state.operationEnd > state.operationStart &&
                   static_cast<std::size_t>(state.operationEnd) <= text.size();
    std::string_view slice;
    if (sliceOk) {
        slice = text.substr(static_cast<std::size_t>(state.operationStart),
                            static_cast<std::size_t>(state.operationEnd - state.operationStart));
        sliceOk = slice.size() > qualifiedName.size() + 1 && slice[0] == '<' &&
                  slice.compare(1, qualifiedName.size(), qualifiedName) == 0;
    }
    if (!sliceOk) {
        return MessageProblem{ErrorTag::OperationFailed, ErrorType::Rpc,
                              "the operation element could not be isolated", ""};
    }
    std::size_t afterName = 1 + qualifiedName.size();
    if (owned != nullptr) {
        std::size_t offset = static_cast<std::size_t>(text.data() - owned->data());
        std::size_t start = offset + static_cast<std::size_t>(state.operationStart);
        if (operationToFront(*owned, start, afterName, start + slice.size(), state.inherited)) {
            rpc.operationText = std::move(*owned);
            return std::nullopt;
        }
    }
    rpc.operationText.reserve(slice.size() + state.inherited.size());
    rpc.operationText.assign(slice.substr(0, afterName));
    rpc.operationText += state.inherited;
    rpc.operationText.append(slice.substr(afterName));
    return std::nullopt;
}

// expat is C: nothing may be thrown through it (an exception leaving a
// callback also leaks expat's memory). Each callback runs its body and
// turns any exception, e.g. bad_alloc, into a stop of the parse.
void XMLCALL rpcNamespaceStart(void* data, XML_Char const* prefix, XML_Char const* uri)
{
    try {
        rpcNamespaceStartBody(data, prefix, uri);
    } catch (...) {
        static_cast<RpcParseState*>(data)->abort();
    }
}

void XMLCALL rpcElementStart(void* data, XML_Char const* name, XML_Char const** attributes)
{
    try {
        rpcElementStartBody(data, name, attributes);
    } catch (...) {
        static_cast<RpcParseState*>(data)->abort();
    }
}

void XMLCALL rpcElementEnd(void* data, XML_Char const* name)
{
    try {
        rpcElementEndBody(data, name);
    } catch (...) {
        static_cast<RpcParseState*>(data)->abort();
    }
}

void XMLCALL rpcCharacters(void* data, XML_Char const* text, int length)
{
    try {
        rpcCharactersBody(data, text, length);
    } catch (...) {
        static_cast<RpcParseState*>(data)->abort();
    }
}

ParsedRpc parseRpcIn(std::string_view text, std::string* owned, std::size_t maxDepth)
{
    text = skipLeadingSpace(text);
    ParsedRpc rpc;
    Expat expat(parserMemoryLimit(text.size()));
    RpcParseState state(text.size());
    state.parser = expat.get();
    state.out = &rpc;
    state.maxDepth = maxDepth;
    state.budget = &expat.budget();
    XML_SetUserData(expat.get(), &state);
    XML_SetElementHandler(expat.get(), rpcElementStart, rpcElementEnd);
    XML_SetStartNamespaceDeclHandler(expat.get(), rpcNamespaceStart);
    XML_SetCharacterDataHandler(expat.get(), rpcCharacters);
    XML_SetStartDoctypeDeclHandler(expat.get(), rpcDoctype);
    XML_SetEntityDeclHandler(expat.get(), rpcEntityDecl);
    XML_SetProcessingInstructionHandler(expat.get(), rpcInstruction);

    bool const parsed = expat.parse(text);
    if (!parsed) {
        if (state.stopReason) {
            rpc.problem = *state.stopReason;
        } else if (expat.overBudget()) {
            rpc.problem = parserMemoryProblem(expat.memoryLimit());
        } else if (state.failed) {
            rpc.problem = MessageProblem{ErrorTag::OperationFailed, ErrorType::Application,
                                         "the message could not be processed", ""};
        } else {
            rpc.problem = malformed(expat.errorText());
        }
        return rpc;
    }
    rpc.problem = finishRpc(state, text, owned);
    return rpc;
}

} // namespace

ParsedRpc parseRpc(std::string_view text, std::size_t maxDepth)
{
    return parseRpcIn(text, nullptr, maxDepth);
}

ParsedRpc parseRpcInPlace(std::string&& message, std::size_t maxDepth)
{
    return parseRpcIn(message, &message, maxDepth);
}

} // namespace RefHost
