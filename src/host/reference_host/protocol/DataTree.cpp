// The data of a datastore file: its parse into the compact tree, and the
// selected nodes written out.
#include "protocol/DataTree.h"

#include "protocol/ExpatParser.h"
#include "protocol/XmlText.h"

#include <utility>

namespace RefHost {

namespace {

using ExpatParse::kNameSeparator;

// Parses a datastore file with expat into a DataTree that keeps byte offsets into the original
// text rather than copies. For each kept element it records where the start tag, end tag and whole
// span lie, plus its interned name, attributes and text. DataTreeBuilder receives expat's
// callbacks, keeps a stack of open elements, links first children and next siblings, skips
// elements deeper than storedDepth, and charges each vector growth to the caller's ReadReserve
// before it happens. render walks the tree with per-node marks, measuring first and copying
// second.
std::string_view localPart(std::string_view expatName)
{
    // Expat's expanded name joins uri, local name and, optionally, prefix with kNameSeparator; a
    // name with no separator has no namespace and is all local. Writing the separator as |,
    // "u|a|p" yields "a" here, "u" from uriPart and "p" from prefixPart.
    std::size_t first = expatName.find(kNameSeparator);
    if (first == std::string_view::npos) {
        return expatName;
    }
    std::string_view rest = expatName.substr(first + 1);
    return rest.substr(0, rest.find(kNameSeparator));
}

std::string_view uriPart(std::string_view expatName)
{
    std::size_t first = expatName.find(kNameSeparator);
    return first == std::string_view::npos ? std::string_view() : expatName.substr(0, first);
}

std::string_view prefixPart(std::string_view expatName)
{
    std::size_t first = expatName.find(kNameSeparator);
    if (first == std::string_view::npos) {
        return {};
    }
    std::size_t second = expatName.find(kNameSeparator, first + 1);
    // With no second separator the element had no prefix, so there is nothing to return.
    return second == std::string_view::npos ? std::string_view() : expatName.substr(second + 1);
}

using Declarations = std::vector<std::pair<std::string, std::string>>; // prefix, uri

bool declares(Declarations const& declarations, std::string const& prefix)
{
    for (auto const& declaration : declarations) {
        if (declaration.first == prefix) {
            return true;
        }
    }
    return false;
}

/// What a top-level node's start tag gets: the root's declarations it does
/// not make itself, and xmlns="" when no default namespace is in scope.
std::string addedDeclarations(Declarations const& root, Declarations const& own)
{
    std::string out;
    for (auto const& [prefix, uri] : root) {
        // A prefix the node binds itself keeps the node's own binding, so the root's declaration
        // for it is not added.
        if (declares(own, prefix)) {
            continue;
        }
        out += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
        appendEscapedAttribute(out, uri);
        out += '"';
    }
    // If neither the wrapper nor the node binds a default namespace, xmlns="" is added, so the
    // node stays in no namespace wherever its text is placed.
    if (!declares(root, "") && !declares(own, "")) {
        out += " xmlns=\"\"";
    }
    return out;
}

} // namespace

/// The parse of a datastore file into a DataTree, driven by expat's events.
struct DataTreeBuilder {
    // One entry per element expat has opened and not yet closed. Skipped elements still get an
    // entry with node kNone, so end() pops in step with expat.
    struct Open {
        std::uint32_t node;      ///< kNone: not kept
        std::uint32_t lastChild; ///< the last child kept so far
    };

    DataTree& tree;
    ExpatParse::Expat& expat;
    // Elements whose level exceeds this are not kept; level 1 is a top-level node under the
    // wrapper. Their bytes still lie inside the span of a kept ancestor.
    std::size_t storedDepth;
    ReadReserve const& reserve;
    std::vector<Open> open;
    Declarations pending;  ///< declared on the element about to start
    Declarations rootDeclarations;
    // The node whose character data is being collected: the most recently started kept element,
    // until a child starts or it ends.
    std::uint32_t textOwner = DataTree::kNone;
    bool refused = false;
    bool doctype = false;
    // The _tableBytes value last charged, so chargeTables asks the reserve again only after the
    // name tables grew.
    std::size_t tablesCharged = 0;

    void stop() { XML_StopParser(expat.get(), XML_FALSE); }

    /// The share refused the element being started: the read ends.
    void refuse()
    {
        refused = true;
        stop();
        // The refused element still gets a placeholder, so an end event for it pops a matching
        // entry.
        open.push_back({DataTree::kNone, DataTree::kNone});
    }

    std::uint32_t position() const
    {
        return static_cast<std::uint32_t>(XML_GetCurrentByteIndex(expat.get()));
    }

    /// Charges the tree before one of its vectors grows: the doubled
    /// vector beside the old one, as the move needs.
    bool charge(std::size_t attributeCount)
    {
        auto& nodes = tree._nodes;
        auto& attributes = tree._attributes;
        auto& texts = tree._texts;
        std::size_t growth = 0;
        // Worked example: with 100 nodes at capacity 100, growth adds 200 Node slots for the
        // doubled array. The 100 already held are counted by footprint().
        if (nodes.size() == nodes.capacity()) {
            growth += 2 * nodes.capacity() * sizeof(DataTree::Node);
        }
        if (attributes.size() + attributeCount > attributes.capacity()) {
            growth += 2 * (attributes.capacity() + attributeCount) * sizeof(DataTree::Attribute);
        }
        // Text lengths are not known in advance, so growth is assumed whenever fewer than 4096
        // bytes of capacity are free.
        if (texts.size() + kTextSlack > texts.capacity()) {
            growth += 2 * (texts.capacity() + kTextSlack);
        }
        // A charge with no growth, or with no reserve, always passes. Expat's charged memory is
        // added so the reserve sees the whole read.
        return growth == 0 || !reserve ||
               reserve(tree.footprint() + growth + expat.budget().charged);
    }

    /// Charges the names an element just kept added to the tables.
    bool chargeTables()
    {
        if (tree._tableBytes == tablesCharged) {
            return true;
        }
        tablesCharged = tree._tableBytes;
        return !reserve || reserve(tree.footprint() + expat.budget().charged);
    }

    static constexpr std::size_t kTextSlack = 4096;

    static bool isWrapper(std::string_view name)
    {
        std::string_view local = localPart(name);
        return uriPart(name) == kBaseNamespace && (local == "config" || local == "data");
    }

    void start(char const* name, char const** attributes)
    {
        // The first element is the document root. A base-namespace <config> or <data> wrapper is
        // not kept; its declarations are saved, and its children become top-level nodes. Any other
        // root falls through and is kept as the single top-level node under kRoot.
        if (open.empty()) {
            open.push_back({DataTree::kRoot, DataTree::kNone});
            if (isWrapper(name)) {
                rootDeclarations = std::move(pending);
                pending.clear();
                return;
            }
            // any other root element is the one top-level node
        }
        Open& parent = open.back();
        std::size_t level = open.size();
        // Cutting _texts back to textStart drops whatever text came before the child. Text after
        // the child is not collected either, since textOwner is only set again by a newly kept
        // element.
        if (textOwner != DataTree::kNone && textOwner == parent.node) {
            // an element with children has no text of its own
            tree._texts.resize(tree._nodes[parent.node].textStart);
        }
        textOwner = DataTree::kNone;
        // Once refused, under a skipped parent or beyond storedDepth, the element gets a
        // placeholder and its pending declarations are dropped.
        if (refused || parent.node == DataTree::kNone || level > storedDepth) {
            open.push_back({DataTree::kNone, DataTree::kNone});
            pending.clear();
            return;
        }
        std::size_t attributeCount = 0;
        // Expat passes attributes as name/value pairs ended by a null name, so this counts pairs.
        while (attributes[2 * attributeCount] != nullptr) {
            ++attributeCount;
        }
        if (!charge(attributeCount)) {
            refuse();
            return;
        }
        // keep may intern new names and grow the tables, so chargeTables checks that growth right
        // afterwards.
        std::uint32_t index = keep(name, attributes);
        if (!chargeTables()) {
            refuse();
            return;
        }
        if (parent.lastChild == DataTree::kNone) {
            tree._nodes[parent.node].firstChild = index;
        } else {
            tree._nodes[parent.lastChild].nextSibling = index;
        }
        parent.lastChild = index;
        // Only top-level nodes get added declarations, because write splices them in only for a
        // node with no written ancestor.
        if (level == 1) {
            std::string added = addedDeclarations(rootDeclarations, pending);
            if (!added.empty()) {
                tree._tableBytes += added.size() + DataTree::kEntryBytes;
                tree._addedDeclarations.emplace(index, std::move(added));
            }
        }
        pending.clear();
        open.push_back({index, DataTree::kNone});
        textOwner = index;
    }

    std::uint32_t keep(char const* name, char const** attributes)
    {
        DataTree::Node node;
        node.start = position();
        // The current byte count covers the whole start tag, so tagEnd is the offset just past its
        // closing '>'.
        node.tagEnd = node.start + static_cast<std::uint32_t>(XML_GetCurrentByteCount(expat.get()));
        node.name = tree.intern(name, &node.qnameLength);
        node.firstAttribute = static_cast<std::uint32_t>(tree._attributes.size());
        for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
            std::uint32_t ignored = 0;
            DataTree::Attribute attribute{tree.intern(attributes[i], &ignored),
                                          static_cast<std::uint32_t>(tree._texts.size()), 0};
            tree._texts += attributes[i + 1];
            attribute.valueLength =
                static_cast<std::uint32_t>(tree._texts.size()) - attribute.valueStart;
            tree._attributes.push_back(attribute);
            ++node.attributeCount;
        }
        node.textStart = static_cast<std::uint32_t>(tree._texts.size());
        tree._nodes.push_back(node);
        return static_cast<std::uint32_t>(tree._nodes.size() - 1);
    }

    void text(char const* text, std::size_t length)
    {
        // Expat may deliver one run of character data over several calls; each piece is appended
        // after the owner's textStart.
        if (textOwner != DataTree::kNone) {
            tree._texts.append(text, length);
        }
    }

    void end()
    {
        if (open.empty()) {
            return;
        }
        Open closing = open.back();
        open.pop_back();
        // Placeholders and the wrapper carry no offsets; popping them only stops text collection.
        if (closing.node == DataTree::kNone || closing.node == DataTree::kRoot) {
            textOwner = DataTree::kNone;
            return;
        }
        DataTree::Node& node = tree._nodes[closing.node];
        auto count = static_cast<std::uint32_t>(XML_GetCurrentByteCount(expat.get()));
        // For <a/>, expat reports the end event with a byte count of zero, so end equals tagEnd
        // and write emits no separate end tag.
        if (count == 0) { // <a/>: no end tag of its own
            node.endTagStart = node.tagEnd;
            node.end = node.tagEnd;
        } else {
            node.endTagStart = position();
            node.end = node.endTagStart + count;
        }
        // Only a node that saw no child element still owns text at its end, so its text runs from
        // textStart to the current end of _texts.
        if (textOwner == closing.node) {
            node.textLength = static_cast<std::uint32_t>(tree._texts.size()) - node.textStart;
        }
        textOwner = DataTree::kNone;
    }
};

namespace {

void XMLCALL onStart(void* data, XML_Char const* name, XML_Char const** attributes)
{
    static_cast<DataTreeBuilder*>(data)->start(name, attributes);
}

void XMLCALL onEnd(void* data, XML_Char const*)
{
    static_cast<DataTreeBuilder*>(data)->end();
}

void XMLCALL onText(void* data, XML_Char const* text, int length)
{
    static_cast<DataTreeBuilder*>(data)->text(text, static_cast<std::size_t>(length));
}

void XMLCALL onDeclaration(void* data, XML_Char const* prefix, XML_Char const* uri)
{
    auto* builder = static_cast<DataTreeBuilder*>(data);
    // Expat reports namespace declarations before the start event of their element. So while open
    // holds at most the wrapper, the declarations belong to the root or to a top-level node.
    if (builder->open.size() <= 1) { // the root's, or a top-level node's
        builder->pending.emplace_back(prefix != nullptr ? prefix : "", uri != nullptr ? uri : "");
    }
}

void XMLCALL onDoctype(void* data, XML_Char const*, XML_Char const*, XML_Char const*, int)
{
    auto* builder = static_cast<DataTreeBuilder*>(data);
    builder->doctype = true;
    // A DOCTYPE stops the read; parse reports it as not well formed.
    builder->stop();
}

} // namespace

DataTree::Failure DataTree::parse(std::string_view text, std::size_t storedDepth,
                                  ReadReserve const& reserve)
{
    _text = text;
    _nodes.assign(1, Node{});
    // Offsets are uint32_t, so a text of 4 GiB or more cannot be indexed.
    if (text.size() >= UINT32_MAX) {
        _failureText = "the file is larger than 4 GiB";
        return Failure::TooLarge;
    }
    ExpatParse::Expat expat(parserMemoryLimit(text.size()));
    if (reserve) {
        // expat's own memory (names, attributes, its buffer) is held too
        expat.budget().charge = [this, &reserve](std::size_t bytes) {
            return reserve(footprint() + bytes);
        };
    }
    DataTreeBuilder builder{*this, expat, storedDepth, reserve, {}, {}, {}};
    XML_SetUserData(expat.get(), &builder);
    XML_SetElementHandler(expat.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(expat.get(), onText);
    XML_SetStartNamespaceDeclHandler(expat.get(), onDeclaration);
    XML_SetStartDoctypeDeclHandler(expat.get(), onDoctype);
    bool parsed = expat.parse(text);
    // A stopped parse also returns false, so a memory refusal is checked first; otherwise it would
    // be reported as malformed text.
    if (builder.refused || expat.budget().chargeRefused) {
        _failureText = "the read of the file was refused memory";
        return Failure::Refused;
    }
    if (builder.doctype) {
        _failureText = ExpatParse::kNoDoctype;
        return Failure::NotWellFormed;
    }
    if (!parsed) {
        _failureText = expat.overBudget() ? "the file needs more parser memory than its limit"
                                          : expat.errorText();
        return Failure::NotWellFormed;
    }
    return Failure::None;
}

std::uint32_t DataTree::intern(std::string_view expatName, std::uint32_t* qnameLength)
{
    std::string_view local = localPart(expatName);
    std::string_view prefix = prefixPart(expatName);
    *qnameLength = static_cast<std::uint32_t>(prefix.empty() ? local.size()
                                                             : prefix.size() + 1 + local.size());
    // Names are interned by namespace and local name, not by prefix, so two prefixes bound to one
    // URI share an id. The prefix survives only in qnameLength, which write uses to find where the
    // tag name ends.
    std::string key(uriPart(expatName));
    key += kNameSeparator;
    key += local;
    auto found = _names.find(key);
    if (found != _names.end()) {
        return found->second;
    }
    auto id = static_cast<std::uint32_t>(_localOfName.size());
    _tableBytes += key.size() + kEntryBytes;
    _names.emplace(std::move(key), id);
    // A second table maps local names alone; _localOfName[id] links each qualified id to its local
    // id, and each new entry adds its bytes to _tableBytes.
    auto localFound = _locals.emplace(std::string(local), static_cast<std::uint32_t>(_locals.size()));
    if (localFound.second) {
        _tableBytes += local.size() + kEntryBytes;
    }
    _localOfName.push_back(localFound.first->second);
    return id;
}

std::uint32_t DataTree::nameId(std::string_view uri, std::string_view localName) const
{
    std::string key(uri);
    key += kNameSeparator;
    key += localName;
    auto found = _names.find(key);
    return found == _names.end() ? kNone : found->second;
}

std::uint32_t DataTree::localId(std::string_view localName) const
{
    auto found = _locals.find(std::string(localName));
    return found == _locals.end() ? kNone : found->second;
}

std::string_view DataTree::text(Node const& node) const
{
    return std::string_view(_texts).substr(node.textStart, node.textLength);
}

std::string_view DataTree::attributeValue(Attribute const& attribute) const
{
    return std::string_view(_texts).substr(attribute.valueStart, attribute.valueLength);
}

std::size_t DataTree::footprint() const
{
    return _nodes.capacity() * sizeof(Node) + _attributes.capacity() * sizeof(Attribute) +
           _texts.capacity() + _tableBytes;
}

template <typename Sink>
void DataTree::write(std::vector<std::uint8_t> const& marks, Sink& sink) const
{
    // Walks the nodes in document order without recursion. An Unselected node is skipped. A Whole
    // node is copied with its full span. Any other marked node gets its start tag copied, its
    // children visited, and its end tag emitted once its child list runs out.
    std::vector<std::uint32_t> open; // partial nodes whose end tag is due
    std::uint32_t cursor = _nodes[kRoot].firstChild;
    while (cursor != kNone || !open.empty()) {
        if (cursor == kNone) {
            Node const& closing = _nodes[open.back()];
            open.pop_back();
            sink(_text.substr(closing.endTagStart, closing.end - closing.endTagStart));
            cursor = closing.nextSibling;
            continue;
        }
        Node const& node = _nodes[cursor];
        if (marks[cursor] == Unselected) {
            cursor = node.nextSibling;
            continue;
        }
        // Declarations are added only to outermost written nodes, those with no open ancestor;
        // nested nodes inherit them from the ancestor written around them.
        auto added = open.empty() ? _addedDeclarations.find(cursor) : _addedDeclarations.end();
        if (added != _addedDeclarations.end()) {
            // For a start tag "<a b=...>", qnameLength 1 gives nameEnd = start + 2, so the added
            // declarations go right after "<a" and before the original attributes.
            std::uint32_t nameEnd = node.start + 1 + node.qnameLength;
            sink(_text.substr(node.start, nameEnd - node.start));
            sink(std::string_view(added->second));
            sink(_text.substr(nameEnd, node.tagEnd - nameEnd));
        } else {
            sink(_text.substr(node.start, node.tagEnd - node.start));
        }
        // A self-closing node has no children to visit, so even a partial mark writes it whole.
        if (marks[cursor] == Whole || node.endTagStart == node.tagEnd) {
            sink(_text.substr(node.tagEnd, node.end - node.tagEnd));
            cursor = node.nextSibling;
        } else {
            open.push_back(cursor);
            cursor = node.firstChild;
        }
    }
}

// Runs write twice: first to measure, so the reserve is asked for the full output plus marks and
// tree before any allocation, then to copy into a string reserved to exactly that size. A refusal
// returns nullopt.
std::optional<std::string> DataTree::render(std::vector<std::uint8_t> const& marks,
                                            ReadReserve const& reserve, std::string_view before,
                                            std::string_view after) const
{
    std::size_t size = before.size() + after.size();
    auto measure = [&size](std::string_view piece) { size += piece.size(); };
    write(marks, measure);
    if (reserve && !reserve(footprint() + marks.size() + size)) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(size);
    out.append(before);
    auto append = [&out](std::string_view piece) { out.append(piece); };
    write(marks, append);
    out.append(after);
    return out;
}

} // namespace RefHost
