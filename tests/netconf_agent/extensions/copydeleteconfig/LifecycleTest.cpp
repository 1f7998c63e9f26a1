// The extension's life with the middleware and the agent: registration, the
// records and arrays it hands over, start/stop/terminate, and the descriptor
// call that acquires the service interfaces.
#include "ExtensionFixture.h"

#include <host/KelCommon.h>

#include <cstring>

namespace ncx::test {
namespace {

// Turns a null field into the text "(null)", so an identity with a missing part still prints, as
// in "(null)/TavMwSpiLog/1".
std::string orNull(char const* text)
{
    return text == nullptr ? "(null)" : text;
}

// Joins component name, interface name and version with '/'; it dereferences id, so the caller
// must pass a non-null entry.
std::string identity(TavMgmtSpiInterface_1 const* id)
{
    return orNull(id->componentName) + "/" + orNull(id->interfaceName) + "/" +
           orNull(id->interfaceVersion);
}

// Walks a null-terminated array of interface pointers and stops at the first null entry; the array
// pointer itself must not be null, and an array whose first entry is null gives an empty vector.
std::vector<std::string> identities(TavMgmtSpiInterface_1** array)
{
    std::vector<std::string> result;
    for (; *array != nullptr; ++array) {
        result.push_back(identity(*array));
    }
    return result;
}

// A well-formed copy from running to startup, which gets "<ok/>" once both services have been
// found.
char const* const kCopy = "<copy-config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
                          "<target><startup/></target><source><running/></source></copy-config>";

using Lifecycle = ExtensionTest;

TEST_F(Lifecycle, InitRegistersTheComponentRecordWithItsInterfaces)
{
    // The argument string is not looked at; the host records, in order, a lookup of portal version
    // 3, then version 1, then the registration.
    ASSERT_EQ(extension->tavLCMinit(host.accessor(), "ignored"), 0);
    EXPECT_EQ(host.callNames(),
              (std::vector<std::string>{"getPortal 3", "getPortal 1", "registerComponent"}));

    TavMgmtSpiComponent_2* component = host.registered();
    ASSERT_NE(component, nullptr);
    EXPECT_STREQ(component->componentName, "KelNetconfExtensionCopyDeleteConfig");
    EXPECT_STREQ(component->interfaceName, "TavMgmtSpiComponent");
    EXPECT_STREQ(component->interfaceVersion, "2");

    // The component provides exactly one interface, the extension API.
    EXPECT_EQ(identities(component->interfaceArray),
              (std::vector<std::string>{
                  "KelNetconfExtensionCopyDeleteConfig/KelNetconfExtensionsApi/1"}));
    // Dependencies come in this order: the portal, security management, log, then trace; the trace
    // entry carries no version, so it prints "(null)".
    EXPECT_EQ(identities(component->dependencyArray),
              (std::vector<std::string>{
                  identity(&Kel::Portal::COMP_ID),
                  "KelOamSpiSecurityManagementService/KelOamSpiSecurityManagement/1",
                  "(null)/TavMwSpiLog/1", "(null)/TavMwSpiTrace/(null)"}));
    // The first dependency is the portal's own identity object, compared by address, not an equal
    // copy.
    EXPECT_EQ(component->dependencyArray[0], &Kel::Portal::COMP_ID);
    // The data store is only an optional dependency, which is why a missing data store does not
    // stop registration.
    EXPECT_EQ(identities(component->optionalDependencyArray),
              (std::vector<std::string>{"(null)/TavOamSpiDataStore/1"}));

    // The API record the component offers must expose both entry points the agent calls.
    KelNetconfExtensionsApi_1* api = providedApi(component);
    ASSERT_NE(api, nullptr);
    EXPECT_NE(api->getKelNemValues, nullptr);
    EXPECT_NE(api->execute, nullptr);

    // Start and stop accept any reason value, including negative ones and the largest 32-bit
    // value, and always return 0.
    for (TavStateChangeReason reason : {0, 1, -1, 0x7fffffff}) {
        EXPECT_EQ(component->start(reason), 0);
        EXPECT_EQ(component->stop(reason), 0);
    }
}

TEST_F(Lifecycle, SecondInitRebuildsTheSameArraysAndRegistersTheSameRecord)
{
    ASSERT_EQ(extension->tavLCMinit(host.accessor(), nullptr), 0);
    TavMgmtSpiComponent_2* first = host.registered();
    std::vector<std::string> const dependencies = identities(first->dependencyArray);
    KelNetconfExtensionsApi_1* api = providedApi(first);

    // A second init registers the same record address again; its arrays are rebuilt rather than
    // appended to, so each keeps its earlier length and contents.
    ASSERT_EQ(extension->tavLCMinit(host.accessor(), nullptr), 0);
    EXPECT_EQ(host.registered(), first);
    EXPECT_EQ(identities(first->dependencyArray), dependencies);
    EXPECT_EQ(identities(first->interfaceArray).size(), 1u);
    EXPECT_EQ(identities(first->optionalDependencyArray).size(), 1u);
    EXPECT_EQ(providedApi(first), api);
}

// Init that finds no portal of version "3" (or no accessor to ask) fails
// with -1, registers nothing, and leaves terminate nothing to undo.
struct InitFailureCase {
    char const* name;
    bool withAccessor;
    // Host call names expected from the failed init, in order.
    std::vector<std::string> calls;
};

class InitFailure : public ExtensionTest, public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(InitFailure, NothingIsRegistered)
{
    // The host offers no version 3 portal; init still asks for version 1 afterwards, but that
    // alone is not enough to succeed.
    host.offerPortal3 = false;
    // Without an accessor init fails before making any host call, so the expected call list is
    // empty.
    TavPortalAccessor* const accessor = GetParam().withAccessor ? host.accessor() : nullptr;
    EXPECT_EQ(extension->tavLCMinit(accessor, ""), -1);
    EXPECT_EQ(host.callNames(), GetParam().calls);
    EXPECT_EQ(host.registered(), nullptr);

    host.clearCalls();
    // Terminate after a failed init returns 0 and calls nothing, because nothing was registered.
    EXPECT_EQ(extension->tavLCMterminate(), 0);
    EXPECT_TRUE(host.calls().empty());
}

// The case name doubles as the gtest name, e.g.
// "Lifecycle/InitFailure.NothingIsRegistered/WithoutPortal3".
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, InitFailure,
    ::testing::Values(InitFailureCase{"WithoutPortal3", true, {"getPortal 3", "getPortal 1"}},
                      InitFailureCase{"WithoutAccessor", false, {}}),
    [](auto const& param) { return std::string(param.param.name); });

TEST_F(Lifecycle, WithoutPortal1RegistrationProceeds)
{
    // Only the version 3 portal is required; a missing version 1 portal does not block
    // registration.
    host.offerPortal1 = false;
    EXPECT_EQ(extension->tavLCMinit(host.accessor(), ""), 0);
    EXPECT_NE(host.registered(), nullptr);
}

TEST_F(Lifecycle, FailedRegistrationReturnsItsCodeAndTerminateStillUnregisters)
{
    // The host's registration code, here -8, is returned unchanged as the init result.
    host.registerResult = -8;
    EXPECT_EQ(extension->tavLCMinit(host.accessor(), ""), -8);

    host.clearCalls();
    host.unregisterResult = -3;
    // Even after a failed registration, terminate calls unregister and passes its code, here -3,
    // back to the caller.
    EXPECT_EQ(extension->tavLCMterminate(), -3);
    EXPECT_EQ(host.callNames(), (std::vector<std::string>{"unregisterComponent"}));
}

TEST_F(Lifecycle, TerminateUnregistersOnceAndOnlyWithAPortal)
{
    // Never initialised: no host call.
    EXPECT_EQ(extension->tavLCMterminate(), 0);
    EXPECT_TRUE(host.calls().empty());

    ASSERT_EQ(extension->tavLCMinit(host.accessor(), ""), 0);
    void const* record = host.registered();
    host.clearCalls();
    EXPECT_EQ(extension->tavLCMterminate(), 0);
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(host.calls()[0].what, "unregisterComponent");
    // Unregister receives the very record that init registered.
    EXPECT_EQ(host.calls()[0].record, record);

    host.clearCalls();
    // A second terminate makes no host call: unregistering happens at most once per registration.
    EXPECT_EQ(extension->tavLCMterminate(), 0);
    EXPECT_TRUE(host.calls().empty());
}

TEST_F(Lifecycle, DescriptorListsTheOperationsNamespaceAndCapability)
{
    // The component is registered and started, but no descriptor call has been made yet, so no
    // service has been looked up.
    KelNetconfExtensionsApi_1* api = extension->start(host);
    host.clearCalls();

    KelNEMValue_1* descriptor = nullptr;
    ASSERT_EQ(api->getKelNemValues(&descriptor), 0);
    ASSERT_NE(descriptor, nullptr);
    // Both the operation list and the capability list are null-terminated arrays of strings.
    EXPECT_STREQ(descriptor->operations[0], "copy-config");
    EXPECT_STREQ(descriptor->operations[1], "delete-config");
    EXPECT_EQ(descriptor->operations[2], nullptr);
    EXPECT_STREQ(descriptor->namespaceUri, "urn:ietf:params:xml:ns:netconf:base:1.0");
    EXPECT_STREQ(descriptor->capabilities[0], "urn:ietf:params:netconf:capability:startup:1.0");
    EXPECT_EQ(descriptor->capabilities[1], nullptr);
    // The security service is looked up before the data store.
    EXPECT_EQ(host.callNames(),
              (std::vector<std::string>{"getInterface KelOamSpiSecurityManagement",
                                        "getInterface TavOamSpiDataStore"}));
    EXPECT_EQ(host.calls()[0].requester, "KelOamSpiSecurityManagementService/1");
    // The data store is asked for with an empty component name, matching its
    // "(null)/TavOamSpiDataStore/1" dependency entry.
    EXPECT_EQ(host.calls()[1].requester, "/1");

    // Every call looks both services up again and hands out the same record.
    host.clearCalls();
    KelNEMValue_1* again = nullptr;
    ASSERT_EQ(api->getKelNemValues(&again), 0);
    // Every call hands out the same descriptor record and repeats both lookups, so a later call
    // can change which services requests see.
    EXPECT_EQ(again, descriptor);
    EXPECT_EQ(host.calls().size(), 2u);
}

// What a request gets after the descriptor call found the services as the
// middleware offered them.
struct LookupCase {
    char const* name;
    int32_t securityLookup;
    int32_t dataStoreLookup;
    // Return code of the descriptor call.
    int descriptorResult;
    // Host calls the descriptor call makes, in order.
    std::vector<std::string> lookups;
    std::vector<std::string> errorRecords; // of the descriptor call
    char const* replyType;                 // of a valid request afterwards
    char const* replyTag;
    char const* replyMessage;
    std::vector<std::string> requestRecords;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(LookupCase const& c, std::ostream* os)
{
    *os << c.name;
}

class Lookup : public ExtensionTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, DescriptorCallDecidesWhatRequestsGet)
{
    LookupCase const& c = GetParam();
    host.securityLookup = c.securityLookup;
    host.dataStoreLookup = c.dataStoreLookup;
    // The lookup results are set before start but only take effect at the descriptor call, which
    // is what performs the lookups.
    KelNetconfExtensionsApi_1* api = extension->start(host);
    host.clearCalls();

    KelNEMValue_1* descriptor = nullptr;
    EXPECT_EQ(api->getKelNemValues(&descriptor), c.descriptorResult);
    // The descriptor is written out even when the call returns -1.
    EXPECT_NE(descriptor, nullptr) << "the descriptor is handed out first";
    EXPECT_EQ(host.callNames(), c.lookups);
    EXPECT_EQ(errorRecords(), c.errorRecords);

    host.clearCalls();
    sink->clear();
    FakeRequest request;
    // A malformed request shows that a missing service is reported before
    // the text is parsed.
    char const* text = c.replyTag == nullptr ? kCopy : "<copy-config";
    EXPECT_EQ(api->execute(text, request.context()), 0);
    ASSERT_EQ(request.replies().size(), 1u);
    if (c.replyTag == nullptr) {
        EXPECT_EQ(request.replies()[0], "<ok/>\n");
        return;
    }
    RpcError const error = parseRpcError(request.replies()[0]);
    EXPECT_EQ(error.type, c.replyType);
    EXPECT_EQ(error.tag, c.replyTag);
    EXPECT_EQ(error.message, c.replyMessage);
    EXPECT_EQ(error.language, "en");
    EXPECT_FALSE(error.hasInfo);
    EXPECT_EQ(errorRecords(), c.requestRecords);
    // A request that is refused for a missing service makes no security or data store call at all.
    EXPECT_TRUE(host.calls().empty()) << "no service is called";
}

// Data store result -2 counts as not offered (descriptor result 0, no error record), while -7 is a
// failure (result -1 with a record). A security failure stops before the data store lookup and is
// reported as protocol/operation-failed; a missing data store is reported as
// application/operation-not-supported.
LookupCase const lookupCases[] = {
    {"BothFound", 0, 0, 0,
     {"getInterface KelOamSpiSecurityManagement", "getInterface TavOamSpiDataStore"}, {},
     nullptr, nullptr, nullptr, {}},
    {"NoDataStoreService", 0, -2, 0,
     {"getInterface KelOamSpiSecurityManagement", "getInterface TavOamSpiDataStore"}, {},
     "application", "operation-not-supported", "TavOamSpiDataStore is not implemented.",
     {"Data store interface is not supported."}},
    {"DataStoreLookupFails", 0, -7, -1,
     {"getInterface KelOamSpiSecurityManagement", "getInterface TavOamSpiDataStore"},
     {"get data store interface failed retval -7"}, "application", "operation-not-supported",
     "TavOamSpiDataStore is not implemented.", {"Data store interface is not supported."}},
    {"SecurityLookupFails", -1, 0, -1, {"getInterface KelOamSpiSecurityManagement"},
     {"get security Interface failed retval -1"}, "protocol", "operation-failed",
     "operation-failed", {"Security manager interface is not supported."}},
    {"NothingOffered", -2, -2, -1, {"getInterface KelOamSpiSecurityManagement"},
     {"get security Interface failed retval -2"}, "protocol", "operation-failed",
     "operation-failed", {"Security manager interface is not supported."}},
};

INSTANTIATE_TEST_SUITE_P(Services, Lookup, ::testing::ValuesIn(lookupCases),
                         [](auto const& param) { return std::string(param.param.name); });

TEST_F(Lifecycle, RequestBeforeTheDescriptorCallFindsNoServices)
{
    // No descriptor call precedes this request, so no interfaces are held and the security check
    // fails first.
    KelNetconfExtensionsApi_1* api = extension->start(host);
    FakeRequest request;
    EXPECT_EQ(api->execute(kCopy, request.context()), 0);
    ASSERT_EQ(request.replies().size(), 1u);
    RpcError const error = parseRpcError(request.replies()[0]);
    EXPECT_EQ(error.tag, "operation-failed");
    EXPECT_EQ(error.message, "operation-failed");
}

TEST_F(Lifecycle, DescriptorWithoutPortalFails)
{
    host.offerPortal3 = false;
    ASSERT_EQ(extension->tavLCMinit(host.accessor(), ""), -1);
    // The agent may still find the record through another way in; take it
    // from a second, successful registration of the same library.
    host.offerPortal3 = true;
    ASSERT_EQ(extension->tavLCMinit(host.accessor(), ""), 0);
    KelNetconfExtensionsApi_1* api = providedApi(host.registered());
    // After terminate the extension has no portal, so the descriptor call below cannot look
    // anything up.
    ASSERT_EQ(extension->tavLCMterminate(), 0);
    sink->clear();

    KelNEMValue_1* descriptor = nullptr;
    // The call fails with -1, yet still writes out the descriptor record.
    EXPECT_EQ(api->getKelNemValues(&descriptor), -1);
    EXPECT_NE(descriptor, nullptr);
    EXPECT_EQ(errorRecords(), (std::vector<std::string>{"_portal is NULL"}));
}

TEST_F(Lifecycle, RecordsKeepTheirAddressesForTheLifeOfTheLibrary)
{
    KelNetconfExtensionsApi_1* api = extension->start(host);
    TavMgmtSpiComponent_2* component = host.registered();
    KelNEMValue_1* descriptor = nullptr;
    api->getKelNemValues(&descriptor);
    ASSERT_EQ(extension->tavLCMterminate(), 0);
    ASSERT_EQ(extension->tavLCMinit(host.accessor(), ""), 0);
    // Terminate followed by a new init re-registers the same component record and hands out the
    // same API record.
    EXPECT_EQ(host.registered(), component);
    EXPECT_EQ(providedApi(component), api);

    // After terminate the interfaces are still held: requests still work.
    ASSERT_EQ(extension->tavLCMterminate(), 0);
    FakeRequest request;
    EXPECT_EQ(api->execute(kCopy, request.context()), 0);
    // The request runs on the interfaces the earlier descriptor call found, although the component
    // is no longer registered.
    EXPECT_EQ(request.replies(), (std::vector<std::string>{"<ok/>\n"}));
}

TEST_F(Lifecycle, TracesAtLevel8CoverTheLifecycleButNotTheEntryPoints)
{
    // Level 8 turns on the trace records; the expected list shows that none come from tavLCMinit
    // or tavLCMterminate themselves.
    Kel::LoggingWrapper::instance()->set_level(8);
    KelNetconfExtensionsApi_1* api = extension->start(host);
    KelNEMValue_1* descriptor = nullptr;
    api->getKelNemValues(&descriptor);
    host.registered()->stop(42);

    std::vector<std::string> functions;
    for (Kel::LogRecord const& record : sink->records()) {
        if (record.kind == Kel::LogRecord::Kind::Trace) {
            functions.push_back(record.function + ":" + std::to_string(record.traceKind) + ":" +
                                record.text);
        }
    }
    // Kind 9 pairs with " >> " on entry and kind 10 with " << " on exit; kind 0 carries a text,
    // such as the stop reason 42 passed above.
    EXPECT_EQ(functions, (std::vector<std::string>{
                             "CopyDeleteConfigExtension:9: >> ",
                             "CopyDeleteConfigExtension:10: << ",
                             "initialize:9: >> ",
                             "initialize:10: << ",
                             "start:9: >> ",
                             "start:0:Reason: 0",
                             "start:10: << ",
                             "getKelNemValues:9: >> ",
                             "initInterfaces:9: >> ",
                             "initInterfaces:10: << ",
                             "getKelNemValues:10: << ",
                             "stop:9: >> ",
                             "stop:0:Reason: 42",
                             "stop:10: << ",
                         }));
    // Each trace goes to the trace service too, at level 14.
    expectTraceServiceCopies();
    std::vector<std::string> const v2 = texts(Kel::LogRecord::Kind::TraceV2);
    // Each trace record has exactly one trace-service copy, and no other records reach the trace
    // service at this point.
    EXPECT_EQ(v2.size(), functions.size());
    for (Kel::LogRecord const& record : sink->records()) {
        if (record.kind == Kel::LogRecord::Kind::TraceV2) {
            EXPECT_EQ(record.traceLevel, 14);
            // The copy names the extension's source file and a positive line number.
            EXPECT_NE(record.file.find("CopyDeleteConfigExtension.cpp"), std::string::npos);
            EXPECT_GT(record.line, 0);
        }
    }
}

} // namespace
} // namespace ncx::test
