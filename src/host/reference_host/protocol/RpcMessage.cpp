// The agent's own parse of NETCONF messages with expat.
#include "protocol/RpcMessage.h"

#include "protocol/XmlText.h"

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

namespace {

// Separates URI, local name and prefix in the names expat reports. A line
// feed cannot occur in a local name or a prefix, and attribute-value
// normalisation turns a literal one in a namespace URI into a space.
constexpr char kNameSeparator = '\n';

struct ExpandedName {
    std::string uri;
    std::string localName;
    std::string prefix;
};

ExpandedName splitName(char const* name)
{
    std::string_view text(name);
    ExpandedName out;
    std::size_t first = text.find(kNameSeparator);
    if (first == std::string_view::npos) {
        out.localName = std::string(text);
        return out;
    }
    out.uri = std::string(text.substr(0, first));
    std::size_t second = text.find(kNameSeparator, first + 1);
    if (second == std::string_view::npos) {
        out.localName = std::string(text.substr(first + 1));
    } else {
        out.localName = std::string(text.substr(first + 1, second - first - 1));
        out.prefix = std::string(text.substr(second + 1));
    }
    return out;
}

// The longest part of an expanded name that the message spelled out: its
// local name or its prefix (not the namespace URI).
std::size_t longestNamePart(char const* name)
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

bool hasOverlongName(char const* name, XML_Char const** attributes)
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

MessageProblem malformed(std::string message)
{
    return MessageProblem{ErrorTag::MalformedMessage, ErrorType::Rpc, std::move(message), ""};
}

char const* const kNoDoctype = "document type declarations are not allowed in NETCONF messages";

// ---------------------------------------------------------------- names
//
// expat builds, for each element and each attribute name in a namespace,
// the namespace URI followed by the local name and prefix, before any
// callback sees it; the extension's parse builds them again. What a message
// makes expat build is bounded here: the length of each declared URI, of
// each name, and the sum of the expanded names.

MessageProblem tooBig(std::string message)
{
    return MessageProblem{ErrorTag::TooBig, ErrorType::Rpc, std::move(message), ""};
}

MessageProblem overlongName()
{
    return tooBig("the message has a name longer than " + std::to_string(kMaxNameLength) +
                  " bytes");
}

/// Why a namespace declaration is refused, if it is: its prefix longer
/// than a name may be, or its URI longer than a namespace URI may be.
std::optional<MessageProblem> refusedDeclaration(XML_Char const* prefix, XML_Char const* uri)
{
    if (prefix != nullptr && std::strlen(prefix) > kMaxNameLength) {
        return overlongName();
    }
    if (uri != nullptr && std::strlen(uri) > kMaxNamespaceUriLength) {
        return tooBig("the message declares a namespace URI longer than " +
                      std::to_string(kMaxNamespaceUriLength) + " bytes");
    }
    return std::nullopt;
}

/// Why a processing instruction is refused, if it is: its target longer
/// than a name may be.
std::optional<MessageProblem> refusedInstruction(XML_Char const* target)
{
    if (target != nullptr && std::strlen(target) > kMaxNameLength) {
        return overlongName();
    }
    return std::nullopt;
}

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

    MessageProblem problem() const
    {
        return tooBig("the expanded names of the message (namespace URI and name of each "
                      "element and attribute) pass their limit of " +
                      std::to_string(_limit) + " bytes (" +
                      std::to_string(kExpandedNamesPerByte) + " x its size + " +
                      std::to_string(kExpandedNamesBase / (1024 * 1024)) + " MiB)");
    }

private:
    std::size_t _limit;
    std::size_t _sum = 0;
};

// ---------------------------------------------------------------- expat's memory
//
// expat keeps a start tag's attributes and declarations, and a token that
// does not fit its buffer, in its own memory before any callback sees
// them: per attribute about 125 bytes, per declaration about 300. All that
// expat allocates for one parser goes through the functions below, which
// count the bytes in use and refuse (return null) an allocation that would
// pass the parser's budget; expat then stops with XML_ERROR_NO_MEMORY.
// expat's memory functions take no user data: the parser being created,
// used or freed on this thread is named by tCurrentBudget (see Expat).

struct MemoryBudget {
    std::size_t limit = 0;
    std::size_t inUse = 0;
    std::size_t peak = 0;
    bool refused = false;
};

thread_local MemoryBudget* tCurrentBudget = nullptr;

/// Each block starts with a header holding its size; the header keeps the
/// alignment that malloc gives.
constexpr std::size_t kHeader = alignof(std::max_align_t);

/// What a block of size bytes costs: with the header and malloc's own word,
/// in malloc's granules. expat makes several small blocks per attribute and
/// declaration, so the overhead counts.
std::size_t cost(std::size_t size)
{
    constexpr std::size_t kGranule = 2 * sizeof(std::size_t);
    return (size + kHeader + sizeof(std::size_t) + kGranule - 1) / kGranule * kGranule;
}

bool admit(MemoryBudget& budget, std::size_t oldSize, std::size_t newSize)
{
    if (newSize > oldSize && newSize - oldSize > budget.limit - budget.inUse) {
        budget.refused = true;
        return false;
    }
    return true;
}

void account(MemoryBudget& budget, std::size_t oldSize, std::size_t newSize)
{
    budget.inUse = budget.inUse - oldSize + newSize;
    budget.peak = std::max(budget.peak, budget.inUse);
}

void* budgetMalloc(std::size_t size)
{
    MemoryBudget* budget = tCurrentBudget;
    if (budget == nullptr || size > SIZE_MAX / 2 || !admit(*budget, 0, cost(size))) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    account(*budget, 0, cost(size));
    return block + kHeader;
}

void* budgetRealloc(void* pointer, std::size_t size)
{
    if (pointer == nullptr) {
        return budgetMalloc(size);
    }
    MemoryBudget* budget = tCurrentBudget;
    auto* block = static_cast<unsigned char*>(pointer) - kHeader;
    std::size_t oldSize = 0;
    std::memcpy(&oldSize, block, sizeof oldSize);
    if (budget == nullptr || size > SIZE_MAX / 2 ||
        !admit(*budget, cost(oldSize), cost(size))) {
        return nullptr; // the old block stays valid, as realloc leaves it
    }
    auto* moved = static_cast<unsigned char*>(std::realloc(block, kHeader + size));
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, &size, sizeof size);
    account(*budget, cost(oldSize), cost(size));
    return moved + kHeader;
}

void budgetFree(void* pointer)
{
    if (pointer == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(pointer) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (tCurrentBudget != nullptr) {
        account(*tCurrentBudget, cost(size), 0);
    }
    std::free(block);
}

XML_Memory_Handling_Suite const kBudgetSuite = {budgetMalloc, budgetRealloc, budgetFree};

/// Names budget as the one of this thread while it lives, and restores the
/// one before (parses do not nest, but nothing breaks if they do).
class BudgetScope {
public:
    explicit BudgetScope(MemoryBudget& budget) : _previous(tCurrentBudget)
    {
        tCurrentBudget = &budget;
    }
    ~BudgetScope() { tCurrentBudget = _previous; }
    BudgetScope(BudgetScope const&) = delete;
    BudgetScope& operator=(BudgetScope const&) = delete;

private:
    MemoryBudget* _previous;
};

/// An expat parser with namespace processing, names reported as triplets,
/// the document taken as UTF-8 whatever it declares, and no parameter
/// entities, whose memory is bounded by a budget. Frees the parser on
/// destruction.
class Expat {
public:
    explicit Expat(std::size_t memoryLimit)
    {
        _budget.limit = memoryLimit;
        BudgetScope scope(_budget);
        _parser = XML_ParserCreate_MM("UTF-8", &kBudgetSuite, &kNameSeparator);
        if (_parser == nullptr) {
            throw std::bad_alloc();
        }
        XML_SetReturnNSTriplet(_parser, XML_TRUE);
        XML_SetParamEntityParsing(_parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Expat()
    {
        BudgetScope scope(_budget);
        XML_ParserFree(_parser);
    }
    Expat(Expat const&) = delete;
    Expat& operator=(Expat const&) = delete;

    XML_Parser get() const { return _parser; }

    /// Parses the text in pieces, the last one final. expat copies what it
    /// is given into its own buffer: pieces keep that copy small (a token
    /// longer than a piece still grows it to the token's size). Byte
    /// indices count from the start of text whatever the pieces. Returns
    /// false on any error, a stop included.
    bool parse(std::string_view text)
    {
        BudgetScope scope(_budget);
        constexpr std::size_t kPiece = 256 * 1024;
        do {
            std::size_t const size = std::min(text.size(), kPiece);
            bool const last = size == text.size();
            XML_Bool const isFinal = last ? XML_TRUE : XML_FALSE;
            if (XML_Parse(_parser, text.data(), static_cast<int>(size), isFinal) !=
                XML_STATUS_OK) {
                return false;
            }
            text.remove_prefix(size);
        } while (!text.empty());
        return true;
    }

    std::string errorText() const
    {
        return std::string("XML error at line ") +
               std::to_string(XML_GetCurrentLineNumber(_parser)) + ", column " +
               std::to_string(XML_GetCurrentColumnNumber(_parser)) + ": " +
               XML_ErrorString(XML_GetErrorCode(_parser));
    }

    /// Whether the parse stopped because expat would have passed its budget.
    bool overBudget() const
    {
        return _budget.refused && XML_GetErrorCode(_parser) == XML_ERROR_NO_MEMORY;
    }
    std::size_t memoryLimit() const { return _budget.limit; }
    MemoryBudget& budget() { return _budget; }
    std::size_t memoryPeak() const { return _budget.peak; }

private:
    MemoryBudget _budget;
    XML_Parser _parser = nullptr;
};

// ---------------------------------------------------------------- <rpc>
//
// Every callback costs at most the length of what expat hands it: elements
// below the operation element are only counted (for the depth limit), and
// nothing is kept per element or per attribute but text.

/// Appends value as a quoted attribute value, never longer than the text
/// it was read from: the quote is the one of the two that occurs less often
/// in it, and only '&', '<', that quote and the white space that a parser
/// would otherwise normalise are written as references (each of them took
/// a reference of at least that length in the message, while '>' and the
/// other quote are written as they are; the reply escapes '>' when it
/// repeats the value, see appendEchoed).
void appendQuotedValue(std::string& out, std::string_view value)
{
    std::size_t doubleQuotes = 0;
    std::size_t singleQuotes = 0;
    for (char c : value) {
        doubleQuotes += c == '"' ? 1 : 0;
        singleQuotes += c == '\'' ? 1 : 0;
    }
    char const quote = doubleQuotes <= singleQuotes ? '"' : '\'';
    out += quote;
    std::size_t plain = 0; // start of the run not yet written
    for (std::size_t i = 0; i < value.size(); ++i) {
        char const* reference = nullptr;
        switch (value[i]) {
        case '&': reference = "&amp;"; break;
        case '<': reference = "&lt;"; break;
        case '\t': reference = "&#9;"; break;
        case '\n': reference = "&#10;"; break;
        case '\r': reference = "&#13;"; break;
        case '"': reference = quote == '"' ? "&quot;" : nullptr; break;
        case '\'': reference = quote == '\'' ? "&apos;" : nullptr; break;
        default: break;
        }
        if (reference != nullptr) {
            out.append(value.substr(plain, i - plain));
            out += reference;
            plain = i + 1;
        }
    }
    out.append(value.substr(plain));
    out += quote;
}

/// Appends ` xmlns="uri"` or ` xmlns:prefix="uri"` (or single-quoted).
void appendDeclaration(std::string& out, std::string_view prefix, std::string_view uri)
{
    if (prefix.empty()) {
        out += " xmlns=";
    } else {
        out += " xmlns:";
        out += prefix;
        out += '=';
    }
    appendQuotedValue(out, uri);
}

/// One declaration of a text written by appendDeclaration.
struct DeclarationText {
    std::string_view prefix; ///< empty for the default namespace
    std::string_view whole;  ///< the declaration with its leading space
};

/// Calls visit for each declaration of a text written by appendDeclaration
/// (a quoted value does not hold its quote).
template <class Visit>
void forEachDeclaration(std::string_view text, Visit visit)
{
    constexpr std::string_view kStart = " xmlns";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nameEnd = text.find('=', at);
        if (nameEnd == std::string_view::npos || nameEnd + 1 >= text.size()) {
            return;
        }
        std::size_t valueEnd = text.find(text[nameEnd + 1], nameEnd + 2);
        if (valueEnd == std::string_view::npos) {
            return;
        }
        std::string_view prefix;
        if (nameEnd > at + kStart.size()) {
            prefix = text.substr(at + kStart.size() + 1, nameEnd - at - kStart.size() - 1);
        }
        visit(DeclarationText{prefix, text.substr(at, valueEnd + 1 - at)});
        at = valueEnd + 1;
    }
}

MessageProblem parserMemoryProblem(std::size_t limit)
{
    return MessageProblem{ErrorTag::TooBig, ErrorType::Rpc,
                          "the message needs more parser memory than its limit of " +
                              std::to_string(limit) + " bytes (" +
                              std::to_string(kParserMemoryPerByte) + " x its size + " +
                              std::to_string(kParserMemoryBase / (1024 * 1024)) + " MiB)",
                          ""};
}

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

// ---------------------------------------------------------------- <hello>

struct HelloParseState {
    explicit HelloParseState(std::size_t messageSize) : names(messageSize) {}

    XML_Parser parser = nullptr;
    ParsedHello* out = nullptr;
    ExpandedNames names;
    std::optional<std::string> stopReason;
    std::size_t depth = 0;
    bool inCapabilities = false;
    bool inCapability = false;
    std::string capability;

    bool failed = false;

    void abort() noexcept
    {
        failed = true;
        XML_StopParser(parser, XML_FALSE);
    }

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
    std::size_t level = state->depth - 1;
    if (level == 0 && (!base || element.localName != "hello")) {
        state->stop("the message is not a <hello> in namespace " + std::string(kBaseNamespace));
        return;
    }
    if (level == 1 && base && element.localName == "capabilities") {
        state->inCapabilities = true;
    } else if (level == 1 && base && element.localName == "session-id") {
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
    if (state->inCapability && state->depth == 3 && length > 0) {
        state->capability.append(text, static_cast<std::size_t>(length));
    }
}

void refuseDoctype(HelloParseState* state) noexcept
{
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
    refuseDoctype(static_cast<HelloParseState*>(data));
}

void XMLCALL helloNamespaceStart(void* data, XML_Char const* prefix, XML_Char const* uri)
{
    auto* state = static_cast<HelloParseState*>(data);
    try {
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

std::string_view skipLeadingSpace(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size() && isXmlSpace(text.substr(begin, 1))) {
        ++begin;
    }
    return text.substr(begin);
}

} // namespace

std::size_t parserMemoryLimit(std::size_t messageSize)
{
    if (messageSize > (SIZE_MAX - kParserMemoryBase) / kParserMemoryPerByte) {
        return SIZE_MAX;
    }
    return kParserMemoryPerByte * messageSize + kParserMemoryBase;
}

std::size_t expandedNamesLimit(std::size_t messageSize)
{
    if (messageSize > (SIZE_MAX - kExpandedNamesBase) / kExpandedNamesPerByte) {
        return SIZE_MAX;
    }
    return kExpandedNamesPerByte * messageSize + kExpandedNamesBase;
}

namespace {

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

ParsedHello parseHello(std::string_view text)
{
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

/// Appends a text kept by startRpc or rpcNamespaceStart with each '>' as
/// a reference. '>' occurs only inside the quoted values there (names
/// cannot hold it) and is kept as sent so that the declarations handed on
/// with the operation are never longer than as sent; on the reply, where a
/// value could otherwise end the frame ("]]>]]>"), it is escaped too.
void appendEchoed(std::string& out, std::string_view kept)
{
    for (std::size_t at = 0; at < kept.size();) {
        std::size_t const next = kept.find('>', at);
        if (next == std::string_view::npos) {
            out.append(kept.substr(at));
            return;
        }
        out.append(kept.substr(at, next - at));
        out += "&gt;";
        at = next + 1;
    }
}

std::string buildRpcReply(ParsedRpc const* rpc, std::string const& body)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rpc-reply xmlns=\"";
    text += kBaseNamespace;
    text += '"';
    if (rpc != nullptr && rpc->haveRpcElement) {
        text.reserve(text.size() + rpc->rpcNamespaces.size() + rpc->rpcAttributes.size() +
                     body.size() + 64);
        forEachDeclaration(rpc->rpcNamespaces, [&text](DeclarationText const& decl) {
            // The reply's default namespace is the base namespace; a default
            // declaration of the request is not repeated.
            if (!decl.prefix.empty()) {
                appendEchoed(text, decl.whole);
            }
        });
        appendEchoed(text, rpc->rpcAttributes);
    }
    text += ">\n";
    text += body;
    if (!body.empty() && body.back() != '\n') {
        text += '\n';
    }
    text += "</rpc-reply>\n";
    return text;
}

} // namespace RefHost
