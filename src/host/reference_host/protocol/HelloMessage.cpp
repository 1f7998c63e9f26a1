// The hello: the client's parsed with expat, the server's built.
#include "protocol/RpcMessage.h"

#include "protocol/ExpatParser.h"
#include "protocol/XmlText.h"

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace RefHost {

using namespace ExpatParse;

namespace {

// The state every callback of one hello parse reaches through expat's user data. A callback
// records a refusal in stopReason and a thrown exception in failed; parseHello reads both after
// the parse to choose the problem it reports.
struct HelloParseState {
    explicit HelloParseState(std::size_t messageSize) : names(messageSize) {}

    XML_Parser parser = nullptr;
    ParsedHello* out = nullptr;
    ExpandedNames names;
    std::optional<std::string> stopReason;
    // Counts every open start tag, including those seen after a stop, so that end tags stay paired
    // with start tags.
    std::size_t depth = 0;
    bool inCapabilities = false;
    bool inCapability = false;
    std::string capability;

    bool failed = false;

    // Sets a flag and stops the parser without allocating, so a catch block can call it after an
    // allocation has failed.
    void abort() noexcept
    {
        failed = true;
        XML_StopParser(parser, XML_FALSE);
    }

    // The first reason is kept; a later stop only asks expat to stop again.
    void stop(std::string reason)
    {
        if (!stopReason) {
            stopReason = std::move(reason);
        }
        XML_StopParser(parser, XML_FALSE);
    }
};

void helloElementStartBody(void* data, XML_Char const* name, XML_Char const** attributes)
{
    auto* state = static_cast<HelloParseState*>(data);
    // The depth grows before the stop check, so elements that expat still reports after a stop are
    // balanced by helloElementEndBody.
    ++state->depth;
    if (state->stopReason) {
        return;
    }
    if (hasOverlongName(name, attributes)) {
        state->stop(overlongName().message);
        return;
    }
    if (!state->names.add(name, attributes)) {
        state->stop(state->names.problem().message);
        return;
    }
    ExpandedName element = splitName(name);
    bool base = element.uri == kBaseNamespace;
    // Level 0 is the root. For <hello><capabilities><capability>, depth is 3 here and level is 2.
    std::size_t level = state->depth - 1;
    // The root must be <hello> in the base namespace exactly; any other root, or a <hello> in
    // another namespace, stops the parse.
    if (level == 0 && (!base || element.localName != "hello")) {
        state->stop("the message is not a <hello> in namespace " + std::string(kBaseNamespace));
        return;
    }
    if (level == 1 && base && element.localName == "capabilities") {
        state->inCapabilities = true;
    } else if (level == 1 && base && element.localName == "session-id") {
        // Only the presence of <session-id> is recorded; its text is not collected.
        state->out->hasSessionId = true;
    } else if (level == 2 && state->inCapabilities && base &&
               element.localName == "capability") {
        state->inCapability = true;
        state->capability.clear();
    }
}

void helloElementEndBody(void* data, XML_Char const*)
{
    auto* state = static_cast<HelloParseState*>(data);
    if (state->depth == 0) {
        return;
    }
    --state->depth;
    // Closing a <capability> brings depth from 3 back to 2. Its text is stored with the XML space
    // at both ends trimmed. Other elements at this depth fail the inCapability test and add
    // nothing.
    if (state->depth == 2 && state->inCapability) {
        state->inCapability = false;
        state->out->capabilities.emplace_back(trimXmlSpace(state->capability));
    } else if (state->depth == 1) {
        state->inCapabilities = false;
    }
}

void helloCharactersBody(void* data, XML_Char const* text, int length)
{
    auto* state = static_cast<HelloParseState*>(data);
    // Only text directly inside <capability> is kept. Text of an element nested in it, at depth 4,
    // is skipped. Text after that element closes is appended again.
    if (state->inCapability && state->depth == 3 && length > 0) {
        state->capability.append(text, static_cast<std::size_t>(length));
    }
}

void refuseDoctype(HelloParseState* state) noexcept
{
    // Building the reason string can throw; abort is the fallback that still stops the parse.
    try {
        state->stop(kNoDoctype);
    } catch (...) {
        state->abort();
    }
}

void XMLCALL helloDoctype(void* data, XML_Char const*, XML_Char const*, XML_Char const*, int)
{
    refuseDoctype(static_cast<HelloParseState*>(data));
}

void XMLCALL helloEntityDecl(void* data, XML_Char const*, int, XML_Char const*, int,
                             XML_Char const*, XML_Char const*, XML_Char const*, XML_Char const*)
{
    // An entity declaration is refused with the same reason as a document type declaration.
    refuseDoctype(static_cast<HelloParseState*>(data));
}

void XMLCALL helloNamespaceStart(void* data, XML_Char const* prefix, XML_Char const* uri)
{
    auto* state = static_cast<HelloParseState*>(data);
    try {
        // After a stop, later declarations are no longer checked.
        if (state->stopReason) {
            return;
        }
        if (std::optional<MessageProblem> refused = refusedDeclaration(prefix, uri)) {
            state->stop(std::move(refused->message));
        }
    } catch (...) {
        state->abort();
    }
}

void XMLCALL helloInstruction(void* data, XML_Char const* target, XML_Char const*)
{
    auto* state = static_cast<HelloParseState*>(data);
    try {
        // Unlike the namespace check, this runs even after a stop. stop still keeps the first
        // reason.
        if (std::optional<MessageProblem> refused = refusedInstruction(target)) {
            state->stop(std::move(refused->message));
        }
    } catch (...) {
        state->abort();
    }
}

// expat is C: nothing may be thrown through it (an exception leaving a
// callback also leaks expat's memory). Each callback runs its body and
// turns any exception, e.g. bad_alloc, into a stop of the parse.
void XMLCALL helloElementStart(void* data, XML_Char const* name, XML_Char const** attributes)
{
    try {
        helloElementStartBody(data, name, attributes);
    } catch (...) {
        static_cast<HelloParseState*>(data)->abort();
    }
}

void XMLCALL helloElementEnd(void* data, XML_Char const* name)
{
    try {
        helloElementEndBody(data, name);
    } catch (...) {
        static_cast<HelloParseState*>(data)->abort();
    }
}

void XMLCALL helloCharacters(void* data, XML_Char const* text, int length)
{
    try {
        helloCharactersBody(data, text, length);
    } catch (...) {
        static_cast<HelloParseState*>(data)->abort();
    }
}

} // namespace

ParsedHello parseHello(std::string_view text)
{
    // The parser memory limit and the expanded-name limit are both derived from the size after
    // leading space is skipped.
    text = skipLeadingSpace(text);
    ParsedHello hello;
    Expat expat(parserMemoryLimit(text.size()));
    HelloParseState state(text.size());
    state.parser = expat.get();
    state.out = &hello;
    XML_SetUserData(expat.get(), &state);
    XML_SetElementHandler(expat.get(), helloElementStart, helloElementEnd);
    XML_SetCharacterDataHandler(expat.get(), helloCharacters);
    XML_SetStartDoctypeDeclHandler(expat.get(), helloDoctype);
    XML_SetEntityDeclHandler(expat.get(), helloEntityDecl);
    XML_SetStartNamespaceDeclHandler(expat.get(), helloNamespaceStart);
    XML_SetProcessingInstructionHandler(expat.get(), helloInstruction);
    if (!expat.parse(text)) {
        // Precedence when the parse fails: a callback's refusal first, then the memory budget,
        // then an exception caught in a callback, and only then expat's own error text.
        hello.problem = state.stopReason ? *state.stopReason
                        : expat.overBudget()
                            ? "the hello needs more parser memory than its limit of " +
                                  std::to_string(expat.memoryLimit()) + " bytes"
                        : state.failed ? std::string("the hello could not be processed")
                                       : expat.errorText();
    }
    return hello;
}

std::string buildHello(std::vector<std::string> const& capabilities, std::uint32_t sessionId)
{
    // The base namespace is declared as the default on <hello>, so every child element inherits
    // it. Capability text is escaped, and the session id is written as a decimal number.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hello xmlns=\"";
    text += kBaseNamespace;
    text += "\">\n  <capabilities>\n";
    for (std::string const& capability : capabilities) {
        text += "    <capability>";
        appendEscapedText(text, capability);
        text += "</capability>\n";
    }
    text += "  </capabilities>\n  <session-id>";
    text += std::to_string(sessionId);
    text += "</session-id>\n</hello>\n";
    return text;
}

} // namespace RefHost
