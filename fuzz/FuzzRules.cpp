// Fuzz target: the daemon's rules file. One input is the content of one
// rules file, read as the daemon reads it.
//
// What must hold for every input:
// - parse() gives rules or throws std::runtime_error; nothing else escapes;
// - --check-rules agrees with the daemon: faults() lists nothing exactly
//   when parse() takes the file;
// - the rules keep no more text than the input holds (every name and action
//   is a word of it);
// - the rules written out by text() parse back to the same rules;
// - the same file with CR LF line ends, or with a UTF-8 byte-order mark in
//   front, gives the same rules, or is refused the same.
#include "FuzzCommon.h"

#include "middleware/AccessRules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using RefHost::AccessRules;

[[noreturn]] void fail(char const* what, std::string const& input)
{
    std::fprintf(stderr, "fuzz_rules: %s\ninput: %s\n", what,
                 ncx::fuzz::printable(input).c_str());
    std::abort();
}

/// The rules of a file, or nothing when it is refused.
std::optional<AccessRules> parsed(std::string const& text)
{
    std::istringstream input(text);
    try {
        return AccessRules::parse(input, "rules");
    } catch (std::runtime_error const&) {
        return std::nullopt;
    }
}

bool checkedClean(std::string const& text)
{
    std::istringstream input(text);
    return AccessRules::faults(input, "rules").empty();
}

std::size_t keptText(AccessRules const& rules)
{
    // Everything text() writes is kept text, but for its comment line,
    // blanks and line feeds; its size bounds the names and actions.
    std::string const text = rules.text();
    std::size_t kept = 0;
    for (char c : text) {
        kept += c != ' ' && c != '\n' ? 1 : 0;
    }
    return kept;
}

bool same(std::optional<AccessRules> const& a, std::optional<AccessRules> const& b)
{
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    std::string const input(reinterpret_cast<char const*>(data), size);
    std::optional<AccessRules> const rules = parsed(input);

    if (rules.has_value() != checkedClean(input)) {
        fail(rules ? "--check-rules finds faults in a file the daemon takes"
                   : "--check-rules finds no fault in a file the daemon refuses",
             input);
    }
    if (input.find('\r') == std::string::npos) {
        std::string crlf;
        for (char c : input) {
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        if (!same(parsed(crlf), rules)) {
            fail("CR LF line ends read differently", input);
        }
    }
    if (input.compare(0, 3, "\xEF\xBB\xBF") != 0 && !same(parsed("\xEF\xBB\xBF" + input), rules)) {
        fail("a byte-order mark in front reads differently", input);
    }
    if (!rules) {
        return 0;
    }
    std::size_t const comment = std::string("# requester  actions...").size();
    if (keptText(*rules) > input.size() + comment) {
        fail("the rules keep more text than the file holds", input);
    }
    std::optional<AccessRules> const again = parsed(rules->text());
    if (!again || !(*again == *rules)) {
        fail("the rules written out do not read back the same", input);
    }

    return 0;
}
