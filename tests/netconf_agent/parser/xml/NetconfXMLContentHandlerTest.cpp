// The content handler building trees from real parses.
#include "LiveHeap.h"
#include "XmlTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace NetconfXMLTest {
namespace {

// Table entries print as their name (PrintTo): gtest would otherwise dump
// their bytes, padding included.

using NetconfXMLParser::NetconfXMLContentHandler;

// ---------------------------------------------------------------------------
// Request text -> tree (see describe() for the notation).

struct TreeCase {
    friend void PrintTo(TreeCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    char const* request;
    char const* tree;
};

class TreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeTest, BuildsExpectedTree)
{
    WiredParser wired;
    wired.parse(GetParam().request);
    EXPECT_EQ(describeTree(wired.handler), GetParam().tree);
}

// Expat delivers each line break as a call of its own, and a character or
// entity reference as a call of its own; the text cases lean on both.
TreeCase const textCases[] = {
    {"EmptyElementRoot", "<a/>", "a{}"},
    {"ChildrenInOrder", "<a><b/><c><d/></c><e/></a>", "a{}(b{} c{}(d{}) e{})"},
    {"PrettyPrintedHasNoValues",
     "<rpc xmlns=\"urn:x\">\n  <copy-config>\n\t<target>\n      <startup/>\n    </target>\n"
     "  </copy-config>\n</rpc>\n",
     "rpc{urn:x}(copy-config(target(startup)))"},
    {"SameLineSpacesKept", "<a>  x \t y  </a>", "a{}'  x \t y  '"},
    {"SpacesBeforeTextOnLineKept", "<a>\n  &lt;x&gt;\n</a>", "a{}'  <x>'"},
    {"SpacesAfterTextKept", "<a>abc&amp;   </a>", "a{}'abc&   '"},
    {"SpacesAfterLineBreakDropped", "<a>abc\n   </a>", "a{}'abc'"},
    {"LinesJoined", "<a>abc\ndef\nghi</a>", "a{}'abcdefghi'"},
    {"IndentedLinesKeepTheirIndent", "<a>\n  abc\n  def\n</a>", "a{}'  abc  def'"},
    {"TextAroundEmptyChild", "<a>foo<b/>bar</a>", "a{}'foobar'(b{})"},
    {"TextAroundChildWithText", "<a>foo<b>x</b>bar</a>", "a{}'foobar'(b{}'x')"},
    // b has no text: the held-back spaces continue a's run across it.
    {"HeldBackSpacesAcrossEmptyChild", "<a>  <b/>x</a>", "a{}'  x'(b{})"},
    // b has text: a's next call starts a new run, which holds spaces back.
    {"NewRunAfterChildWithText", "<a>foo<b>x</b>  \nbar</a>", "a{}'foobar'(b{}'x')"},
    {"CdataIsText", "<a>x<![CDATA[<y>&amp;]]>z</a>", "a{}'x<y>&amp;z'"},
    {"CommentAddsNothing", "<a>foo<!-- c -->bar</a>", "a{}'foobar'"},
    {"CommentKeepsTextState", "<a>  <!-- c -->x</a>", "a{}'  x'"},
};
INSTANTIATE_TEST_SUITE_P(Text, TreeTest, ::testing::ValuesIn(textCases), caseName<TreeCase>);

TreeCase const namespaceCases[] = {
    {"NoNamespaceEverywhere", "<a><b/></a>", "a{}(b{})"},
    {"FirstElementRecorded", "<a xmlns=\"urn:x\"><b/></a>", "a{urn:x}(b)"},
    {"SameDefaultAgainNotRecorded", "<a xmlns=\"urn:x\"><b xmlns=\"urn:x\"/><c/></a>",
     "a{urn:x}(b c)"},
    // Recorded against the previous start tag in document order, not the parent.
    {"ChangeRecordedBothWays", "<a xmlns=\"urn:x\"><b xmlns=\"urn:y\"><c/></b><d/></a>",
     "a{urn:x}(b{urn:y}(c) d{urn:x})"},
    {"SameUriAgainAfterNoNamespace", "<a xmlns=\"urn:x\"><b xmlns=\"\"/><c/></a>",
     "a{urn:x}(b{} c{urn:x})"},
    {"PrefixedDeclarationForcesRecording", "<a xmlns=\"urn:x\"><b xmlns:p=\"urn:p\"><c/></b></a>",
     "a{urn:x}(b{urn:x}(c))"},
    {"BlankUriIsNoNamespace", "<a xmlns=\" \t\"><b/></a>", "a{}(b{})"},
    {"PrefixedNames",
     "<nc:rpc xmlns:nc=\"urn:nc\"><nc:copy-config/><other xmlns=\"urn:o\"/><nc:x/></nc:rpc>",
     "nc:rpc<local=rpc,prefix=nc>{urn:nc}(nc:copy-config<local=copy-config,prefix=nc> "
     "other{urn:o} nc:x<local=x,prefix=nc>{urn:nc})"},
};
INSTANTIATE_TEST_SUITE_P(Namespaces, TreeTest, ::testing::ValuesIn(namespaceCases),
                         caseName<TreeCase>);

#define NC_BASE "urn:ietf:params:xml:ns:netconf:base:1.0"
TreeCase const attributeCases[] = {
    {"ValuesAndEmptyValues", "<a y=\"\" x=\"1\"/>", "a{}[x=1,y=]"},
    {"EmptyOperationSkipped", "<a x=\"1\" operation=\"\"/>", "a{}[x=1]"},
    {"OperationWithValueKept", "<a operation=\"merge\"/>", "a{}[operation=merge]"},
    {"PrefixedOperationUnderLocalName",
     "<a xmlns:nc=\"" NC_BASE "\"><b nc:operation=\"delete\"/><c nc:operation=\"\"/></a>",
     "a{}(b{}[operation=delete{" NC_BASE "}] c{})"},
    {"SameLocalNameFirstWins",
     "<a xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><b q:x=\"2\" p:x=\"1\"/><c x=\"0\" q:x=\"2\"/></a>",
     "a{}(b{}[x=2{urn:q}] c{}[x=0])"},
    // The empty one is skipped, so the later one is the first stored.
    {"EmptyOperationDoesNotShadow",
     "<a xmlns:nc=\"" NC_BASE "\" operation=\"\" nc:operation=\"create\"/>",
     "a{}[operation=create{" NC_BASE "}]"},
};
#undef NC_BASE
INSTANTIATE_TEST_SUITE_P(Attributes, TreeTest, ::testing::ValuesIn(attributeCases),
                         caseName<TreeCase>);

// ---------------------------------------------------------------------------
// Root attributes: declarations before the root's start tag, then its
// attributes, each as written.

using Pairs = std::list<std::pair<std::string, std::string>>;

struct RootAttributesCase {
    friend void PrintTo(RootAttributesCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    char const* request;
    Pairs expected;
};

class RootAttributesTest : public ::testing::TestWithParam<RootAttributesCase> {};

TEST_P(RootAttributesTest, ListsDeclarationsThenAttributes)
{
    WiredParser wired;
    wired.parse(GetParam().request);
    EXPECT_EQ(wired.handler.rootAttributes, GetParam().expected);
}

RootAttributesCase const rootAttributesCases[] = {
    {"None", "<a><b x=\"1\"/></a>", {}},
    {"DeclarationsThenAttributes",
     "<p:a xmlns=\"urn:x\" xmlns:p=\"urn:p\" p:k=\"v\" operation=\"\" j=\"w\"/>",
     {{"xmlns", "urn:x"}, {"xmlns:p", "urn:p"}, {"p:k", "v"}, {"operation", ""}, {"j", "w"}}},
    {"BelowRootNotListed", "<a xmlns:p=\"urn:p\"><b xmlns=\"urn:b\" xmlns:q=\"urn:q\" y=\"1\"/></a>",
     {{"xmlns:p", "urn:p"}}},
};
INSTANTIATE_TEST_SUITE_P(Root, RootAttributesTest, ::testing::ValuesIn(rootAttributesCases),
                         caseName<RootAttributesCase>);

// ---------------------------------------------------------------------------
// Character data in chunks a parse does not deliver exactly. The root's end
// tag leaves it current, so the chunks go to the root; each is passed from
// the middle of a larger buffer.

struct ChunkCase {
    friend void PrintTo(ChunkCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    std::vector<std::string> chunks;
    char const* value;
};

class ChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkTest, CollectsValue)
{
    WiredParser wired;
    wired.parse("<a/>");
    for (std::string const& chunk : GetParam().chunks) {
        std::string const buffer = "#<" + chunk + ">#";
        wired.handler.characters(buffer.data(), 2, static_cast<int>(chunk.size()));
    }
    EXPECT_EQ(wired.handler.root->data.value, GetParam().value);
}

ChunkCase const chunkCases[] = {
    {"LineBreakBetween", {"abc", "\n", "def"}, "abcdef"},
    {"SpacesAfterText", {"abc", "   "}, "abc   "},
    {"SpacesAfterLineBreak", {"abc", "\n", "   "}, "abc"},
    {"HeldBackSpacesJoinText", {"  ", "\t", "x"}, "  \tx"},
    {"LineBreakDropsHeldBackSpaces", {"  ", "\n", "x"}, "x"},
    {"ZeroLengthEndsRun", {"abc", "", "  "}, "abc"},
    {"LineBreakInsideTextKept", {"  ", "a\nb"}, "  a\nb"},
};
INSTANTIATE_TEST_SUITE_P(Chunks, ChunkTest, ::testing::ValuesIn(chunkCases),
                         caseName<ChunkCase>);

// ---------------------------------------------------------------------------
// State across parses.

TEST(ContentHandlerState, NewHandlerHasNoDocument)
{
    NetconfXMLParser::NetconfXMLContentHandler const handler;
    EXPECT_EQ(handler.root, nullptr);
    EXPECT_EQ(handler.current, nullptr);
    EXPECT_FALSE(handler.documentComplete);
    EXPECT_EQ(handler.mappingsInScope(), 0u);
    EXPECT_TRUE(handler.prefixStack.empty());
    EXPECT_TRUE(handler.rootAttributes.empty());
    EXPECT_TRUE(handler.currentNamespace.empty());
    EXPECT_FALSE(handler.prefixDeclared);
    EXPECT_FALSE(handler.doctypeSeen());
}

TEST(ContentHandlerState, CompleteParseEndsAtRoot)
{
    WiredParser wired;
    wired.parse("<a xmlns:p=\"urn:p\"><b><p:c/></b></a>");
    ASSERT_NE(wired.handler.root, nullptr);
    EXPECT_EQ(wired.handler.current, wired.handler.root);
    EXPECT_TRUE(wired.handler.documentComplete);
    EXPECT_TRUE(wired.handler.prefixStack.empty());
}

TEST(ContentHandlerState, PrefixesStackedWhileInScope)
{
    LogCapture quiet(0); // the diagnostic is not under test here
    WiredParser wired;
    EXPECT_THROW(wired.parse("<a xmlns=\"urn:x\" xmlns:p=\"urn:p\"><b xmlns:q=\"urn:q\"><c>"),
                 Poco::Exception);
    EXPECT_EQ(wired.handler.prefixStack, (std::deque<std::string>{"", "p", "q"}));
    EXPECT_FALSE(wired.handler.documentComplete);
}

// Each first document leaves state behind that would show in the second:
// a recorded namespace, text state, root attributes, open prefixes, a partial
// tree.
struct SecondParseCase {
    friend void PrintTo(SecondParseCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    char const* first;
    char const* second;
    char const* tree;
    Pairs rootAttributes;
};

class SecondParseTest : public ::testing::TestWithParam<SecondParseCase> {};

TEST_P(SecondParseTest, StartsClean)
{
    LogCapture quiet(0); // the diagnostic is not under test here
    WiredParser wired;
    try {
        wired.parse(GetParam().first);
    } catch (Poco::Exception const&) {
        // The failed first parse leaves its partial tree and state behind.
    }
    wired.parse(GetParam().second);
    EXPECT_EQ(describeTree(wired.handler), GetParam().tree);
    EXPECT_EQ(wired.handler.rootAttributes, GetParam().rootAttributes);
    EXPECT_EQ(wired.handler.current, wired.handler.root);
    EXPECT_TRUE(wired.handler.documentComplete);
    EXPECT_TRUE(wired.handler.prefixStack.empty());
}

SecondParseCase const secondParseCases[] = {
    {"SameNamespaceRecordedAgain", "<a xmlns=\"urn:x\" k=\"v\"/>", "<a xmlns=\"urn:x\"/>",
     "a{urn:x}", {{"xmlns", "urn:x"}}},
    // A stale text node would match the new root when the allocator hands
    // out the freed root's block again, as it does here.
    {"TextStateNotCarried", "<a>x</a>", "<a>\t</a>", "a{}", {}},
    {"AfterFailedParse", "<a xmlns:p=\"urn:p\" k=\"v\"><b>text", "<c xmlns=\"urn:p\">y</c>",
     "c{urn:p}'y'", {{"xmlns", "urn:p"}}},
};
INSTANTIATE_TEST_SUITE_P(Reuse, SecondParseTest, ::testing::ValuesIn(secondParseCases),
                         caseName<SecondParseCase>);

// A request nested a million levels deep parses and is freed without
// exhausting the stack; of its nodes the handler keeps only its few spares
// (live heap of glibc's allocator, this thread the only one).
TEST(ContentHandlerDepth, MillionLevelsBuiltAndFreed)
{
    constexpr std::size_t depth = 1000000;
    std::string request;
    request.reserve(depth * 7);
    for (std::size_t i = 0; i < depth; ++i) {
        request += "<a>";
    }
    for (std::size_t i = 0; i < depth; ++i) {
        request += "</a>";
    }

    WiredParser wired;
    // The spare nodes of a small tree, and the parser's state after it.
    std::string const small = "<a><b><c/></b><d/></a>";
    wired.parse(small);
    std::int64_t const before = ncx::test::liveHeapBytes();
    wired.parse(request);
    request.clear();
    request.shrink_to_fit();

    std::size_t levels = 0;
    for (Node<Element> const* node = wired.handler.root; node != nullptr;
         node = node->children.empty() ? nullptr : node->children.front()) {
        ++levels;
    }
    EXPECT_EQ(levels, depth);

    wired.handler.reset();
    EXPECT_EQ(wired.handler.root, nullptr);

    // The parser keeps its state of the deep text until it parses another.
    wired.parse(small);
    std::int64_t const held = ncx::test::liveHeapBytes() - before;
    if (ncx::test::liveHeapMeasurable()) {
        EXPECT_LE(held, 64 * 1024);
    }
}

} // namespace
} // namespace NetconfXMLTest
