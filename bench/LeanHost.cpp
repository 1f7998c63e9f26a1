#include "LeanHost.h"

#include <cstring>

namespace ncx::bench {

namespace {

TavMgmtSpiComponent_2* registeredComponent = nullptr;

KelReturnT isAuthorized(uint64_t /*handle*/, char const* /*action*/, int32_t /*accessType*/,
                        bool* answer)
{
    *answer = true;
    return 0;
}

KelReturnT copyConfig(char const* /*requester*/, TavDataStoreT /*source*/,
                      TavDataStoreT /*target*/)
{
    return 0;
}

KelReturnT deleteConfig(char const* /*requester*/, TavDataStoreT /*target*/)
{
    return 0;
}

KelOamSpiSecurityManagement_1 security = {"KelOamSpiSecurityManagementService",
                                          "KelOamSpiSecurityManagement", "1", &isAuthorized};
TavOamSpiDataStore_1 dataStore = {"LeanDataStore", "TavOamSpiDataStore", "1", &copyConfig,
                                  &deleteConfig};
int portalV1 = 0;

int32_t getInterface(char const* /*component*/, char const* interface, char const* /*version*/,
                     void** out)
{
    if (interface != nullptr && std::strcmp(interface, "KelOamSpiSecurityManagement") == 0) {
        *out = &security;
        return 0;
    }
    if (interface != nullptr && std::strcmp(interface, "TavOamSpiDataStore") == 0) {
        *out = &dataStore;
        return 0;
    }
    *out = nullptr;
    return TAV_PORTAL_INTERFACE_NOT_SUPPORTED;
}

KelReturnT registerComponent(TavMgmtSpiComponent_2* component)
{
    registeredComponent = component;
    return 0;
}

KelReturnT unregisterComponent(TavMgmtSpiComponent_2* component)
{
    if (registeredComponent == component) {
        registeredComponent = nullptr;
    }
    return 0;
}

TavPortal portal = {"LeanPortal", "TavPortal", "3", &getInterface, nullptr, &registerComponent,
                    &unregisterComponent};

void* getPortal(char const* version)
{
    if (version != nullptr && std::strcmp(version, "3") == 0) {
        return &portal;
    }
    if (version != nullptr && std::strcmp(version, "1") == 0) {
        return &portalV1;
    }
    return nullptr;
}

TavPortalAccessor portalAccessor = {&getPortal};

} // namespace

TavPortalAccessor* LeanHost::accessor()
{
    return &portalAccessor;
}

TavMgmtSpiComponent_2* LeanHost::registered()
{
    return registeredComponent;
}

LeanRequest::LeanRequest()
{
    _context.requesterId = 7;
    _context.agentSession = nullptr;
    _context.requesterName = "alice";
    _context.agentRequest = this;
    _context.securityHandle = 0x1234567890abcdefULL;
    _context.sendReply = &LeanRequest::sendReply;
}

int LeanRequest::sendReply(KelNetconfApiContext_1* context, char const* text)
{
    auto* request = static_cast<LeanRequest*>(context->agentRequest);
    ++request->replies;
    if (request->keepText) {
        request->lastReply = text != nullptr ? text : "";
    }
    return 0;
}

} // namespace ncx::bench
