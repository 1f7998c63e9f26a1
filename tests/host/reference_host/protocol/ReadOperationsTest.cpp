// The reading requests: what a <get-config> or <get> may ask and how a bad
// one is answered, and the whole <get-config> from the <rpc> to the reply.
#include "protocol/ReadOperations.h"

#include "protocol/RpcMessage.h"
#include "protocol/XmlText.h"

#include "CaseName.h"
#include "LiveHeap.h"
#include "protocol/ReadHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace {

using KelNetconfAgent::ErrorTag;
using ReadTest::canonical;
using ReadTest::StoreDir;

// Wraps inner in a <get-config> whose default namespace is the base one, so unprefixed children
// such as <source> and <filter> are in that namespace too.
std::string getConfig(std::string const& inner)
{
    return std::string("<get-config xmlns=\"") + RefHost::kBaseNamespace + "\">" + inner +
           "</get-config>";
}

// Gives depth opening <n> tags followed by as many closings, so the deepest <n> is depth levels
// below where the text is placed; nested(3) is <n><n><n></n></n></n> and nested(0) is empty.
std::string nested(int depth)
{
    std::string out;
    for (int i = 0; i < depth; ++i) {
        out += "<n>";
    }
    for (int i = 0; i < depth; ++i) {
        out += "</n>";
    }
    return out;
}

// One request that parseReadRequest must refuse. withSource goes straight through as its second
// argument: true for the <get-config> cases and false for the <get> ones. info need only occur
// somewhere in the problem's error-info, so an empty info matches whatever error-info the problem
// carries.
struct BadRequest {
    std::string name;
    std::string text;
    bool withSource;
    ErrorTag tag;
    std::string info; ///< part of the error-info
};

void PrintTo(BadRequest const& c, std::ostream* os) { *os << c.name; }

class ReadRequestProblem : public ::testing::TestWithParam<BadRequest> {};

TEST_P(ReadRequestProblem, IsAnsweredWithItsError)
{
    BadRequest const& c = GetParam();
    // depth: <rpc> 1, the operation 2, its filter 3; the limit lets the
    // filter's content go to 8
    RefHost::ReadRequest request = RefHost::parseReadRequest(c.text, c.withSource, 8, 4096);
    // Asserted rather than expected, since the next lines dereference problem.
    ASSERT_TRUE(request.problem);
    EXPECT_EQ(request.problem->tag, c.tag) << request.problem->message;
    EXPECT_NE(request.problem->info.find(c.info), std::string::npos) << request.problem->info;
}

// With the limits passed above, nested(6) puts the deepest <n> at level 9 (rpc 1, get-config 2,
// filter 3, then six more), one past 8, and 5000 bytes of text exceed the 4096 of the last
// argument; both are too-big with no error-info to check. Where a parameter appears twice, the
// second occurrence is the one named, as <startup> in TwoSources.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRequestProblem,
    ::testing::Values(
        BadRequest{"MissingSource", getConfig("<filter/>"), true, ErrorTag::MissingElement,
                   "<bad-element>source</bad-element>"},
        BadRequest{"EmptySource", getConfig("<source/>"), true, ErrorTag::MissingElement,
                   "<bad-element>source</bad-element>"},
        BadRequest{"Candidate", getConfig("<source><candidate/></source>"), true,
                   ErrorTag::InvalidValue, "<bad-element>candidate</bad-element>"},
        BadRequest{"Url", getConfig("<source><url>file:///x</url></source>"), true,
                   ErrorTag::InvalidValue, "<bad-element>url</bad-element>"},
        BadRequest{"TwoSources", getConfig("<source><running/><startup/></source>"), true,
                   ErrorTag::UnknownElement, "<bad-element>startup</bad-element>"},
        BadRequest{"XpathFilter",
                   getConfig("<source><running/></source><filter type=\"xpath\" select=\"/a\"/>"),
                   true, ErrorTag::OperationNotSupported,
                   "<bad-attribute>type</bad-attribute><bad-element>filter</bad-element>"},
        BadRequest{"UnknownFilterType",
                   getConfig("<source><running/></source><filter type=\"regex\"/>"), true,
                   ErrorTag::InvalidValue,
                   "<bad-attribute>type</bad-attribute><bad-element>filter</bad-element>"},
        BadRequest{"QualifiedXpathType",
                   "<nc:get xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><nc:filter "
                   "nc:type=\"xpath\"/></nc:get>",
                   false, ErrorTag::OperationNotSupported, "<bad-attribute>type"},
        BadRequest{"FilterDeeperThanTheLimit",
                   getConfig("<source><running/></source><filter>" + nested(6) + "</filter>"),
                   true, ErrorTag::TooBig, ""},
        BadRequest{"LongerThanTheLimit",
                   getConfig("<source><running/></source><filter><a>" + std::string(5000, 'x') +
                             "</a></filter>"),
                   true, ErrorTag::TooBig, ""},
        BadRequest{"SourceOnGet", "<get><source><running/></source></get>", false,
                   ErrorTag::UnknownElement, "<bad-element>source</bad-element>"},
        BadRequest{"UnknownParameter", getConfig("<source><running/></source><depth>2</depth>"),
                   true, ErrorTag::UnknownElement, "<bad-element>depth</bad-element>"},
        BadRequest{"TwoFilters", getConfig("<source><running/></source><filter/><filter/>"), true,
                   ErrorTag::UnknownElement, "<bad-element>filter</bad-element>"}),
    CaseName());

TEST(ReadRequest, FilterAtTheDepthLimitIsTaken)
{
    // the last element the limit allows: <rpc>, get-config, filter, and
    // five levels of filter content
    RefHost::ReadRequest request = RefHost::parseReadRequest(
        getConfig("<source><startup/></source><filter>" + nested(5) + "</filter>"), true, 8, 4096);
    ASSERT_FALSE(request.problem) << request.problem->message;
    EXPECT_EQ(request.source, TAV_DATASTORE_STARTUP);
    ASSERT_TRUE(request.filter);
    // nested(5) reaches level 8, exactly the limit given, and depth() is expected to report 5, the
    // <n> levels, rather than 8 counted from <rpc>.
    EXPECT_EQ(request.filter->depth(), 5u);
}

TEST(ReadRequest, NoFilterAndAnEmptyOneDiffer)
{
    // Both calls leave out the limits and so use parseReadRequest's defaults; the <get> form takes
    // no source.
    RefHost::ReadRequest none = RefHost::parseReadRequest("<get/>", false);
    RefHost::ReadRequest empty = RefHost::parseReadRequest("<get><filter/></get>", false);
    ASSERT_FALSE(none.problem);
    ASSERT_FALSE(empty.problem);
    // An absent filter leaves filter unset, while <filter/> yields a filter holding its own
    // element, so the two can be told apart.
    EXPECT_FALSE(none.filter);
    ASSERT_TRUE(empty.filter);
    EXPECT_EQ(empty.filter->nodes().size(), 1u); // <filter> alone
}

/// The reply to a whole <rpc> with a get-config, read from dir.
std::string reply(StoreDir const& dir, std::string const& operation,
                  RefHost::ReadReserve const& reserve = {})
{
    // Every reply in these tests answers message-id 7; the operation sits directly in the
    // base-namespace <rpc>.
    RefHost::ParsedRpc rpc = RefHost::parseRpc(
        "<rpc message-id=\"7\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">" + operation +
        "</rpc>");
    // EXPECT rather than ASSERT: a parse problem is reported, but the rpc still goes on to
    // answerGetConfig.
    EXPECT_FALSE(rpc.problem);
    // The reserve is handed on as given; the tests below pass callables that receive a running
    // byte total and return whether it may be held.
    return RefHost::answerGetConfig(rpc, dir.store(), reserve, RefHost::Defaults::kMaxDepth);
}

TEST(GetConfig, RepliesWithTheSelectedDataOfTheSource)
{
    StoreDir dir;
    dir.write("running.xml", "<config xmlns=\"urn:example:config\"><a>1</a></config>");
    // startup holds a different <a> value and an extra <b>, so a reply of <a>2</a> alone shows
    // both that the startup source was read and that the filter dropped <b>.
    dir.write("startup.xml", "<config xmlns=\"urn:example:config\"><a>2</a><b/></config>");
    std::string got = reply(dir, "<get-config><source><startup/></source><filter>"
                                 "<config xmlns=\"urn:example:config\"><a/></config></filter>"
                                 "</get-config>");
    // Both sides go through canonical, so prefixes, where declarations sit and whitespace between
    // elements do not affect the comparison.
    EXPECT_EQ(canonical(got),
              canonical("<rpc-reply message-id=\"7\" "
                        "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><data>"
                        "<config xmlns=\"urn:example:config\"><a>2</a></config>"
                        "</data></rpc-reply>"));
}

TEST(GetConfig, MissingStartupIsEmptyData)
{
    StoreDir dir;
    // No startup.xml is written: an absent source file is answered with empty <data/>, not an
    // error.
    std::string got = reply(dir, "<get-config><source><startup/></source></get-config>");
    EXPECT_EQ(canonical(got),
              canonical("<rpc-reply message-id=\"7\" "
                        "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><data/></rpc-reply>"));
}

TEST(GetConfig, FileThatIsNotWellFormedIsNamedWithTheParseError)
{
    StoreDir dir;
    // <a> is never closed, so expat meets </config> where </a> is due and reports a mismatched tag
    // on the third line.
    dir.write("running.xml", "<config xmlns=\"urn:x\">\n  <a>\n</config>\n");
    std::string got = reply(dir, "<get-config><source><running/></source></get-config>");
    EXPECT_NE(got.find("<error-tag>operation-failed</error-tag>"), std::string::npos) << got;
    EXPECT_NE(got.find("<error-type>application</error-type>"), std::string::npos) << got;
    // The error names the file by its full path under the temporary directory, then the parser's
    // position and reason.
    EXPECT_NE(got.find(dir.path("running.xml").string()), std::string::npos) << got;
    EXPECT_NE(got.find("line 3, column 2: mismatched tag"), std::string::npos) << got;
}

TEST(GetConfig, ChargesWhatItHoldsAndIsDeniedPastTheShare)
{
    StoreDir dir;
    std::string file = "<config xmlns=\"urn:x\">";
    for (int i = 0; i < 2000; ++i) {
        // Each item is 32 bytes plus the digits of i; the filter keeps only the <v> of each of the
        // 2000 items.
        file += "<item><k>" + std::to_string(i) + "</k><v>value</v></item>";
    }
    file += "</config>";
    dir.write("running.xml", file);
    std::string const request = "<get-config><source><running/></source><filter>"
                                "<config xmlns=\"urn:x\"><item><v/></item></config>"
                                "</filter></get-config>";
    std::size_t most = 0;
    // Grants every request while recording the largest total asked for, which the later shares are
    // measured against.
    std::string granted = reply(dir, request, [&most](std::size_t total) {
        most = std::max(most, total);
        return true;
    });
    // The granted run returns the selected values; the threshold below is the file size plus 3 x
    // 2000 x 48 = 288000 bytes.
    EXPECT_NE(granted.find("<v>value</v>"), std::string::npos);
    // the file, its kept elements and the output, each at least once
    EXPECT_GT(most, file.size() + 3 * 2000 * 48);

    // Three shares, each short of what the granted run reached: one byte under the file itself, a
    // kilobyte over it, and one under the peak. Denying whenever the total passes the share must
    // turn each run into resource-denied.
    for (std::size_t share : {file.size() - 1, file.size() + 1000, most - 1}) {
        std::string denied = reply(dir, request, [share](std::size_t total) {
            return total <= share;
        });
        EXPECT_NE(denied.find("<error-tag>resource-denied</error-tag>"), std::string::npos)
            << share << ": " << denied.substr(0, 300);
    }
}

// Data of about 2 MiB in shapes that make the read hold more than its
// tree of nodes: long distinct names (the name tables), many attributes and
// many namespace declarations (expat's own memory).
struct HeldShape {
    // entry(i) returns the i-th child of <list>; the test calls it until the file reaches 2 MiB.
    std::string name;
    std::function<std::string(std::size_t)> entry;
};

void PrintTo(HeldShape const& c, std::ostream* os) { *os << c.name; }

class ReadCharge : public ::testing::TestWithParam<HeldShape> {};

// Whenever the read asks for its share, the heap it holds is within what it
// asks for (a few pages of slack for the request and the reply's frame).
TEST_P(ReadCharge, CoversWhatTheReadHoldsWhenItIsHeld)
{
    // liveHeapBytes is only meaningful where liveHeapMeasurable says so; elsewhere the test is
    // skipped.
    if (!ncx::test::liveHeapMeasurable()) {
        GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
    }
    StoreDir dir;
    std::string file = "<config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><list "
                       "xmlns=\"urn:x\">";
    // Stops at the first size of at least 2 MiB, so the file can be up to one entry longer than
    // that.
    for (std::size_t i = 0; file.size() < 2 * 1024 * 1024; ++i) {
        file += GetParam().entry(i);
    }
    file += "</list></config>";
    dir.write("running.xml", file);
    // Taken after the file is built and written, so the test's own strings are part of the
    // baseline and only growth during the read counts.
    std::int64_t const before = ncx::test::liveHeapBytes();
    std::int64_t worst = 0;
    std::size_t most = 0;
    // <absent/> selects nothing, keeping the reply small so that what is measured is the read's
    // own holding.
    std::string got = reply(
        dir,
        "<get-config><source><running/></source><filter><list xmlns=\"urn:x\"><absent/></list>"
        "</filter></get-config>",
        [&](std::size_t total) {
            // Heap grown since the baseline minus the total charged so far; a positive worst means
            // memory held beyond the charge at that moment.
            worst = std::max(worst, ncx::test::liveHeapBytes() - before -
                                        static_cast<std::int64_t>(total));
            most = std::max(most, total);
            return true;
        });
    EXPECT_EQ(got.find("rpc-error"), std::string::npos) << got.substr(0, 300);
    // The read must have charged more than the size of the file it read.
    EXPECT_GT(most, file.size());
    EXPECT_LT(worst, 64 * 1024) << "bytes held beyond the charge";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadCharge,
    ::testing::Values(
        HeldShape{"LongDistinctNames",
                  [](std::size_t i) {
                      // 2000 'n' plus the index keeps every name distinct, so no two elements
                      // share a name.
                      std::string name = std::string(2000, 'n') + std::to_string(i);
                      return "<" + name + "/>";
                  }},
        HeldShape{"ManyAttributes",
                  [](std::size_t i) {
                      std::string e = "<e";
                      for (int a = 0; a < 2000; ++a) {
                          // 2000 attributes a0 to a1999 on each element, all with the value i.
                          e += " a" + std::to_string(a) + "=\"" + std::to_string(i) + "\"";
                      }
                      return e + "/>";
                  }},
        HeldShape{"ManyDeclarations",
                  [](std::size_t i) {
                      std::string e = "<e";
                      for (int d = 0; d < 2000; ++d) {
                          // 2000 prefix declarations p0 to p1999 per element, each to a URI that
                          // carries i, so the URIs differ from element to element.
                          e += " xmlns:p" + std::to_string(d) + "=\"urn:" + std::to_string(i) +
                               "\"";
                      }
                      return e + "/>";
                  }}),
    CaseName());

} // namespace

