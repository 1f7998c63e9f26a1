// Fuzz target: the XML layer alone. One input is parsed with a
// Poco::XML::SAXParser into the content and error handlers, wired as the
// extension wires them (namespaces and namespace prefixes on, the content
// handler also the lexical handler), one parser and handler for the whole
// run, as in the extension.
//
// What must hold for every input: the parse either returns or throws a
// Poco::Exception (never anything else); the tree it leaves has consistent
// parent links; after a successful parse the document is complete, the
// innermost open element is the root again and no prefix mapping is left in
// scope; and the tree has the elements, in document order and with the same
// number of children, that Poco's DOM parser finds in the same text.
#include "ParserWiring.h"
#include "FuzzCommon.h"

#include <NetconfXMLContentHandler.h>
#include <NetconfXMLErrorHandler.h>

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <Poco/Exception.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using NetconfXMLParser::Element;
using NetconfXMLParser::Node;

struct Wired {
    Wired()
    {
        Kel::setLogSink(std::make_shared<Kel::DiscardSink>());
        // Every trace on: the prefix-mapping trace formats outside text.
        Kel::LoggingWrapper::instance()->set_level(9);
        ncx::test::wireLikeTheExtension(parser, handler, errorHandler);
    }

    NetconfXMLParser::NetconfXMLContentHandler handler;
    NetconfXMLParser::NetconfXMLErrorHandler errorHandler;
    Poco::XML::SAXParser parser;
};

Wired& wired()
{
    static Wired instance;
    return instance;
}

[[noreturn]] void fail(char const* what, std::string const& detail)
{
    std::fprintf(stderr, "fuzz_xml: %s\n%s\n", what, detail.c_str());
    std::abort();
}

/// (local name, number of child elements) of every element, in document
/// order; iterative, since a request may nest as deep as it likes.
using Shape = std::vector<std::pair<std::string, std::size_t>>;

Shape shapeOf(Node<Element> const* root, std::string const& shown)
{
    Shape shape;
    std::vector<Node<Element> const*> stack;
    if (root != nullptr) {
        if (root->parent != nullptr) {
            fail("root has a parent", shown);
        }
        stack.push_back(root);
    }
    while (!stack.empty()) {
        Node<Element> const* node = stack.back();
        stack.pop_back();
        shape.emplace_back(node->data.localName, node->children.size());
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
            if (*it == nullptr || (*it)->parent != node) {
                fail("child without its parent link", shown);
            }
            stack.push_back(*it);
        }
    }
    return shape;
}

Shape shapeOf(Poco::XML::Element const* root)
{
    Shape shape;
    std::vector<Poco::XML::Node const*> stack;
    if (root != nullptr) {
        stack.push_back(root);
    }
    while (!stack.empty()) {
        Poco::XML::Node const* node = stack.back();
        stack.pop_back();
        std::vector<Poco::XML::Node const*> children;
        for (Poco::XML::Node const* child = node->firstChild(); child != nullptr;
             child = child->nextSibling()) {
            if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE) {
                children.push_back(child);
            }
        }
        shape.emplace_back(node->localName(), children.size());
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return shape;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    wired();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    Wired& w = wired();
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::string const shown = ncx::fuzz::printable(text);

    bool parsed = false;
    try {
        w.parser.parseString(text);
        parsed = true;
    } catch (Poco::Exception const&) {
        // Refused by the parser; the extension answers Malformed XML.
    } catch (std::exception const& e) {
        fail("the parse threw something other than a Poco::Exception",
             shown + "\n" + e.what());
    }

    NetconfXMLParser::NetconfXMLContentHandler const& handler = w.handler;
    Shape const ours = shapeOf(handler.root, shown);
    if (!parsed) {
        return 0;
    }
    if (handler.root == nullptr || !handler.documentComplete || handler.current != handler.root ||
        !handler.prefixStack.empty()) {
        fail("inconsistent handler state after a successful parse", shown);
    }

    // The same text through Poco's DOM builder, which sits on the same expat.
    Poco::XML::DOMParser domParser;
    domParser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    Poco::AutoPtr<Poco::XML::Document> document;
    try {
        document = domParser.parseString(text);
    } catch (Poco::Exception const& e) {
        fail("the DOM parser refuses what the SAX parse accepted", shown + "\n" + e.displayText());
    }
    if (shapeOf(document->documentElement()) != ours) {
        fail("the element tree differs from the DOM parser's", shown);
    }
    return 0;
}
