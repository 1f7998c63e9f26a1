// A recording fake of the host: the middleware's portal accessor, portal,
// security-management and data store services, the agent's request context,
// and the loader that dlopens the extension the way the middleware does.
//
// The host hands out plain C records of function pointers without a user
// pointer, so the fake behind them is process-wide: construct one FakeHost
// per test; it becomes the current one.
#ifndef NCX_TEST_FAKE_HOST_H
#define NCX_TEST_FAKE_HOST_H

#include <KelLogSink.h>
#include <host/KelNetconfExtensionsApi.h>
#include <host/TavMgmtSpi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ncx::test {

/// One call the extension made into the host, in call order.
struct HostCall {
    std::string what;        ///< "getPortal", "getInterface", "registerComponent",
                             ///< "unregisterComponent", "isAuthorized", "copyConfig",
                             ///< "deleteConfig"
    std::string text;        ///< version, interface name or action text
    std::string requester;   ///< data store calls
    uint64_t securityHandle = 0;
    int32_t accessType = 0;
    TavDataStoreT source = 0;
    TavDataStoreT target = 0;
    void const* record = nullptr; ///< component record (registration calls)
};

/// One entry of the host's timeline: a call the extension made into a host
/// service, or a record it wrote through the common library (log, audit and
/// trace records), in the one order in which they happened.
struct TimelineEntry {
    bool isCall = true;
    HostCall call;         ///< when isCall
    Kel::LogRecord record; ///< otherwise
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(FakeHost const&) = delete;
    FakeHost& operator=(FakeHost const&) = delete;

    static FakeHost& current();

    // What the middleware offers.
    bool offerPortal3 = true;
    bool offerPortal1 = true;
    int32_t securityLookup = 0;  ///< getInterface result for security management
    int32_t dataStoreLookup = 0; ///< getInterface result for the data store
    /// A failed lookup leaves the out-parameter as it was; otherwise it
    /// writes null there.
    bool lookupFailureLeavesOut = false;
    KelReturnT registerResult = 0;
    KelReturnT unregisterResult = 0;

    // How the services answer.
    KelReturnT authorizeResult = 0;
    bool authorizeAnswer = true;
    bool authorizeWritesAnswer = true;
    KelReturnT copyResult = 0;
    KelReturnT deleteResult = 0;
    std::chrono::microseconds dataStoreDelay{0};
    /// Runs inside isAuthorized, on the requesting thread, before it answers.
    std::function<void()> duringAuthorize;

    TavPortalAccessor* accessor() { return &_accessor; }
    TavPortal* portal() { return &_portal; }
    KelOamSpiSecurityManagement_1* securityService() { return &_security; }
    TavOamSpiDataStore_1* dataStoreService() { return &_dataStore; }

    std::vector<HostCall> calls() const;
    std::vector<std::string> callNames() const;
    /// Calls and records together, in order. Records enter it through
    /// recordSink().
    std::vector<TimelineEntry> timeline() const;
    /// Forgets the calls and the timeline.
    void clearCalls();
    /// A capture sink whose records also enter this host's timeline; install
    /// it with Kel::setLogSink and uninstall it before the host goes.
    std::shared_ptr<Kel::CaptureSink> recordSink();
    /// The component record of the last successful registerComponent.
    TavMgmtSpiComponent_2* registered() const { return _registered; }
    /// How often two data store calls were in progress at the same time.
    int overlaps() const { return _overlaps.load(); }

private:
    static void* getPortal(char const* version);
    static int32_t getInterface(char const* component, char const* interface, char const* version,
                                void** out);
    static KelReturnT registerComponent(TavMgmtSpiComponent_2* component);
    static KelReturnT unregisterComponent(TavMgmtSpiComponent_2* component);
    static KelReturnT isAuthorized(uint64_t handle, char const* action, int32_t accessType,
                                   bool* answer);
    static KelReturnT copyConfig(char const* requester, TavDataStoreT source, TavDataStoreT target);
    static KelReturnT deleteConfig(char const* requester, TavDataStoreT target);

    class TimelineSink;

    void record(HostCall call);
    void record(Kel::LogRecord const& logRecord);
    void enterDataStore();
    void leaveDataStore();

    TavPortalAccessor _accessor;
    TavPortal _portal;
    int _portalV1 = 0; // what "1" hands out: an opaque address
    KelOamSpiSecurityManagement_1 _security;
    TavOamSpiDataStore_1 _dataStore;
    TavMgmtSpiComponent_2* _registered = nullptr;

    mutable std::mutex _mutex;
    std::vector<HostCall> _calls;
    std::vector<TimelineEntry> _timeline;
    std::atomic<int> _inDataStore{0};
    std::atomic<int> _overlaps{0};
};

/// One request as the agent makes it: a context whose sendReply keeps every
/// reply text.
class FakeRequest {
public:
    explicit FakeRequest(char const* requester = "alice", int requesterId = 7,
                         uint64_t securityHandle = 0x1234567890abcdefULL);
    FakeRequest(FakeRequest const&) = delete;
    FakeRequest& operator=(FakeRequest const&) = delete;

    KelNetconfApiContext_1* context() { return &_context; }
    std::vector<std::string> const& replies() const { return _replies; }

private:
    static int sendReply(KelNetconfApiContext_1* context, char const* text);

    std::string _requester;
    KelNetconfApiContext_1 _context;
    std::vector<std::string> _replies;
};

/// The extension loaded with dlopen, as the middleware loads it. Unloaded on
/// destruction, so every instance starts with a fresh component.
class LoadedExtension {
public:
    explicit LoadedExtension(std::string const& path = defaultPath());
    ~LoadedExtension();
    LoadedExtension(LoadedExtension const&) = delete;
    LoadedExtension& operator=(LoadedExtension const&) = delete;

    static std::string defaultPath();

    int (*tavLCMinit)(TavPortalAccessor*, char const*) = nullptr;
    KelReturnT (*tavLCMterminate)() = nullptr;

    /// tavLCMinit with the host's accessor, then the interface record that
    /// the component registered as its provided interface, and start.
    KelNetconfExtensionsApi_1* start(FakeHost& host);

private:
    void* _handle = nullptr;
};

/// The interface record among the registered component's provided
/// interfaces; null when there is none.
KelNetconfExtensionsApi_1* providedApi(TavMgmtSpiComponent_2 const* component);

/// The parts of a rendered <rpc-error>, read back with a real XML parser.
struct RpcError {
    std::string type;
    std::string tag;
    std::string severity;
    std::string message;
    std::string language;
    std::string info; ///< the children of error-info, serialised
    bool hasMessage = false;
    bool hasInfo = false;
};

/// Parses a reply body that must be one <rpc-error> in the NETCONF base
/// namespace; throws when it is not.
RpcError parseRpcError(std::string const& text);

} // namespace ncx::test

#endif
