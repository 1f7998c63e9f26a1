// Subtree filtering (RFC 6241 section 6): a filter as the request carries
// it, and the selection it makes in the data of a datastore.
#ifndef REFHOST_SUBTREE_FILTER_H
#define REFHOST_SUBTREE_FILTER_H

#include "protocol/DataTree.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace RefHost {

/// The content of one <filter type="subtree">.
///
/// Each element of the filter is a filter node:
/// - its namespace selects: a node in no namespace, or in the NETCONF base
///   namespace (which a filter written without declarations inherits from
///   <get-config>), matches a data node of that name in any namespace; a
///   node in another namespace only one in that namespace;
/// - its attributes (namespace declarations aside) are attribute match
///   expressions: the data node must carry each, by expanded name, with the
///   same value;
/// - a node with child elements is a containment node; one without child
///   elements and without text (white space aside) a selection node, which
///   selects the data node and all below it; one with text a content match
///   node, whose data node's text must equal it (XML white space trimmed
///   on both sides).
///
/// A data node matched by a containment node is in the output when all the
/// content match nodes among the filter node's children match one of its
/// children each, and either there are such content match nodes or one of
/// its children is selected; it is written whole when the filter node has
/// only content match children, else with the content match nodes, the
/// selected nodes and what the containment nodes below select. Several
/// filter nodes may match the same data node (several <user> entries, say):
/// each is judged on its own and their outputs are united, every data node
/// written once, in the data's order. A filter without any node selects
/// nothing; no filter at all (selectAll) selects everything.
///
/// Cost: each pair of a data node and a filter node whose parents matched
/// each other is compared once, so the selection costs at most the data's
/// kept nodes times the filter's nodes, whatever the shapes; it holds one
/// mark per kept data node and recurses no deeper than the filter, whose
/// depth the request's parse bounds (Defaults::kMaxDepth).
///
/// Why a compact tree and not a stream: whether a data node is written
/// can depend on siblings that come after it (a content match node after
/// the selected ones), for each of several filter nodes at once. A stream
/// would buffer the pending output of each open element once per filter
/// node that might still take it, and merge those buffers on close. The
/// tree (DataTree) keeps only the elements as deep as the filter, as
/// offsets into the file's text, and the output is copied from the file in
/// one pass: memory is the file, the kept elements and the output, each
/// charged; time is one parse plus the selection.
class SubtreeFilter {
public:
    enum class Kind { Containment, Selection, ContentMatch };

    struct Node {
        std::string uri;
        bool anyNamespace = true;
        std::string localName;
        /// (namespace URI, local name), value
        std::vector<std::pair<std::pair<std::string, std::string>, std::string>> attributes;
        std::string text; ///< trimmed, only while the node has no children
        std::vector<std::uint32_t> children;
        Kind kind() const;
    };

    SubtreeFilter();

    /// Building, in document order, as a parse of the request meets the
    /// elements inside <filter> (expat's names, as triplets).
    void open(char const* expatName, char const** attributes);
    void text(std::string_view text);
    void close();

    /// The filter's nodes; 0 stands for <filter> itself.
    std::vector<Node> const& nodes() const { return _nodes; }
    /// How deep the filter is, its top-level nodes at 1.
    std::size_t depth() const { return _depth; }

    /// One mark per node of data (DataTree::Mark). visits, when given,
    /// counts the comparisons of a data node with a filter node.
    std::vector<std::uint8_t> select(DataTree const& data, std::size_t* visits = nullptr) const;

    /// Every top-level node whole: what no filter selects.
    static std::vector<std::uint8_t> selectAll(DataTree const& data);

private:
    std::vector<Node> _nodes;
    std::vector<std::uint32_t> _open;
    std::size_t _depth = 0;
};

} // namespace RefHost

#endif
