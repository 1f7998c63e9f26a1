// One request from the agent's execute call to its reply: the parameter
// rules, authorization, the data store call, the audit record, the
// rpc-errors and the traces at level 8, driven through the dlopen'ed
// extension with a real parse.
#include "ExtensionFixture.h"

#include <host/KelReturn.h>

namespace ncx::test {
namespace {

// The namespace of the base protocol. Every built request uses it as the default namespace, so the
// content handler traces one prefix mapping with an empty prefix for it.
std::string const kBase = "urn:ietf:params:xml:ns:netconf:base:1.0";

// Wraps the parameters in a copy-config element that declares the base namespace as its default,
// so copy("") gives an operation element with no parameters.
std::string copy(std::string const& body)
{
    return "<copy-config xmlns=\"" + kBase + "\">" + body + "</copy-config>";
}

std::string del(std::string const& body)
{
    return "<delete-config xmlns=\"" + kBase + "\">" + body + "</delete-config>";
}

std::string target(std::string const& body)
{
    return "<target>" + body + "</target>";
}

std::string source(std::string const& body)
{
    return "<source>" + body + "</source>";
}

std::string bad(std::string const& name)
{
    return "<bad-element>" + name + "</bad-element>";
}

// Builds the message expected in an rpc-error for a failing service code: the prefix, the host
// library's text for that code, then a full stop. Passing the code through strerror keeps the
// expectation in step with the library, even for a code it does not know, such as 12345.
std::string failure(char const* prefix, KelReturnT code)
{
    return std::string(prefix) + Kel::KelReturn::strerror(code) + ".";
}

// How the services answer in a case; the defaults grant and succeed.
struct Services {
    // Given to the host before the descriptor call. Zero lets the security service be found. The
    // case with -1 gets no initInterfaces exit trace and a "Security manager interface is not
    // supported." error record.
    int32_t securityLookup = 0;
    // A nonzero value makes the data store lookup fail. The value then shows in the initInterfaces
    // debug trace: the case with -2 traces "DataStoreSpi is not supported by MW -2".
    int32_t dataStoreLookup = 0;
    // The return code of the authorization call. A nonzero code gives an application
    // operation-failed reply, even when authorizeAnswer is true, and no data store call is made.
    KelReturnT authorizeResult = 0;
    bool authorizeAnswer = true;
    // Whether the fake writes authorizeAnswer back at all. False is expected to end in
    // access-denied even though the answer would grant.
    bool authorizeWritesAnswer = true;
    // The return code of the copy call. Any nonzero code, known or not, gives operation-failed
    // with "Operation failed due to" and an error record carrying the raw number.
    KelReturnT copyResult = 0;
    KelReturnT deleteResult = 0;
};

// Services that answer the authorization with a refusal while every lookup and call code stays
// zero.
Services denied()
{
    Services s;
    s.authorizeAnswer = false;
    return s;
}

// One row of the parameterized test: a request text, how the host answers, and everything the
// extension is expected to produce for it. The tag holds "ok" for an accepted request; otherwise
// type, tag, message and info are compared with the parsed rpc-error.
struct RequestCase {
    std::string name;
    std::string request;
    Services services;
    // Expected reply: "ok", or the rpc-error's parts.
    std::string type;
    std::string tag;
    std::string message;
    std::string info;
    std::vector<std::string> calls;        // service calls and audit records, in order
    std::vector<std::string> errorRecords; // error records, in order
    std::vector<std::string> audit;        // audit records
    // Every trace at level 8 as "function:kind:text", from the descriptor
    // call before the request to the reply.
    std::vector<std::string> traces;
};

// Lets GoogleTest print a failing parameter as its name alone instead of dumping every vector in
// the row.
void PrintTo(RequestCase const& c, std::ostream* os)
{
    *os << c.name;
}

// The call records expected from the fake security service, one per operation. The refused cases
// expect no calls at all, so authorization comes after the parameter rules.
std::string const kAuthCopy = "isAuthorized :netconf:regexp:copy-config";
std::string const kAuthDelete = "isAuthorized :netconf:regexp:delete-config";
std::string const kAuditCopyRS = "Invoke copyConfig(): source: running, target: startup";
std::string const kAuditCopySR = "Invoke copyConfig(): source: startup, target: running";
std::string const kAuditDelete = "Invoke deleteConfig(): target: startup";
// The prefix that callsAndAudit puts before audit records interleaved with service calls.
// Prefixing kAuditCopyRS with it checks that the audit comes before copyConfig.
std::string const kAudited = "audit ";
// Stands for the parser's own diagnostic, which the error handler logs.
std::string const kDiagnostic = "<parser diagnostic>";

// Takes the records by value and returns the edited copy. Each record that starts with one of the
// three parser report prefixes is replaced by kDiagnostic, so the expectations need not repeat the
// parser's wording. All other records pass through unchanged and in order.
std::vector<std::string> withDiagnosticsMarked(std::vector<std::string> records)
{
    for (std::string& record : records) {
        // rfind with a start position of 0 can only match at the front, so this is a starts-with
        // test.
        if (record.rfind("Error received: ", 0) == 0 ||
            record.rfind("Fatal Error received: ", 0) == 0 ||
            record.rfind("Warning received: ", 0) == 0) {
            record = kDiagnostic;
        }
    }
    return records;
}

using Lines = std::vector<std::string>;

// Concatenates the trace lists in the order given. An empty part adds nothing, which lets the
// cases splice optional pieces.
Lines join(std::initializer_list<Lines> parts)
{
    Lines result;
    for (Lines const& part : parts) {
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

// Traces of the descriptor call that found both services.
Lines const kDescriptorTraces = {"getKelNemValues:9: >> ", "initInterfaces:9: >> ",
                                 "initInterfaces:10: << ", "getKelNemValues:10: << "};

// A debug trace of parameter processing.
std::string pp(std::string const& text)
{
    // Kind 0 carries a debug text; kinds 9 and 10 carry the " >> " and " << " markers of entry and
    // exit.
    return "processParameters:0:" + text;
}

// The default namespace of the base protocol, as the content handler traces it.
std::string const kMapBase = "startPrefixMapping:0:Start Prefix Mapping:  : " + kBase;

// From the request's entry up to the parse.
Lines begun(std::string const& request)
{
    // Traces from execute's entry through the successful interface check into processParameters,
    // which first logs the whole request text. Every case that reaches the parse shares them; the
    // service-failure cases stop before.
    return {"execute:9: >> ", "checkInterfaces:9: >> ", "checkInterfaces:10: << ",
            "processParameters:9: >> ", pp("message at CopyDeleteConfigExtension is " + request)};
}

// The reply is sent through sendError on every refused path, and no exit trace of
// processParameters or execute follows it.
Lines const kErrorSent = {"sendError:9: >> ", "sendError:10: << "};
Lines const kParametersDone = {"processParameters:10: << "};
Lines const kAuthorized = {"authorize:9: >> ", "authorize:10: << "};
Lines const kConverted = {"convertDataStoreT:9: >> ", "convertDataStoreT:10: << "};
// After authorization, execute is entered a second time, and the data store is converted once for
// the source and once for the target. Both execute exits come after the success message.
Lines const kCopied = join({{"execute:9: >> "}, kConverted, kConverted,
                            {"execute:0:Data store copy-config is successful.", "execute:10: << ",
                             "execute:10: << "}});
// A delete converts only its target, so there is one convertDataStoreT pair against the copy's
// two.
Lines const kDeleted = join({{"execute:9: >> "}, kConverted,
                             {"execute:0:Data store delete-config is successful.",
                              "execute:10: << ", "execute:10: << "}});

// The traces of a raise with a message and an info.
Lines raised(std::string const& message, std::string const& info)
{
    // The pair of debug traces written when a parameter error is raised: the message first, then
    // the info. An empty message or info still yields its trace line.
    return {pp("error message is " + message), pp("error info is " + info)};
}

// Builds an accepted case. The services keep their granting defaults, errorRecords stays empty and
// the tag is "ok". The traces run from the descriptor call through parsing, the end of parameter
// processing and a passed authorization into the operation's own traces.
RequestCase ok(std::string name, std::string request, std::vector<std::string> calls,
               std::vector<std::string> audit, Lines parsing, Lines const& done)
{
    Lines traces = join({kDescriptorTraces, begun(request), parsing, kParametersDone,
                         kAuthorized, done});
    return {std::move(name), std::move(request), {}, "", "ok", "", "", std::move(calls), {},
            std::move(audit), std::move(traces)};
}

// A request refused by the parameter rules: no service is called. The
// traces are those after the request text's own; the reply's follow.
RequestCase refused(std::string name, std::string request, std::string tag, std::string message,
                    std::string info, Lines parsing, std::vector<std::string> errorRecords = {})
{
    // Unlike ok, there is no processParameters exit and no authorize traces: the error is sent
    // straight after the parsing traces. Every refused row is a protocol error and expects no
    // service call and no audit record.
    Lines traces = join({kDescriptorTraces, begun(request), parsing, kErrorSent});
    // The requester is not even allowed: the parameters are checked first.
    return {std::move(name), std::move(request), denied(), "protocol", std::move(tag),
            std::move(message), std::move(info), {}, std::move(errorRecords), {},
            std::move(traces)};
}

std::vector<RequestCase> requestCases()
{
    // The target stands before the source here. The trace order of readRS follows the document
    // order, which the CopySourceFirst row also checks.
    std::string const RS = target("<startup/>") + source("<running/>");
    // Adds an XML declaration, comments, prefixed names, attributes and text with CDATA inside
    // running. The expected traces show none of them as errors: only the prefix mapping and the
    // two configurations are reported.
    std::string const pretty =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- a client's comment -->\n"
        "<nc:copy-config xmlns:nc=\"" + kBase + "\" message-id=\"x\">\n"
        "  <nc:source>\n"
        "    <nc:running nc:operation=\"merge\">some text <![CDATA[<ignored/>]]></nc:running>\n"
        "  </nc:source>\n"
        "  <!-- target follows -->\n"
        "  <nc:target>\n"
        "    <nc:startup/>\n"
        "  </nc:target>\n"
        "</nc:copy-config>\n";
    std::string const prettyDelete =
        "<p:delete-config xmlns:p=\"" + kBase + "\">\n\t<p:target>\n\t\t<p:startup/>\n\t</p:target>\n</p:delete-config>";
    // The operation lies in another namespace and its parameters in two more, yet the request is
    // accepted. The rules look only at local names, and each declared prefix merely adds a mapping
    // trace.
    std::string const foreignNamespace =
        "<copy-config xmlns=\"urn:example:other\"><a:target xmlns:a=\"urn:a\"><startup/></a:target>"
        "<source><b:running xmlns:b=\"urn:b\"/></source></copy-config>";
    // The mapping trace reads "Start Prefix Mapping: <prefix> : <uri>". For a default namespace
    // the prefix is empty, which leaves the double space seen in kMapBase.
    std::string const map = "startPrefixMapping:0:Start Prefix Mapping: ";
    Lines const readRS = {kMapBase, pp("target is : startup"), pp("source is : running")};
    Lines const targetStartup = {kMapBase, pp("target is : startup")};
    Lines const duplicateTargets = raised("Duplicate targets.", bad("target"));
    Lines const duplicateSources = raised("Duplicate sources.", bad("source"));

    // The rules as the rows pin them. A text that does not parse gives bad-element "Malformed XML"
    // after the parser diagnostic. A root other than copy-config or delete-config, compared
    // case-sensitively, gives operation-not-supported naming it. A missing target is reported
    // before a missing source. A repeated target or source is refused as a duplicate before its
    // content is read, unless an unknown element stands earlier. Each configuration must be a
    // single running or startup, and delete-config accepts only startup and no source. Equal
    // source and target are refused.
    return {
        // Accepted requests.
        ok("CopyRunningToStartup", copy(RS),
           {kAuthCopy, kAudited + kAuditCopyRS, "copyConfig alice 1 2"}, {kAuditCopyRS}, readRS,
           kCopied),
        ok("CopyStartupToRunning", copy(target("<running/>") + source("<startup/>")),
           {kAuthCopy, kAudited + kAuditCopySR, "copyConfig alice 2 1"}, {kAuditCopySR},
           {kMapBase, pp("target is : running"), pp("source is : startup")}, kCopied),
        ok("CopySourceFirst", copy(source("<running/>") + target("<startup/>")),
           {kAuthCopy, kAudited + kAuditCopyRS, "copyConfig alice 1 2"}, {kAuditCopyRS},
           {kMapBase, pp("source is : running"), pp("target is : startup")}, kCopied),
        ok("CopyPrettyPrintedPrefixed", pretty,
           {kAuthCopy, kAudited + kAuditCopyRS, "copyConfig alice 1 2"}, {kAuditCopyRS},
           {map + "nc : " + kBase, pp("source is : running"), pp("target is : startup")},
           kCopied),
        ok("CopyNamespacesIgnored", foreignNamespace,
           {kAuthCopy, kAudited + kAuditCopyRS, "copyConfig alice 1 2"}, {kAuditCopyRS},
           {map + " : urn:example:other", map + "a : urn:a", map + "b : urn:b",
            pp("target is : startup"), pp("source is : running")},
           kCopied),
        ok("DeleteStartup", del(target("<startup/>")),
           {kAuthDelete, kAudited + kAuditDelete, "deleteConfig alice 2"}, {kAuditDelete},
           targetStartup, kDeleted),
        ok("DeletePrettyPrintedPrefixed", prettyDelete,
           {kAuthDelete, kAudited + kAuditDelete, "deleteConfig alice 2"}, {kAuditDelete},
           {map + "p : " + kBase, pp("target is : startup")}, kDeleted),

        // The text must parse.
        refused("MalformedXml", "<copy-config><target>", "bad-element", "Malformed XML", "", {},
                {kDiagnostic, "Malformed XML"}),
        refused("EmptyText", "", "bad-element", "Malformed XML", "", {},
                {kDiagnostic, "Malformed XML"}),
        refused("TwoRoots", copy(RS) + copy(RS), "bad-element", "Malformed XML", "", {kMapBase},
                {kDiagnostic, "Malformed XML"}),
        refused("UnboundPrefix", "<x:copy-config/>", "bad-element", "Malformed XML", "", {},
                {kDiagnostic, "Malformed XML"}),

        // Only the two operations.
        refused("GetConfig", "<get-config><source><running/></source></get-config>",
                "operation-not-supported", "get-config is not supported", "", {},
                {"get-config is not supported"}),
        refused("CaseMatters", "<Copy-Config/>", "operation-not-supported",
                "Copy-Config is not supported", "", {}, {"Copy-Config is not supported"}),

        // The shape of the operation element.
        refused("CopyWithoutParameters", copy(""), "missing-element", "", bad("target"),
                {kMapBase, pp(bad("target"))}),
        refused("CopyWithOnlyTarget", copy(target("<startup/>")), "missing-element", "",
                bad("source"), {kMapBase, pp(bad("source"))}),
        refused("CopyWithOnlySource", copy(source("<running/>")), "missing-element", "",
                bad("target"), {kMapBase, pp(bad("target"))}),
        refused("CopyWithOnlyFilter", copy("<filter/>"), "missing-element", "", bad("target"),
                {kMapBase, pp(bad("target"))}),
        refused("DeleteWithoutParameters", del(""), "missing-element", "", bad("target"),
                {kMapBase, pp(bad("target"))}),
        refused("CopyTargetSourceTarget", copy(RS + target("<running/>")), "unknown-element",
                "Duplicate targets.", bad("target"), join({{kMapBase}, duplicateTargets})),
        refused("CopySourceTargetSource",
                copy(source("<running/>") + target("<startup/>") + source("<running/>")),
                "unknown-element", "Duplicate sources.", bad("source"),
                join({{kMapBase}, duplicateSources})),
        // The first repeat is named, not a later stranger...
        refused("CopyTargetTargetFilter",
                copy(target("<startup/>") + target("<running/>") + "<filter/>"),
                "unknown-element", "Duplicate targets.", bad("target"),
                join({{kMapBase}, duplicateTargets})),
        refused("CopySourceSourceFilter",
                copy(source("<running/>") + source("<startup/>") + "<filter/>"),
                "unknown-element", "Duplicate sources.", bad("source"),
                join({{kMapBase}, duplicateSources})),
        // ...and a stranger standing before the repeat is named, not the repeat.
        refused("CopyTargetFilterTarget",
                copy(target("<startup/>") + "<filter/>" + target("<running/>")),
                "unknown-element", "", bad("filter"), {kMapBase, pp(bad("filter"))}),
        refused("CopyWithThirdElement", copy(RS + "<filter/>"), "unknown-element", "",
                bad("filter"), {kMapBase, pp(bad("filter"))}),
        refused("CopyThirdElementFirst", copy("<filter/>" + RS), "unknown-element", "",
                bad("filter"), {kMapBase, pp(bad("filter"))}),
        refused("DeleteTwoTargets", del(target("<startup/>") + target("<startup/>")),
                "unknown-element", "Duplicate targets.", bad("target"),
                join({{kMapBase}, duplicateTargets})),
        refused("DeleteTargetAndSource", del(target("<startup/>") + source("<running/>")),
                "unknown-element", "", bad("source"), {kMapBase, pp(bad("source"))}),
        refused("DeleteSourceAndTarget", del(source("<running/>") + target("<startup/>")),
                "unknown-element", "", bad("source"), {kMapBase, pp(bad("source"))}),

        // Each parameter.
        refused("CopyUnknownParameter", copy(target("<startup/>") + "<filter/>"),
                "unknown-element", "", bad("filter"),
                {kMapBase, pp("target is : startup"), pp(bad("filter"))}),
        refused("CopyTwoTargets", copy(target("<startup/>") + target("<running/>")),
                "unknown-element", "Duplicate targets.", bad("target"),
                join({targetStartup, duplicateTargets})),
        // A repeat is refused as such before its own content is looked at.
        refused("CopyTwoTargetsSecondEmpty", copy(target("<startup/>") + target("")),
                "unknown-element", "Duplicate targets.", bad("target"),
                join({targetStartup, duplicateTargets})),
        refused("CopyTwoTargetsSecondWithTwo",
                copy(target("<startup/>") + target("<running/><startup/>")), "unknown-element",
                "Duplicate targets.", bad("target"), join({targetStartup, duplicateTargets})),
        refused("CopyTwoSourcesSecondEmpty", copy(source("<running/>") + source("")),
                "unknown-element", "Duplicate sources.", bad("source"),
                join({{kMapBase, pp("source is : running")}, duplicateSources})),
        refused("TargetWithTextOnly", copy(target("running") + source("<running/>")),
                "invalid-value", "running or startup should be present in target.", "",
                {kMapBase, pp("running or startup should be present in target.")}),
        refused("TargetWithTwoConfigurations",
                copy(target("<running/><startup/>") + source("<running/>")), "unknown-element",
                "Only one configuration is allowed in target.", bad("running"),
                join({{kMapBase, pp("error string is : running")},
                      raised("Only one configuration is allowed in target.", bad("running"))})),
        refused("DeleteRunning", del(target("<running/>")), "unknown-element",
                "Target configuration running is not allowed for delete-config.",
                bad("running"),
                join({{kMapBase, pp("target is : running")},
                      raised("Target configuration running is not allowed for delete-config.",
                             bad("running"))})),
        refused("DeleteCandidate", del(target("<candidate/>")), "unknown-element",
                "candidate is not a valid target configuration.", bad("candidate"),
                join({{kMapBase, pp("target is : candidate")},
                      raised("candidate is not a valid target configuration.",
                             bad("candidate"))})),
        refused("CopyToUrl", copy(target("<url>file:///etc/passwd</url>") + source("<running/>")),
                "unknown-element", "url is not a valid target configuration.", bad("url"),
                join({{kMapBase, pp("target is : url")},
                      raised("url is not a valid target configuration.", bad("url"))})),
        refused("CopyTwoSources", copy(source("<running/>") + source("<startup/>")),
                "unknown-element", "Duplicate sources.", bad("source"),
                join({{kMapBase, pp("source is : running")}, duplicateSources})),
        refused("DeleteWithOnlySource", del(source("<running/>")), "invalid-value",
                "source in delete-config.", bad("source"),
                join({{kMapBase}, raised("source in delete-config.", bad("source"))})),
        // A source in a delete is refused as such before its content is looked at.
        refused("DeleteWithOnlyEmptySource", del(source("")), "invalid-value",
                "source in delete-config.", bad("source"),
                join({{kMapBase}, raised("source in delete-config.", bad("source"))})),
        refused("DeleteWithOnlySourceOfTwo", del(source("<running/><startup/>")),
                "invalid-value", "source in delete-config.", bad("source"),
                join({{kMapBase}, raised("source in delete-config.", bad("source"))})),
        refused("SourceEmpty", copy(target("<startup/>") + source("")), "invalid-value",
                "running or startup should be present in source.", "",
                join({targetStartup, {pp("running or startup should be present in source.")}})),
        refused("SourceWithTwoConfigurations",
                copy(target("<startup/>") + source("<startup/><running/>")), "unknown-element",
                "Only one configuration is allowed in source.", bad("startup"),
                join({targetStartup, {pp("error string is : startup")},
                      raised("Only one configuration is allowed in source.", bad("startup"))})),
        refused("CopyFromCandidate", copy(target("<startup/>") + source("<candidate/>")),
                "unknown-element", "candidate is not a valid source configuration.",
                bad("candidate"),
                join({targetStartup, {pp("source is : candidate")},
                      raised("candidate is not a valid source configuration.",
                             bad("candidate"))})),
        refused("TargetStandingFirstFailsFirst",
                copy(target("<candidate/>") + source("<candidate/>")), "unknown-element",
                "candidate is not a valid target configuration.", bad("candidate"),
                join({{kMapBase, pp("target is : candidate")},
                      raised("candidate is not a valid target configuration.",
                             bad("candidate"))})),
        refused("SourceStandingFirstFailsFirst",
                copy(source("<url/>") + target("<candidate/>")), "unknown-element",
                "url is not a valid source configuration.", bad("url"),
                join({{kMapBase, pp("source is : url")},
                      raised("url is not a valid source configuration.", bad("url"))})),
        refused("CopyRunningToRunning", copy(target("<running/>") + source("<running/>")),
                "invalid-value", "target is same as source.", "",
                {kMapBase, pp("target is : running"), pp("source is : running"),
                 pp("target is same as source.")}),
        refused("CopyStartupToStartupSourceFirst",
                copy(source("<startup/>") + target("<startup/>")), "invalid-value",
                "target is same as source.", "",
                {kMapBase, pp("source is : startup"), pp("target is : startup"),
                 pp("target is same as source.")}),

        // Services.
        {"NoSecurityService", copy(RS), {-1, 0}, "protocol", "operation-failed",
         "operation-failed", "", {}, {"Security manager interface is not supported."}, {},
         join({{"getKelNemValues:9: >> ", "initInterfaces:9: >> ", "execute:9: >> ",
                "checkInterfaces:9: >> "},
               kErrorSent})},
        {"NoDataStoreService", copy(RS), {0, -2}, "application", "operation-not-supported",
         "TavOamSpiDataStore is not implemented.", "", {},
         {"Data store interface is not supported."}, {},
         join({{"getKelNemValues:9: >> ", "initInterfaces:9: >> ",
                "initInterfaces:0:DataStoreSpi is not supported by MW -2",
                "initInterfaces:10: << ", "getKelNemValues:10: << ", "execute:9: >> ",
                "checkInterfaces:9: >> "},
               kErrorSent})},
        {"AccessDenied", copy(RS), denied(), "protocol", "access-denied", "", "", {kAuthCopy},
         {}, {},
         join({kDescriptorTraces, begun(copy(RS)), readRS, kParametersDone,
               {"authorize:9: >> ", "authorize:0:Authorization unsuccessful."}, kErrorSent})},
        {"DeleteAccessDenied", del(target("<startup/>")), denied(), "protocol", "access-denied",
         "", "", {kAuthDelete}, {}, {},
         join({kDescriptorTraces, begun(del(target("<startup/>"))), targetStartup,
               kParametersDone,
               {"authorize:9: >> ", "authorize:0:Authorization unsuccessful."}, kErrorSent})},
        {"AnswerNotWrittenIsDenial", copy(RS), {0, 0, 0, true, false}, "protocol",
         "access-denied", "", "", {kAuthCopy}, {}, {},
         join({kDescriptorTraces, begun(copy(RS)), readRS, kParametersDone,
               {"authorize:9: >> ", "authorize:0:Authorization unsuccessful."}, kErrorSent})},
        {"AuthorizationServiceFails", copy(RS), {0, 0, KEL_RETURN_BUSY, true}, "application",
         "operation-failed",
         failure("Unexpected authorization response from the system due to ", KEL_RETURN_BUSY),
         "", {kAuthCopy}, {"Authorization unsuccessful, retval=-8."}, {},
         join({kDescriptorTraces, begun(copy(RS)), readRS, kParametersDone,
               {"authorize:9: >> "}, kErrorSent})},
        {"CopyFails", copy(RS), {0, 0, 0, true, true, KEL_RETURN_NOT_FOUND}, "application",
         "operation-failed", failure("Operation failed due to ", KEL_RETURN_NOT_FOUND), "",
         {kAuthCopy, kAudited + kAuditCopyRS, "copyConfig alice 1 2"},
         {"Data store copy-config return error -4."}, {kAuditCopyRS},
         join({kDescriptorTraces, begun(copy(RS)), readRS, kParametersDone, kAuthorized,
               {"execute:9: >> "}, kConverted, kConverted, kErrorSent})},
        {"DeleteFails", del(target("<startup/>")),
         {0, 0, 0, true, true, 0, KEL_RETURN_IO_ERROR}, "application", "operation-failed",
         failure("Operation failed due to ", KEL_RETURN_IO_ERROR), "",
         {kAuthDelete, kAudited + kAuditDelete, "deleteConfig alice 2"},
         {"Data store delete-config return error -6."}, {kAuditDelete},
         join({kDescriptorTraces, begun(del(target("<startup/>"))), targetStartup, kParametersDone,
               kAuthorized, {"execute:9: >> "}, kConverted, kErrorSent})},
        {"UnknownServiceCode", copy(RS), {0, 0, 0, true, true, 12345}, "application",
         "operation-failed", failure("Operation failed due to ", 12345), "",
         {kAuthCopy, kAudited + kAuditCopyRS, "copyConfig alice 1 2"},
         {"Data store copy-config return error 12345."}, {kAuditCopyRS},
         join({kDescriptorTraces, begun(copy(RS)), readRS, kParametersDone, kAuthorized,
               {"execute:9: >> "}, kConverted, kConverted, kErrorSent})},
    };
}

// Each row runs on a fresh fixture, which provides the host fake, the loaded extension and the log
// sink.
class Request : public ExtensionTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Request, GetsTheReplyOfItsRule)
{
    RequestCase const& c = GetParam();
    // Copies the row's service answers into the host before start and before the descriptor call.
    // The lookups happen during that call, as its initInterfaces traces show.
    host.securityLookup = c.services.securityLookup;
    host.dataStoreLookup = c.services.dataStoreLookup;
    host.authorizeResult = c.services.authorizeResult;
    host.authorizeAnswer = c.services.authorizeAnswer;
    host.authorizeWritesAnswer = c.services.authorizeWritesAnswer;
    host.copyResult = c.services.copyResult;
    host.deleteResult = c.services.deleteResult;
    // The per-case trace level is set only after start, so the expected traces begin at the
    // descriptor call.
    KelNetconfExtensionsApi_1* api = extension->start(host);
    // Every trace on from the descriptor call, which looks the services up,
    // to the reply: what an operator reads when following one request.
    Kel::LoggingWrapper::instance()->set_level(8);
    KelNEMValue_1* descriptor = nullptr;
    api->getKelNemValues(&descriptor);
    expectTraceServiceCopies();
    // Keeps the descriptor call's traces, then clears the host's calls and the sink, so that the
    // later checks of calls, records and audit see only the request. The kept traces are put back
    // in front at the end, giving one list from descriptor to reply.
    std::vector<std::string> traces = traceLines();
    host.clearCalls();
    sink->clear();

    // The requester name is the "alice" seen in the expected copyConfig and deleteConfig records,
    // and the third argument is the security handle checked on each isAuthorized call below.
    FakeRequest request("alice", 7, 0xfeedULL);
    // execute returns 0 whether the reply is ok or an rpc-error. Only the null-text case below
    // returns -1.
    EXPECT_EQ(api->execute(c.request.c_str(), request.context()), 0);
    ASSERT_EQ(request.replies().size(), 1u) << "exactly one reply";
    if (c.tag == "ok") {
        EXPECT_EQ(request.replies()[0], "<ok/>\n");
    } else {
        RpcError const error = parseRpcError(request.replies()[0]);
        EXPECT_EQ(error.type, c.type);
        EXPECT_EQ(error.tag, c.tag);
        EXPECT_EQ(error.severity, "error");
        EXPECT_EQ(error.message, c.message);
        // An empty expected message means the rpc-error has no message element at all, as in the
        // missing-element rows. A present message must carry the language "en".
        EXPECT_EQ(error.hasMessage, !c.message.empty());
        if (error.hasMessage) {
            EXPECT_EQ(error.language, "en");
        }
        EXPECT_EQ(error.info, c.info);
        // Likewise, an empty expected info means no info element is present.
        EXPECT_EQ(error.hasInfo, !c.info.empty());
    }
    // The audit record of a data store call is written before the call.
    EXPECT_EQ(callsAndAudit(), c.calls);
    // Every authorization call must carry the request's security handle and the same fixed access
    // type, for copy and delete alike.
    for (HostCall const& call : host.calls()) {
        if (call.what == "isAuthorized") {
            EXPECT_EQ(call.securityHandle, 0xfeedULL);
            EXPECT_EQ(call.accessType, 5);
        }
    }
    // Parser diagnostics are masked before comparing, so only the extension's own error texts and
    // their order are checked.
    EXPECT_EQ(withDiagnosticsMarked(errorRecords()), c.errorRecords);
    EXPECT_EQ(texts(Kel::LogRecord::Kind::Audit), c.audit);
    expectTraceServiceCopies();
    // The request's traces are appended after the descriptor's, so the comparison also fixes the
    // order across the two calls.
    std::vector<std::string> const requestTraces = traceLines();
    traces.insert(traces.end(), requestTraces.begin(), requestTraces.end());
    EXPECT_EQ(traces, c.traces);
}

// Each generated test is named after its row, so the row names must be unique and valid as test
// names.
INSTANTIATE_TEST_SUITE_P(Rules, Request, ::testing::ValuesIn(requestCases()),
                         [](auto const& param) { return param.param.name; });

using RequestPath = ExtensionTest;

// Checks the audit record's header rather than its text: the prefix the logging wrapper builds for
// the requester and session, fixed severity and facility values, the execute function and the
// extension's source file.
TEST_F(RequestPath, AuditRecordCarriesTheRequesterPrefix)
{
    KelNetconfExtensionsApi_1* api = ready();
    FakeRequest request("bob", 42);
    ASSERT_EQ(api->execute(copy(target("<startup/>") + source("<running/>")).c_str(),
                           request.context()),
              0);
    std::vector<Kel::LogRecord> audit;
    for (Kel::LogRecord const& record : sink->records()) {
        if (record.kind == Kel::LogRecord::Kind::Audit) {
            audit.push_back(record);
        }
    }
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].prefix, Kel::LoggingWrapper::instance()->getNetconfLogPrefix("bob", 42));
    EXPECT_EQ(audit[0].severity, 6);
    EXPECT_EQ(audit[0].facility, 13);
    EXPECT_EQ(audit[0].function, "execute");
    EXPECT_NE(audit[0].file.find("CopyDeleteConfigExtension.cpp"), std::string::npos);
    // serviceCalls leaves the audit records out, unlike callsAndAudit, and shows the requester's
    // name passing through to the data store call.
    EXPECT_EQ(serviceCalls(), (std::vector<std::string>{kAuthCopy, "copyConfig bob 1 2"}));
}

// A null request text ends in the catch-all. There is no reply, one error record, no host call,
// and execute returns -1.
TEST_F(RequestPath, NullRequestTextIsAnUnwantedExceptionWithoutReply)
{
    KelNetconfExtensionsApi_1* api = ready();
    FakeRequest request;
    EXPECT_EQ(api->execute(nullptr, request.context()), -1);
    EXPECT_TRUE(request.replies().empty());
    EXPECT_EQ(errorRecords(), (std::vector<std::string>{"Catch unwanted exception."}));
    EXPECT_TRUE(host.calls().empty());

    // The lock was released: the next request is served.
    FakeRequest next;
    EXPECT_EQ(api->execute(copy(target("<startup/>") + source("<running/>")).c_str(),
                           next.context()),
              0);
    EXPECT_EQ(next.replies(), (std::vector<std::string>{"<ok/>\n"}));
}

// At level 2 the error records and the secondary traces are suppressed while the audit record is
// still written. A refused request still gets its full rpc-error, so the reply does not depend on
// the level.
TEST_F(RequestPath, ErrorRecordsAreWrittenOnlyAboveLevel2AndAuditAlways)
{
    KelNetconfExtensionsApi_1* api = ready();
    Kel::LoggingWrapper::instance()->set_level(2);
    // A failing copy still writes its audit record before the call, which is why exactly one audit
    // is expected.
    host.copyResult = KEL_RETURN_IO_ERROR;
    FakeRequest failing;
    api->execute(copy(target("<startup/>") + source("<running/>")).c_str(), failing.context());
    FakeRequest malformed;
    // An unterminated element makes the parse fail, and the reply must still say "Malformed XML"
    // with logging turned down.
    api->execute("<oops", malformed.context());
    EXPECT_TRUE(errorRecords().empty());
    EXPECT_TRUE(texts(Kel::LogRecord::Kind::TraceV2).empty());
    EXPECT_EQ(texts(Kel::LogRecord::Kind::Audit), (std::vector<std::string>{kAuditCopyRS}));
    // at(0) throws if no reply was sent, turning a missing reply into a test failure instead of
    // undefined behaviour.
    EXPECT_EQ(parseRpcError(malformed.replies().at(0)).message, "Malformed XML");
}

// The traces of whole requests: none up to level 7; from level 8, what an
// operator reads when following one request.
struct TraceLevelCase {
    // The logging level set before the request.
    int level;
    // Whether any trace is expected at that level.
    bool traced;
};

class TracesByLevel : public ExtensionTest, public ::testing::WithParamInterface<TraceLevelCase> {};

// The source stands before the target, so the expected debug traces name running before startup:
// parameters are traced in document order.
TEST_P(TracesByLevel, FollowTheRequestFromLevel8)
{
    KelNetconfExtensionsApi_1* api = ready();
    Kel::LoggingWrapper::instance()->set_level(GetParam().level);
    std::string const text = copy(source("<running/>") + target("<startup/>"));
    FakeRequest request;
    ASSERT_EQ(api->execute(text.c_str(), request.context()), 0);
    EXPECT_EQ(request.replies(), std::vector<std::string>{"<ok/>\n"});

    std::vector<std::string> traces;
    for (Kel::LogRecord const& record : sink->records()) {
        // Only primary traces are collected and rendered the same way as the table's traces; the
        // secondary kind is checked separately for the untraced level.
        if (record.kind == Kel::LogRecord::Kind::Trace) {
            traces.push_back(record.function + ":" + std::to_string(record.traceKind) + ":" +
                             record.text);
        }
    }
    // At level 7 neither kind of trace may appear, although the request succeeds.
    if (!GetParam().traced) {
        EXPECT_EQ(traces, std::vector<std::string>{});
        EXPECT_TRUE(texts(Kel::LogRecord::Kind::TraceV2).empty());
        return;
    }
    // The list starts at execute's entry: nothing traced before the request reaches the sink here.
    // It matches the accepted-copy path of the table with the descriptor traces left out.
    EXPECT_EQ(traces, (std::vector<std::string>{
                          "execute:9: >> ",
                          "checkInterfaces:9: >> ",
                          "checkInterfaces:10: << ",
                          "processParameters:9: >> ",
                          "processParameters:0:message at CopyDeleteConfigExtension is " + text,
                          "startPrefixMapping:0:Start Prefix Mapping:  : " + kBase,
                          "processParameters:0:source is : running",
                          "processParameters:0:target is : startup",
                          "processParameters:10: << ",
                          "authorize:9: >> ",
                          "authorize:10: << ",
                          "execute:9: >> ",
                          "convertDataStoreT:9: >> ",
                          "convertDataStoreT:10: << ",
                          "convertDataStoreT:9: >> ",
                          "convertDataStoreT:10: << ",
                          "execute:0:Data store copy-config is successful.",
                          "execute:10: << ",
                          "execute:10: << ",
                      }));
}

// Level 7 is the highest untraced level and 8 the lowest traced one, so the two cases pin the
// boundary. The tests are named Level7 and Level8.
INSTANTIATE_TEST_SUITE_P(RequestPath, TracesByLevel,
                         ::testing::Values(TraceLevelCase{7, false}, TraceLevelCase{8, true}),
                         [](auto const& param) {
                             return "Level" + std::to_string(param.param.level);
                         });

// Two configurations in the target fail inside processParameters. The trace then ends with the
// error's debug lines and sendError, with no exit of processParameters or execute after them.
TEST_F(RequestPath, AnErrorPathHasNoExitTraceAndItsDebugTracesInOrder)
{
    KelNetconfExtensionsApi_1* api = ready();
    Kel::LoggingWrapper::instance()->set_level(8);
    FakeRequest request;
    api->execute(copy(target("<running/><startup/>") + source("<running/>")).c_str(),
                 request.context());
    std::vector<std::string> traces;
    for (Kel::LogRecord const& record : sink->records()) {
        if (record.kind == Kel::LogRecord::Kind::Trace) {
            traces.push_back(record.function + ":" + std::to_string(record.traceKind) + ":" +
                             record.text);
        }
    }
    // At least six traces keep the five-line tail from reaching the first entry, so front and tail
    // are distinct traces.
    ASSERT_GE(traces.size(), 6u);
    std::vector<std::string> const tail(traces.end() - 5, traces.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "processParameters:0:error string is : running",
                        "processParameters:0:error message is Only one configuration is allowed "
                        "in target.",
                        "processParameters:0:error info is <bad-element>running</bad-element>",
                        "sendError:9: >> ",
                        "sendError:10: << ",
                    }));
    // The path still starts at execute's entry, even though no exit trace ever matches it.
    EXPECT_EQ(traces.front(), "execute:9: >> ");
}

} // namespace
} // namespace ncx::test
