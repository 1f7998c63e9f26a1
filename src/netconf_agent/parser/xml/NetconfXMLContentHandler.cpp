#include "NetconfXMLContentHandler.h"

#include "NetconfLog.h"

#include <Poco/SAX/Attributes.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace NetconfXMLParser {

namespace {

/// True when text holds at least one character other than those in chars.
bool hasOtherThan(std::string_view text, char const* chars)
{
    return text.find_first_not_of(chars) != std::string_view::npos;
}

/// Spare nodes kept from one document for the next: enough for a request
/// whose tree is small, so that its nodes are not allocated again.
constexpr std::size_t kSpareNodes = 16;
/// Strings of a spare node, and the handler's own, keep their buffer up to
/// this capacity.
constexpr std::size_t kKeptCapacity = 128;
/// The prefix stack keeps its blocks while it never held more mappings than
/// this; beyond, it is replaced by an empty one.
constexpr std::size_t kKeptMappings = 64;

/// Called for every string of every recycled node: kept inline, it costs a
/// comparison and a store.
[[gnu::always_inline]] inline void emptyString(std::string& text)
{
    if (text.capacity() > kKeptCapacity) {
        std::string().swap(text);
    } else {
        text.clear();
    }
}

/// Empties an element for reuse, without the large buffers.
void emptyElement(Element& element)
{
    emptyString(element.localName);
    emptyString(element.qualifiedName);
    emptyString(element.prefix);
    emptyString(element.namespaceURI);
    emptyString(element.value);
    element.noNamespace = false;
    if (!element.attributes.empty()) {
        element.attributes.clear();
    }
    if (!element.attributeNamespaces.empty()) {
        element.attributeNamespaces.clear();
    }
}

/// The namespace rule of a start tag: the URI is recorded only where it
/// changes, after an element without namespace, or where a prefixed
/// namespace was declared for this tag. element is null for an element that
/// is not stored; the state moves on all the same.
void followNamespace(std::string const& uri, std::string& currentNamespace, bool& prefixDeclared,
                     Element* element)
{
    if (currentNamespace.empty() || prefixDeclared || uri != currentNamespace) {
        if (hasOtherThan(uri, " \t\n")) {
            if (element != nullptr) {
                element->namespaceURI = uri;
            }
            currentNamespace = uri;
        } else {
            if (element != nullptr) {
                element->noNamespace = true;
            }
            currentNamespace.clear();
        }
        prefixDeclared = false;
    }
}

} // namespace

NetconfXMLContentHandler::NetconfXMLContentHandler()
    : root(nullptr)
    , current(nullptr)
    , documentComplete(false)
    , prefixDeclared(false)
    , textNode(nullptr)
    , textStarted(false)
{
}

NetconfXMLContentHandler::~NetconfXMLContentHandler()
{
    reset();
    for (Node<Element>* node : _spareNodes) {
        delete node;
    }
}

void NetconfXMLContentHandler::startDocument()
{
    if (!_fresh) {
        reset();
    }
    _fresh = false;
}

void NetconfXMLContentHandler::endDocument()
{
    documentComplete = true;
}

void NetconfXMLContentHandler::startElement(Poco::XML::XMLString const& uri,
                                            Poco::XML::XMLString const& localName,
                                            Poco::XML::XMLString const& qname,
                                            Poco::XML::Attributes const& attributes)
{
    _fresh = false;
    bool const stored = _skipped == 0 && _storedDepth < _retention.levels &&
                        (root == nullptr || current->children.size() < _retention.children);
    if (!stored) {
        ++_skipped;
        // Not stored, but the namespace state moves on as for any element:
        // it is read by the next stored one.
        if (_retention.namespaces) {
            followNamespace(uri, currentNamespace, prefixDeclared, nullptr);
        }
        return;
    }

    Node<Element>* const node = newNode(root == nullptr ? nullptr : current);
    ++_storedDepth;
    Element& element = node->data;
    element.localName = localName;

    int const count = attributes.getLength();
    if (_retention.attributes) {
        for (int i = 0; i < count; ++i) {
            std::string const& name = attributes.getLocalName(i);
            std::string const& value = attributes.getValue(i);
            // An empty operation attribute is as good as none.
            if (name == "operation" && value.empty()) {
                continue;
            }
            // emplace keeps the entry already present: the first of two
            // attributes with the same local name wins, in both maps alike.
            element.attributes.emplace(name, value);
            element.attributeNamespaces.emplace(name, attributes.getURI(i));
        }
    }

    if (_retention.namespaces) {
        element.qualifiedName = qname;
        if (localName != qname) {
            element.prefix.assign(qname, 0, qname.find(':'));
        }
        followNamespace(uri, currentNamespace, prefixDeclared, &element);
    }

    if (root == nullptr) {
        root = node;
        if (_retention.attributes) {
            for (int i = 0; i < count; ++i) {
                rootAttributes.emplace_back(attributes.getQName(i), attributes.getValue(i));
            }
        }
    }
    current = node;
}

void NetconfXMLContentHandler::endElement(Poco::XML::XMLString const& /*uri*/,
                                          Poco::XML::XMLString const& /*localName*/,
                                          Poco::XML::XMLString const& /*qname*/)
{
    if (_skipped > 0) {
        --_skipped;
        return;
    }
    if (_storedDepth > 0) {
        --_storedDepth;
    }
    // The root's end tag leaves current at the root.
    if (current != root) {
        current = current->parent;
    }
}

void NetconfXMLContentHandler::characters(Poco::XML::XMLChar const ch[], int start, int length)
{
    // The parser reports no text outside the root element.
    if (current == nullptr || !_retention.text) {
        return;
    }
    if (_skipped > 0) {
        // Text of an element that is not stored: it ends the run of the
        // stored element, as it would by moving the text state to a node of
        // its own.
        textNode = nullptr;
        pendingWhitespace.clear();
        textStarted = false;
        return;
    }
    if (current != textNode) {
        textNode = current;
        pendingWhitespace.clear();
        textStarted = false;
    }

    // Looked at where the parser holds it; copied only into value.
    std::string_view const text =
        length > 0 ? std::string_view(ch + start, static_cast<std::size_t>(length))
                   : std::string_view();
    std::string& value = current->data.value;

    // A line break (or nothing) ends the run; spaces and tabs at the start of
    // a run are held back until text follows on the same line.
    if (!hasOtherThan(text, "\n")) {
        pendingWhitespace.clear();
        textStarted = false;
    } else if (!hasOtherThan(text, " \t")) {
        if (textStarted) {
            value += text;
        } else {
            pendingWhitespace += text;
        }
    } else if (textStarted) {
        value += text;
    } else {
        value += pendingWhitespace;
        value += text;
        textStarted = true;
    }
}

void NetconfXMLContentHandler::startPrefixMapping(Poco::XML::XMLString const& prefix,
                                                  Poco::XML::XMLString const& uri)
{
    NC_TRACE_DEBUG("Start Prefix Mapping: %s : %s", prefix.c_str(), uri.c_str());

    _fresh = false;
    ++_mappingsInScope;
    if (_retention.attributes) {
        prefixStack.push_back(prefix);
        if (prefixStack.size() > _peakMappings) {
            _peakMappings = prefixStack.size();
        }
    }
    if (!prefix.empty() && _retention.namespaces) {
        prefixDeclared = true;
    }
    // Only the declarations that precede the root's start tag are listed.
    if (root == nullptr && _retention.attributes) {
        rootAttributes.emplace_back(prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix, uri);
    }
}

void NetconfXMLContentHandler::endPrefixMapping(Poco::XML::XMLString const& /*prefix*/)
{
    if (_mappingsInScope > 0) {
        --_mappingsInScope;
    }
    if (!prefixStack.empty()) {
        prefixStack.pop_back();
    }
}

void NetconfXMLContentHandler::startDTD(Poco::XML::XMLString const& /*name*/,
                                        Poco::XML::XMLString const& /*publicId*/,
                                        Poco::XML::XMLString const& /*systemId*/)
{
    _doctypeSeen = true;
    _fresh = false;
}

void NetconfXMLContentHandler::endDTD()
{
}

void NetconfXMLContentHandler::startEntity(Poco::XML::XMLString const& /*name*/)
{
}

void NetconfXMLContentHandler::endEntity(Poco::XML::XMLString const& /*name*/)
{
}

void NetconfXMLContentHandler::startCDATA()
{
}

void NetconfXMLContentHandler::endCDATA()
{
}

void NetconfXMLContentHandler::comment(Poco::XML::XMLChar const /*ch*/[], int /*start*/,
                                       int /*length*/)
{
}

void NetconfXMLContentHandler::reset()
{
    if (root != nullptr) {
        recycleTree();
        root = nullptr;
    }
    current = nullptr;
    if (textNode != nullptr) {
        textNode = nullptr;
        textStarted = false;
    }
    emptyString(pendingWhitespace);
    documentComplete = false;
    emptyString(currentNamespace);
    prefixDeclared = false;
    rootAttributes.clear();
    if (_peakMappings > kKeptMappings) {
        // Popping frees the blocks but not the deque's map of them.
        std::deque<std::string>().swap(prefixStack);
    } else {
        while (!prefixStack.empty()) {
            prefixStack.pop_back();
        }
    }
    _peakMappings = 0;
    _storedDepth = 0;
    _skipped = 0;
    _mappingsInScope = 0;
    _doctypeSeen = false;
    _fresh = true;
}

void NetconfXMLContentHandler::setRetention(Retention const& retention)
{
    _retention = retention;
    if (_retention.levels == 0) {
        _retention.levels = 1;
    }
}

Node<Element>* NetconfXMLContentHandler::newNode(Node<Element>* parent)
{
    std::list<Node<Element>*>& links = parent == nullptr ? _rootLink : parent->children;
    if (parent == nullptr) {
        _rootLink.clear();
    }
    if (_spareNodes.empty()) {
        auto* node = new Node<Element>(parent, Element());
        try {
            links.push_back(node);
        } catch (...) {
            delete node;
            throw;
        }
        return node;
    }
    links.splice(links.end(), _spareNodes, _spareNodes.begin());
    Node<Element>* const node = links.back();
    node->parent = parent;
    return node;
}

void NetconfXMLContentHandler::recycleTree()
{
    // Every node of the tree goes onto one list, each in its own link: the
    // children lists are spliced onto its end while it is walked, so nothing
    // is allocated and no recursion takes one stack frame per level.
    std::list<Node<Element>*> nodes;
    if (!_rootLink.empty() && _rootLink.front() == root) {
        nodes.splice(nodes.end(), _rootLink);
    } else {
        _rootLink.clear();
        nodes.push_back(root);
    }
    for (Node<Element>* node : nodes) {
        if (node != nullptr) {
            nodes.splice(nodes.end(), node->children);
        }
    }
    if (_spareNodes.size() + nodes.size() <= kSpareNodes) {
        // All of them are kept (a small request's tree): emptied where they
        // are and moved over at once.
        bool gaps = false;
        for (Node<Element>* node : nodes) {
            if (node != nullptr) {
                node->parent = nullptr;
                emptyElement(node->data);
            } else {
                gaps = true;
            }
        }
        if (gaps) {
            nodes.remove(nullptr);
        }
        _spareNodes.splice(_spareNodes.end(), nodes);
        return;
    }
    while (!nodes.empty()) {
        Node<Element>* const node = nodes.front();
        if (node != nullptr && _spareNodes.size() < kSpareNodes) {
            node->parent = nullptr;
            emptyElement(node->data);
            _spareNodes.splice(_spareNodes.end(), nodes, nodes.begin());
        } else {
            nodes.pop_front();
            delete node;
        }
    }
}

} // namespace NetconfXMLParser
