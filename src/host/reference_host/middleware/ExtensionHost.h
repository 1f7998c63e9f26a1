// The middleware part of the reference host: loads an extension library the
// way the middleware does, serves it the portal with the security-management
// and data store services, and hands the agent part the extension's
// interface record and descriptor.
#ifndef REFHOST_EXTENSION_HOST_H
#define REFHOST_EXTENSION_HOST_H

#include <host/KelNetconfExtensionsApi.h>
#include <host/TavMgmtSpi.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace RefHost {

class FileDataStore;
class SecurityService;

/// What the agent part needs of a loaded extension: its interface record and
/// a copy of its descriptor.
struct ExtensionEndpoint {
    KelNetconfExtensionsApi_1 const* api = nullptr;
    std::string componentName;
    std::vector<std::string> operations;
    std::string namespaceUri;
    std::vector<std::string> capabilities;

    /// True when the descriptor claims the operation: its name among the
    /// operations and its namespace the descriptor's namespace.
    bool serves(std::string const& operationNamespace, std::string const& operationName) const;
};

/// A step of loading failed; the text names the file, the symbol or the
/// record, and the code or dlerror() text.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Loads one extension and plays the middleware for it. The portal and the
/// service records are plain C records of static storage whose functions
/// reach the services of the one ExtensionHost that exists at a time.
///
/// load(): dlopen, dlsym of tavLCMinit and tavLCMterminate, tavLCMinit with
/// the portal accessor (portal versions "3" and "1"), a check of the
/// registered component record, its start, the interface record
/// "KelNetconfExtensionsApi" version "1" from the record's provided
/// interfaces, and the descriptor through getKelNemValues. A failure undoes
/// the steps done so far and throws LoadError.
///
/// unload(): the record's stop, tavLCMterminate, dlclose.
///
/// Does not take ownership of the services; they must outlive the host.
class ExtensionHost {
public:
    /// Throws std::logic_error when another ExtensionHost exists.
    ExtensionHost(FileDataStore& dataStore, SecurityService& security);
    ~ExtensionHost();
    ExtensionHost(ExtensionHost const&) = delete;
    ExtensionHost& operator=(ExtensionHost const&) = delete;

    void load(std::string const& path);
    bool loaded() const { return _handle != nullptr; }
    ExtensionEndpoint const& endpoint() const { return _endpoint; }

    /// Stops, terminates and unloads the extension. Returns an empty text
    /// when every step succeeded, otherwise what failed (each step is run
    /// even when an earlier one failed).
    std::string unload();

    /// The reasons passed to the component's start and stop.
    static constexpr TavStateChangeReason kReasonStartup = 1;
    static constexpr TavStateChangeReason kReasonShutdown = 2;

    // Services behind the C records (called through the portal).
    std::int32_t getInterface(char const* componentName, char const* interfaceName,
                              char const* interfaceVersion, void** interfacePtr);
    KelReturnT registerComponent(TavMgmtSpiComponent_2* component);
    KelReturnT unregisterComponent(TavMgmtSpiComponent_2* component);
    FileDataStore& dataStore() { return _dataStore; }
    SecurityService& security() { return _security; }

private:
    using InitFunction = int (*)(TavPortalAccessor*, char const*);
    using TerminateFunction = KelReturnT (*)();

    [[noreturn]] void fail(std::string const& message, bool started);

    // The steps of load(), each failing through fail().
    void* symbol(char const* name);
    void initialise();
    std::string checkComponent();
    void startComponent(std::string const& name);
    KelNetconfExtensionsApi_1 const* findApi(std::string const& name);
    ExtensionEndpoint describe(KelNetconfExtensionsApi_1 const* api, std::string const& name);

    FileDataStore& _dataStore;
    SecurityService& _security;
    std::string _path;
    void* _handle = nullptr;
    TerminateFunction _terminate = nullptr;
    TavMgmtSpiComponent_2* _component = nullptr;
    bool _started = false;
    ExtensionEndpoint _endpoint;
};

} // namespace RefHost

#endif
