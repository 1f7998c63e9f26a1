// Subtree filtering: the filter's nodes, and their selection in the data.
#include "protocol/SubtreeFilter.h"

#include "protocol/ExpatParser.h"
#include "protocol/XmlText.h"

#include <algorithm>

namespace RefHost {

// The text is trimmed on close, so a leaf holding only white space is a selection node.
SubtreeFilter::Kind SubtreeFilter::Node::kind() const
{
    if (!children.empty()) {
        return Kind::Containment;
    }
    return text.empty() ? Kind::Selection : Kind::ContentMatch;
}

// Node 0 is a placeholder root, and _open starts with it, so the top-level filter elements become
// its children. It never gets a name or text.
SubtreeFilter::SubtreeFilter() : _nodes(1), _open{0} {}

void SubtreeFilter::open(char const* expatName, char const** attributes)
{
    ExpatParse::ExpandedName name = ExpatParse::splitName(expatName);
    Node node;
    // A node with no namespace, or the base namespace, matches a data node of the same local name
    // in any namespace.
    node.anyNamespace = name.uri.empty() || name.uri == kBaseNamespace;
    node.uri = std::move(name.uri);
    node.localName = std::move(name.localName);
    // expat passes attributes as a null-terminated list of name and value pairs.
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
        ExpatParse::ExpandedName attribute = ExpatParse::splitName(attributes[i]);
        node.attributes.push_back({{std::move(attribute.uri), std::move(attribute.localName)},
                                   attributes[i + 1]});
    }
    auto index = static_cast<std::uint32_t>(_nodes.size());
    Node& parent = _nodes[_open.back()];
    parent.children.push_back(index);
    // Text seen before the first child element is dropped.
    parent.text.clear(); // a node with children has no text of its own
    _nodes.push_back(std::move(node));
    _open.push_back(index);
    // _depth is the deepest element nesting seen, the placeholder root not counted.
    _depth = std::max(_depth, _open.size() - 1);
}

void SubtreeFilter::text(std::string_view text)
{
    Node& node = _nodes[_open.back()];
    // Only leaf elements collect text; the root's text and text after a child are ignored.
    if (_open.size() > 1 && node.children.empty()) {
        node.text.append(text);
    }
}

void SubtreeFilter::close()
{
    // An extra close at the root does nothing.
    if (_open.size() <= 1) {
        return;
    }
    Node& node = _nodes[_open.back()];
    node.text = std::string(trimXmlSpace(node.text));
    _open.pop_back();
}

namespace {

/// A filter node's names as ids of the data's names: kNone where the data
/// has no such name, and then the node matches nothing.
struct Resolved {
    std::uint32_t name = DataTree::kNone;
    std::uint32_t local = DataTree::kNone;
    bool impossible = false;
    std::vector<std::pair<std::uint32_t, std::string_view>> attributes;
};

// One selection per select call, holding one mark per data node, indexed like data.nodes().
class Selection {
public:
    Selection(SubtreeFilter const& filter, DataTree const& data)
        : _filter(filter), _data(data), _marks(data.nodes().size(), DataTree::Unselected)
    {
        for (SubtreeFilter::Node const& node : filter.nodes()) {
            _resolved.push_back(resolve(node));
        }
    }

    // A name the data never uses, for the element or any attribute, makes the node impossible, so
    // it matches nothing without any comparison.
    Resolved resolve(SubtreeFilter::Node const& node) const
    {
        Resolved out;
        if (node.anyNamespace) {
            out.local = _data.localId(node.localName);
            out.impossible = out.local == DataTree::kNone;
        } else {
            out.name = _data.nameId(node.uri, node.localName);
            out.impossible = out.name == DataTree::kNone;
        }
        for (auto const& [name, value] : node.attributes) {
            std::uint32_t id = _data.nameId(name.first, name.second);
            out.impossible = out.impossible || id == DataTree::kNone;
            out.attributes.emplace_back(id, value);
        }
        return out;
    }

    /// Whether the data node has the filter node's name and attributes.
    bool matches(std::uint32_t dataIndex, std::uint32_t filterIndex)
    {
        ++_visits;
        Resolved const& filter = _resolved[filterIndex];
        DataTree::Node const& node = _data.node(dataIndex);
        if (filter.impossible ||
            (filter.name != DataTree::kNone ? node.name != filter.name
                                            : _data.localIdOfName(node.name) != filter.local)) {
            return false;
        }
        auto const& all = _data.attributes();
        for (auto const& expected : filter.attributes) {
            auto first = all.begin() + node.firstAttribute;
            auto last = first + node.attributeCount;
            bool found = std::any_of(first, last, [&](DataTree::Attribute const& attribute) {
                return attribute.name == expected.first &&
                       _data.attributeValue(attribute) == expected.second;
            });
            if (!found) {
                return false;
            }
        }
        return true;
    }

    // The data text, trimmed, must equal the filter text exactly.
    bool contentMatches(std::uint32_t dataIndex, std::uint32_t filterIndex)
    {
        return matches(dataIndex, filterIndex) &&
               trimXmlSpace(_data.text(_data.node(dataIndex))) ==
                   _filter.nodes()[filterIndex].text;
    }

    bool anyContentMatch(std::uint32_t dataIndex, std::uint32_t filterIndex)
    {
        for (std::uint32_t c = _data.node(dataIndex).firstChild; c != DataTree::kNone;
             c = _data.node(c).nextSibling) {
            if (contentMatches(c, filterIndex)) {
                return true;
            }
        }
        return false;
    }

    // Keeps the larger of the old and new mark values.
    void mark(std::uint32_t dataIndex, DataTree::Mark mark)
    {
        _marks[dataIndex] = std::max<std::uint8_t>(_marks[dataIndex], mark);
    }

    /// Whether the data node is in the output of the (containment) filter
    /// node; marks what it selects. Recurses as deep as the filter.
    bool evaluate(std::uint32_t dataIndex, std::uint32_t filterIndex)
    {
        // First pass: every content-match child must match some data child, or this data node is
        // not selected at all.
        auto const& children = _filter.nodes()[filterIndex].children;
        bool contentMatch = false;
        bool others = false;
        for (std::uint32_t g : children) {
            if (_filter.nodes()[g].kind() != SubtreeFilter::Kind::ContentMatch) {
                others = true;
                continue;
            }
            contentMatch = true;
            if (!anyContentMatch(dataIndex, g)) {
                return false;
            }
        }
        // Content matches alone select the node. For example
        // <interface><name>eth0</name></interface> yields interface as Whole.
        bool selected = contentMatch;
        for (std::uint32_t g : children) {
            auto kind = _filter.nodes()[g].kind();
            if (kind == SubtreeFilter::Kind::ContentMatch) {
                continue;
            }
            for (std::uint32_t c = _data.node(dataIndex).firstChild; c != DataTree::kNone;
                 c = _data.node(c).nextSibling) {
                if (!matches(c, g)) {
                    continue;
                }
                // A selection node takes the whole matching child; a containment node recurses
                // into it.
                if (kind == SubtreeFilter::Kind::Selection) {
                    mark(c, DataTree::Whole);
                    selected = true;
                } else if (evaluate(c, g)) {
                    selected = true;
                }
            }
        }
        // A filter node without children selects nothing; so an empty filter selects nothing.
        if (!selected) {
            return false;
        }
        markContentMatches(dataIndex, children);
        // Partial when selection or containment children decide the content; Whole when only
        // content matches do.
        mark(dataIndex, others ? DataTree::Partial : DataTree::Whole);
        return true;
    }

    void markContentMatches(std::uint32_t dataIndex, std::vector<std::uint32_t> const& children)
    {
        for (std::uint32_t g : children) {
            if (_filter.nodes()[g].kind() != SubtreeFilter::Kind::ContentMatch) {
                continue;
            }
            for (std::uint32_t c = _data.node(dataIndex).firstChild; c != DataTree::kNone;
                 c = _data.node(c).nextSibling) {
                if (contentMatches(c, g)) {
                    mark(c, DataTree::Whole);
                }
            }
        }
    }

    std::vector<std::uint8_t> take() { return std::move(_marks); }
    std::size_t visits() const { return _visits; }

private:
    SubtreeFilter const& _filter;
    DataTree const& _data;
    std::vector<Resolved> _resolved;
    std::vector<std::uint8_t> _marks;
    std::size_t _visits = 0;
};

} // namespace

std::vector<std::uint8_t> SubtreeFilter::select(DataTree const& data, std::size_t* visits) const
{
    Selection selection(*this, data);
    // Evaluation starts by pairing the data root with the filter's placeholder root.
    selection.evaluate(DataTree::kRoot, 0);
    if (visits != nullptr) {
        *visits = selection.visits();
    }
    std::vector<std::uint8_t> marks = selection.take();
    // The data root itself is never marked, only what is below it.
    marks[DataTree::kRoot] = DataTree::Unselected;
    return marks;
}

std::vector<std::uint8_t> SubtreeFilter::selectAll(DataTree const& data)
{
    std::vector<std::uint8_t> marks(data.nodes().size(), DataTree::Unselected);
    // Every top-level data node is marked Whole.
    for (std::uint32_t c = data.node(DataTree::kRoot).firstChild; c != DataTree::kNone;
         c = data.node(c).nextSibling) {
        marks[c] = DataTree::Whole;
    }
    return marks;
}

} // namespace RefHost
