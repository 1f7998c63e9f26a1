// expat as the agent's parses of a message use it: a parser whose memory is
// bounded by a budget, and the bounds on what a message makes expat build
// (names, namespace URIs, expanded names). The <rpc> and the hello parses
// (RpcMessage.cpp, HelloMessage.cpp) are built on it.
#ifndef REFHOST_EXPAT_PARSER_H
#define REFHOST_EXPAT_PARSER_H

#include "protocol/RpcMessage.h"

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace RefHost::ExpatParse {

// ---------------------------------------------------------------- names

/// Separates URI, local name and prefix in the names expat reports. A line
/// feed cannot occur in a local name or a prefix, and attribute-value
/// normalisation turns a literal one in a namespace URI into a space.
inline constexpr char kNameSeparator = '\n';

struct ExpandedName {
    std::string uri;
    std::string localName;
    std::string prefix;
};

/// The parts of a name as expat reports it.
ExpandedName splitName(char const* name);

/// The longest part of an expanded name that the message spelled out: its
/// local name or its prefix (not the namespace URI).
inline std::size_t longestNamePart(char const* name)
{
    std::string_view text(name);
    std::size_t first = text.find(kNameSeparator);
    if (first == std::string_view::npos) {
        return text.size();
    }
    std::string_view rest = text.substr(first + 1);
    std::size_t second = rest.find(kNameSeparator);
    if (second == std::string_view::npos) {
        return rest.size();
    }
    return std::max(second, rest.size() - second - 1);
}

/// Whether the element's name or one of its attributes' is longer than
/// kMaxNameLength.
inline bool hasOverlongName(char const* name, XML_Char const** attributes)
{
    if (longestNamePart(name) > kMaxNameLength) {
        return true;
    }
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (longestNamePart(attributes[i]) > kMaxNameLength) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- callbacks

/// Runs the work of an expat callback: nothing may be thrown through
/// expat's C frames, so a throw (out of memory) marks the parse failed and
/// stops it. State has the members `parser` and `failed`.
template <class State, class Work>
void guarded(State& state, Work&& work) noexcept
{
    try {
        work();
    } catch (...) {
        state.failed = true;
        XML_StopParser(state.parser, XML_FALSE);
    }
}

// ---------------------------------------------------------------- problems

MessageProblem malformed(std::string message);
MessageProblem tooBig(std::string message);
MessageProblem overlongName();
MessageProblem parserMemoryProblem(std::size_t limit);

extern char const* const kNoDoctype;

// ---------------------------------------------------------------- bounds
//
// expat builds, for each element and each attribute name in a namespace,
// the namespace URI followed by the local name and prefix, before any
// callback sees it; the extension's parse builds them again. What a message
// makes expat build is bounded here: the length of each declared URI, of
// each name, and the sum of the expanded names.

/// Why a namespace declaration is refused, if it is: its prefix longer
/// than a name may be, or its URI longer than a namespace URI may be.
std::optional<MessageProblem> refusedDeclaration(XML_Char const* prefix, XML_Char const* uri);

/// Why a processing instruction is refused, if it is: its target longer
/// than a name may be.
std::optional<MessageProblem> refusedInstruction(XML_Char const* target);

/// The sum of the expanded names of a message, against its limit.
class ExpandedNames {
public:
    explicit ExpandedNames(std::size_t messageSize) : _limit(expandedNamesLimit(messageSize)) {}

    /// Adds the names of a start tag (the element's, its attributes');
    /// false once the sum is past the limit.
    bool add(XML_Char const* name, XML_Char const** attributes)
    {
        _sum += std::strlen(name);
        for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
            _sum += std::strlen(attributes[i]);
        }
        return _sum <= _limit;
    }

    MessageProblem problem() const;

private:
    std::size_t _limit;
    std::size_t _sum = 0;
};

// ---------------------------------------------------------------- expat's memory

/// The bytes one parser holds, against its limit.
struct MemoryBudget {
    std::size_t limit = 0;
    std::size_t inUse = 0;
    std::size_t peak = 0;
    bool refused = false;

    /// When set, asked before the holding grows past what it was given:
    /// with the bytes to charge (the holding and kChargeAhead more); false
    /// refuses the allocation and sets chargeRefused.
    std::function<bool(std::size_t bytes)> charge;
    std::size_t charged = 0;
    bool chargeRefused = false;
    static constexpr std::size_t kChargeAhead = 64 * 1024;
};

/// Whether growing a holding from oldSize to newSize bytes stays within the
/// budget; marks the budget refused when it does not.
bool admit(MemoryBudget& budget, std::size_t oldSize, std::size_t newSize);

/// Records that a holding went from oldSize to newSize bytes.
void account(MemoryBudget& budget, std::size_t oldSize, std::size_t newSize);

/// An expat parser with namespace processing, names reported as triplets,
/// the document taken as UTF-8 whatever it declares, and no parameter
/// entities, whose memory is bounded by a budget. Frees the parser on
/// destruction.
class Expat {
public:
    explicit Expat(std::size_t memoryLimit);
    ~Expat();
    Expat(Expat const&) = delete;
    Expat& operator=(Expat const&) = delete;

    XML_Parser get() const { return _parser; }

    /// Parses the text in pieces, the last one final. expat copies what it
    /// is given into its own buffer: pieces keep that copy small (a token
    /// longer than a piece still grows it to the token's size). Byte
    /// indices count from the start of text whatever the pieces. Returns
    /// false on any error, a stop included.
    bool parse(std::string_view text);

    std::string errorText() const;

    /// Whether the parse stopped because expat would have passed its budget.
    bool overBudget() const;
    std::size_t memoryLimit() const { return _budget.limit; }
    MemoryBudget& budget() { return _budget; }
    std::size_t memoryPeak() const { return _budget.peak; }

private:
    MemoryBudget _budget;
    XML_Parser _parser = nullptr;
};

/// text without its leading XML white space.
std::string_view skipLeadingSpace(std::string_view text);

} // namespace RefHost::ExpatParse

#endif
