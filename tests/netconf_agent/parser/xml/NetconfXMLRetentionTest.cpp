// The content handler storing less than everything: the limited tree of a
// real parse is the full tree of the same text, cut at the level limit, with
// text, attributes and namespaces left out where they are not kept.
#include "XmlTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <list>
#include <ostream>
#include <string>
#include <vector>

namespace NetconfXMLTest {
namespace {

using NetconfXMLParser::NetconfXMLContentHandler;
using Retention = NetconfXMLContentHandler::Retention;

/// Cuts a full tree down to what a handler with `retention` keeps.
void cut(Node<Element>* node, Retention const& retention, std::size_t level = 1)
{
    if (!retention.text) {
        node->data.value.clear();
    }
    if (!retention.attributes) {
        node->data.attributes.clear();
        node->data.attributeNamespaces.clear();
    }
    if (!retention.namespaces) {
        node->data.qualifiedName.clear();
        node->data.prefix.clear();
        node->data.namespaceURI.clear();
        node->data.noNamespace = false;
    }
    std::size_t const keep = level >= retention.levels ? 0 : retention.children;
    while (node->children.size() > keep) {
        delete node->children.back();
        node->children.pop_back();
    }
    for (Node<Element>* child : node->children) {
        cut(child, retention, level + 1);
    }
}

struct RetentionCase {
    friend void PrintTo(RetentionCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    char const* request;
};

// Each text makes an element that is not stored (at some limit) change what a
// later stored element records: its namespace state, its text state.
RetentionCase const retentionCases[] = {
    {"Request",
     "<copy-config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><target><startup/></target>"
     "<source><running><x><y/></x></running></source></copy-config>"},
    {"PrettyRequestWithComments",
     "<nc:copy-config xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n  <!-- c -->\n"
     "  <nc:target>\n    <nc:startup/>\n  </nc:target>\n  <nc:source>\n    <nc:running>\n"
     "      <cfg xmlns=\"urn:c\"><![CDATA[<x>]]><z a=\"1\">t</z></cfg>\n    </nc:running>\n"
     "  </nc:source>\n</nc:copy-config>\n"},
    {"DeepNamespaceChangeRecordedAfter",
     "<a xmlns=\"urn:1\"><b><c><d xmlns=\"urn:2\"><e/></d></c><f/></b><g><h/></g></a>"},
    {"DeepNoNamespaceRecordedAfter",
     "<a xmlns=\"urn:1\"><b><c><d xmlns=\"\"><e xmlns=\"urn:1\"/></d></c><f/></b><g/></a>"},
    {"DeepBlankNamespace", "<a xmlns=\"urn:1\"><b><c><d xmlns=\" \t\"/></c></b><f/></a>"},
    {"DeepPrefixDeclared",
     "<a xmlns=\"urn:1\"><b><c><p:d xmlns:p=\"urn:1\"><q:e xmlns:q=\"urn:2\"/></p:d></c>"
     "<f/></b><g xmlns:r=\"urn:1\"/><h/></a>"},
    {"DeepAttributesInNamespaces",
     "<a xmlns:p=\"urn:p\"><b p:k=\"1\" k=\"2\"><c operation=\"\" p:operation=\"x\">"
     "<d p:z=\"3\"/></c></b></a>"},
    {"DeepTextEndsPendingSpaces", "<a><b>  <c>y</c>v</b><b>  <c/>v</b></a>"},
    {"DeepTextEndsRun", "<a><b>x<c>y<d>z</d>w</c>  </b><b>x<c/>  </b></a>"},
    {"DeepLineBreaksAndSpaces", "<a>\n  <b>\n\t<c>  u\n  </c> \t</b>  w\n</a>"},
    {"DeepEntitiesAndCdata",
     "<a>p<b>&lt;<c><![CDATA[ ]]></c>&amp;<c><!-- n --></c> </b>q</a>"},
    {"LaterSiblingNamespaceRecordedAfter",
     "<r xmlns=\"urn:1\"><a><b/><c/><x xmlns=\"\"/><y xmlns=\"urn:2\"/></a><d/><e/><f/></r>"},
    {"LaterSiblingPrefixDeclared",
     "<r xmlns=\"urn:1\"><a><b/><c/><p:x xmlns:p=\"urn:1\"/></a><d/><q:e xmlns:q=\"urn:9\"/>"
     "<f/></r>"},
    {"LaterSiblingTextEndsRun", "<r>p<a><b/><c/><x>t</x></a>  </r>"},
    {"LaterSiblingTextEndsPendingSpaces", "<r><a>  <b/><c/><x>t</x>v</a><d/></r>"},
    {"ManyAttributesAndDeclarationsOnRoot",
     "<r xmlns=\"urn:r\" xmlns:p=\"urn:p\" a=\"1\" p:b=\"2\" c=\"\"><s xmlns:q=\"urn:q\" q:d=\"4\">"
     "<t/></s></r>"},
};

Retention retentionOf(std::size_t levels, bool text, bool attributes,
                      std::size_t children = std::numeric_limits<std::size_t>::max(),
                      bool namespaces = true)
{
    Retention retention;
    retention.levels = levels;
    retention.children = children;
    retention.text = text;
    retention.attributes = attributes;
    retention.namespaces = namespaces;
    return retention;
}

std::string describeRetention(Retention const& retention)
{
    return "levels=" + std::to_string(retention.levels) +
           " children=" + std::to_string(retention.children) + " text=" +
           std::to_string(retention.text) + " attributes=" + std::to_string(retention.attributes) +
           " namespaces=" + std::to_string(retention.namespaces);
}

class RetentionTest : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(RetentionTest, LimitedTreeIsFullTreeCut)
{
    std::size_t const all = std::numeric_limits<std::size_t>::max();
    std::vector<Retention> retentions;
    for (std::size_t levels : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, all}) {
        for (std::size_t children : {std::size_t{0}, std::size_t{1}, std::size_t{2}, all}) {
            for (bool text : {false, true}) {
                for (bool attributes : {false, true}) {
                    for (bool namespaces : {false, true}) {
                        retentions.push_back(
                            retentionOf(levels, text, attributes, children, namespaces));
                    }
                }
            }
        }
    }

    // One limited handler for all of them: its spare nodes from one parse
    // serve the next.
    WiredParser limited;
    for (Retention const& retention : retentions) {
        SCOPED_TRACE(describeRetention(retention));
        WiredParser full;
        full.parse(GetParam().request);
        cut(full.handler.root, retention);

        limited.handler.setRetention(retention);
        limited.parse(GetParam().request);
        EXPECT_EQ(describeTree(limited.handler), describeTree(full.handler));
        EXPECT_EQ(limited.handler.current, limited.handler.root);
        EXPECT_TRUE(limited.handler.documentComplete);
        EXPECT_EQ(limited.handler.mappingsInScope(), 0u);
        EXPECT_TRUE(limited.handler.prefixStack.empty());
        if (retention.attributes) {
            EXPECT_EQ(limited.handler.rootAttributes, full.handler.rootAttributes);
        } else {
            EXPECT_TRUE(limited.handler.rootAttributes.empty());
        }
        if (!retention.namespaces) {
            EXPECT_TRUE(limited.handler.currentNamespace.empty());
            EXPECT_FALSE(limited.handler.prefixDeclared);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, RetentionTest, ::testing::ValuesIn(retentionCases),
                         caseName<RetentionCase>);

TEST(Retention, DefaultKeepsEverything)
{
    NetconfXMLContentHandler handler;
    EXPECT_EQ(handler.retention().levels, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(handler.retention().children, std::numeric_limits<std::size_t>::max());
    EXPECT_TRUE(handler.retention().text);
    EXPECT_TRUE(handler.retention().attributes);
    EXPECT_TRUE(handler.retention().namespaces);
    handler.setRetention(retentionOf(0, true, true));
    EXPECT_EQ(handler.retention().levels, 1u);
}

// Without attributes only the count of the mappings in scope is kept; a parse
// that stops inside the document shows it.
TEST(Retention, MappingsCountedWithoutPrefixes)
{
    LogCapture quiet(0); // the diagnostic is not under test here
    WiredParser wired;
    wired.handler.setRetention(retentionOf(1, false, false));
    EXPECT_THROW(wired.parse("<a xmlns=\"urn:x\" xmlns:p=\"urn:p\"><b xmlns:q=\"urn:q\"><c>"),
                 Poco::Exception);
    EXPECT_EQ(wired.handler.mappingsInScope(), 3u);
    EXPECT_TRUE(wired.handler.prefixStack.empty());
    EXPECT_EQ(describeTree(wired.handler), "a{urn:x}");

    wired.parse("<a xmlns:p=\"urn:p\"><p:b/></a>");
    EXPECT_EQ(wired.handler.mappingsInScope(), 0u);
    EXPECT_EQ(describeTree(wired.handler), "a{}");
}

// A parse that stops inside elements that are not stored leaves a tree that
// the next parse of the same handler replaces completely, and nodes of a
// first document with long names and text serve the next one clean.
TEST(Retention, ReusedNodesStartClean)
{
    LogCapture quiet(0);
    WiredParser wired;
    std::string const longName(100000, 'n');
    wired.parse("<a xmlns=\"urn:1\" k=\"v\"><" + longName + " p=\"q\">" + std::string(1000, 't') +
                "</" + longName + "><b><c><d/></c></b></a>");
    wired.handler.setRetention(retentionOf(2, true, true));
    EXPECT_THROW(wired.parse("<x><y><z><w>text"), Poco::Exception);
    EXPECT_EQ(describeTree(wired.handler), "x{}(y{})");
    wired.parse("<e xmlns=\"urn:2\"><f>u<g>v</g>w</f><h/></e>");
    EXPECT_EQ(describeTree(wired.handler), "e{urn:2}(f'uw' h)");
}

} // namespace
} // namespace NetconfXMLTest
