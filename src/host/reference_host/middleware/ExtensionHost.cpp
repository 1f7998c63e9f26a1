// The middleware part of the reference host.
#include "middleware/ExtensionHost.h"

#include "middleware/FileDataStore.h"
#include "middleware/HostLog.h"
#include "middleware/SecurityService.h"

#include <host/KelCommon.h>
#include <host/KelReturn.h>

#include <cstring>

#include <dlfcn.h>

namespace RefHost {

namespace {

// The one live host, which the C entry points below forward to because a bare C function pointer
// carries no context. The constructor sets it and refuses a second host while it is set; the
// destructor clears it, after which every entry point answers KEL_RETURN_NOT_INITIALIZED.
ExtensionHost* activeHost = nullptr;

// Bounds for walking the null-terminated arrays that an extension hands
// over, so that a missing terminator ends in an error, not a crash.
constexpr std::size_t kMaxArrayEntries = 1024;

// A null on either side never matches, not even another null, so a record with a missing name is
// never chosen.
bool same(char const* a, char const* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }
char const* printable(char const* text) { return text != nullptr ? text : "(null)"; }

/// Copies a null-terminated list of texts; false when it holds no null
/// within kMaxArrayEntries entries.
bool copyList(char const* const* list, std::vector<std::string>& into)
{
    // Entries are appended as they are read, so a list that fails may still leave some of them in
    // into. The list pointer itself must not be null; callers check it first. Example: three texts
    // then a null end with i == 3, giving true; 1024 texts with no null stop at the bound, giving
    // false.
    std::size_t i = 0;
    for (; i < kMaxArrayEntries && list[i] != nullptr; ++i) {
        into.emplace_back(list[i]);
    }
    return i < kMaxArrayEntries;
}

std::string codeText(long code)
{
    // The number comes first, then KelReturn's text for it, e.g. "5 (text)"; codes from the
    // extension are cast to KelReturnT just to look up that text.
    return std::to_string(code) + " (" + Kel::KelReturn::strerror(static_cast<KelReturnT>(code)) +
           ")";
}

std::string dlerrorText()
{
    // dlerror reports only the latest loader error and clears it, so callers clear it with
    // ::dlerror() before dlopen, dlsym or dlclose to keep a stale message from being shown.
    char const* text = ::dlerror();
    return text != nullptr ? text : "unknown dynamic loader error";
}

// The C records handed to the extension. Their functions never let an
// exception escape into the extension.

std::int32_t portalGetInterface(char const* componentName, char const* interfaceName,
                                char const* interfaceVersion, void** interfacePtr)
{
    // With no host, the extension gets KEL_RETURN_NOT_INITIALIZED; any exception from the host
    // becomes KEL_RETURN_FAILURE.
    try {
        if (activeHost == nullptr) {
            return KEL_RETURN_NOT_INITIALIZED;
        }
        return activeHost->getInterface(componentName, interfaceName, interfaceVersion,
                                        interfacePtr);
    } catch (...) {
        return KEL_RETURN_FAILURE;
    }
}

// Register and unregister follow the same pattern: forward to the host, or report it missing, or
// turn an exception into KEL_RETURN_FAILURE.
KelReturnT portalRegister(TavMgmtSpiComponent_2* component)
{
    try {
        return activeHost != nullptr ? activeHost->registerComponent(component)
                                     : KEL_RETURN_NOT_INITIALIZED;
    } catch (...) {
        return KEL_RETURN_FAILURE;
    }
}

KelReturnT portalUnregister(TavMgmtSpiComponent_2* component)
{
    try {
        return activeHost != nullptr ? activeHost->unregisterComponent(component)
                                     : KEL_RETURN_NOT_INITIALIZED;
    } catch (...) {
        return KEL_RETURN_FAILURE;
    }
}

// Its three name fields start null and are filled from Kel::Portal::COMP_ID by the constructor,
// before any extension can ask for the portal.
TavPortal portal = {nullptr, nullptr, nullptr, portalGetInterface, nullptr, portalRegister,
                    portalUnregister};

// The older portal of version "1": offered, but opaque to components.
TavMgmtSpiInterface_1 portalV1 = {nullptr, nullptr, "1"};

// Only version "3" yields the usable portal and "1" the older one; any other version, or a null,
// yields nullptr.
void* accessorGetPortal(char const* version)
{
    if (same(version, "3")) {
        return &portal;
    }
    if (same(version, "1")) {
        return &portalV1;
    }
    return nullptr;
}

// Handed to tavLCMinit, so this is where an extension starts looking for the host's functions.
TavPortalAccessor accessor = {accessorGetPortal};

KelReturnT securityIsAuthorized(std::uint64_t securityHandle, char const* action,
                                std::int32_t accessType, bool* authorized)
{
    try {
        return activeHost != nullptr
                   ? activeHost->security().isAuthorized(securityHandle, action, accessType,
                                                         authorized)
                   : KEL_RETURN_NOT_INITIALIZED;
    } catch (...) {
        return KEL_RETURN_FAILURE;
    }
}

// Its three names are what getInterface compares a request against.
KelOamSpiSecurityManagement_1 securityRecord = {"KelOamSpiSecurityManagementService",
                                                "KelOamSpiSecurityManagement", "1",
                                                securityIsAuthorized};

KelReturnT dataStoreCopy(char const* requesterName, TavDataStoreT source, TavDataStoreT target)
{
    try {
        return activeHost != nullptr
                   ? activeHost->dataStore().copyConfig(requesterName, source, target)
                   : KEL_RETURN_NOT_INITIALIZED;
    } catch (...) {
        return KEL_RETURN_FAILURE;
    }
}

KelReturnT dataStoreDelete(char const* requesterName, TavDataStoreT target)
{
    try {
        return activeHost != nullptr ? activeHost->dataStore().deleteConfig(requesterName, target)
                                     : KEL_RETURN_NOT_INITIALIZED;
    } catch (...) {
        return KEL_RETURN_FAILURE;
    }
}

TavOamSpiDataStore_1 dataStoreRecord = {"RefHostFileDataStore", "TavOamSpiDataStore", "1",
                                        dataStoreCopy, dataStoreDelete};

// Interface name and version must match exactly; a null componentName accepts any component.
// Example: (nullptr, "TavOamSpiDataStore", "1") selects the data store.
bool matches(TavMgmtSpiInterface_1 const& offered, char const* componentName,
             char const* interfaceName, char const* interfaceVersion)
{
    return same(offered.interfaceName, interfaceName) &&
           same(offered.interfaceVersion, interfaceVersion) &&
           (componentName == nullptr || same(offered.componentName, componentName));
}

} // namespace

// The namespace must match exactly before the operation names are searched, one by one.
bool ExtensionEndpoint::serves(std::string const& operationNamespace,
                               std::string const& operationName) const
{
    if (operationNamespace != namespaceUri) {
        return false;
    }
    for (std::string const& operation : operations) {
        if (operation == operationName) {
            return true;
        }
    }
    return false;
}

ExtensionHost::ExtensionHost(FileDataStore& dataStore, SecurityService& security)
    : _dataStore(dataStore), _security(security)
{
    if (activeHost != nullptr) {
        throw std::logic_error("only one ExtensionHost may exist at a time");
    }
    portal.componentName = Kel::Portal::COMP_ID.componentName;
    portal.interfaceName = Kel::Portal::COMP_ID.interfaceName;
    portal.interfaceVersion = Kel::Portal::COMP_ID.interfaceVersion;
    portalV1.componentName = Kel::Portal::COMP_ID.componentName;
    portalV1.interfaceName = Kel::Portal::COMP_ID.interfaceName;
    activeHost = this;
}

// Unloading problems can only be logged here, as a destructor must not throw; activeHost is
// cleared last, after the extension has been stopped and closed.
ExtensionHost::~ExtensionHost()
{
    if (_handle != nullptr) {
        std::string problems = unload();
        if (!problems.empty()) {
            RH_LOG_ERROR("%s", problems.c_str());
        }
    }
    activeHost = nullptr;
}

std::int32_t ExtensionHost::getInterface(char const* componentName, char const* interfaceName,
                                         char const* interfaceVersion, void** interfacePtr)
{
    RH_TRACE("getInterface(%s, %s, %s)", printable(componentName), printable(interfaceName),
             printable(interfaceVersion));
    // Checked before anything is written, so a null out-pointer gets INVALID_ARGUMENT even for an
    // offered interface.
    if (interfacePtr == nullptr) {
        return KEL_RETURN_INVALID_ARGUMENT;
    }
    // Temporary name records let matches() be used for both offered records; the security service
    // is tried first.
    TavMgmtSpiInterface_1 security = {securityRecord.componentName, securityRecord.interfaceName,
                                      securityRecord.interfaceVersion};
    TavMgmtSpiInterface_1 store = {dataStoreRecord.componentName, dataStoreRecord.interfaceName,
                                   dataStoreRecord.interfaceVersion};
    if (matches(security, componentName, interfaceName, interfaceVersion)) {
        *interfacePtr = &securityRecord;
        return KEL_RETURN_OK;
    }
    if (matches(store, componentName, interfaceName, interfaceVersion)) {
        *interfacePtr = &dataStoreRecord;
        return KEL_RETURN_OK;
    }
    RH_LOG_WARNING("getInterface: %s %s version %s is not offered", printable(componentName),
                   printable(interfaceName), printable(interfaceVersion));
    // An unknown interface is answered with the portal's own code, not a KEL_RETURN one.
    return TAV_PORTAL_INTERFACE_NOT_SUPPORTED;
}

KelReturnT ExtensionHost::registerComponent(TavMgmtSpiComponent_2* component)
{
    if (component == nullptr) {
        return KEL_RETURN_INVALID_ARGUMENT;
    }
    // Registering the same record again succeeds; a different record while one is held gets
    // KEL_RETURN_BUSY.
    if (_component != nullptr && _component != component) {
        RH_LOG_ERROR("registerComponent: %s refused, %s is registered already",
                     printable(component->componentName), printable(_component->componentName));
        return KEL_RETURN_BUSY;
    }
    _component = component;
    RH_LOG_INFO("component %s registered", printable(component->componentName));
    return KEL_RETURN_OK;
}

KelReturnT ExtensionHost::unregisterComponent(TavMgmtSpiComponent_2* component)
{
    // Only the record that is held can be unregistered; a null or another record gets
    // KEL_RETURN_NOT_FOUND.
    if (component == nullptr || component != _component) {
        return KEL_RETURN_NOT_FOUND;
    }
    RH_LOG_INFO("component %s unregistered", printable(component->componentName));
    _component = nullptr;
    return KEL_RETURN_OK;
}

// Undoes a partial load in reverse order: stop when started, tavLCMterminate when initialised,
// then dlclose and reset every member, and it always ends by throwing. Callers rely on that throw,
// e.g. checkComponent reads the component only after failing on a null one.
void ExtensionHost::fail(std::string const& message, bool started)
{
    RH_LOG_ERROR("%s", message.c_str());
    if (started && _component != nullptr && _component->stop != nullptr) {
        _component->stop(kReasonShutdown);
    }
    if (_terminate != nullptr) {
        _terminate();
    }
    ::dlclose(_handle);
    _handle = nullptr;
    _terminate = nullptr;
    _component = nullptr;
    _started = false;
    _endpoint = ExtensionEndpoint();
    throw LoadError(message);
}

void ExtensionHost::load(std::string const& path)
{
    // _path is set before dlopen so every later error text names the library. If dlopen fails,
    // _handle stays null and there is nothing to undo.
    if (_handle != nullptr) {
        throw LoadError("an extension is loaded already: " + _path);
    }
    _path = path;
    ::dlerror();
    // RTLD_NOW makes unresolved symbols fail here rather than at a first call; RTLD_LOCAL keeps
    // the extension's symbols from resolving other libraries.
    _handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (_handle == nullptr) {
        throw LoadError("cannot load extension " + path + ": " + dlerrorText());
    }
    // The order matters: init registers the component, which must be checked before it is started,
    // and the API and descriptor are read only from a started component.
    initialise();
    std::string name = checkComponent();
    startComponent(name);
    KelNetconfExtensionsApi_1 const* api = findApi(name);
    _endpoint = describe(api, name);
    RH_LOG_INFO("extension %s loaded: component %s, %zu operations", path.c_str(), name.c_str(),
                _endpoint.operations.size());
}

void* ExtensionHost::symbol(char const* name)
{
    ::dlerror();
    void* address = ::dlsym(_handle, name);
    // A symbol whose value is null is refused as missing, and fail closes the library.
    if (address == nullptr) {
        fail("extension " + _path + ": symbol " + name + " not found: " + dlerrorText(), false);
    }
    return address;
}

// tavLCMinit, which registers the component through the portal.
void ExtensionHost::initialise()
{
    // Both entry points are looked up before init runs, so a library without tavLCMterminate is
    // refused before it is ever initialised.
    auto init = reinterpret_cast<InitFunction>(symbol("tavLCMinit"));
    auto terminate = reinterpret_cast<TerminateFunction>(symbol("tavLCMterminate"));
    // While init runs, the extension is expected to call portalRegister, which sets _component.
    int rc = init(&accessor, "");
    // From here on the library is initialised: undoing includes tavLCMterminate.
    _terminate = terminate;
    // _terminate is set before the code is checked, so fail also terminates a library whose init
    // reported an error.
    if (rc != 0) {
        fail("extension " + _path + ": tavLCMinit failed with code " + codeText(rc), false);
    }
}

// The registered component's record; returns its name.
std::string ExtensionHost::checkComponent()
{
    TavMgmtSpiComponent_2* component = _component;
    if (component == nullptr) {
        fail("extension " + _path + ": tavLCMinit returned 0 but registered no component", false);
    }
    std::string name = printable(component->componentName);
    if (!same(component->interfaceName, "TavMgmtSpiComponent") ||
        !same(component->interfaceVersion, "2")) {
        fail("extension " + _path + ": component " + name + " registered a record of " +
                 printable(component->interfaceName) + " version " +
                 printable(component->interfaceVersion) + ", not TavMgmtSpiComponent version 2",
             false);
    }
    // Both entries are required because startComponent and unload call them without a check.
    if (component->start == nullptr || component->stop == nullptr) {
        fail("extension " + _path + ": component " + name + " has no start or stop entry", false);
    }
    return name;
}

void ExtensionHost::startComponent(std::string const& name)
{
    int rc = _component->start(kReasonStartup);
    if (rc != 0) {
        fail("extension " + _path + ": start of component " + name + " failed with code " +
                 codeText(rc),
             false);
    }
    // Set only on success; until then fail is told false, so a component whose start failed is not
    // stopped.
    _started = true;
}

// The agent's interface among the component's interfaces.
KelNetconfExtensionsApi_1 const* ExtensionHost::findApi(std::string const& name)
{
    KelNetconfExtensionsApi_1 const* api = nullptr;
    TavMgmtSpiInterface_1 const* const* offered = _component->interfaceArray;
    // Unlike copyList, reaching the bound without a null just ends the search, which then fails as
    // "no interface".
    for (std::size_t i = 0; offered != nullptr && i < kMaxArrayEntries && offered[i] != nullptr;
         ++i) {
        if (same(offered[i]->interfaceName, "KelNetconfExtensionsApi") &&
            same(offered[i]->interfaceVersion, "1")) {
            api = reinterpret_cast<KelNetconfExtensionsApi_1 const*>(offered[i]);
            break;
        }
    }
    if (api == nullptr) {
        // From here on fail is passed true, because the component has started and must be stopped.
        fail("extension " + _path + ": component " + name +
                 " provides no interface KelNetconfExtensionsApi version 1",
             true);
    }
    if (api->getKelNemValues == nullptr || api->execute == nullptr) {
        fail("extension " + _path + ": interface KelNetconfExtensionsApi of " + name +
                 " lacks getKelNemValues or execute",
             true);
    }
    return api;
}

// The extension's descriptor: its namespace, operations and capabilities.
ExtensionEndpoint ExtensionHost::describe(KelNetconfExtensionsApi_1 const* api,
                                          std::string const& name)
{
    KelNEMValue_1* values = nullptr;
    int rc = api->getKelNemValues(&values);
    if (rc != 0) {
        fail("extension " + _path + ": getKelNemValues of " + name + " failed with code " +
                 std::to_string(rc),
             true);
    }
    if (values == nullptr || values->operations == nullptr || values->namespaceUri == nullptr) {
        fail("extension " + _path + ": getKelNemValues of " + name +
                 " gave no descriptor, operations or namespace",
             true);
    }
    ExtensionEndpoint endpoint;
    endpoint.api = api;
    endpoint.componentName = name;
    endpoint.namespaceUri = values->namespaceUri;
    if (!copyList(values->operations, endpoint.operations)) {
        fail("extension " + _path + ": operation list of " + name + " is not terminated", true);
    }
    // Capabilities are optional and stay empty when absent; operations and the namespace are
    // required above.
    if (values->capabilities != nullptr && !copyList(values->capabilities, endpoint.capabilities)) {
        fail("extension " + _path + ": capability list of " + name + " is not terminated", true);
    }
    return endpoint;
}

std::string ExtensionHost::unload()
{
    if (_handle == nullptr) {
        return std::string();
    }
    std::string problems;
    // Problems are collected instead of thrown, so every step below still runs when an earlier one
    // fails; the joined text is returned.
    auto note = [&](std::string const& text) {
        RH_LOG_ERROR("%s", text.c_str());
        problems += problems.empty() ? "" : "; ";
        problems += text;
    };
    if (_started && _component != nullptr) {
        int rc = _component->stop(kReasonShutdown);
        if (rc != 0) {
            note("extension " + _path + ": stop failed with code " + codeText(rc));
        }
    }
    _started = false;
    // No null check is needed: whenever _handle is set outside load, initialise has set
    // _terminate, since every earlier failure closes the library and clears _handle.
    int rc = _terminate();
    if (rc != 0) {
        note("extension " + _path + ": tavLCMterminate failed with code " + codeText(rc));
    }
    // Reset before dlclose because the endpoint holds the api pointer the extension handed over.
    _endpoint = ExtensionEndpoint();
    ::dlerror();
    if (::dlclose(_handle) != 0) {
        note("extension " + _path + ": dlclose failed: " + dlerrorText());
    }
    _handle = nullptr;
    _terminate = nullptr;
    _component = nullptr;
    return problems;
}

} // namespace RefHost
