// The <target> of an operation element.
#include "protocol/ConfigTarget.h"

#include "protocol/ExpatParser.h"
#include "protocol/XmlText.h"

#include <expat.h>

namespace RefHost {

namespace {

// Finds the <target> of an operation element with a streaming expat parse that stops early. The
// handlers share one TargetParse, whose depth counts open elements, so depth 1 is the operation
// itself. A base-namespace <target> at depth 2 sets inTarget, and the first element inside it, at
// depth 3, supplies the name and namespace and halts the parser.
struct TargetParse {
    XML_Parser parser = nullptr;
    std::size_t depth = 0;
    bool inTarget = false;
    bool done = false;
    bool failed = false;
    ConfigTarget target;
};

void finish(TargetParse& state)
{
    state.done = true;
    XML_StopParser(state.parser, XML_FALSE);
}

void XMLCALL onStart(void* data, XML_Char const* name, XML_Char const**)
{
    auto* state = static_cast<TargetParse*>(data);
    ++state->depth;
    ExpatParse::guarded(*state, [&] {
        ExpatParse::ExpandedName expanded = ExpatParse::splitName(name);
        // !target.present keeps only the first <target> child of the operation.
        if (state->depth == 2 && !state->target.present && expanded.uri == kBaseNamespace &&
            expanded.localName == "target") {
            state->target.present = true;
            state->inTarget = true;
        } else if (state->depth == 3 && state->inTarget) {
            state->target.name = std::move(expanded.localName);
            state->target.namespaceUri = std::move(expanded.uri);
            finish(*state);
        }
    });
}

void XMLCALL onEnd(void* data, XML_Char const*)
{
    auto* state = static_cast<TargetParse*>(data);
    // An empty <target/> ends at depth 2 while inTarget is still set: present is true and name
    // stays empty.
    if (state->depth == 2 && state->inTarget) {
        // An empty <target>: nothing more to learn.
        finish(*state);
    }
    --state->depth;
}

} // namespace

bool ConfigTarget::namesBaseElement() const
{
    return present && !name.empty() && namespaceUri == kBaseNamespace;
}

ConfigTarget readConfigTarget(std::string const& operationText)
{
    TargetParse state;
    ExpatParse::Expat expat(parserMemoryLimit(operationText.size()));
    state.parser = expat.get();
    XML_SetUserData(expat.get(), &state);
    XML_SetElementHandler(expat.get(), onStart, onEnd);
    bool parsed = expat.parse(operationText);
    // A stop by XML_StopParser makes parse return false, so done tells a deliberate stop from a
    // real error. A document with no <target> parses to the end and comes back readable but not
    // present.
    if (state.failed || (!parsed && !state.done)) {
        return ConfigTarget{};
    }
    state.target.readable = true;
    return state.target;
}

} // namespace RefHost
