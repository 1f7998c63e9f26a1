// The YANG modules of the agent and <get-schema>.
#include "protocol/Schemas.h"

#include "protocol/ExpatParser.h"
#include "protocol/XmlText.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <variant>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

namespace {

// One module the hello advertises and that load requires in the folder; moduleCapabilities builds
// its capability from these four fields.
struct Advertised {
    char const* name;
    char const* revision;
    char const* namespaceUri; ///< the module's namespace statement
    char const* features;     ///< empty: none
};

// ietf-netconf names the base protocol's namespace as its own (RFC 6241
// section 10); a module's capability is its namespace (RFC 6020 5.6.4).
constexpr Advertised kAdvertised[] = {
    {"ietf-netconf", "2011-06-01", "urn:ietf:params:xml:ns:netconf:base:1.0", "startup"},
    {"ietf-netconf-monitoring", "2010-10-04",
     "urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring", ""},
};

// The parser made by XML_ParserCreateNS joins an element's namespace URI and local name with this
// character, and splitName cuts names on its first occurrence.
constexpr char kSeparator = '\n';

/// State of the parse of one <get-schema> element.
struct GetSchemaParse {
    // Set only while XML_Parse runs, so that stop can halt the parser from inside a callback.
    XML_Parser parser = nullptr;
    // Number of open elements: 0 before the operation element, 1 inside it, 2 inside one of its
    // parameters.
    std::size_t depth = 0;
    // One map per open element, each a full copy of its parent's bindings plus the element's own
    // declarations.
    std::vector<std::map<std::string, std::string>> scopes; // prefix -> uri
    // expat reports an element's declarations before its start handler runs; startBody moves them
    // into that element's scope and empties this map.
    std::map<std::string, std::string> pending;
    // The entry is created when the parameter opens, so an empty parameter element still counts as
    // given, with empty text.
    std::map<std::string, std::string> values;        // identifier, version, format
    // A copy is needed because the scope of <format> is popped when it closes, while refusedFormat
    // resolves the prefix only after the parse.
    std::map<std::string, std::string> formatScope;   // bindings at <format>
    std::string current;                               // child being read
    std::optional<MessageProblem> problem;
    // Read after the parse as a failure of the agent's own, not a refusal of the request.
    bool failed = false;

    // Only the first reason is kept; later stops still halt the parser but do not replace it.
    // XML_FALSE makes the stop final, so the parse cannot be resumed.
    void stop(MessageProblem reason)
    {
        if (!problem) {
            problem = std::move(reason);
        }
        XML_StopParser(parser, XML_FALSE);
    }
};

// The <error-info> fragment naming the element at fault, with its name escaped as text.
std::string badElement(std::string const& name)
{
    std::string info = "<bad-element>";
    appendEscapedText(info, name);
    info += "</bad-element>";
    return info;
}

// For example "urn:x\nformat" gives uri "urn:x" and local "format"; a name without the separator
// is in no namespace and gets an empty uri.
void splitName(char const* name, std::string& uri, std::string& local)
{
    std::string text(name);
    std::size_t at = text.find(kSeparator);
    if (at == std::string::npos) {
        uri.clear();
        local = text;
    } else {
        uri = text.substr(0, at);
        local = text.substr(at + 1);
    }
}

void startBody(GetSchemaParse& state, char const* name)
{
    std::map<std::string, std::string> scope;
    if (!state.scopes.empty()) {
        scope = state.scopes.back();
    }
    for (auto const& [prefix, uri] : state.pending) {
        scope[prefix] = uri;
    }
    state.pending.clear();
    state.scopes.push_back(std::move(scope));
    // level is the depth before this element: 0 for the operation element, 1 for its parameters, 2
    // or more for anything nested inside a parameter.
    std::size_t level = state.depth++;
    std::string uri;
    std::string local;
    splitName(name, uri, local);
    if (level == 0) {
        return; // the operation element: the caller checked its name
    }
    // Anything nested in a parameter, a child in another namespace, or a child with another name
    // is refused with unknown-element, and the parse stops.
    if (level > 1 || uri != kMonitoringNamespace ||
        (local != "identifier" && local != "version" && local != "format")) {
        state.stop({ErrorTag::UnknownElement, ErrorType::Protocol,
                    "get-schema has no parameter " + local, badElement(local)});
        return;
    }
    // A parameter given twice is refused, even when its first occurrence was empty.
    if (state.values.count(local) != 0) {
        state.stop({ErrorTag::BadElement, ErrorType::Protocol,
                    "get-schema parameter " + local + " is given twice", badElement(local)});
        return;
    }
    state.current = local;
    // Creates the entry before any text arrives; see values.
    state.values[local];
    if (local == "format") {
        state.formatScope = state.scopes.back();
    }
}

// Attributes are ignored; only names and declarations matter for get-schema.
void XMLCALL onStart(void* data, XML_Char const* name, XML_Char const**)
{
    auto* state = static_cast<GetSchemaParse*>(data);
    ExpatParse::guarded(*state, [&] { startBody(*state, name); });
}

void XMLCALL onEnd(void* data, XML_Char const*)
{
    auto* state = static_cast<GetSchemaParse*>(data);
    // The guard keeps depth and scopes from underflowing if an end arrives with nothing open.
    if (state->depth > 0) {
        --state->depth;
        state->scopes.pop_back();
    }
    // Back at depth 1 the parameter has closed, so text between parameters is not appended to it.
    if (state->depth == 1) {
        state->current.clear();
    }
}

// Only text directly inside a parameter is kept. expat may deliver one text in several pieces,
// hence the append.
void XMLCALL onText(void* data, XML_Char const* text, int length)
{
    auto* state = static_cast<GetSchemaParse*>(data);
    if (state->depth != 2 || state->current.empty() || length <= 0) {
        return;
    }
    ExpatParse::guarded(*state, [&] {
        state->values[state->current].append(text, static_cast<std::size_t>(length));
    });
}

// A default declaration has a null prefix and is stored under "". Undeclaring the default
// namespace (xmlns="") gives a null uri and is stored as "".
void XMLCALL onNamespace(void* data, XML_Char const* prefix, XML_Char const* uri)
{
    auto* state = static_cast<GetSchemaParse*>(data);
    ExpatParse::guarded(*state, [&] {
        state->pending[prefix != nullptr ? prefix : ""] = uri != nullptr ? uri : "";
    });
}

// False when the tail is longer than the text, so "x" does not end with ".yang".
bool endsWith(std::string const& text, std::string const& tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// In the order of kAdvertised, for example
// urn:ietf:params:xml:ns:netconf:base:1.0?module=ietf-netconf&revision=2011-06-01&features=startup.
std::vector<std::string> moduleCapabilities()
{
    std::vector<std::string> capabilities;
    for (Advertised const& module : kAdvertised) {
        std::string capability = std::string(module.namespaceUri) + "?module=" + module.name +
                                 "&revision=" + module.revision;
        // A module with no features gets no features parameter at all.
        if (*module.features != '\0') {
            capability += "&features=";
            capability += module.features;
        }
        capabilities.push_back(std::move(capability));
    }
    return capabilities;
}

SchemaStore::SchemaStore(std::vector<SchemaModule> modules) : _modules(std::move(modules)) {}

SchemaStore SchemaStore::load(std::string const& directory)
{
    // closedir runs on every exit, including the throws below.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
        throw std::runtime_error("cannot read the YANG folder " + directory);
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        // Longer than ".yang" itself, so there is a stem; names starting with a dot are skipped.
        if (name.size() > 5 && endsWith(name, ".yang") && name[0] != '.') {
            names.push_back(name);
        }
    }
    // readdir gives no defined order; sorting makes the order of modules follow the file names.
    std::sort(names.begin(), names.end());
    std::vector<SchemaModule> modules;
    for (std::string const& file : names) {
        std::string stem = file.substr(0, file.size() - 5);
        std::size_t at = stem.find('@');
        // The first '@' splits the stem: "a@b@c" gives name "a" and revision "b@c". An '@' first,
        // last or missing is refused.
        if (at == 0 || at == std::string::npos || at + 1 == stem.size()) {
            throw std::runtime_error("YANG file " + directory + "/" + file +
                                     " is not named NAME@REVISION.yang");
        }
        std::ifstream in(directory + "/" + file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // An empty file is refused just like an unreadable one.
        if (!in || text.str().empty()) {
            throw std::runtime_error("cannot read YANG file " + directory + "/" + file);
        }
        modules.push_back({stem.substr(0, at), stem.substr(at + 1), text.str()});
    }
    // Each advertised module must be present in exactly its advertised revision, or the store is
    // not built.
    for (Advertised const& module : kAdvertised) {
        bool found = std::any_of(modules.begin(), modules.end(), [&](SchemaModule const& m) {
            return m.name == module.name && m.revision == module.revision;
        });
        if (!found) {
            throw std::runtime_error("the YANG folder " + directory + " has no " + module.name +
                                     "@" + module.revision + ".yang");
        }
    }
    return SchemaStore(std::move(modules));
}

namespace {

/// Parses a <get-schema> element into state; a refusal of its parameters
/// or a failure of ours, if any.
std::optional<MessageProblem> parseGetSchema(std::string const& operationText,
                                             GetSchemaParse& state)
{
    // A namespace-aware parser, so each element name arrives as URI, separator and local name.
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(
        XML_ParserCreateNS("UTF-8", kSeparator), XML_ParserFree);
    // XML_Parse takes an int length; a text longer than INT_MAX is reported the same way as a
    // failed parser creation.
    if (!parser || operationText.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::bad_alloc();
    }
    state.parser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetStartNamespaceDeclHandler(parser.get(), onNamespace);
    // Parameter entities are never parsed.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole text is given as one final buffer.
    bool parsed = XML_Parse(parser.get(), operationText.data(),
                            static_cast<int>(operationText.size()), XML_TRUE) == XML_STATUS_OK;
    // Cleared before the parser is freed, so that no later stop can reach a freed parser.
    state.parser = nullptr;
    // A stop from a callback also makes XML_Parse fail, so the recorded refusal is checked first
    // and takes precedence.
    if (state.problem) {
        return state.problem;
    }
    if (!parsed || state.failed) {
        // The agent parsed the whole message before: only a failure of ours.
        return MessageProblem{ErrorTag::OperationFailed, ErrorType::Application,
                              "the get-schema request could not be processed", ""};
    }
    return std::nullopt;
}

/// The value of a parameter, without its surrounding white space; none when
/// it is not given.
std::optional<std::string> parameter(GetSchemaParse const& state, char const* name)
{
    auto found = state.values.find(name);
    if (found == state.values.end()) {
        return std::nullopt;
    }
    // For example " ietf-netconf\n" is looked up as "ietf-netconf".
    return std::string(trimXmlSpace(found->second));
}

/// Why the format is refused, if it is: it is an identityref, "yang", or
/// PREFIX:yang with PREFIX bound to the monitoring namespace.
std::optional<MessageProblem> refusedFormat(std::string const& format,
                                            GetSchemaParse const& state)
{
    // For example "ncm:yang" with ncm bound to the monitoring namespace is accepted, and so is
    // "yang" when no default namespace is in scope. "yang" under another default namespace, or
    // "x:yang" with x unbound, is refused.
    std::string name = format;
    std::string prefix;
    std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
        prefix = name.substr(0, colon);
        name = name.substr(colon + 1);
    }
    auto bound = state.formatScope.find(prefix);
    bool inMonitoring =
        bound != state.formatScope.end() ? bound->second == kMonitoringNamespace : prefix.empty();
    if (name != "yang" || !inMonitoring) {
        return MessageProblem{ErrorTag::InvalidValue, ErrorType::Application,
                              "schemas are served in the format yang only, not " + format,
                              badElement("format")};
    }
    return std::nullopt;
}

/// The one module of that name and, if given and not empty, that version;
/// a problem naming the parameter at fault when there is none or more than
/// one.
std::variant<SchemaModule const*, MessageProblem> findModule(
    std::vector<SchemaModule> const& modules, std::string const& identifier,
    std::optional<std::string> const& version)
{
    // An empty version is treated like a missing one and matches every revision of the name.
    std::vector<SchemaModule const*> matches;
    for (SchemaModule const& module : modules) {
        if (module.name == identifier &&
            (!version || version->empty() || module.revision == *version)) {
            matches.push_back(&module);
        }
    }
    // If the name exists but no revision matches, the version is blamed; otherwise the identifier
    // is.
    if (matches.empty()) {
        bool known = std::any_of(modules.begin(), modules.end(),
                                 [&](SchemaModule const& m) { return m.name == identifier; });
        return MessageProblem{ErrorTag::InvalidValue, ErrorType::Application,
                              known ? "no schema " + identifier + " of version " +
                                          version.value_or("")
                                    : "no schema " + identifier,
                              badElement(known ? "version" : "identifier")};
    }
    // This can happen only when the version is missing or empty and the folder holds several
    // revisions of the name.
    if (matches.size() > 1) {
        return MessageProblem{ErrorTag::OperationFailed, ErrorType::Application,
                              "more than one version of schema " + identifier +
                                  ": give the version",
                              ""};
    }
    return matches.front();
}

} // namespace

// Checks run in order: parse, required identifier, format (only when given), then the module
// lookup. The first problem found is returned.
SchemaAnswer SchemaStore::getSchema(std::string const& operationText) const
{
    SchemaAnswer answer;
    GetSchemaParse state;
    answer.problem = parseGetSchema(operationText, state);
    if (answer.problem) {
        return answer;
    }
    std::optional<std::string> identifier = parameter(state, "identifier");
    std::optional<std::string> version = parameter(state, "version");
    std::optional<std::string> format = parameter(state, "format");
    if (!identifier) {
        answer.problem = MessageProblem{ErrorTag::MissingElement, ErrorType::Protocol,
                                        "get-schema needs an identifier",
                                        badElement("identifier")};
        return answer;
    }
    if (format) {
        answer.problem = refusedFormat(*format, state);
        if (answer.problem) {
            return answer;
        }
    }
    auto found = findModule(_modules, *identifier, version);
    if (auto* problem = std::get_if<MessageProblem>(&found)) {
        answer.problem = std::move(*problem);
        return answer;
    }
    // The module text is escaped as character data inside a <data> element in the monitoring
    // namespace.
    answer.body = "<data xmlns=\"";
    answer.body += kMonitoringNamespace;
    answer.body += "\">";
    appendEscapedText(answer.body, std::get<SchemaModule const*>(found)->text);
    answer.body += "</data>\n";
    return answer;
}

} // namespace RefHost
