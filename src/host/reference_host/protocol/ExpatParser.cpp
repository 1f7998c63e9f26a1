// expat with a budget on its memory, and the bounds on what a message makes
// it build: the lengths of names and namespace URIs, the sum of the
// expanded names, and the limits that grow with a message's size.
#include "protocol/ExpatParser.h"

#include "protocol/XmlText.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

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

namespace ExpatParse {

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

MessageProblem malformed(std::string message)
{
    return MessageProblem{ErrorTag::MalformedMessage, ErrorType::Rpc, std::move(message), ""};
}

char const* const kNoDoctype = "document type declarations are not allowed in NETCONF messages";

MessageProblem tooBig(std::string message)
{
    return MessageProblem{ErrorTag::TooBig, ErrorType::Rpc, std::move(message), ""};
}

MessageProblem overlongName()
{
    return tooBig("the message has a name longer than " + std::to_string(kMaxNameLength) +
                  " bytes");
}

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

std::optional<MessageProblem> refusedInstruction(XML_Char const* target)
{
    if (target != nullptr && std::strlen(target) > kMaxNameLength) {
        return overlongName();
    }
    return std::nullopt;
}

MessageProblem ExpandedNames::problem() const
{
    return tooBig("the expanded names of the message (namespace URI and name of each "
                  "element and attribute) pass their limit of " +
                  std::to_string(_limit) + " bytes (" +
                  std::to_string(kExpandedNamesPerByte) + " x its size + " +
                  std::to_string(kExpandedNamesBase / (1024 * 1024)) + " MiB)");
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

bool admit(MemoryBudget& budget, std::size_t oldSize, std::size_t newSize)
{
    if (newSize > oldSize && newSize - oldSize > budget.limit - budget.inUse) {
        budget.refused = true;
        return false;
    }
    std::size_t const after = budget.inUse - oldSize + newSize;
    if (budget.charge && newSize > oldSize && after > budget.charged) {
        std::size_t const bytes = after + MemoryBudget::kChargeAhead;
        if (!budget.charge(bytes)) {
            budget.chargeRefused = true;
            return false;
        }
        budget.charged = bytes;
    }
    return true;
}

void account(MemoryBudget& budget, std::size_t oldSize, std::size_t newSize)
{
    budget.inUse = budget.inUse - oldSize + newSize;
    budget.peak = std::max(budget.peak, budget.inUse);
}

namespace {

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

} // namespace

Expat::Expat(std::size_t memoryLimit)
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

Expat::~Expat()
{
    BudgetScope scope(_budget);
    XML_ParserFree(_parser);
}

bool Expat::parse(std::string_view text)
{
    BudgetScope scope(_budget);
    constexpr std::size_t kPiece = 256 * 1024;
    do {
        std::size_t const size = std::min(text.size(), kPiece);
        bool const last = size == text.size();
        XML_Bool const isFinal = last ? XML_TRUE : XML_FALSE;
        if (XML_Parse(_parser, text.data(), static_cast<int>(size), isFinal) != XML_STATUS_OK) {
            return false;
        }
        text.remove_prefix(size);
    } while (!text.empty());
    return true;
}

std::string Expat::errorText() const
{
    return std::string("XML error at line ") +
           std::to_string(XML_GetCurrentLineNumber(_parser)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(_parser)) + ": " +
           XML_ErrorString(XML_GetErrorCode(_parser));
}

bool Expat::overBudget() const
{
    return _budget.refused && XML_GetErrorCode(_parser) == XML_ERROR_NO_MEMORY;
}

std::string_view skipLeadingSpace(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size() && isXmlSpace(text.substr(begin, 1))) {
        ++begin;
    }
    return text.substr(begin);
}

} // namespace ExpatParse

} // namespace RefHost
