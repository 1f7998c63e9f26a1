// Tree node of a parsed NETCONF request.
#ifndef NETCONF_XML_NODE_H
#define NETCONF_XML_NODE_H

#include <list>
#include <utility>

namespace NetconfXMLParser {

/// One node of the element tree. Every node is allocated on its own on the
/// heap; a node owns the nodes in its children list (and frees them when it is
/// destroyed), but not its parent.
template <class T>
struct Node {
    Node* parent;               ///< enclosing node; null for the root
    T data;                     ///< the element, held by value
    std::list<Node*> children;  ///< child nodes in document order; owned

    Node(Node* parentNode, T const& nodeData)
        : parent(parentNode)
        , data(nodeData)
    {
    }

    Node(Node* parentNode, T&& nodeData)
        : parent(parentNode)
        , data(std::move(nodeData))
    {
    }

    // A copy would share the owned children.
    Node(Node const&) = delete;
    Node& operator=(Node const&) = delete;

    ~Node()
    {
        // Not recursive: deleting each child from here, letting it delete its
        // own children, would take one stack frame per level, and a request
        // nested deeply enough (expat accepts any depth) would overflow the
        // stack. Instead the descendants go onto a work list; each node's
        // children are moved off it before the node is deleted, so no node
        // destructor below this one has anything left to free. Every node of
        // the subtree is still freed exactly once.
        std::list<Node*> pending;
        pending.splice(pending.end(), children);
        while (!pending.empty()) {
            Node* node = pending.front();
            pending.pop_front();
            if (node != nullptr) {
                pending.splice(pending.begin(), node->children);
                delete node;
            }
        }
    }
};

} // namespace NetconfXMLParser

#endif
