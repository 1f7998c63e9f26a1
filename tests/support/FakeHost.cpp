/*
 * Implements the recording fake host. The constructor fills the plain C records with this class's
 * static functions and claims a process-wide slot. Each static entry point finds the live host
 * through current(), appends a HostCall to both the call list and the timeline under one mutex,
 * then answers from the public settings. TimelineSink lets log records interleave with those
 * calls. The file also loads the extension with dlopen, finds its provided interface in the
 * registered component, plays the agent's request context, and reads rendered rpc-error replies
 * back with a namespace-aware DOM parser.
 */
#include "FakeHost.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace ncx::test {

namespace {
// The C records carry no user pointer, so the static entry points can only reach the host through
// this slot; it is atomic because the extension may call in from its own threads.
std::atomic<FakeHost*> currentHost{nullptr};

// Null C strings become empty strings, so records and comparisons never dereference null.
std::string orEmpty(char const* text)
{
    return text == nullptr ? std::string() : std::string(text);
}
} // namespace

FakeHost::FakeHost()
{
    _accessor.getPortal = &FakeHost::getPortal;
    // The version "3" given here is the same text getPortal compares against when it hands this
    // record out.
    _portal = TavPortal{"FakePortal", "TavPortal", "3", &FakeHost::getInterface, nullptr,
                        &FakeHost::registerComponent, &FakeHost::unregisterComponent};
    _security = KelOamSpiSecurityManagement_1{"KelOamSpiSecurityManagementService",
                                              "KelOamSpiSecurityManagement", "1",
                                              &FakeHost::isAuthorized};
    _dataStore = TavOamSpiDataStore_1{"FakeDataStore", "TavOamSpiDataStore", "1",
                                      &FakeHost::copyConfig, &FakeHost::deleteConfig};
    FakeHost* expected = nullptr;
    // Succeeds only while no host is current; a second host throws, and since its destructor then
    // never runs, the first host keeps the slot.
    if (!currentHost.compare_exchange_strong(expected, this)) {
        throw std::logic_error("only one FakeHost at a time");
    }
}

FakeHost::~FakeHost()
{
    // Once cleared, any later call from the extension throws logic_error from current().
    currentHost.store(nullptr);
}

FakeHost& FakeHost::current()
{
    FakeHost* host = currentHost.load();
    if (host == nullptr) {
        throw std::logic_error("no FakeHost");
    }
    return *host;
}

std::vector<HostCall> FakeHost::calls() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Returns a copy, so a test can inspect it while extension threads keep recording.
    return _calls;
}

std::vector<TimelineEntry> FakeHost::timeline() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _timeline;
}

// Keeps every record as CaptureSink does and puts it into the host's
// timeline, between the calls made before and after it.
class FakeHost::TimelineSink : public Kel::CaptureSink {
public:
    explicit TimelineSink(FakeHost& host) : _host(host) {}

    void write(Kel::LogRecord const& logRecord) override
    {
        // Keeps the base capture first; record() then takes the host mutex, so the timeline order
        // is the order in which writers reach that mutex.
        Kel::CaptureSink::write(logRecord);
        _host.record(logRecord);
    }

private:
    FakeHost& _host;
};

std::shared_ptr<Kel::CaptureSink> FakeHost::recordSink()
{
    return std::make_shared<TimelineSink>(*this);
}

std::vector<std::string> FakeHost::callNames() const
{
    std::vector<std::string> names;
    for (HostCall const& call : calls()) {
        // For example "getPortal 3", or just "registerComponent" when no text was recorded.
        names.push_back(call.text.empty() ? call.what : call.what + " " + call.text);
    }
    return names;
}

void FakeHost::clearCalls()
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Clears both lists together so they stay consistent; registered() and overlaps() are left as
    // they were.
    _calls.clear();
    _timeline.clear();
}

void FakeHost::record(HostCall call)
{
    std::lock_guard<std::mutex> lock(_mutex);
    TimelineEntry entry;
    // The entry copies the call before the call is moved into _calls; both pushes happen under one
    // lock, so calls and timeline agree on order.
    entry.call = call;
    _timeline.push_back(std::move(entry));
    _calls.push_back(std::move(call));
}

void FakeHost::record(Kel::LogRecord const& logRecord)
{
    std::lock_guard<std::mutex> lock(_mutex);
    TimelineEntry entry;
    entry.isCall = false;
    entry.record = logRecord;
    _timeline.push_back(std::move(entry));
}

void* FakeHost::getPortal(char const* version)
{
    FakeHost& host = current();
    HostCall call;
    call.what = "getPortal";
    call.text = orEmpty(version);
    host.record(call);
    // A null version becomes "", which matches neither branch and yields null.
    if (call.text == "3" && host.offerPortal3) {
        return &host._portal;
    }
    if (call.text == "1" && host.offerPortal1) {
        return &host._portalV1;
    }
    return nullptr;
}

int32_t FakeHost::getInterface(char const* component, char const* interface, char const* version,
                               void** out)
{
    FakeHost& host = current();
    HostCall call;
    call.what = "getInterface";
    call.text = orEmpty(interface);
    call.requester = orEmpty(component) + "/" + orEmpty(version);
    host.record(call);

    // Any interface name other than the two known ones returns -2; for example, a lookup of "Foo"
    // returns -2 and writes null to out unless lookupFailureLeavesOut is set.
    int32_t result = -2;
    void* found = nullptr;
    if (call.text == "KelOamSpiSecurityManagement") {
        result = host.securityLookup;
        found = &host._security;
    } else if (call.text == "TavOamSpiDataStore") {
        result = host.dataStoreLookup;
        found = &host._dataStore;
    }
    // A failed lookup hands out nothing, or (as some portals do) leaves the
    // out-parameter alone.
    if (result == 0) {
        *out = found;
    } else if (!host.lookupFailureLeavesOut) {
        *out = nullptr;
    }
    return result;
}

KelReturnT FakeHost::registerComponent(TavMgmtSpiComponent_2* component)
{
    FakeHost& host = current();
    HostCall call;
    call.what = "registerComponent";
    call.record = component;
    host.record(call);
    // Only a successful registration is remembered, so after a failure registered() still shows
    // any earlier component.
    if (host.registerResult == 0) {
        host._registered = component;
    }
    return host.registerResult;
}

KelReturnT FakeHost::unregisterComponent(TavMgmtSpiComponent_2* component)
{
    FakeHost& host = current();
    HostCall call;
    call.what = "unregisterComponent";
    call.record = component;
    host.record(call);
    // Does not clear _registered, whatever the result.
    return host.unregisterResult;
}

KelReturnT FakeHost::isAuthorized(uint64_t handle, char const* action, int32_t accessType,
                                  bool* answer)
{
    FakeHost& host = current();
    HostCall call;
    call.what = "isAuthorized";
    call.text = orEmpty(action);
    call.securityHandle = handle;
    call.accessType = accessType;
    host.record(call);
    // The hook runs after the call is recorded and before the answer is written, so a hook that
    // changes authorizeResult or authorizeAnswer changes this very answer.
    if (host.duringAuthorize) {
        host.duringAuthorize();
    }
    if (host.authorizeWritesAnswer) {
        *answer = host.authorizeAnswer;
    }
    return host.authorizeResult;
}

void FakeHost::enterDataStore()
{
    // fetch_add returns the earlier count. When two calls overlap, the first sees 0 and the second
    // sees 1, giving one overlap.
    if (_inDataStore.fetch_add(1) != 0) {
        _overlaps.fetch_add(1);
    }
    // The delay widens the window in which a second caller can be caught overlapping.
    if (dataStoreDelay.count() > 0) {
        std::this_thread::sleep_for(dataStoreDelay);
    }
}

void FakeHost::leaveDataStore()
{
    _inDataStore.fetch_sub(1);
}

KelReturnT FakeHost::copyConfig(char const* requester, TavDataStoreT source, TavDataStoreT target)
{
    FakeHost& host = current();
    // Entering before recording and leaving after puts the recording inside the counted window.
    host.enterDataStore();
    HostCall call;
    call.what = "copyConfig";
    call.requester = orEmpty(requester);
    call.source = source;
    call.target = target;
    host.record(call);
    host.leaveDataStore();
    return host.copyResult;
}

KelReturnT FakeHost::deleteConfig(char const* requester, TavDataStoreT target)
{
    FakeHost& host = current();
    host.enterDataStore();
    HostCall call;
    call.what = "deleteConfig";
    call.requester = orEmpty(requester);
    call.target = target;
    host.record(call);
    host.leaveDataStore();
    return host.deleteResult;
}

FakeRequest::FakeRequest(char const* requester, int requesterId, uint64_t securityHandle)
    : _requester(orEmpty(requester))
{
    _context.requesterId = requesterId;
    _context.agentSession = nullptr;
    // A null requester stays null; otherwise the name points into _requester, which lives as long
    // as this object, and copying is deleted so that pointer stays valid.
    _context.requesterName = requester == nullptr ? nullptr : _requester.c_str();
    _context.agentRequest = this;
    _context.securityHandle = securityHandle;
    _context.sendReply = &FakeRequest::sendReply;
}

int FakeRequest::sendReply(KelNetconfApiContext_1* context, char const* text)
{
    // agentRequest points back to the FakeRequest that built this context; every reply is kept and
    // reported as success.
    auto* request = static_cast<FakeRequest*>(context->agentRequest);
    request->_replies.push_back(orEmpty(text));
    return 0;
}

LoadedExtension::LoadedExtension(std::string const& path)
{
    // RTLD_NOW makes unresolved symbols fail here rather than on first use; RTLD_LOCAL keeps each
    // load's symbols out of the global namespace.
    _handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (_handle == nullptr) {
        throw std::runtime_error("dlopen " + path + ": " + orEmpty(dlerror()));
    }
    tavLCMinit = reinterpret_cast<int (*)(TavPortalAccessor*, char const*)>(
        dlsym(_handle, "tavLCMinit"));
    tavLCMterminate = reinterpret_cast<KelReturnT (*)()>(dlsym(_handle, "tavLCMterminate"));
    if (tavLCMinit == nullptr || tavLCMterminate == nullptr) {
        // Closes the handle here because a constructor that throws never reaches the destructor.
        dlclose(_handle);
        throw std::runtime_error("dlsym in " + path + " failed");
    }
}

LoadedExtension::~LoadedExtension()
{
    dlclose(_handle);
}

std::string LoadedExtension::defaultPath()
{
    // The value comes from the preprocessor.
    return NCX_EXTENSION_PATH;
}

KelNetconfExtensionsApi_1* LoadedExtension::start(FakeHost& host)
{
    // Init must both return 0 and have registered a component before start(0) can be called on it.
    if (tavLCMinit(host.accessor(), "") != 0 || host.registered() == nullptr) {
        throw std::runtime_error("tavLCMinit failed");
    }
    if (host.registered()->start(0) != 0) {
        throw std::runtime_error("start failed");
    }
    return providedApi(host.registered());
}

KelNetconfExtensionsApi_1* providedApi(TavMgmtSpiComponent_2 const* component)
{
    // Walks the null-terminated array and returns the first entry named KelNetconfExtensionsApi
    // whose version is "1"; entries with a null version are skipped.
    for (TavMgmtSpiInterface_1** entry = component->interfaceArray; *entry != nullptr; ++entry) {
        if (std::strcmp((*entry)->interfaceName, "KelNetconfExtensionsApi") == 0 &&
            (*entry)->interfaceVersion != nullptr &&
            std::strcmp((*entry)->interfaceVersion, "1") == 0) {
            return reinterpret_cast<KelNetconfExtensionsApi_1*>(*entry);
        }
    }
    return nullptr;
}

namespace {
char const* const kBase = "urn:ietf:params:xml:ns:netconf:base:1.0";

Poco::XML::Element* child(Poco::XML::Element* parent, char const* name)
{
    return parent->getChildElementNS(kBase, name);
}
} // namespace

RpcError parseRpcError(std::string const& text)
{
    Poco::XML::DOMParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(text);
    Poco::XML::Element* root = document->documentElement();
    // Both the local name and the namespace must match, so an rpc-error outside the base namespace
    // throws.
    if (root == nullptr || root->localName() != "rpc-error" || root->namespaceURI() != kBase) {
        throw std::runtime_error("not an rpc-error: " + text);
    }
    RpcError error;
    // All three required children are checked before any is read, so a missing one throws instead
    // of dereferencing null.
    for (char const* name : {"error-type", "error-tag", "error-severity"}) {
        if (child(root, name) == nullptr) {
            throw std::runtime_error(std::string("rpc-error without ") + name);
        }
    }
    error.type = child(root, "error-type")->innerText();
    error.tag = child(root, "error-tag")->innerText();
    error.severity = child(root, "error-severity")->innerText();
    if (Poco::XML::Element* message = child(root, "error-message")) {
        error.hasMessage = true;
        error.message = message->innerText();
        // Reads xml:lang; it is empty when the attribute is absent.
        error.language = message->getAttributeNS("http://www.w3.org/XML/1998/namespace", "lang");
    }
    if (child(root, "error-info") != nullptr) {
        error.hasInfo = true;
        // The fragment as written: everything between the info tags.
        std::string const open = "<error-info>";
        // A plain text search for the literal unprefixed tags, so an error-info with a prefix or
        // attributes throws. For example, "<error-info><a/></error-info>" gives "<a/>".
        std::size_t const begin = text.find(open);
        std::size_t const end = text.find("</error-info>");
        if (begin == std::string::npos || end == std::string::npos || end < begin) {
            throw std::runtime_error("error-info not written as <error-info>: " + text);
        }
        error.info = text.substr(begin + open.size(), end - begin - open.size());
    }
    return error;
}

} // namespace ncx::test
