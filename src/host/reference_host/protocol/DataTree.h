// How a datastore file maps to data, and the data as the read of it holds
// it: a compact tree of the elements near the top, each pointing at its
// bytes in the file, from which the selected nodes are written out.
#ifndef REFHOST_DATA_TREE_H
#define REFHOST_DATA_TREE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace RefHost {

/// What a read holds, charged to the share of the user who asked. Called
/// with the bytes the read holds in all at that moment (its parser's
/// memory included while it parses); false: refused, the read stops and
/// gives up what it holds. An empty function grants everything.
using ReadReserve = std::function<bool(std::size_t total)>;

/// The data of one datastore file.
///
/// The mapping: a root element <config> or <data> in the NETCONF base
/// namespace (urn:ietf:params:xml:ns:netconf:base:1.0) holds the top-level
/// nodes as its children; any other root element is itself the one
/// top-level node (so `<config xmlns="urn:example:config">...</config>` and
/// `<config/>` in no namespace are one top-level node each). Text and
/// comments beside the top-level nodes are not data.
///
/// The tree: only the elements down to storedDepth (top-level nodes at
/// depth 1) are kept, each as a few offsets into the file's text (start
/// tag, end tag), its expanded name (interned), its attributes and, for a
/// leaf, its text as expat decoded it. Whatever lies deeper is only ever
/// written out whole, as the bytes of the file. The tree so costs at most
/// about 48 bytes per element kept, and nothing per element below; it is
/// charged as it grows.
///
/// The output: each selected top-level node is written as the file spells
/// it (its prefixes and declarations kept), with the declarations it needs
/// from the root <config>/<data> added to its start tag, and xmlns="" when
/// it has no default namespace, so that it stands on its own inside the
/// reply's <data xmlns="urn:ietf:params:xml:ns:netconf:base:1.0">.
class DataTree {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    /// How a node is written: not at all, its start tag, selected children
    /// and end tag, or all of it.
    enum Mark : std::uint8_t { Unselected = 0, Partial = 1, Whole = 2 };

    struct Node {
        std::uint32_t firstChild = kNone;
        std::uint32_t nextSibling = kNone;
        std::uint32_t name = kNone;      ///< id of the expanded name
        std::uint32_t start = 0;         ///< '<' of the start tag
        std::uint32_t tagEnd = 0;        ///< just after the start tag
        std::uint32_t endTagStart = 0;   ///< '<' of the end tag (tagEnd for <a/>)
        std::uint32_t end = 0;           ///< just after the element
        std::uint32_t qnameLength = 0;   ///< length of the name as spelled
        std::uint32_t firstAttribute = 0;
        std::uint32_t attributeCount = 0;
        std::uint32_t textStart = 0;     ///< into texts(), for a leaf
        std::uint32_t textLength = 0;
    };

    struct Attribute {
        std::uint32_t name;  ///< id of the expanded name
        std::uint32_t valueStart;
        std::uint32_t valueLength;
    };

    enum class Failure { None, NotWellFormed, Refused, TooLarge };

    /// Parses text (which must outlive the tree), keeping the elements down
    /// to storedDepth. On failure, why (expat's line, column and text for
    /// NotWellFormed; Refused when reserve said no).
    Failure parse(std::string_view text, std::size_t storedDepth, ReadReserve const& reserve);
    std::string const& failureText() const { return _failureText; }

    /// The virtual root: its children are the top-level nodes.
    static constexpr std::uint32_t kRoot = 0;
    std::vector<Node> const& nodes() const { return _nodes; }
    Node const& node(std::uint32_t index) const { return _nodes[index]; }
    std::string_view text(Node const& node) const;
    std::vector<Attribute> const& attributes() const { return _attributes; }
    std::string_view attributeValue(Attribute const& attribute) const;

    /// The id of an expanded name (uri may be empty), kNone when the data
    /// has no such name; the id of a local name whatever its namespace.
    std::uint32_t nameId(std::string_view uri, std::string_view localName) const;
    std::uint32_t localIdOfName(std::uint32_t name) const { return _localOfName[name]; }
    std::uint32_t localId(std::string_view localName) const;

    /// The selected nodes written out (marks: one per node) between before
    /// and after (the reply's <data> around them), in one string that is
    /// charged through reserve before it is built; nullopt when refused.
    std::optional<std::string> render(std::vector<std::uint8_t> const& marks,
                                      ReadReserve const& reserve, std::string_view before = {},
                                      std::string_view after = {}) const;

    /// Bytes the tree holds (its vectors and pools), for the charge.
    std::size_t footprint() const;

private:
    friend struct DataTreeBuilder;
    std::uint32_t intern(std::string_view expatName, std::uint32_t* qnameLength);
    template <typename Sink> void write(std::vector<std::uint8_t> const& marks, Sink& sink) const;

    std::string_view _text;
    std::vector<Node> _nodes;
    std::vector<Attribute> _attributes;
    std::string _texts;
    /// Per top-level node, the declarations its start tag gets.
    std::unordered_map<std::uint32_t, std::string> _addedDeclarations;
    std::unordered_map<std::string, std::uint32_t> _names; ///< "uri\nlocal" -> id
    std::unordered_map<std::string, std::uint32_t> _locals;
    /// What the name tables and the added declarations hold: their texts
    /// and kEntryBytes an entry (the map's node, the allocator's headers).
    std::size_t _tableBytes = 0;
    static constexpr std::size_t kEntryBytes = 128;
    std::vector<std::uint32_t> _localOfName;
    std::string _failureText;
};

} // namespace RefHost

#endif
