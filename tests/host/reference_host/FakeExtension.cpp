// A small extension module for the loader tests. FAKE_VARIANT picks how it
// misbehaves; every call that the host makes into it, and every answer of
// the host's portal, is recorded and read back through
// fakeExtensionEvents().
#include <host/KelNetconfExtensionsApi.h>
#include <host/TavMgmtSpi.h>

#include <string>

// Each value picks one misbehaviour of the build; FAKE_VARIANT is compared with these in the
// entries below.
#define FAKE_OK 0
#define FAKE_NO_TERMINATE 1
#define FAKE_INIT_FAILS 2
#define FAKE_NO_REGISTER 3
#define FAKE_WRONG_RECORD 4
#define FAKE_START_FAILS 5
#define FAKE_NO_API 6
#define FAKE_NEM_FAILS 7

#ifndef FAKE_VARIANT
#error FAKE_VARIANT must be defined
#endif

// extern "C" and default visibility keep the entry names unmangled and exported, so they can be
// looked up by name in the built library.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Comma-separated log of everything that happened, shared by all entries; it is cleared only by
// fakeExtensionReset.
std::string events;
// Set in tavLCMinit; lookup and tavLCMterminate dereference it without a check, so init must have
// run first.
TavPortal* portal = nullptr;

// A comma goes in only between events, so after a reset the log starts again without a leading
// comma.
void note(std::string const& event)
{
    if (!events.empty()) {
        events += ',';
    }
    events += event;
}

KelReturnT startEntry(TavStateChangeReason reason)
{
    note("start:" + std::to_string(reason));
    // Only the START_FAILS build reports a failed start, with -8; stop always succeeds.
    return FAKE_VARIANT == FAKE_START_FAILS ? -8 : 0;
}

KelReturnT stopEntry(TavStateChangeReason reason)
{
    note("stop:" + std::to_string(reason));
    return 0;
}

// Records the portal's return code, followed by "=" and the interface name when a record came
// back; a lookup that finds nothing stays as the bare code, because record stays null.
std::string lookup(char const* component, char const* interface, char const* version)
{
    void* record = nullptr;
    int32_t rc = portal->getInterface(component, interface, version, &record);
    std::string result = std::to_string(rc);
    if (record != nullptr) {
        result += '=';
        result += static_cast<TavMgmtSpiInterface_1*>(record)->interfaceName;
    }
    return result;
}

// Null-terminated lists of operation names and capability URNs for the descriptor that
// getKelNemValuesEntry hands out.
char const* const operations[] = {"frob", "twiddle", nullptr};
char const* const capabilities[] = {"urn:fake:cap:1.0", nullptr};
KelNEMValue_1 descriptor = {operations, "urn:fake", capabilities};

// Gives out the static descriptor, then probes the portal with a set of lookups (by component, by
// any component, by a wrong component, and by wrong version) so the test can read each result from
// the log.
int getKelNemValuesEntry(KelNEMValue_1** values)
{
    *values = &descriptor;
    note("nem");
    note("security:" + lookup("KelOamSpiSecurityManagementService", "KelOamSpiSecurityManagement", "1"));
    note("security-any:" + lookup(nullptr, "KelOamSpiSecurityManagement", "1"));
    note("security-other:" + lookup("SomeoneElse", "KelOamSpiSecurityManagement", "1"));
    note("store:" + lookup(nullptr, "TavOamSpiDataStore", "1"));
    note("store-v2:" + lookup(nullptr, "TavOamSpiDataStore", "2"));
    note("log:" + lookup(nullptr, "TavMwSpiLog", "1"));
    // In the NEM_FAILS build the descriptor is still handed out but the call reports -1.
    return FAKE_VARIANT == FAKE_NEM_FAILS ? -1 : 0;
}

int executeEntry(char const*, KelNetconfApiContext_1* context)
{
    // Passes the context back to its own sendReply and returns that call's result unchanged.
    return context->sendReply(context, "<ok/>\n");
}

KelNetconfExtensionsApi_1 api = {"FakeExtension", "KelNetconfExtensionsApi", "1",
                                 getKelNemValuesEntry, executeEntry};
TavMgmtSpiInterface_1 unrelated = {"FakeExtension", "SomethingElse", "1"};
// The unrelated interface comes first, so the host must search the list; in the NO_API build the
// API slot is null, which ends the list early and leaves the API absent.
TavMgmtSpiInterface_1* provided[] = {
    &unrelated,
    FAKE_VARIANT == FAKE_NO_API ? nullptr : reinterpret_cast<TavMgmtSpiInterface_1*>(&api),
    nullptr};
TavMgmtSpiComponent_2 component = {"FakeExtension",
                                   "TavMgmtSpiComponent",
                                   FAKE_VARIANT == FAKE_WRONG_RECORD ? "1" : "2",
                                   provided,
                                   nullptr,
                                   startEntry,
                                   stopEntry,
                                   nullptr};

} // namespace

FAKE_EXPORT int tavLCMinit(TavPortalAccessor* accessor, char const*)
{
    note("init");
    // Only portal version "3" is kept; versions "1" and "2" are requested below just to record
    // whether the accessor offers them.
    portal = static_cast<TavPortal*>(accessor->getPortal("3"));
    note(std::string("portal3:") + (portal != nullptr ? portal->interfaceVersion : "null"));
    note(std::string("portal1:") + (accessor->getPortal("1") != nullptr ? "yes" : "null"));
    note(std::string("portal2:") + (accessor->getPortal("2") != nullptr ? "yes" : "null"));
    if (FAKE_VARIANT == FAKE_INIT_FAILS) {
        // INIT_FAILS returns -7 before registering, so no component is left behind.
        return -7;
    }
    if (FAKE_VARIANT != FAKE_NO_REGISTER) {
        // The registration result is logged; NO_REGISTER skips this, so the component is never
        // registered.
        note("register:" + std::to_string(portal->registerComponent(&component)));
    }
    return 0;
}

#if FAKE_VARIANT != FAKE_NO_TERMINATE
// Left out of the NO_TERMINATE build, so the library then has no terminate entry at all.
FAKE_EXPORT KelReturnT tavLCMterminate()
{
    note("terminate");
    note("unregister:" + std::to_string(portal->unregisterComponent(&component)));
    return 0;
}
#endif

// The pointer stays valid only until the next event is noted or the log is reset.
FAKE_EXPORT char const* fakeExtensionEvents() { return events.c_str(); }
FAKE_EXPORT void fakeExtensionReset() { events.clear(); }
