// Records written by the XML layer: the error handler's diagnostics and the
// content handler's prefix mapping trace.
#include "XmlTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/SAX/SAXException.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace NetconfXMLTest {
namespace {

// Table entries print as their name (PrintTo): gtest would otherwise dump
// their bytes, padding included.

using NetconfXMLParser::NetconfXMLErrorHandler;

/// One record in one line: kind, function, numbers, text.
std::string describe(Kel::LogRecord const& record)
{
    // Log lines carry severity and facility, as in "Log error 3/1: text"; Audit has no numbers
    // and, like any kind value no case names, reaches the return after the switch.
    switch (record.kind) {
    case Kel::LogRecord::Kind::Log:
        return "Log " + record.function + " " + std::to_string(record.severity) + "/" +
               std::to_string(record.facility) + ": " + record.text;
    case Kel::LogRecord::Kind::Trace:
        return "Trace " + record.function + " kind " + std::to_string(record.traceKind) + ": " +
               record.text;
    case Kel::LogRecord::Kind::TraceV2:
        return "TraceV2 " + record.function + " level " + std::to_string(record.traceLevel) +
               ": " + record.text;
    case Kel::LogRecord::Kind::Audit:
        break;
    }
    return "Audit " + record.function + ": " + record.text;
}

// Maps each record to its line in capture order, so a whole capture compares as one vector and an
// empty capture gives an empty one.
std::vector<std::string> describe(std::vector<Kel::LogRecord> const& records)
{
    std::vector<std::string> lines;
    for (Kel::LogRecord const& record : records) {
        lines.push_back(describe(record));
    }
    return lines;
}

/// The error record pair of one diagnostic.
std::vector<std::string> errorRecord(std::string const& function, std::string const& text)
{
    // One diagnostic gives exactly two records in this order: a Log with severity 3 and facility
    // 1, then a TraceV2 at level 3, both with the same function and text.
    return {"Log " + function + " 3/1: " + text, "TraceV2 " + function + " level 3: " + text};
}

// ---------------------------------------------------------------------------
// Malformed requests: the parser reports the diagnostic, which is logged, and
// the parse throws. Poco reports every failure expat names through error()
// (fatalError() only wraps an error code it does not know), so these texts
// are "Error received: ...".

struct MalformedCase {
    friend void PrintTo(MalformedCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    char const* request;
    char const* function;
    char const* text;
};

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// The capture must hold only the error pair: nothing else is logged before or after the
// diagnostic, although the parse throws.
TEST_P(MalformedTest, DiagnosticLoggedAndParseThrows)
{
    // Level 3 is enough for the diagnostic to be written; the test below shows that level 2 writes
    // nothing.
    LogCapture capture(3);
    WiredParser wired;
    EXPECT_THROW(wired.parse(GetParam().request), Poco::Exception);
    EXPECT_EQ(describe(capture.records()), errorRecord(GetParam().function, GetParam().text));
}

// The same requests still throw at level 2, so the failure of the parse does not depend on whether
// the diagnostic is logged.
TEST_P(MalformedTest, NothingWrittenAtLevelTwo)
{
    LogCapture capture(2);
    WiredParser wired;
    EXPECT_THROW(wired.parse(GetParam().request), Poco::Exception);
    EXPECT_EQ(describe(capture.records()), std::vector<std::string>{});
}

// Each column counts the characters before the point of error; for Unclosed, 21 is the whole
// 21-character request, since the error is found at the end of input. In EntityAmplification each
// entity repeats the one before it ten times, so e7 would expand to 10^8 characters.
MalformedCase const malformedCases[] = {
    {"Empty", "", "error", "Error received: SAXParseException: No element found in line 1 column 0"},
    {"Unclosed", "<copy-config><target>", "error",
     "Error received: SAXParseException: No element found in line 1 column 21"},
    {"MismatchedEndTag", "<a></b>", "error",
     "Error received: SAXParseException: Tag mismatch in line 1 column 5"},
    {"DuplicateAttribute", "<a x=\"1\" x=\"2\"/>", "error",
     "Error received: SAXParseException: Duplicate attribute in line 1 column 9"},
    {"UnboundPrefix", "<p:a/>", "error",
     "Error received: SAXParseException: Unbound prefix in line 1 column 0"},
    {"UndefinedEntity", "<a>100% &bogus;</a>", "error",
     "Error received: SAXParseException: Undefined entity in line 1 column 8"},
    {"EntityAmplification",
     "<!DOCTYPE a [<!ENTITY e0 \"xxxxxxxxxx\">"
     "<!ENTITY e1 \"&e0;&e0;&e0;&e0;&e0;&e0;&e0;&e0;&e0;&e0;\">"
     "<!ENTITY e2 \"&e1;&e1;&e1;&e1;&e1;&e1;&e1;&e1;&e1;&e1;\">"
     "<!ENTITY e3 \"&e2;&e2;&e2;&e2;&e2;&e2;&e2;&e2;&e2;&e2;\">"
     "<!ENTITY e4 \"&e3;&e3;&e3;&e3;&e3;&e3;&e3;&e3;&e3;&e3;\">"
     "<!ENTITY e5 \"&e4;&e4;&e4;&e4;&e4;&e4;&e4;&e4;&e4;&e4;\">"
     "<!ENTITY e6 \"&e5;&e5;&e5;&e5;&e5;&e5;&e5;&e5;&e5;&e5;\">"
     "<!ENTITY e7 \"&e6;&e6;&e6;&e6;&e6;&e6;&e6;&e6;&e6;&e6;\">"
     "]><a>&e7;</a>",
     "error",
     "Error received: SAXParseException: Limit on input amplification factor (from DTD and "
     "entities) breached in line 1 column 428"},
};
// Both tests of MalformedTest run on every case in the table.
INSTANTIATE_TEST_SUITE_P(Parse, MalformedTest, ::testing::ValuesIn(malformedCases),
                         caseName<MalformedCase>);

// ---------------------------------------------------------------------------
// Well-formed requests: the only records are the debug traces of the prefix
// mappings, above level 7.

struct WellFormedCase {
    friend void PrintTo(WellFormedCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    // The capture level for this case; records appear only once it is above 7.
    int level;
    std::vector<std::string> records;
};

class WellFormedTest : public ::testing::TestWithParam<WellFormedCase> {};

TEST_P(WellFormedTest, WritesOnlyPrefixMappingTraces)
{
    LogCapture capture(GetParam().level);
    WiredParser wired;
    // The request puts %s and %n in a namespace URI, an attribute value and text; the expected
    // traces show urn:%s written as is.
    wired.parse("<a xmlns=\"urn:x\" xmlns:p=\"urn:%s\"><p:b k=\"%n\">%s</p:b></a>");
    EXPECT_EQ(describe(capture.records()), GetParam().records);
}

// Only the two declarations on a are traced; p:b declares none. At level 8 each mapping gives a
// Trace of kind 0 and a TraceV2 at level 14, and the default prefix shows as nothing between the
// colons.
WellFormedCase const wellFormedCases[] = {
    {"Level3", 3, {}},
    {"Level7", 7, {}},
    {"Level8",
     8,
     {"Trace startPrefixMapping kind 0: Start Prefix Mapping:  : urn:x",
      "TraceV2 startPrefixMapping level 14: Start Prefix Mapping:  : urn:x",
      "Trace startPrefixMapping kind 0: Start Prefix Mapping: p : urn:%s",
      "TraceV2 startPrefixMapping level 14: Start Prefix Mapping: p : urn:%s"}},
};
INSTANTIATE_TEST_SUITE_P(Parse, WellFormedTest, ::testing::ValuesIn(wellFormedCases),
                         caseName<WellFormedCase>);

// ---------------------------------------------------------------------------
// The three diagnostics, called directly: a non-validating parse only ever
// reports fatal errors. Each returns normally.

struct DiagnosticCase {
    friend void PrintTo(DiagnosticCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    // A pointer to member lets one test body call warning, error or fatalError.
    void (NetconfXMLErrorHandler::*report)(Poco::XML::SAXException const&);
    char const* function;
    // Put before the exception's displayText() in the expected records.
    char const* prefix;
};

class DiagnosticTest : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(DiagnosticTest, LoggedAboveLevelTwo)
{
    NetconfXMLErrorHandler handler;
    // The %s in the message checks that it reaches the records unchanged, as part of
    // displayText().
    Poco::XML::SAXException const exc("bad %s input");
    // The same handler reports at both levels; a new capture for each level keeps the records of
    // one level out of the other.
    for (int level : {2, 3}) {
        SCOPED_TRACE(level);
        LogCapture capture(level);
        (handler.*GetParam().report)(exc);
        // Level 3 expects the same Log 3/1 and TraceV2 level 3 pair for all three diagnostics,
        // warning included; level 2 expects nothing.
        std::vector<std::string> const expected =
            level > 2 ? errorRecord(GetParam().function, GetParam().prefix + exc.displayText())
                      : std::vector<std::string>{};
        EXPECT_EQ(describe(capture.records()), expected);
    }
}

DiagnosticCase const diagnosticCases[] = {
    {"Warning", &NetconfXMLErrorHandler::warning, "warning", "Warning received: "},
    {"Error", &NetconfXMLErrorHandler::error, "error", "Error received: "},
    {"FatalError", &NetconfXMLErrorHandler::fatalError, "fatalError", "Fatal Error received: "},
};
// Each diagnostic is called directly once per level, outside any parse.
INSTANTIATE_TEST_SUITE_P(Direct, DiagnosticTest, ::testing::ValuesIn(diagnosticCases),
                         caseName<DiagnosticCase>);

} // namespace
} // namespace NetconfXMLTest
