// SAX content handler that builds the element tree of a NETCONF request.
#ifndef NETCONF_XML_CONTENT_HANDLER_H
#define NETCONF_XML_CONTENT_HANDLER_H

#include "Element.h"
#include "Node.h"

#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <string>
#include <utility>

namespace NetconfXMLParser {

/// Builds a tree of Node<Element> from the events of a Poco::XML::SAXParser
/// that runs with namespaces and namespace prefixes switched on. Register it
/// as the parser's content handler and as its lexical handler (whose
/// callbacks do nothing: the text of a CDATA section arrives through
/// characters(), comments add nothing).
///
/// Owns the tree under `root` from the end of one parse until reset(), the
/// start of the next parse (startDocument) or the handler's destruction. Not
/// thread-safe: one parse at a time.
///
/// What is stored can be limited (setRetention): a user that reads only the
/// top of the tree lets the parser check the rest of the document without
/// the handler keeping anything of it. By default everything is stored.
class NetconfXMLContentHandler : public Poco::XML::DefaultHandler, public Poco::XML::LexicalHandler {
public:
    /// What the handler stores of a document.
    struct Retention {
        /// Element levels stored: 1 stores the root alone, 2 the root and its
        /// children, and so on (0 counts as 1). A deeper element is still
        /// parsed and moves the namespace and text state exactly as a stored
        /// one would, but gets no node and nothing of it is allocated.
        std::size_t levels = std::numeric_limits<std::size_t>::max();
        /// Child elements stored per element: the first ones; later siblings
        /// (with everything inside them) are treated like elements below
        /// the stored levels.
        std::size_t children = std::numeric_limits<std::size_t>::max();
        /// Character data goes into the elements' `value`; otherwise every
        /// `value` stays empty.
        bool text = true;
        /// Attributes and namespace declarations as written: the elements'
        /// attribute maps, `rootAttributes` and `prefixStack`. Otherwise all
        /// three stay empty and only the number of mappings in scope is kept.
        bool attributes = true;
        /// The elements' qualified names, prefixes and namespaces
        /// (qualifiedName, prefix, namespaceURI, noNamespace) and the state
        /// that decides them (currentNamespace, prefixDeclared). Otherwise
        /// only the local names are stored and all of these stay empty
        /// (false).
        bool namespaces = true;
    };

    NetconfXMLContentHandler();
    ~NetconfXMLContentHandler() override;

    NetconfXMLContentHandler(NetconfXMLContentHandler const&) = delete;
    NetconfXMLContentHandler& operator=(NetconfXMLContentHandler const&) = delete;

    // ContentHandler
    void startDocument() override;
    void endDocument() override;
    void startElement(Poco::XML::XMLString const& uri, Poco::XML::XMLString const& localName,
                      Poco::XML::XMLString const& qname,
                      Poco::XML::Attributes const& attributes) override;
    void endElement(Poco::XML::XMLString const& uri, Poco::XML::XMLString const& localName,
                    Poco::XML::XMLString const& qname) override;
    void characters(Poco::XML::XMLChar const ch[], int start, int length) override;
    void startPrefixMapping(Poco::XML::XMLString const& prefix,
                            Poco::XML::XMLString const& uri) override;
    void endPrefixMapping(Poco::XML::XMLString const& prefix) override;

    // LexicalHandler: all do nothing.
    void startDTD(Poco::XML::XMLString const& name, Poco::XML::XMLString const& publicId,
                  Poco::XML::XMLString const& systemId) override;
    void endDTD() override;
    void startEntity(Poco::XML::XMLString const& name) override;
    void endEntity(Poco::XML::XMLString const& name) override;
    void startCDATA() override;
    void endCDATA() override;
    void comment(Poco::XML::XMLChar const ch[], int start, int length) override;

    /// Frees the tree and returns to the state of a new handler; the
    /// retention stays as set. What a large document grew is given back: of
    /// the tree only a few spare nodes stay, without their large strings,
    /// and the handler's own strings and prefix stack lose a large buffer.
    void reset();

    /// Sets what the following parses store; call it between parses.
    void setRetention(Retention const& retention);
    Retention const& retention() const { return _retention; }
    /// Namespace mappings in scope (the size of `prefixStack` when
    /// attributes are kept).
    std::size_t mappingsInScope() const { return _mappingsInScope; }
    /// The current document has a document type declaration (reported
    /// through the lexical handler), which may declare entities: a short
    /// text may then have made the parser expand far more.
    bool doctypeSeen() const { return _doctypeSeen; }

    /// Root of the current document's tree; owned; null until the first start tag.
    Node<Element>* root;
    /// Node of the innermost open element; null until the first start tag.
    Node<Element>* current;
    /// Prefixes of the namespace mappings in scope, the most recent at the back.
    std::deque<std::string> prefixStack;
    /// Namespace URI most recently recorded into an element; empty at the
    /// start of a document and after an element without namespace.
    std::string currentNamespace;
    /// Set at the end of a document.
    bool documentComplete;
    /// A mapping with a non-empty prefix was reported since the last start tag.
    bool prefixDeclared;
    /// Namespace declarations reported before the root's start tag ("xmlns"
    /// or "xmlns:prefix", URI), then the root's attributes (qualified name,
    /// value), in the order reported.
    std::list<std::pair<std::string, std::string>> rootAttributes;
    /// Node to which the text state below belongs.
    Node<Element>* textNode;
    /// Spaces and tabs held back at the start of a text run.
    std::string pendingWhitespace;
    /// The current text run has received more than spaces and tabs.
    bool textStarted;

private:
    /// A node with an empty element, appended to the children of parent
    /// (the root when parent is null); taken from the spare nodes when there
    /// are any.
    Node<Element>* newNode(Node<Element>* parent);
    /// Takes the tree apart into spare nodes, keeping at most a few of them
    /// (without their large strings) for the next document.
    void recycleTree();

    Retention _retention;
    /// Open elements that are stored.
    std::size_t _storedDepth = 0;
    /// Open elements that are not stored (the outermost of them and those
    /// inside it).
    std::size_t _skipped = 0;
    std::size_t _mappingsInScope = 0;
    /// The most mappings in scope at once since the last reset: the prefix
    /// stack's size at its highest.
    std::size_t _peakMappings = 0;
    bool _doctypeSeen = false;
    /// No document started and no element, mapping or document type was
    /// reported since the last reset (or construction): the next document
    /// starts without another reset.
    bool _fresh = true;
    /// Nodes of earlier documents, emptied, each in its own list link, which
    /// becomes the link in the children list of the node's parent.
    std::list<Node<Element>*> _spareNodes;
    /// The list link of the root node.
    std::list<Node<Element>*> _rootLink;
};

} // namespace NetconfXMLParser

#endif
