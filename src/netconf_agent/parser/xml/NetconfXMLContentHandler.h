// SAX content handler that builds the element tree of a NETCONF request.
#ifndef NETCONF_XML_CONTENT_HANDLER_H
#define NETCONF_XML_CONTENT_HANDLER_H

#include "Element.h"
#include "Node.h"

#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <deque>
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
/// Owns the tree under `root` from the end of one parse until the next parse
/// starts (startDocument) or the handler is destroyed. Not thread-safe: one
/// parse at a time.
class NetconfXMLContentHandler : public Poco::XML::DefaultHandler, public Poco::XML::LexicalHandler {
public:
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

    /// Frees the tree and returns to the state of a new handler.
    void reset();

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
};

} // namespace NetconfXMLParser

#endif
