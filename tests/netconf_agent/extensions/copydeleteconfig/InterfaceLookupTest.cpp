// The service interfaces as a request sees them: what a failed lookup leaves
// behind, and a lookup that publishes a new value while a request runs.
#include "ExtensionFixture.h"

#include <ostream>
#include <string>
#include <vector>

namespace ncx::test {
namespace {

char const* const kCopy = "<copy-config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
                          "<target><startup/></target><source><running/></source></copy-config>";

template <class Case>
std::string caseName(::testing::TestParamInfo<Case> const& entry)
{
    return entry.param.name;
}

/// "ok" for the "<ok/>" reply, else the error tag; "none" without a reply.
std::string outcome(FakeRequest const& request)
{
    if (request.replies().size() != 1) {
        return "replies: " + std::to_string(request.replies().size());
    }
    std::string const& reply = request.replies().front();
    return reply == "<ok/>\n" ? "ok" : parseRpcError(reply).tag;
}

// A second descriptor call whose lookups fail, after a first one that
// succeeded (or without one).
struct LookupCase {
    friend void PrintTo(LookupCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    bool firstLookupsSucceed;
    int32_t securityLookup;
    int32_t dataStoreLookup;
    bool leavesOut;
    std::string outcome;
    std::vector<std::string> serviceCalls;
};

std::vector<std::string> const kCopied = {"isAuthorized :netconf:regexp:copy-config",
                                          "copyConfig alice 1 2"};

LookupCase const lookupCases[] = {
    // The lookup starts from the interface we hold: a portal that leaves it
    // alone on failure leaves us with it.
    {"UntouchedAfterSuccessKeepsBoth", true, -1, -1, true, "ok", kCopied},
    {"UntouchedDataStoreAfterSuccessKept", true, 0, -1, true, "ok", kCopied},
    {"UntouchedOnFirstLookupIsMissing", false, -1, 0, true, "operation-failed", {}},
    {"UntouchedDataStoreOnFirstLookupIsMissing", false, 0, -1, true, "operation-not-supported",
     {}},
    {"NullAfterSuccessIsMissing", true, -1, 0, false, "operation-failed", {}},
    {"NullDataStoreAfterSuccessIsMissing", true, 0, -1, false, "operation-not-supported", {}},
};

class InterfaceLookup : public ExtensionTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(InterfaceLookup, RequestUsesWhatTheLookupsLeft)
{
    LookupCase const& entry = GetParam();
    if (!entry.firstLookupsSucceed) {
        host.securityLookup = entry.securityLookup;
        host.dataStoreLookup = entry.dataStoreLookup;
        host.lookupFailureLeavesOut = entry.leavesOut;
    }
    KelNetconfExtensionsApi_1* api = ready();
    host.securityLookup = entry.securityLookup;
    host.dataStoreLookup = entry.dataStoreLookup;
    host.lookupFailureLeavesOut = entry.leavesOut;
    KelNEMValue_1* descriptor = nullptr;
    EXPECT_EQ(api->getKelNemValues(&descriptor), -1);
    host.clearCalls();

    FakeRequest request;
    EXPECT_EQ(api->execute(kCopy, request.context()), 0);
    EXPECT_EQ(outcome(request), entry.outcome);
    EXPECT_EQ(serviceCalls(), entry.serviceCalls);
}

INSTANTIATE_TEST_SUITE_P(Failures, InterfaceLookup, ::testing::ValuesIn(lookupCases),
                         caseName<LookupCase>);

// The agent asks for the descriptor again in the middle of a request (here
// from inside the authorization call) and the lookups now fail: the request
// goes on with the interfaces it started with and gets its one reply; the
// next request sees what the lookups left.
struct MidRequestCase {
    friend void PrintTo(MidRequestCase const& entry, std::ostream* out) { *out << entry.name; }

    char const* name;
    int32_t securityLookup;
    int32_t dataStoreLookup;
    bool leavesOut;
    std::string nextOutcome;
};

MidRequestCase const midRequestCases[] = {
    {"NullDataStorePublished", 0, -1, false, "operation-not-supported"},
    {"NullSecurityPublished", -1, 0, false, "operation-failed"},
    {"DataStoreOutParameterUntouched", 0, -1, true, "ok"},
    {"BothOutParametersUntouched", -1, -1, true, "ok"},
};

class LookupDuringRequest : public ExtensionTest,
                            public ::testing::WithParamInterface<MidRequestCase> {};

TEST_P(LookupDuringRequest, RequestKeepsItsInterfaces)
{
    KelNetconfExtensionsApi_1* api = ready();
    int descriptorResult = 0;
    host.duringAuthorize = [&] {
        host.securityLookup = GetParam().securityLookup;
        host.dataStoreLookup = GetParam().dataStoreLookup;
        host.lookupFailureLeavesOut = GetParam().leavesOut;
        KelNEMValue_1* descriptor = nullptr;
        descriptorResult = api->getKelNemValues(&descriptor);
    };
    FakeRequest request;
    EXPECT_EQ(api->execute(kCopy, request.context()), 0);
    EXPECT_EQ(descriptorResult, -1);
    EXPECT_EQ(outcome(request), "ok");
    EXPECT_EQ(serviceCalls(), kCopied);

    host.duringAuthorize = nullptr;
    host.clearCalls();
    FakeRequest next;
    EXPECT_EQ(api->execute(kCopy, next.context()), 0);
    EXPECT_EQ(outcome(next), GetParam().nextOutcome);
}

INSTANTIATE_TEST_SUITE_P(Failures, LookupDuringRequest, ::testing::ValuesIn(midRequestCases),
                         caseName<MidRequestCase>);

} // namespace
} // namespace ncx::test
