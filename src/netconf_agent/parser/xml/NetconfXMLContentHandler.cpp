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
}

void NetconfXMLContentHandler::startDocument()
{
    reset();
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
    Element element;
    element.localName = localName;
    element.qualifiedName = qname;

    int const count = attributes.getLength();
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

    if (localName != qname) {
        element.prefix = qname.substr(0, qname.find(':'));
    }

    // The URI is recorded only where it changes, after an element without
    // namespace, or where a prefixed namespace was declared for this tag.
    if (currentNamespace.empty() || prefixDeclared || uri != currentNamespace) {
        if (hasOtherThan(uri, " \t\n")) {
            element.namespaceURI = uri;
            currentNamespace = uri;
        } else {
            element.noNamespace = true;
            currentNamespace.clear();
        }
        prefixDeclared = false;
    }

    // The node takes the local element over; nothing reads it afterwards.
    if (root == nullptr) {
        root = new Node<Element>(nullptr, std::move(element));
        current = root;
        for (int i = 0; i < count; ++i) {
            rootAttributes.emplace_back(attributes.getQName(i), attributes.getValue(i));
        }
    } else {
        auto* node = new Node<Element>(current, std::move(element));
        current->children.push_back(node);
        current = node;
    }
}

void NetconfXMLContentHandler::endElement(Poco::XML::XMLString const& /*uri*/,
                                          Poco::XML::XMLString const& /*localName*/,
                                          Poco::XML::XMLString const& /*qname*/)
{
    // The root's end tag leaves current at the root.
    if (current != root) {
        current = current->parent;
    }
}

void NetconfXMLContentHandler::characters(Poco::XML::XMLChar const ch[], int start, int length)
{
    // The parser reports no text outside the root element.
    if (current == nullptr) {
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

    prefixStack.push_back(prefix);
    if (!prefix.empty()) {
        prefixDeclared = true;
    }
    // Only the declarations that precede the root's start tag are listed.
    if (root == nullptr) {
        rootAttributes.emplace_back(prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix, uri);
    }
}

void NetconfXMLContentHandler::endPrefixMapping(Poco::XML::XMLString const& /*prefix*/)
{
    if (!prefixStack.empty()) {
        prefixStack.pop_back();
    }
}

void NetconfXMLContentHandler::startDTD(Poco::XML::XMLString const& /*name*/,
                                        Poco::XML::XMLString const& /*publicId*/,
                                        Poco::XML::XMLString const& /*systemId*/)
{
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
        delete root;
        root = nullptr;
    }
    current = nullptr;
    if (textNode != nullptr) {
        textNode = nullptr;
        pendingWhitespace.clear();
        textStarted = false;
    }
    documentComplete = false;
    currentNamespace.clear();
    rootAttributes.clear();
    while (!prefixStack.empty()) {
        prefixStack.pop_back();
    }
}

} // namespace NetconfXMLParser
