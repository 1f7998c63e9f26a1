// Subtree filtering and the mapping of a datastore file to data, driven as
// <get-config> drives them: the request's filter parsed from its text, the
// data read from a running.xml in a directory.
#include "protocol/ReadOperations.h"
#include "protocol/XmlText.h"

#include "CaseName.h"
#include "protocol/ReadHelpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

using ReadTest::canonical;
using ReadTest::StoreDir;

// A null filter makes filtered() add no <filter> element at all, so the whole running data comes
// back. This differs from an empty <filter type="subtree"/>, which selects nothing.
constexpr char const* kNoFilter = nullptr;

/// The users of the examples of RFC 6241 section 6.4.
std::string const kUsers = R"(
  <top xmlns="http://example.com/schema/1.2/config">
    <users>
      <user>
        <name>root</name>
        <type>superuser</type>
        <full-name>Charlie Root</full-name>
        <company-info><dept>1</dept><id>1</id></company-info>
      </user>
      <user>
        <name>fred</name>
        <type>admin</type>
        <full-name>Fred Flintstone</full-name>
        <company-info><dept>2</dept><id>2</id></company-info>
      </user>
      <user>
        <name>barney</name>
        <type>admin</type>
        <full-name>Barney Rubble</full-name>
        <company-info><dept>2</dept><id>3</id></company-info>
      </user>
    </users>
  </top>)";

/// The interface statistics of the same section, beside them.
std::string const kStats = R"(
  <t:top xmlns:t="http://example.com/schema/1.2/stats">
    <t:interfaces>
      <t:interface t:ifName="eth0">
        <t:ifInOctets>45621</t:ifInOctets>
        <t:ifOutOctets>774344</t:ifOutOctets>
      </t:interface>
      <t:interface t:ifName="eth1">
        <t:ifInOctets>1</t:ifInOctets>
        <t:ifOutOctets>2</t:ifOutOctets>
      </t:interface>
    </t:interfaces>
  </t:top>)";

// Both RFC subtrees sit under one base-namespace <config> root, so (as the Mapping cases show)
// each becomes a top-level data node. The no-filter case therefore expects data(kUsers + kStats).
std::string const kRunning =
    "<config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">" + kUsers + kStats + "</config>";

// The reply body that every expectation is built from: the selected nodes inside a base-namespace
// <data>. data("") is what an empty selection looks like.
std::string data(std::string const& inner)
{
    return "<data xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">" + inner + "</data>";
}

// Selections from the config subtree keep their <top> ancestor, so expected answers for the user
// examples are wrapped in this element, with its namespace declared on it.
std::string configTop(std::string const& inner)
{
    return "<top xmlns=\"http://example.com/schema/1.2/config\">" + inner + "</top>";
}

/// What get-config answers for the file and the filter (none: no filter).
std::string filtered(std::string const& file, char const* filter)
{
    // A fresh directory per call, so cases never see each other's running.xml; the store built
    // from it by dir.store() reads that file.
    StoreDir dir;
    dir.write("running.xml", file);
    // The request's default namespace is the base namespace. A filter element without its own
    // xmlns therefore inherits it, which the BaseNamespaceInherited and EveryContentMatchSibling
    // cases rely on. A null filter appends nothing.
    std::string request = std::string("<get-config xmlns=\"") + RefHost::kBaseNamespace +
                          "\"><source><running/></source>" + (filter ? filter : "") +
                          "</get-config>";
    // A refused request is returned as text rather than asserted on. It can never equal a
    // data(...) expectation, so the case fails and EXPECT_EQ prints the parser's message.
    RefHost::ReadRequest parsed = RefHost::parseReadRequest(request, true);
    if (parsed.problem) {
        return "request refused: " + parsed.problem->message;
    }
    // This is the same read path get-config takes for the running datastore, with the filter taken
    // from the parsed request.
    RefHost::ReadAnswer answer =
        RefHost::readData(dir.store(), TAV_DATASTORE_RUNNING, parsed.filter, {});
    // A read failure is reported the same way as a refusal: prefixed text that no expectation
    // matches, shown in the failure output.
    return answer.problem ? "read failed: " + answer.problem->message : answer.body;
}

// One parameterised case. The filter is a C string so that kNoFilter (null) can stand for "no
// <filter> element"; expected is the full reply body, compared in canonical form.
struct FilterCase {
    std::string name;
    std::string file;
    char const* filter;
    std::string expected;
};

// Prints only the case name, so gtest reports a failing case by name instead of dumping the file
// and filter strings.
void PrintTo(FilterCase const& c, std::ostream* os) { *os << c.name; }

class Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filter, SelectsWhatTheExampleShows)
{
    FilterCase const& c = GetParam();
    std::string got = filtered(c.file, c.filter);
    // Both sides go through canonical(), so the expectations can be written with different layout
    // and namespace spelling from the reply. The raw reply is streamed so a mismatch shows exactly
    // what came back.
    EXPECT_EQ(canonical(got), canonical(c.expected)) << got;
}

// RFC 6241 section 6.4, one case per example (6.4.1 .. 6.4.8).
INSTANTIATE_TEST_SUITE_P(
    Rfc6241Examples, Filter,
    ::testing::Values(
        FilterCase{"NoFilter_6_4_1", kRunning, kNoFilter, data(kUsers + kStats)},
        FilterCase{"EmptyFilter_6_4_2", kRunning, R"(<filter type="subtree"/>)", data("")},
        FilterCase{"EntireUsersSubtree_6_4_3", kRunning,
                   R"(<filter type="subtree"><top xmlns="http://example.com/schema/1.2/config">
                        <users/></top></filter>)",
                   data(kUsers)},
        FilterCase{"AllNameElements_6_4_4", kRunning,
                   R"(<filter type="subtree"><top xmlns="http://example.com/schema/1.2/config">
                        <users><user><name/></user></users></top></filter>)",
                   data(configTop("<users><user><name>root</name></user>"
                                  "<user><name>fred</name></user>"
                                  "<user><name>barney</name></user></users>"))},
        FilterCase{"OneSpecificUser_6_4_5", kRunning,
                   R"(<filter type="subtree"><top xmlns="http://example.com/schema/1.2/config">
                        <users><user><name>fred</name></user></users></top></filter>)",
                   data(configTop("<users><user><name>fred</name><type>admin</type>"
                                  "<full-name>Fred Flintstone</full-name><company-info>"
                                  "<dept>2</dept><id>2</id></company-info></user></users>"))},
        FilterCase{"SpecificElementsOfOneUser_6_4_6", kRunning,
                   R"(<filter type="subtree"><top xmlns="http://example.com/schema/1.2/config">
                        <users><user><name>fred</name><type/><full-name/></user></users>
                        </top></filter>)",
                   data(configTop("<users><user><name>fred</name><type>admin</type>"
                                  "<full-name>Fred Flintstone</full-name></user></users>"))},
        FilterCase{"MultipleSubtrees_6_4_7", kRunning,
                   R"(<filter type="subtree"><top xmlns="http://example.com/schema/1.2/config">
                        <users>
                          <user><name>root</name><company-info/></user>
                          <user><name>fred</name><company-info><id/></company-info></user>
                          <user><name>barney</name><type>superuser</type>
                                <company-info><dept/></company-info></user>
                        </users></top></filter>)",
                   data(configTop("<users><user><name>root</name><company-info><dept>1</dept>"
                                  "<id>1</id></company-info></user><user><name>fred</name>"
                                  "<company-info><id>2</id></company-info></user></users>"))},
        FilterCase{"AttributeNaming_6_4_8", kRunning,
                   R"(<filter type="subtree"><t:top xmlns:t="http://example.com/schema/1.2/stats">
                        <t:interfaces><t:interface t:ifName="eth0"/></t:interfaces>
                        </t:top></filter>)",
                   data(R"(<t:top xmlns:t="http://example.com/schema/1.2/stats"><t:interfaces>
                        <t:interface t:ifName="eth0"><t:ifInOctets>45621</t:ifInOctets>
                        <t:ifOutOctets>774344</t:ifOutOctets></t:interface>
                        </t:interfaces></t:top>)")}),
    CaseName());

// The rules one at a time, each where a plausible mistake shows.
INSTANTIATE_TEST_SUITE_P(
    Rules, Filter,
    ::testing::Values(
        FilterCase{"OtherNamespaceSelectsNothing", kRunning,
                   R"(<filter><top xmlns="urn:other"/></filter>)", data("")},
        FilterCase{"NoNamespaceMatchesAnyNamespace", kRunning,
                   R"(<filter><top xmlns=""><interfaces/></top></filter>)",
                   data(R"(<t:top xmlns:t="http://example.com/schema/1.2/stats">)" +
                        kStats.substr(kStats.find("<t:interfaces>")))},
        FilterCase{"BaseNamespaceInheritedMatchesAnyNamespace", kRunning,
                   R"(<filter><top><users><user><name>barney</name><type/></user></users></top>
                        </filter>)",
                   data(configTop("<users><user><name>barney</name><type>admin</type></user>"
                                  "</users>"))},
        FilterCase{"AttributeValueMustBeEqual", kRunning,
                   R"(<filter><t:top xmlns:t="http://example.com/schema/1.2/stats">
                        <t:interfaces><t:interface t:ifName="eth2"/></t:interfaces>
                        </t:top></filter>)",
                   data("")},
        FilterCase{"AttributeComparedByExpandedName", kRunning,
                   R"(<filter><s:top xmlns:s="http://example.com/schema/1.2/stats">
                        <s:interfaces><s:interface s:ifName="eth1"><s:ifInOctets/>
                        </s:interface></s:interfaces></s:top></filter>)",
                   data(R"(<t:top xmlns:t="http://example.com/schema/1.2/stats"><t:interfaces>
                        <t:interface t:ifName="eth1"><t:ifInOctets>1</t:ifInOctets>
                        </t:interface></t:interfaces></t:top>)")},
        FilterCase{"UnqualifiedAttributeIsNotTheQualifiedOne", kRunning,
                   R"(<filter><t:top xmlns:t="http://example.com/schema/1.2/stats">
                        <t:interfaces><t:interface ifName="eth0"/></t:interfaces>
                        </t:top></filter>)",
                   data("")},
        FilterCase{"ContentMatchTrimsWhiteSpaceOnBothSides",
                   "<top xmlns=\"urn:t\"><user><name>\n  fred \t</name><id>7</id></user></top>",
                   "<filter><top xmlns=\"urn:t\"><user><name> fred\n</name><id/></user></top>"
                   "</filter>",
                   data("<top xmlns=\"urn:t\"><user><name>fred</name><id>7</id></user></top>")},
        FilterCase{"ContentMatchComparesDecodedText",
                   "<top xmlns=\"urn:t\"><a><k>x&amp;y</k><v>1</v></a><a><k><![CDATA[x&z]]></k>"
                   "<v>2</v></a></top>",
                   "<filter><top xmlns=\"urn:t\"><a><k>x&amp;z</k></a></top></filter>",
                   data("<top xmlns=\"urn:t\"><a><k>x&amp;z</k><v>2</v></a></top>")},
        FilterCase{"EveryContentMatchSiblingMustMatch", kRunning,
                   R"(<filter><top><users><user><name>fred</name><type>superuser</type></user>
                        </users></top></filter>)",
                   data("")},
        FilterCase{"ContainmentWithoutMatchIsLeftOut", kRunning,
                   R"(<filter><top><users><user><nickname/></user></users></top></filter>)",
                   data("")},
        FilterCase{"InstancesAreUnitedEachNodeOnce", kRunning,
                   R"(<filter><top><users>
                        <user><name>root</name><type/></user>
                        <user><name/><type>superuser</type></user>
                        <user><name>root</name><company-info><id/></company-info></user>
                      </users></top></filter>)",
                   data(configTop("<users><user><name>root</name><type>superuser</type>"
                                  "<company-info><id>1</id></company-info></user></users>"))},
        FilterCase{"SeveralSubtreesInOneFilter", kRunning,
                   R"(<filter><t:top xmlns:t="http://example.com/schema/1.2/stats"/>
                        <top xmlns="http://example.com/schema/1.2/config"><users><user>
                        <name>barney</name><type/></user></users></top></filter>)",
                   data(configTop("<users><user><name>barney</name><type>admin</type></user>"
                                  "</users>") +
                        kStats)},
        FilterCase{"OnlyContentMatchesSelectTheWholeNode",
                   "<top xmlns=\"urn:t\"><tag>a</tag><tag>b</tag><other>x</other></top>",
                   "<filter><top xmlns=\"urn:t\"><tag>b</tag></top></filter>",
                   data("<top xmlns=\"urn:t\"><tag>a</tag><tag>b</tag><other>x</other></top>")},
        FilterCase{"OnlyTheMatchingEntryOfALeafList",
                   "<top xmlns=\"urn:t\"><tag>a</tag><tag>b</tag><other>x</other><more/></top>",
                   "<filter><top xmlns=\"urn:t\"><tag>b</tag><other/></top></filter>",
                   data("<top xmlns=\"urn:t\"><tag>b</tag><other>x</other></top>")}),
    CaseName());

// How a file maps to data: what the top-level nodes are, and that each
// keeps its namespaces when it stands alone in the reply.
INSTANTIATE_TEST_SUITE_P(
    Mapping, Filter,
    ::testing::Values(
        FilterCase{"OtherRootIsItselfTheNode",
                   "<config xmlns=\"urn:example:config\"><a>1</a></config>", kNoFilter,
                   data("<config xmlns=\"urn:example:config\"><a>1</a></config>")},
        FilterCase{"RootInNoNamespaceStaysInNone", "<config/>", kNoFilter,
                   data("<config xmlns=\"\"/>")},
        FilterCase{"BaseDataRootHoldsTheNodes",
                   "<data xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><a xmlns=\"urn:a\"/>"
                   "<b xmlns=\"urn:b\">2</b></data>",
                   kNoFilter, data("<a xmlns=\"urn:a\"/><b xmlns=\"urn:b\">2</b>")},
        FilterCase{"PrefixesOfTheRootGoWithTheNodes",
                   "<nc:config xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\" "
                   "xmlns:x=\"urn:x\"><x:a><x:b x:k=\"v\"/></x:a><plain><c/></plain></nc:config>",
                   kNoFilter,
                   data("<x:a xmlns:x=\"urn:x\"><x:b x:k=\"v\"/></x:a>"
                        "<plain xmlns=\"\"><c/></plain>")},
        FilterCase{"PrefixesOfTheRootGoWithFilteredNodes",
                   "<nc:config xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\" "
                   "xmlns:x=\"urn:x\"><x:a><x:b>1</x:b><x:c>2</x:c></x:a></nc:config>",
                   "<filter><a xmlns=\"urn:x\"><c/></a></filter>",
                   data("<a xmlns=\"urn:x\"><c>2</c></a>")},
        FilterCase{"OwnDeclarationWinsOverTheRoot",
                   "<config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" xmlns:p=\"urn:1\">"
                   "<p:a xmlns:p=\"urn:2\"/></config>",
                   kNoFilter, data("<a xmlns=\"urn:2\"/>")},
        FilterCase{"UnprefixedNodeOfABaseRootStaysInBase",
                   "<config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><x/></config>",
                   kNoFilter, data("<x/>")},
        FilterCase{"EmptyWrapperIsEmptyData",
                   "<?xml version=\"1.0\"?>\n<config xmlns=\"urn:ietf:params:xml:ns:netconf:"
                   "base:1.0\">\n</config>\n",
                   kNoFilter, data("")}),
    CaseName());

// The cost is counted, not timed: the comparisons of a data node with a
// filter node.

std::string users(std::size_t count)
{
    // The count-th data file: users u0 … u(count-1), each with exactly three children (name, type,
    // id). Every type is "t", so a type content match selects all of them.
    std::string out = "<top xmlns=\"urn:t\"><users>";
    for (std::size_t i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        out += "<user><name>u" + n + "</name><type>t</type><id>" + n + "</id></user>";
    }
    return out + "</users></top>";
}

// One filter instance per i, each naming user u(i*7) and asking for its id. For 10 instances the
// names run u0 … u63, and for 40 they run to u273, so with 1000 users every instance matches
// exactly one user.
std::string userFilter(std::size_t instances)
{
    std::string out = "<get-config><source><running/></source><filter><top xmlns=\"urn:t\"><users>";
    for (std::size_t i = 0; i < instances; ++i) {
        out += "<user><name>u" + std::to_string(i * 7) + "</name><id/></user>";
    }
    return out + "</users></top></filter></get-config>";
}

struct Work {
    std::size_t visits; ///< comparisons of a data node with a filter node
    std::size_t kept;   ///< data nodes in the tree, the virtual root included
    // The rendered selection, or "refused" when render() yields no value.
    std::string output;
};

// Calls the filter directly instead of going through get-config, so its comparison counter can be
// read. The tree is parsed only to the filter's depth. The request must carry a filter, since
// parsed.filter is dereferenced even when the EXPECT above fails.
Work visitsOf(std::string const& file, std::string const& request)
{
    RefHost::ReadRequest parsed = RefHost::parseReadRequest(request, true);
    EXPECT_FALSE(parsed.problem);
    RefHost::DataTree tree;
    EXPECT_EQ(tree.parse(file, parsed.filter->depth(), {}), RefHost::DataTree::Failure::None)
        << tree.failureText();
    std::size_t visits = 0;
    auto marks = parsed.filter->select(tree, &visits);
    return {visits, tree.nodes().size(), tree.render(marks, {}).value_or("refused")};
}

TEST(FilterCost, GrowsLinearlyWithTheDataAndWithTheFilter)
{
    // Three runs that differ in one factor each: the same 10-instance filter over 1000 and 4000
    // users, and 10 versus 40 instances over 1000 users.
    std::size_t const base = visitsOf(users(1000), userFilter(10)).visits;
    std::size_t const moreData = visitsOf(users(4000), userFilter(10)).visits;
    std::size_t const moreFilter = visitsOf(users(1000), userFilter(40)).visits;
    // Each of the 1000 users has to be compared at least once, so fewer visits would mean the
    // counter is not counting.
    EXPECT_GT(base, 1000u);
    // Quadrupling the data or the filter may at most quadruple the visits, plus a small constant
    // slack. A quadratic walk would exceed this bound by far.
    EXPECT_LE(moreData, 4 * base + 64) << base;
    EXPECT_LE(moreFilter, 4 * base + 64) << base;
}

TEST(FilterCost, InstancesThatShareDataEachSeeItOnce)
{
    // 40 instances, every one matching the same 1000 users by name: each
    // (user, instance) pair is compared once, children included.
    std::string request = "<get-config><source><running/></source><filter><top xmlns=\"urn:t\">"
                          "<users>";
    for (int i = 0; i < 40; ++i) {
        request += "<user><type>t</type><name/></user>";
    }
    request += "</users></top></filter></get-config>";
    auto [visits, kept, output] = visitsOf(users(1000), request);
    // 4003 nodes are kept: the virtual root, top and users, plus 1000 users with their three
    // children each. Parsing to the filter's depth drops nothing here, because the data is no
    // deeper than the filter.
    EXPECT_EQ(kept, 1u + 2 + 1000 * 4);
    // per instance and user: the user itself, and its three children
    // against the two filter children, each at most twice
    EXPECT_LE(visits, 40u * 1000u * (1 + 2 * 3 * 2) + 64);
    // No instance asks for id, so no <id> may appear. Name and type come out in data order (name
    // first), although the filter lists type first.
    EXPECT_EQ(output.find("<id>"), std::string::npos);
    EXPECT_NE(output.find("<name>u999</name><type>t</type>"), std::string::npos);
}

TEST(FilterDepth, DataFarDeeperThanTheFilterIsCopiedWithoutRecursion)
{
    // The chains under a and b are each 20000 elements deep, far deeper than a recursive copy
    // could be expected to survive on the stack.
    constexpr int kDepth = 20000;
    std::string deep;
    for (int i = 0; i < kDepth; ++i) {
        deep += "<d>";
    }
    deep += "x";
    for (int i = 0; i < kDepth; ++i) {
        deep += "</d>";
    }
    std::string file = "<top xmlns=\"urn:t\"><a>" + deep + "</a><b>" + deep + "</b></top>";
    auto [visits, kept, output] = visitsOf(
        file, "<get-config><source><running/></source><filter><top xmlns=\"urn:t\"><b/></top>"
              "</filter></get-config>");
    // Only the few nodes down to the filter's depth are compared; nothing inside the deep chains
    // is.
    EXPECT_LE(visits, 8u);
    EXPECT_EQ(kept, 4u); // the root, top, a and b: nothing below the filter's depth
    // The whole of b's chain still appears in the output verbatim, although the tree kept no node
    // below b.
    EXPECT_EQ(output, "<top xmlns=\"urn:t\"><b>" + deep + "</b></top>");
}

} // namespace
