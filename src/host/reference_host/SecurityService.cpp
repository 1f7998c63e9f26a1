// The security-management service of the reference host.
#include "SecurityService.h"

#include "HostLog.h"

#include <host/KelReturn.h>

#include <random>
#include <stdexcept>

#include <sys/random.h>

namespace RefHost {

namespace {
std::uint64_t randomHandle()
{
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) {
        return value;
    }
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}
} // namespace

SecurityService::SecurityService(AccessRules rules) : _rules(std::move(rules)) {}

std::uint64_t SecurityService::openSession(std::string const& user)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (;;) {
        std::uint64_t handle = randomHandle();
        if (handle != 0 && _sessions.emplace(handle, user).second) {
            return handle;
        }
    }
}

void SecurityService::closeSession(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _sessions.erase(handle);
}

KelReturnT SecurityService::isAuthorized(std::uint64_t handle, char const* action,
                                         std::int32_t accessType, bool* authorized) const
{
    if (action == nullptr || authorized == nullptr) {
        RH_LOG_ERROR("isAuthorized called without %s", action == nullptr ? "action" : "answer");
        return KEL_RETURN_INVALID_ARGUMENT;
    }
    std::string user;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto session = _sessions.find(handle);
        if (session == _sessions.end()) {
            RH_LOG_ERROR("isAuthorized: unknown security handle, action %s refused", action);
            return KEL_RETURN_PERMISSION_DENIED;
        }
        user = session->second;
    }
    *authorized = _rules.permits(user, action);
    if (!*authorized) {
        RH_LOG_WARNING("user %s %s: action %s (access type %d) refused", user.c_str(),
                       _rules.knows(user) ? "has no right" : "is unknown to the rules", action,
                       static_cast<int>(accessType));
    } else {
        RH_LOG_INFO("user %s: action %s granted", user.c_str(), action);
    }
    return KEL_RETURN_OK;
}

} // namespace RefHost
