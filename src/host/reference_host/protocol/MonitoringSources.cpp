// The capabilities, datastores and schemas of <netconf-state>.
#include "protocol/MonitoringSources.h"

#include "protocol/Schemas.h"

#include <utility>

namespace RefHost::Monitoring {

namespace {

/// The datastores kept here (no candidate).
constexpr char const* kDatastores[] = {"running", "startup"};

bool isYangSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// One token of YANG text (RFC 7950, 6.1): ';', '{', '}', a string (its
/// quotes removed) or nothing at the end or at a broken string or comment.
struct Token {
    std::string_view text;
    bool quoted = false;
    bool end = false;
};

/// Reads YANG text a token at a time, skipping white space and comments.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : _text(text) {}

    Token next()
    {
        skipSpaceAndComments();
        if (_at >= _text.size()) {
            return {{}, false, true};
        }
        char c = _text[_at];
        if (c == ';' || c == '{' || c == '}') {
            return {_text.substr(_at++, 1)};
        }
        if (c == '"' || c == '\'') {
            return quoted(c);
        }
        std::size_t begin = _at;
        while (_at < _text.size() && !isYangSpace(_text[_at]) && _text[_at] != ';' &&
               _text[_at] != '{' && _text[_at] != '}') {
            ++_at;
        }
        return {_text.substr(begin, _at - begin)};
    }

private:
    void skipSpaceAndComments()
    {
        while (_at < _text.size()) {
            if (isYangSpace(_text[_at])) {
                ++_at;
            } else if (_text.compare(_at, 2, "//") == 0) {
                std::size_t end = _text.find('\n', _at);
                _at = end == std::string_view::npos ? _text.size() : end;
            } else if (_text.compare(_at, 2, "/*") == 0) {
                std::size_t end = _text.find("*/", _at + 2);
                _at = end == std::string_view::npos ? _text.size() : end + 2;
            } else {
                return;
            }
        }
    }

    Token quoted(char quote)
    {
        std::size_t begin = ++_at;
        while (_at < _text.size() && _text[_at] != quote) {
            // In a double-quoted string a backslash escapes the next character.
            _at += quote == '"' && _text[_at] == '\\' ? 2 : 1;
        }
        if (_at >= _text.size()) {
            return {{}, false, true};
        }
        return {_text.substr(begin, _at++ - begin), true};
    }

    std::string_view _text;
    std::size_t _at = 0;
};

} // namespace

std::optional<std::string> yangNamespace(std::string_view text)
{
    Tokenizer tokens(text);
    int depth = 0;
    bool statementStart = true;
    for (Token token = tokens.next(); !token.end; token = tokens.next()) {
        if (!token.quoted && (token.text == "{" || token.text == "}" || token.text == ";")) {
            depth += token.text == "{" ? 1 : token.text == "}" ? -1 : 0;
            statementStart = true;
            continue;
        }
        if (statementStart && depth == 1 && !token.quoted && token.text == "namespace") {
            Token argument = tokens.next();
            if (argument.end || argument.text.empty()) {
                return std::nullopt;
            }
            return std::string(argument.text);
        }
        statementStart = false;
    }
    return std::nullopt;
}

State agentState(std::vector<std::string> capabilities, SchemaStore const* schemas,
                 LockLookup const& lockOf)
{
    State state;
    state.capabilities = std::move(capabilities);
    for (char const* name : kDatastores) {
        Datastore store{name, std::nullopt};
        if (lockOf) {
            store.lock = lockOf(store.name);
        }
        state.datastores.push_back(std::move(store));
    }
    if (schemas == nullptr) {
        return state;
    }
    for (SchemaModule const& module : schemas->modules()) {
        // The namespace is mandatory in the list: a module whose text does
        // not name one (a submodule) is left out rather than shown wrongly.
        if (std::optional<std::string> uri = yangNamespace(module.text)) {
            state.schemas.push_back({module.name, module.revision, std::move(*uri)});
        }
    }
    return state;
}

} // namespace RefHost::Monitoring
