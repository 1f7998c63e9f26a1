// Test helpers: the parser wired to the handlers as the extension wires it,
// a compact description of a built tree, and log capture.
#ifndef NETCONF_XML_TEST_SUPPORT_H
#define NETCONF_XML_TEST_SUPPORT_H

#include "ParserWiring.h"
#include "NetconfXMLContentHandler.h"
#include "NetconfXMLErrorHandler.h"

#include "KelLogSink.h"
#include <host/KelLoggingWrapper.h>

#include <gtest/gtest.h>

#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include <memory>
#include <vector>
#include <string>

namespace NetconfXMLTest {

using NetconfXMLParser::Element;
using NetconfXMLParser::Node;

/// One parser with its content and error handler, set up like the extension's.
struct WiredParser {
    WiredParser()
    {
        ncx::test::wireLikeTheExtension(parser, handler, errorHandler);
    }

    void parse(std::string const& text) { parser.parseString(text); }

    NetconfXMLParser::NetconfXMLContentHandler handler;
    NetconfXMLParser::NetconfXMLErrorHandler errorHandler;
    Poco::XML::SAXParser parser;
};

/// A node and its subtree in one line:
///   qname<local=L,prefix=P>{uri}'value'[name=value{uri},...](child child)
/// `<...>` only when the names differ or a prefix is set; `{uri}` when a URI
/// was recorded, `{}` when noNamespace is set; `'value'` when non-empty;
/// `{uri}` of an attribute only when non-empty. Broken links (a child whose
/// parent is not this node, maps with different keys) show as `!parent`,
/// `!keys`.
inline std::string describe(Node<Element> const* node)
{
    Element const& e = node->data;
    std::string out = e.qualifiedName;
    if (e.localName != e.qualifiedName || !e.prefix.empty()) {
        out += "<local=" + e.localName + ",prefix=" + e.prefix + ">";
    }
    if (!e.namespaceURI.empty()) {
        out += "{" + e.namespaceURI + "}";
    }
    if (e.noNamespace) {
        out += "{}";
    }
    if (!e.value.empty()) {
        out += "'" + e.value + "'";
    }
    if (!e.attributes.empty()) {
        std::string list;
        for (auto const& attribute : e.attributes) {
            list += (list.empty() ? "" : ",") + attribute.first + "=" + attribute.second;
            auto const ns = e.attributeNamespaces.find(attribute.first);
            if (ns == e.attributeNamespaces.end()) {
                list += "!keys";
            } else if (!ns->second.empty()) {
                list += "{" + ns->second + "}";
            }
        }
        out += "[" + list + "]";
    }
    if (e.attributeNamespaces.size() != e.attributes.size()) {
        out += "!keys";
    }
    if (!node->children.empty()) {
        std::string list;
        for (Node<Element> const* child : node->children) {
            list += (list.empty() ? "" : " ") + describe(child);
            if (child->parent != node) {
                list += "!parent";
            }
        }
        out += "(" + list + ")";
    }
    return out;
}

/// The handler's whole tree, "" when there is none.
inline std::string describeTree(NetconfXMLParser::NetconfXMLContentHandler const& handler)
{
    if (handler.root == nullptr) {
        return "";
    }
    return describe(handler.root) + (handler.root->parent != nullptr ? "!parent" : "");
}

/// Sends every record to a capture sink at the given level while it lives.
class LogCapture {
public:
    explicit LogCapture(int level)
        : _sink(std::make_shared<Kel::CaptureSink>())
        , _savedLevel(Kel::LoggingWrapper::instance()->get_level())
    {
        Kel::setLogSink(_sink);
        Kel::LoggingWrapper::instance()->set_level(level);
    }
    ~LogCapture()
    {
        Kel::LoggingWrapper::instance()->set_level(_savedLevel);
        Kel::setLogSink(nullptr);
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<Kel::LogRecord> records() const { return _sink->records(); }

private:
    std::shared_ptr<Kel::CaptureSink> _sink;
    int _savedLevel;
};

/// Test name from a table entry's name field.
template <class Case>
std::string caseName(::testing::TestParamInfo<Case> const& info)
{
    return info.param.name;
}

} // namespace NetconfXMLTest

#endif
