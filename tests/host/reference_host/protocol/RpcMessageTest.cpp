// The agent's own parse of <rpc> and <hello>, and the replies it builds.
#include "protocol/RpcMessage.h"
#include "protocol/Replies.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>

#include "CaseName.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include <string>
#include <vector>

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;
using RefHost::ParsedRpc;

namespace {

// A macro rather than a constant so it can stand between other string literals and be joined to
// them at compile time.
#define BASE "urn:ietf:params:xml:ns:netconf:base:1.0"

// One well-formed <rpc> and what parseRpc must report for it: the message-id as decoded, the
// operation's namespace URI and local name, and operationText, the operation element cut out as
// sent with the <rpc>'s declarations it lacks written into its start tag.
struct SliceCase {
    char const* name;
    std::string message;
    std::string messageId;
    // The URI the operation's own name resolves to, which need not be that of <rpc>.
    std::string operationNamespace;
    std::string operationName;
    std::string operationText;
};

void PrintTo(SliceCase const& c, std::ostream* os)
{
    *os << c.name;
}

class RpcSlice : public ::testing::TestWithParam<SliceCase> {};

TEST_P(RpcSlice, HandsOnTheOperationWithItsNamespacesInScope)
{
    SliceCase const& c = GetParam();
    // One argument, so the depth limit takes its default.
    ParsedRpc rpc = RefHost::parseRpc(c.message);
    ASSERT_FALSE(rpc.problem) << rpc.problem->message;
    ASSERT_TRUE(rpc.messageId);
    EXPECT_EQ(*rpc.messageId, c.messageId);
    EXPECT_EQ(rpc.operationNamespace, c.operationNamespace);
    EXPECT_EQ(rpc.operationName, c.operationName);
    EXPECT_EQ(rpc.operationText, c.operationText);

    // Built inside the message itself, the host's way, it is the same.
    ParsedRpc inPlace = RefHost::parseRpcInPlace("  \n" + c.message);
    ASSERT_FALSE(inPlace.problem) << inPlace.problem->message;
    EXPECT_EQ(inPlace.operationText, c.operationText);
    EXPECT_EQ(inPlace.rpcNamespaces, rpc.rpcNamespaces);
    EXPECT_EQ(inPlace.rpcAttributes, rpc.rpcAttributes);
}

// Points of note: message-id is decoded while operationText keeps every reference as sent; a '>'
// inside an attribute value does not end the tag; the <rpc> default is added even when the
// operation uses another prefix; a prefix used only inside an attribute value is still added;
// xmlns="" on the operation keeps the <rpc> default out; a URI holding a double quote stays in
// single quotes; declarations on deeper elements are left where they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcSlice,
    ::testing::ValuesIn(std::vector<SliceCase>{
        {"DefaultNamespaceFromRpc",
         "<rpc message-id=\"101\" xmlns=\"" BASE "\"><copy-config><target><startup/></target>"
         "<source><running/></source></copy-config></rpc>",
         "101", BASE, "copy-config",
         "<copy-config xmlns=\"" BASE "\"><target><startup/></target><source><running/></source>"
         "</copy-config>"},
        {"PrefixedBaseNamespace",
         "<nc:rpc xmlns:nc=\"" BASE "\" message-id=\"7\"><nc:delete-config><nc:target>"
         "<nc:startup/></nc:target></nc:delete-config></nc:rpc>",
         "7", BASE, "delete-config",
         "<nc:delete-config xmlns:nc=\"" BASE "\"><nc:target><nc:startup/></nc:target>"
         "</nc:delete-config>"},
        {"OwnDeclarationIsNotRepeated",
         "<rpc xmlns=\"" BASE "\" xmlns:x=\"urn:x\" message-id=\"1\"><copy-config xmlns=\"" BASE
         "\"><source><x:y/></source></copy-config></rpc>",
         "1", BASE, "copy-config",
         "<copy-config xmlns:x=\"urn:x\" xmlns=\"" BASE "\"><source><x:y/></source></copy-config>"},
        {"PrefixUsedOnlyInAttributeContent",
         "<rpc xmlns=\"" BASE "\" xmlns:t=\"urn:t\" message-id=\"9\"><get-config><filter "
         "type=\"xpath\" select=\"/t:top\"/></get-config></rpc>",
         "9", BASE, "get-config",
         "<get-config xmlns=\"" BASE "\" xmlns:t=\"urn:t\"><filter type=\"xpath\" "
         "select=\"/t:top\"/></get-config>"},
        {"EmptyElementTag", "<rpc message-id=\"2\" xmlns=\"" BASE "\"><close-session/></rpc>", "2",
         BASE, "close-session", "<close-session xmlns=\"" BASE "\"/>"},
        {"EmptyElementTagWithAttribute",
         "<rpc message-id=\"2\" xmlns=\"" BASE "\"><kill-session a=\"b>c\" /></rpc>", "2", BASE,
         "kill-session", "<kill-session xmlns=\"" BASE "\" a=\"b>c\" />"},
        {"ReferencesStayAsSent",
         "<rpc message-id=\"&amp;3\" xmlns=\"" BASE "\"><copy-config><x a=\"&quot;\">&lt;&#65;"
         "</x></copy-config></rpc>",
         "&3", BASE, "copy-config",
         "<copy-config xmlns=\"" BASE "\"><x a=\"&quot;\">&lt;&#65;</x></copy-config>"},
        {"MultiByteCharactersBeforeTheOperation",
         "<rpc message-id=\"\xC3\xBC\xE2\x82\xAC\" xmlns=\"" BASE "\"><!-- \xF0\x9F\x98\x80 -->"
         "<copy-config>\xC3\xA4</copy-config></rpc>",
         "\xC3\xBC\xE2\x82\xAC", BASE, "copy-config",
         "<copy-config xmlns=\"" BASE "\">\xC3\xA4</copy-config>"},
        {"CommentsProcessingInstructionsAndSpaceAround",
         "\n  <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rpc message-id=\"4\" xmlns=\"" BASE
         "\">\n  <!-- c --><?pi x?>\n  <copy-config/>\n</rpc>\n",
         "4", BASE, "copy-config", "<copy-config xmlns=\"" BASE "\"/>"},
        {"OperationInAnotherNamespace",
         "<rpc message-id=\"5\" xmlns=\"" BASE "\"><o:frob xmlns:o=\"urn:o\"/></rpc>", "5", "urn:o",
         "frob", "<o:frob xmlns=\"" BASE "\" xmlns:o=\"urn:o\"/>"},
        {"DeclarationsOfDeeperElementsStayWhereTheyAre",
         "<rpc xmlns=\"" BASE "\" xmlns:a=\"urn:a\" message-id=\"8\"><copy-config "
         "xmlns:b=\"urn:b\"><x xmlns:a=\"urn:a2\" xmlns:c=\"urn:c\"><a:y/></x></copy-config>"
         "<!-- after --></rpc>",
         "8", BASE, "copy-config",
         "<copy-config xmlns=\"" BASE "\" xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><x "
         "xmlns:a=\"urn:a2\" xmlns:c=\"urn:c\"><a:y/></x></copy-config>"},
        {"UriEscapedAgainNoLongerThanSent",
         "<rpc xmlns=\"" BASE "\" xmlns:q='urn:q?a=1&amp;b=\"2\"&lt;>&#9;' message-id=\"3\">"
         "<copy-config/></rpc>",
         "3", BASE, "copy-config",
         "<copy-config xmlns=\"" BASE "\" xmlns:q='urn:q?a=1&amp;b=\"2\"&lt;>&#9;'/>"},
        {"OwnUndeclarationOfTheDefaultWins",
         "<nc:rpc xmlns:nc=\"" BASE "\" xmlns=\"urn:d\" message-id=\"6\"><nc:copy-config "
         "xmlns=\"\"><target/></nc:copy-config></nc:rpc>",
         "6", BASE, "copy-config",
         "<nc:copy-config xmlns:nc=\"" BASE "\" xmlns=\"\"><target/></nc:copy-config>"},
    }),
    CaseName());

// The declarations of <rpc> are added to the operation's start tag in their
// order, leaving out every prefix that the operation declares itself (else
// the sliced text would declare it twice), however many there are.
TEST(RpcSliceMany, AddsTheUndeclaredOnesOfThousandsOfDeclarations)
{
    std::string rpcDecls;
    // The operation declares its own default too, so the <rpc> default urn:rpc-default must not be
    // added either.
    std::string ownDecls = " xmlns=\"urn:own-default\"";
    std::string expectedInherited;
    // Of 3000 prefixes, those with i % 7 == 3 (p3, p10, up to p2999: 429 of them) are declared
    // again on the operation with another URI, so only the other 2571 are inherited.
    for (int i = 0; i < 3000; ++i) {
        std::string const prefix = "p" + std::to_string(i);
        rpcDecls += " xmlns:" + prefix + "=\"urn:rpc:" + std::to_string(i) + "\"";
        if (i % 7 == 3) {
            ownDecls += " xmlns:" + prefix + "=\"urn:own:" + std::to_string(i) + "\"";
        } else {
            expectedInherited += " xmlns:" + prefix + "=\"urn:rpc:" + std::to_string(i) + "\"";
        }
    }
    // The children p3:x and p4:y check one redeclared prefix and one inherited prefix.
    ParsedRpc rpc = RefHost::parseRpc("<nc:rpc xmlns:nc=\"" BASE "\" xmlns=\"urn:rpc-default\"" +
                                      rpcDecls + " message-id=\"1\"><nc:copy-config" + ownDecls +
                                      "><p3:x/><p4:y/></nc:copy-config></nc:rpc>");
    ASSERT_FALSE(rpc.problem) << rpc.problem->message;
    // Expected order: nc first, being the first declaration of <rpc>, then the inherited prefixes
    // in their order, then the operation's own declarations as sent.
    EXPECT_EQ(rpc.operationText, "<nc:copy-config xmlns:nc=\"" BASE "\"" + expectedInherited +
                                     ownDecls + "><p3:x/><p4:y/></nc:copy-config>");

    // The constructor argument sizes the name pool for the thousands of distinct names in the
    // text.
    Poco::XML::DOMParser parser(65521);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(rpc.operationText);
    Poco::XML::Element* root = document->documentElement();
    EXPECT_EQ(root->namespaceURI(), BASE);
    // p3 must resolve to the operation's own URI and p4 to the inherited one; the DOM parse itself
    // shows no prefix is declared twice.
    EXPECT_NE(root->getChildElementNS("urn:own:3", "x"), nullptr);
    EXPECT_NE(root->getChildElementNS("urn:rpc:4", "y"), nullptr);
}

// -------------------------------------------------------------- depth

struct DepthCase {
    char const* name;
    std::size_t maxDepth;
    std::size_t depth;       ///< of the deepest element, <rpc> being at 1
    bool innermostEmptyTag;  ///< <a/> rather than <a></a>
    std::string after;       ///< text after </rpc>
    bool refused;
};

void PrintTo(DepthCase const& c, std::ostream* os)
{
    *os << c.name;
}

// Builds <rpc><copy-config> (levels 1 and 2), then one <a> per level from 3 to depth; with
// innermostEmptyTag the last level is <a/> and needs no closing. Depth 5 with an empty innermost
// tag gives <a><a><a/></a></a>; depth 2 gives the operation alone. The message-id holds &amp; so
// the reply's escaping is checked as well.
std::string nestedMessage(DepthCase const& c)
{
    std::string text = "<rpc message-id=\"d&amp;1\" xmlns=\"" BASE "\"><copy-config>";
    std::size_t open = 0;
    for (std::size_t level = 3; level <= c.depth; ++level) {
        if (level == c.depth && c.innermostEmptyTag) {
            text += "<a/>";
        } else {
            text += "<a>";
            ++open;
        }
    }
    for (; open > 0; --open) {
        text += "</a>";
    }
    return text + "</copy-config></rpc>" + c.after;
}

class RpcDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(RpcDepth, RefusesDeeperNestingAsTooBig)
{
    DepthCase const& c = GetParam();
    ParsedRpc rpc = RefHost::parseRpc(nestedMessage(c), c.maxDepth);
    // <rpc> is read before the limit is reached in each case, so haveRpcElement holds whether
    // refused or not.
    EXPECT_TRUE(rpc.haveRpcElement);
    if (!c.refused) {
        ASSERT_FALSE(rpc.problem) << rpc.problem->message;
        EXPECT_EQ(rpc.operationName, "copy-config");
        return;
    }
    ASSERT_TRUE(rpc.problem);
    EXPECT_EQ(rpc.problem->tag, ErrorTag::TooBig);
    EXPECT_EQ(rpc.problem->type, ErrorType::Rpc);
    EXPECT_EQ(rpc.problem->message,
              "the message is nested deeper than " + std::to_string(c.maxDepth) + " elements");
    // A refused message hands on no operation text.
    EXPECT_TRUE(rpc.operationText.empty());
    // The reply still answers the request by its message-id.
    std::string reply = RefHost::buildRpcReply(&rpc, RefHost::renderProblem(*rpc.problem));
    EXPECT_NE(reply.find(" message-id=\"d&amp;1\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("<error-tag>too-big</error-tag>"), std::string::npos) << reply;
}

// The default-limit cases expect depth 256 to be served and 257 refused, both with a closing pair
// and with an empty tag innermost. In OverTheLimitBeforeAnythingMalformed the text after </rpc> is
// not well-formed, but the nesting passes the limit earlier in the text, and too-big is the
// answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcDepth,
    ::testing::ValuesIn(std::vector<DepthCase>{
        {"AtTheDefaultLimit", RefHost::Defaults::kMaxDepth, 256, false, "", false},
        {"EmptyTagAtTheDefaultLimit", RefHost::Defaults::kMaxDepth, 256, true, "", false},
        {"OneOverTheDefaultLimit", RefHost::Defaults::kMaxDepth, 257, false, "", true},
        {"EmptyTagOneOverTheDefaultLimit", RefHost::Defaults::kMaxDepth, 257, true, "", true},
        {"FarOverTheDefaultLimit", RefHost::Defaults::kMaxDepth, 200000, false, "", true},
        {"OperationAloneAtTheSmallestLimit", 2, 2, true, "", false},
        {"ChildOfTheOperationOverTheSmallestLimit", 2, 3, true, "", true},
        {"OverTheLimitBeforeAnythingMalformed", 5, 6, true, "<broken", true},
    }),
    CaseName());

// haveRpcElement: whether the <rpc> start tag was taken before the refusal; the memory cases below
// show it decides whether the reply carries the message-id.
struct ProblemCase {
    char const* name;
    std::string message;
    ErrorTag tag;
    ErrorType type;
    std::string info;
    bool haveRpcElement;
};

void PrintTo(ProblemCase const& c, std::ostream* os)
{
    *os << c.name;
}

class RpcProblem : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(RpcProblem, RefusesTheMessage)
{
    ProblemCase const& c = GetParam();
    ParsedRpc rpc = RefHost::parseRpc(c.message);
    ASSERT_TRUE(rpc.problem);
    EXPECT_EQ(rpc.problem->tag, c.tag) << rpc.problem->message;
    EXPECT_EQ(rpc.problem->type, c.type);
    EXPECT_EQ(rpc.problem->info, c.info);
    EXPECT_EQ(rpc.haveRpcElement, c.haveRpcElement);
    // No refused message hands on operation text.
    EXPECT_TRUE(rpc.operationText.empty());
}

// Four entity levels, each ten of the one before: a is 10 characters, b 100, c 1000 and d 10000,
// all expanded inside <copy-config>.
std::string const laughs =
    "<!DOCTYPE rpc [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
    "]><rpc message-id=\"1\" xmlns=\"" BASE "\"><copy-config>&d;</copy-config></rpc>";

// Each message with a document type declaration is refused as malformed before <rpc> is read, so
// haveRpcElement is false for those, as for an empty message or a wrong root. A message-id in
// another namespace does not count; whitespace alone inside <rpc> is a missing element of type
// protocol, while other text beside the operation is malformed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcProblem,
    ::testing::ValuesIn(std::vector<ProblemCase>{
        {"NotWellFormed", "<rpc message-id=\"1\" xmlns=\"" BASE "\"><get></rpc>",
         ErrorTag::MalformedMessage, ErrorType::Rpc, "", true},
        {"Empty", "", ErrorTag::MalformedMessage, ErrorType::Rpc, "", false},
        {"InternalEntity",
         "<!DOCTYPE rpc [<!ENTITY x \"<startup/>\">]><rpc message-id=\"1\" xmlns=\"" BASE
         "\"><copy-config><target>&x;</target></copy-config></rpc>",
         ErrorTag::MalformedMessage, ErrorType::Rpc, "", false},
        {"EntityExpansionBomb", laughs, ErrorTag::MalformedMessage, ErrorType::Rpc, "", false},
        {"ExternalEntity",
         "<!DOCTYPE rpc SYSTEM \"file:///etc/passwd\"><rpc message-id=\"1\" xmlns=\"" BASE
         "\"><copy-config/></rpc>",
         ErrorTag::MalformedMessage, ErrorType::Rpc, "", false},
        {"DoctypeWithoutSubset",
         "<!DOCTYPE rpc><rpc message-id=\"1\" xmlns=\"" BASE "\"><copy-config/></rpc>",
         ErrorTag::MalformedMessage, ErrorType::Rpc, "", false},
        {"MissingMessageId", "<rpc xmlns=\"" BASE "\"><copy-config/></rpc>",
         ErrorTag::MissingAttribute, ErrorType::Rpc,
         "<bad-attribute>message-id</bad-attribute><bad-element>rpc</bad-element>", true},
        {"MessageIdInANamespaceDoesNotCount",
         "<rpc xmlns=\"" BASE "\" xmlns:x=\"urn:x\" x:message-id=\"1\"><copy-config/></rpc>",
         ErrorTag::MissingAttribute, ErrorType::Rpc,
         "<bad-attribute>message-id</bad-attribute><bad-element>rpc</bad-element>", true},
        {"RootIsNotRpc", "<hello xmlns=\"" BASE "\"/>", ErrorTag::MalformedMessage,
         ErrorType::Rpc, "", false},
        {"RpcInAnotherNamespace", "<rpc message-id=\"1\" xmlns=\"urn:other\"><copy-config/></rpc>",
         ErrorTag::MalformedMessage, ErrorType::Rpc, "", false},
        {"NoOperation", "<rpc message-id=\"1\" xmlns=\"" BASE "\">  </rpc>",
         ErrorTag::MissingElement, ErrorType::Protocol, "", true},
        {"TwoOperations",
         "<rpc message-id=\"1\" xmlns=\"" BASE "\"><copy-config/><delete-config/></rpc>",
         ErrorTag::UnknownElement, ErrorType::Protocol, "<bad-element>delete-config</bad-element>",
         true},
        {"TextBesideTheOperation", "<rpc message-id=\"1\" xmlns=\"" BASE "\">x<copy-config/></rpc>",
         ErrorTag::MalformedMessage, ErrorType::Rpc, "", true},
    }),
    CaseName());

// ------------------------------------------------------- parser memory

std::string rpcAround(std::string const& rpcExtra, std::string const& inRunning)
{
    // Puts rpcExtra into the <rpc> start tag after its declaration and inRunning inside <running>
    // of a copy-config source, with message-id m1 so the reply can be searched for it.
    return "<rpc message-id=\"m1\" xmlns=\"" BASE "\"" + rpcExtra +
           "><copy-config><target><startup/></target><source><running>" + inRunning +
           "</running></source></copy-config></rpc>";
}

/// piece(i) for i = 0, 1, ... while the text stays within size bytes.
template <class Piece>
std::string repeatedUpTo(std::size_t size, Piece piece)
{
    // Stops before the first piece that would pass size, so the result never exceeds it; if
    // piece(0) alone is larger the result is empty. Each piece is built by its own call, and one
    // call is made beyond the last piece kept.
    std::string text;
    for (std::size_t i = 0;; ++i) {
        std::string next = piece(i);
        if (text.size() + next.size() > size) {
            return text;
        }
        text += next;
    }
}

/// A distinct short name for each i: its digits in base 52, as letters.
std::string shortName(std::size_t i)
{
    // Lowest digit first: 0 gives a, 51 gives Z, 52 gives ab, 53 gives bb. In a name of several
    // letters the last is never the zero digit a, so no two values of i give the same name.
    static char const letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name;
    do {
        name += letters[i % 52];
        i /= 52;
    } while (i != 0);
    return name;
}

/// Attributes with the shortest distinct names: the most of them, and so
/// the most parser memory, that the bytes can hold.
std::string attributes(std::size_t size)
{
    // Each piece is a space, the name, an equals sign and an empty quoted value: five bytes beyond
    // the name.
    return repeatedUpTo(size, [](std::size_t i) { return " " + shortName(i) + "=\"\""; });
}

std::string declarations(std::size_t size)
{
    return repeatedUpTo(size, [](std::size_t i) {
        // Each piece declares prefix n<i> for URI u<i>, so every declaration adds a prefix and a
        // URI of its own.
        return " xmlns:n" + std::to_string(i) + "=\"u" + std::to_string(i) + "\"";
    });
}

/// Elements nested `levels` deep below <running>, again and again.
std::string nestedRepeated(int levels, std::size_t size)
{
    // <running> is at level 4, so the <d> elements reach level 4 + levels; with 250 they reach
    // 254.
    std::string open;
    std::string close;
    for (int i = 0; i < levels; ++i) {
        open += "<d>";
        close += "</d>";
    }
    return repeatedUpTo(size, [&](std::size_t) { return open + close; });
}

/// What becomes of a big message: served, or refused as too big by the
/// bound on the parser's memory, the longest name accepted, the longest
/// namespace URI accepted or the bound on the expanded names.
enum class Outcome { Served, MemoryBound, NameLimit, UriLimit, ExpandedNames };

struct MemoryCase {
    char const* name;
    std::function<std::string()> message; ///< built when its case runs
    Outcome outcome;
    bool haveRpcElement; ///< when refused: whether <rpc> was read first
};

void PrintTo(MemoryCase const& c, std::ostream* os)
{
    *os << c.name;
}

class RpcParserMemory : public ::testing::TestWithParam<MemoryCase> {};

// expat keeps a start tag's attributes and declarations (125 to 300 bytes
// each) before any callback runs: a start tag with hundreds of thousands
// of them is refused as too big by the bound on expat's memory, while a
// message of the same size whose cost is one long token, or many small
// elements, passes the bound. A name longer than the longest accepted
// passes the bound too and is then refused by the name limit.
TEST_P(RpcParserMemory, RefusesOnlyWhatPassesTheBound)
{
    MemoryCase const& c = GetParam();
    // Built once: the same text is parsed and its size feeds the limits in the expected messages.
    std::string const message = c.message();
    ParsedRpc rpc = RefHost::parseRpc(message);
    // A served case need only have its operation found.
    if (c.outcome == Outcome::Served) {
        ASSERT_FALSE(rpc.problem) << rpc.problem->message;
        EXPECT_EQ(rpc.operationName, "copy-config");
        return;
    }
    ASSERT_TRUE(rpc.problem);
    EXPECT_EQ(rpc.problem->tag, ErrorTag::TooBig);
    EXPECT_EQ(rpc.problem->type, ErrorType::Rpc);
    switch (c.outcome) {
    case Outcome::NameLimit:
        // 50000 bytes is the longest name taken, as NameAtTheLongestAccepted being served shows.
        EXPECT_EQ(rpc.problem->message, "the message has a name longer than 50000 bytes");
        break;
    case Outcome::UriLimit:
        // 4096 bytes is the longest namespace URI taken, as NamespaceUriAtTheLongest being served
        // shows.
        EXPECT_EQ(rpc.problem->message,
                  "the message declares a namespace URI longer than 4096 bytes");
        break;
    case Outcome::ExpandedNames:
        // Expanded-name bound as the message states it: for a 1 MiB message, 16 MiB + 1 MiB = 17
        // MiB.
        EXPECT_EQ(rpc.problem->message,
                  "the expanded names of the message (namespace URI and name of each element "
                  "and attribute) pass their limit of " +
                      std::to_string(16 * message.size() + 1024 * 1024) +
                      " bytes (16 x its size + 1 MiB)");
        break;
    default:
        // Parser-memory bound: for a 2 MiB message, 4 x 2 MiB + 4 MiB = 12 MiB.
        EXPECT_EQ(rpc.problem->message,
                  "the message needs more parser memory than its limit of " +
                      std::to_string(4 * message.size() + 4 * 1024 * 1024) +
                      " bytes (4 x its size + 4 MiB)");
        break;
    }
    EXPECT_EQ(rpc.haveRpcElement, c.haveRpcElement);
    EXPECT_TRUE(rpc.operationText.empty());
    std::string reply = RefHost::buildRpcReply(&rpc, RefHost::renderProblem(*rpc.problem));
    EXPECT_NE(reply.find("<error-tag>too-big</error-tag>"), std::string::npos) << reply;
    // The message-id m1 shows on the reply exactly when <rpc> was read before the refusal.
    EXPECT_EQ(reply.find(" message-id=\"m1\"") != std::string::npos, c.haveRpcElement) << reply;
}

std::size_t const kMiB = 1024 * 1024;

// Sizes of 2 MiB - 4096 leave room for the rest of rpcAround. NameJustOverAPowerOfTwo pads the
// message with 3 MiB of text so the bound, figured from the whole size, lets the parse reach the 1
// MiB name, which the 50000-byte name limit then refuses. Prefixes, attribute names, prefixes only
// declared and instruction targets are held to that same limit, and namespace URIs to 4096 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcParserMemory,
    ::testing::ValuesIn(std::vector<MemoryCase>{
        // Just under 2 MiB with the rest of the message: the bound is about
        // 4 x 2 MiB + 4 MiB, and the start tags pass it whatever the word
        // size.
        {"AttributesOnOneElementInRunning",
         [] { return rpcAround("", "<e" + attributes(2 * kMiB - 4096) + "/>"); },
         Outcome::MemoryBound, true},
        {"DeclarationsOnOneElementInRunning",
         [] { return rpcAround("", "<e" + declarations(2 * kMiB - 4096) + "/>"); }, Outcome::MemoryBound, true},
        {"AttributesOnRpc", [] { return rpcAround(attributes(2 * kMiB - 4096), ""); }, Outcome::MemoryBound,
         false},
        {"DeclarationsOnRpc", [] { return rpcAround(declarations(2 * kMiB - 4096), ""); }, Outcome::MemoryBound,
         false},
        {"ThousandsOfAttributesInASmallMessage",
         [] { return rpcAround("", "<e" + attributes(100 * 1024) + "/>"); }, Outcome::Served, false},
        {"ThousandsOfDeclarationsOnRpcInASmallMessage", [] { return rpcAround(declarations(100 * 1024), ""); },
         Outcome::Served, false},
        {"SixteenMiBOfText", [] { return rpcAround("", "<a>" + std::string(16 * kMiB - 256, 'x') + "</a>"); },
         Outcome::Served, false},
        {"SixteenMiBName", [] { return rpcAround("", "<" + std::string(16 * kMiB - 256, 'n') + "/>"); },
         Outcome::NameLimit, true},
        // The bound follows the size itself: a name just over a power of
        // two in a message four times as long passes it and meets the name
        // limit.
        {"NameJustOverAPowerOfTwo",
         [] { return rpcAround("", "<p:" + std::string(kMiB + 1, 'n') + " xmlns:p=\"urn:p\"/><a>" +
                           std::string(3 * kMiB, 'x') + "</a>"); },
         Outcome::NameLimit, true},
        {"NameAtTheLongestAccepted", [] { return rpcAround("", "<" + std::string(50000, 'n') + "/>"); },
         Outcome::Served, false},
        {"PrefixOverTheLongest", [] { return rpcAround("", "<" + std::string(50001, 'p') + ":e xmlns:" +
                                                   std::string(50001, 'p') + "=\"urn:p\"/>"); },
         Outcome::NameLimit, true},
        {"AttributeNameOverTheLongest",
         [] { return rpcAround("", "<e " + std::string(50001, 'a') + "=\"v\"/>"); }, Outcome::NameLimit, true},
        {"LongNameOnRpc", [] { return rpcAround(" " + std::string(50001, 'a') + "=\"v\"", ""); },
         Outcome::NameLimit, false},
        {"PrefixOnlyDeclaredOverTheLongest",
         [] { return rpcAround("", "<e xmlns:" + std::string(50001, 'p') + "=\"urn:p\"/>"); },
         Outcome::NameLimit, true},
        {"PrefixOnlyDeclaredOnRpcOverTheLongest",
         [] { return rpcAround(" xmlns:" + std::string(50001, 'p') + "=\"urn:p\"", ""); }, Outcome::NameLimit,
         false},
        {"InstructionTargetAtTheLongest",
         [] { return rpcAround("", "<?" + std::string(50000, 't') + " data?>"); }, Outcome::Served, false},
        {"InstructionTargetOverTheLongest",
         [] { return rpcAround("", "<?" + std::string(50001, 't') + " data?>"); }, Outcome::NameLimit, true},
        {"InstructionTargetBeforeRpcOverTheLongest",
         [] { return "<?" + std::string(50001, 't') + "?>" + rpcAround("", ""); }, Outcome::NameLimit, false},
        {"NamespaceUriAtTheLongest",
         [] { return rpcAround("", "<x:a xmlns:x=\"" + std::string(4096, 'u') + "\"><x:b/><x:c/></x:a>"); },
         Outcome::Served, false},
        {"NamespaceUriOverTheLongest",
         [] { return rpcAround("", "<a xmlns=\"" + std::string(4097, 'u') + "\"/>"); }, Outcome::UriLimit, true},
        {"MegabyteNamespaceUri", [] { return rpcAround("", "<a xmlns=\"" + std::string(kMiB, 'u') + "\"/>"); },
         Outcome::UriLimit, true},
        {"NamespaceUriOnRpcOverTheLongest",
         [] { return rpcAround(" xmlns:x=\"" + std::string(4097, 'u') + "\"", ""); }, Outcome::UriLimit, false},
        // Short elements in a namespace of the longest URI accepted: each
        // expands to some 600 times its bytes.
        {"ElementsInALongNamespace",
         [] { return rpcAround("", "<x:f xmlns:x=\"" + std::string(4096, 'u') + "\">" +
                           repeatedUpTo(100 * 1024, [](std::size_t) {
                               // Six bytes each, every one expanded with the 4096-byte URI of x;
                               // some 17000 of them fit in 100 KiB.
                               return std::string("<x:a/>");
                           }) +
                           "</x:f>"); },
         Outcome::ExpandedNames, true},
        {"ElementsInALongDefaultNamespace",
         [] { return rpcAround("", "<f xmlns=\"" + std::string(4096, 'u') + "\">" +
                           repeatedUpTo(100 * 1024, [](std::size_t) {
                               // Unprefixed, so the long URI comes from the default declaration on
                               // <f>.
                               return std::string("<a/>");
                           }) +
                           "</f>"); },
         Outcome::ExpandedNames, true},
        {"AttributesInALongNamespace",
         [] { return rpcAround("", "<f xmlns:x=\"" + std::string(4096, 'u') + "\">" +
                           repeatedUpTo(100 * 1024, [](std::size_t i) {
                               // shortName(i % 4) cycles through a, b, c and d; each attribute
                               // name is expanded with the long URI of x though only four local
                               // names occur.
                               return "<a x:" + shortName(i % 4) + "=\"\"/>";
                           }) +
                           "</f>"); },
         Outcome::ExpandedNames, true},
        // Data in a namespace of 200 bytes, longer than any in use, as
        // short elements with values.
        {"ShortElementsInA200ByteNamespace",
         [] { return rpcAround("", "<f xmlns=\"urn:" + std::string(196, 'u') + "\">" +
                           repeatedUpTo(4 * kMiB, [](std::size_t i) {
                               // Values 0 to 999 repeat; these elements fill some 4 MiB and are
                               // still served.
                               return "<leaf>" + std::to_string(i % 1000) + "</leaf>";
                           }) +
                           "</f>"); },
         Outcome::Served, false},
        {"OneLongAttributeValueInRunning",
         [] { return rpcAround("", "<a v=\"" + std::string(4 * kMiB, 'v') + "\"/>"); }, Outcome::Served, false},
        // On <rpc> the value is also kept for the reply.
        {"LongAttributeValueOnRpc",
         [] { return rpcAround(" v=\"" + std::string(2 * kMiB, 'v') + "\"",
                   "<a>" + std::string(2 * kMiB, 'x') + "</a>"); },
         Outcome::Served, false},
        {"ManyEmptySiblings", [] { return rpcAround("", repeatedUpTo(4 * kMiB, [](std::size_t) {
                                            // Four-byte empty elements: about a million siblings
                                            // in 4 MiB, all served.
                                            return std::string("<a/>");
                                        })); },
         Outcome::Served, false},
        {"DeepButAllowedNestingRepeated", [] { return rpcAround("", nestedRepeated(250, 4 * kMiB)); },
         Outcome::Served, false},
        {"PrettyPrintedConfig",
         [] { return rpcAround("", repeatedUpTo(4 * kMiB, [](std::size_t i) {
                       // Each record declares two namespaces and uses a prefixed attribute, with
                       // indentation as text between its elements.
                       return "\n      <interface xmlns=\"urn:ietf:params:xml:ns:yang:"
                              "ietf-interfaces\" xmlns:ex=\"urn:ex\">\n        <name>eth" +
                              std::to_string(i) +
                              "</name>\n        <enabled ex:since=\"1\">true</enabled>\n"
                              "      </interface>";
                   })); },
         Outcome::Served, false},
    }),
    CaseName());

// A rejection inside a callback must stop the parse at once: the content
// after the document type declaration is never looked at.
TEST(RpcParse, DoctypeRefusalNamesTheReason)
{
    ParsedRpc rpc = RefHost::parseRpc(laughs);
    ASSERT_TRUE(rpc.problem);
    EXPECT_EQ(rpc.problem->message,
              "document type declarations are not allowed in NETCONF messages");
}

// -------------------------------------------------------------- replies

using DocumentPtr = Poco::AutoPtr<Poco::XML::Document>;

/// namePoolSize: room for the distinct names of the document.
DocumentPtr parseReply(std::string const& text, unsigned long namePoolSize = 509)
{
    // With namespaces on, getAttributeNS and getChildElementNS can find names by URI.
    Poco::XML::DOMParser parser(namePoolSize);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    return parser.parseString(text);
}

TEST(RpcReply, RepeatsTheRpcAttributesEscaped)
{
    // The message-id holds a quote, a less-than, an ampersand, a tab and a line feed as
    // references, and user-id an apostrophe, so the reply must escape each again to read back the
    // same.
    ParsedRpc rpc = RefHost::parseRpc("<rpc xmlns=\"" BASE "\" xmlns:ex=\"urn:ex\" "
                                      "message-id=\"a&quot;b&lt;&amp;&#9;&#10;\" "
                                      "ex:user-id=\"fr'ed\"><copy-config/></rpc>");
    ASSERT_FALSE(rpc.problem);
    std::string reply = RefHost::buildRpcReply(&rpc, "<ok/>\n");
    DocumentPtr document = parseReply(reply);
    Poco::XML::Element* root = document->documentElement();
    EXPECT_EQ(root->localName(), "rpc-reply");
    EXPECT_EQ(root->namespaceURI(), BASE);
    // getAttribute gives the decoded value, so a match shows the reply's escaping reads back as
    // the original.
    EXPECT_EQ(root->getAttribute("message-id"), "a\"b<&\t\n");
    EXPECT_EQ(root->getAttributeNS("urn:ex", "user-id"), "fr'ed");
    Poco::XML::Element* ok = root->getChildElementNS(BASE, "ok");
    EXPECT_NE(ok, nullptr);
}

// Thousands of attributes and declarations of <rpc>, with every character
// that needs a reference and both quotes, come back on the reply in their
// order, and the kept text is no longer than the start tag as sent.
TEST(RpcReply, RepeatsThousandsOfAttributesEscapedAndNoLongerThanSent)
{
    // Each value as written in the request and as it must read back.
    std::vector<std::pair<std::string, std::string>> const values = {
        {"plain", "plain"},
        {"a&amp;b&lt;c&gt;d>", "a&b<c>d>"},
        {"&quot;'&quot;", "\"'\""},
        {"''&quot;", "''\""},
        {"&#9;&#10;&#13;&#xD;x", "\t\n\r\rx"},
        {"\xC3\xA4&#x20AC;", "\xC3\xA4\xE2\x82\xAC"},
        {"", ""},
    };
    // The n<i> URIs hold a double quote, so they are written in single quotes; the ex URI holds
    // &amp;.
    std::string declarations = " xmlns=\"" BASE "\" xmlns:ex=\"urn:ex?a&amp;b\"";
    for (int i = 0; i < 500; ++i) {
        declarations += " xmlns:n" + std::to_string(i) + "='urn:n\"" + std::to_string(i) + "'";
    }
    std::string startTag = "<rpc" + declarations + " message-id=\"42\"";
    // 7000 attributes alternate between unprefixed a<i> and ex:b<i>, their values cycling through
    // the seven entries above.
    int const count = 7000;
    for (int i = 0; i < count; ++i) {
        startTag += (i % 2 == 0 ? " a" : " ex:b") + std::to_string(i) + "=\"" +
                    values[static_cast<std::size_t>(i) % values.size()].first + "\"";
    }
    startTag += ">";
    ParsedRpc rpc = RefHost::parseRpc(startTag + "<copy-config/></rpc>");
    ASSERT_FALSE(rpc.problem) << rpc.problem->message;
    // The kept declarations and attributes together take no more bytes than the start tag did.
    EXPECT_LE(rpc.rpcNamespaces.size() + rpc.rpcAttributes.size(), startTag.size());
    // Written as sent, each uri quoted with the quote it does not hold.
    EXPECT_EQ(rpc.rpcNamespaces, declarations);

    std::string reply = RefHost::buildRpcReply(&rpc, "<ok/>\n");
    // A name pool sized for the 7000 distinct attribute names.
    DocumentPtr document = parseReply(reply, 65521);
    Poco::XML::Element* root = document->documentElement();
    EXPECT_EQ(root->namespaceURI(), BASE);
    EXPECT_EQ(root->getAttribute("message-id"), "42");
    for (int i = 0; i < count; ++i) {
        std::string const& expected = values[static_cast<std::size_t>(i) % values.size()].second;
        if (i % 2 == 0) {
            EXPECT_EQ(root->getAttribute("a" + std::to_string(i)), expected) << i;
        } else {
            // ex attributes are found under the decoded URI, urn:ex?a&b.
            EXPECT_EQ(root->getAttributeNS("urn:ex?a&b", "b" + std::to_string(i)), expected) << i;
        }
    }
    // In their order: the first and the last declaration and attribute.
    EXPECT_LT(reply.find(" xmlns:ex="), reply.find(" xmlns:n499="));
    // The message-id, sent after all declarations and before the 7000 attributes, keeps that place
    // on the reply.
    EXPECT_LT(reply.find(" xmlns:n499="), reply.find(" message-id="));
    EXPECT_LT(reply.find(" message-id="), reply.find(" ex:b6999="));
    EXPECT_NE(root->getChildElementNS(BASE, "ok"), nullptr);
}

// A value echoed on the reply can neither end it nor its frame: every '<',
// '&', '>' and quote in it is a reference, and so is every line feed (a
// chunk header starts with one). Each value as written in the request, as
// the message-id and as the URI of a declaration on <rpc>.
struct EchoCase {
    char const* name;
    std::string written; ///< inside double quotes in the request
    std::string value;   ///< what it reads as
    /// Whether it is also the URI of the declaration: expat refuses a URI
    /// that holds its name separator (a line feed here).
    bool asUri;
};

void PrintTo(EchoCase const& c, std::ostream* os)
{
    *os << c.name;
}

class RpcReplyEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(RpcReplyEcho, CannotEndTheReplyOrItsFrame)
{
    EchoCase const& c = GetParam();
    // The line feed cases keep the URI urn:p, so only message-id and p:x carry their value.
    std::string const uri = c.asUri ? c.written : "urn:p";
    ParsedRpc rpc = RefHost::parseRpc("<rpc xmlns=\"" BASE "\" xmlns:p=\"" + uri +
                                      "\" message-id=\"" + c.written + "\" p:x=\"" + c.written +
                                      "\"><copy-config/></rpc>");
    ASSERT_FALSE(rpc.problem) << rpc.problem->message;
    // messageId holds the decoded value.
    EXPECT_EQ(rpc.messageId, c.value);
    std::string const reply = RefHost::buildRpcReply(&rpc, "<ok/>\n");
    // The reply's start tag runs up to the '>' that comes before the line with <ok/>.
    std::string const startTag = reply.substr(0, reply.find(">\n<ok/>") + 1);
    // One '>' in the start tag (its own) after the XML declaration's.
    std::string const afterDeclaration = startTag.substr(startTag.find("?>") + 2);
    // After the XML declaration the only '>' in the start tag is its last character, so no echoed
    // value closes it.
    EXPECT_EQ(afterDeclaration.find('>'), afterDeclaration.size() - 1) << reply;
    // No raw line feed inside <rpc-reply ...>, so no echoed value can start a line of its own
    // there.
    EXPECT_EQ(startTag.find('\n', startTag.find("<rpc-reply")), std::string::npos) << reply;
    // Nor may the end-of-message marker appear anywhere in the reply, even when the request sent
    // it raw in a value.
    EXPECT_EQ(reply.find("]]>"), std::string::npos) << reply;
    DocumentPtr document = parseReply(reply);
    Poco::XML::Element* root = document->documentElement();
    EXPECT_EQ(root->getAttribute("message-id"), c.value);
    // Read back through a namespace-aware parser, both the message-id and p:x must give the
    // original value.
    EXPECT_EQ(root->getAttributeNS(c.asUri ? c.value : "urn:p", "x"), c.value);
    EXPECT_NE(root->getChildElementNS(BASE, "ok"), nullptr);
}

// In the asUri cases the value is also the namespace URI, so it is echoed once more as a
// declaration on the reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcReplyEcho,
    ::testing::ValuesIn(std::vector<EchoCase>{
        {"EndOfMessageMarkerAsReferences", "a]]&gt;]]&gt;INJECTED", "a]]>]]>INJECTED", true},
        {"EndOfMessageMarkerAsSent", "a]]>]]>INJECTED", "a]]>]]>INJECTED", true},
        {"ChunkHeader", "a&#10;#5&#10;INJECTED", "a\n#5\nINJECTED", false},
        {"EndOfChunks", "a&#10;##&#10;", "a\n##\n", false},
        {"EndOfChunksAfterCarriageReturn", "a&#13;&#10;##&#10;", "a\r\n##\n", false},
        {"EndOfTag", "a&quot;/>&lt;x>", "a\"/><x>", true},
        {"Quote", "&quot;&quot;'", "\"\"'", true},
        {"Apostrophe", "''&quot;", "''\"", true},
        {"AmpersandAndLess", "&amp;lt;&lt;&amp;", "&lt;<&", true},
    }),
    CaseName());

// The reply's default namespace is the base namespace whatever default the
// request declared; its body ("<ok/>") relies on that.
TEST(RpcReply, KeepsTheBaseNamespaceAsDefault)
{
    // The request binds the base namespace only through nc and makes another URI its default.
    ParsedRpc rpc = RefHost::parseRpc("<nc:rpc xmlns:nc=\"" BASE "\" xmlns=\"urn:other\" "
                                      "message-id=\"3\"><nc:copy-config/></nc:rpc>");
    ASSERT_FALSE(rpc.problem);
    std::string reply = RefHost::buildRpcReply(&rpc, "<ok/>\n");
    // The base namespace becomes the default, the request's nc declaration follows, and the
    // request's default urn:other is dropped rather than echoed.
    EXPECT_EQ(reply, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rpc-reply xmlns=\"" BASE
                     "\" xmlns:nc=\"" BASE "\" message-id=\"3\">\n<ok/>\n</rpc-reply>\n");
    EXPECT_NE(parseReply(reply)->documentElement()->getChildElementNS(BASE, "ok"), nullptr);
}

TEST(RpcReply, WithoutAnRpcElementHasNoAttributes)
{
    // With no rpc to echo, the reply has only its default declaration and wraps the body between
    // line feeds.
    EXPECT_EQ(RefHost::buildRpcReply(nullptr, "<x/>"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rpc-reply xmlns=\"" BASE
              "\">\n<x/>\n</rpc-reply>\n");
}

// -------------------------------------------------------------- hello

struct HelloCase {
    char const* name;
    std::string message;
    std::vector<std::string> capabilities;
    bool hasSessionId;
    bool problem;
};

void PrintTo(HelloCase const& c, std::ostream* os)
{
    *os << c.name;
}

class HelloParse : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloParse, ReadsTheClientHello)
{
    HelloCase const& c = GetParam();
    RefHost::ParsedHello hello = RefHost::parseHello(c.message);
    // Capabilities and session-id are compared only where the hello is accepted.
    EXPECT_EQ(hello.problem.has_value(), c.problem);
    if (!c.problem) {
        EXPECT_EQ(hello.capabilities, c.capabilities);
        EXPECT_EQ(hello.hasSessionId, c.hasSessionId);
    }
}

// Capabilities are trimmed of surrounding whitespace and decoded; elements outside the base
// namespace are skipped even when named capability. A document type declaration, a root other than
// hello, broken XML, a namespace URI over 4096 bytes or an instruction target over 50000 bytes
// each make a problem.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelloParse,
    ::testing::ValuesIn(std::vector<HelloCase>{
        {"TwoCapabilitiesTrimmed",
         "<?xml version=\"1.0\"?><hello xmlns=\"" BASE "\"><capabilities><capability>\n"
         "  urn:ietf:params:netconf:base:1.0 </capability><capability>urn:a?x=1&amp;y=2"
         "</capability></capabilities></hello>",
         {"urn:ietf:params:netconf:base:1.0", "urn:a?x=1&y=2"}, false, false},
        {"Prefixed",
         "<nc:hello xmlns:nc=\"" BASE "\"><nc:capabilities><nc:capability>c1</nc:capability>"
         "</nc:capabilities></nc:hello>",
         {"c1"}, false, false},
        {"ForeignElementsAreSkipped",
         "<hello xmlns=\"" BASE "\" xmlns:o=\"urn:o\"><capabilities><o:capability>no"
         "</o:capability><capability>yes</capability></capabilities><o:x/></hello>",
         {"yes"}, false, false},
        {"WithSessionId",
         "<hello xmlns=\"" BASE "\"><capabilities><capability>c</capability></capabilities>"
         "<session-id>4</session-id></hello>",
         {"c"}, true, false},
        {"Doctype", "<!DOCTYPE hello [<!ENTITY c \"x\">]><hello xmlns=\"" BASE "\"/>", {}, false,
         true},
        {"NotAHello", "<rpc xmlns=\"" BASE "\"/>", {}, false, true},
        {"NotWellFormed", "<hello xmlns=\"" BASE "\"><capabilities></hello>", {}, false, true},
        {"LongNamespaceUri",
         "<hello xmlns=\"" BASE "\"><capabilities xmlns:x=\"" + std::string(4097, 'u') +
             "\"/></hello>",
         {}, false, true},
        {"LongInstructionTarget",
         "<hello xmlns=\"" BASE "\"><?" + std::string(50001, 't') + "?></hello>", {}, false,
         true},
    }),
    CaseName());

TEST(HelloBuild, ParsesBackToItsCapabilities)
{
    std::vector<std::string> capabilities = {"urn:ietf:params:netconf:base:1.0",
                                             "urn:x:url:1.0?scheme=http&ftp<"};
    // The second capability holds & and <, so buildHello must escape it for parseHello to return
    // it unchanged; 4711 is the session-id it writes.
    std::string text = RefHost::buildHello(capabilities, 4711);
    RefHost::ParsedHello hello = RefHost::parseHello(text);
    ASSERT_FALSE(hello.problem);
    EXPECT_EQ(hello.capabilities, capabilities);
    // Set because buildHello was given a session-id.
    EXPECT_TRUE(hello.hasSessionId);
    EXPECT_NE(text.find("<session-id>4711</session-id>"), std::string::npos);
}

} // namespace
