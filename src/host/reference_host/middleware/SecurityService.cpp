// The security-management service of the reference host.
#include "middleware/SecurityService.h"

#include "middleware/HostLog.h"

#include <host/KelReturn.h>

#include <random>
#include <stdexcept>

#include <sys/random.h>

namespace RefHost {

namespace {
// Keeps a map from random 64-bit security handles to the user and session id each was opened for,
// plus an immutable rule set that isAuthorized consults. One mutex guards both the map and the
// rules pointer. Rules are replaced whole, so a check that has copied the shared pointer keeps
// deciding with the set it took, even if replaceRules runs in the meantime. Handles come from
// getrandom, with std::random_device used when getrandom does not fill all eight bytes.
std::uint64_t randomHandle()
{
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) {
        return value;
    }
    // std::random_device yields an unsigned int, so two draws are combined: the first is shifted
    // into the high half and the second is XORed into the low half.
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}
} // namespace

SecurityService::SecurityService(AccessRules rules)
    : _rules(std::make_shared<AccessRules const>(std::move(rules)))
{
}

std::shared_ptr<AccessRules const> SecurityService::rules() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _rules;
}

void SecurityService::replaceRules(AccessRules rules)
{
    // The new rule object is built before the lock is taken, so other callers do not wait on it.
    // The old set lives on for any check still holding it.
    auto fresh = std::make_shared<AccessRules const>(std::move(rules));
    std::lock_guard<std::mutex> lock(_mutex);
    _rules = std::move(fresh);
}

std::uint64_t SecurityService::openSession(std::string const& user, std::uint32_t sessionId)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Retries on a zero draw or on a handle already open. emplace leaves an existing entry
    // untouched and reports false, so an open session is never overwritten.
    for (;;) {
        std::uint64_t handle = randomHandle();
        if (handle != 0 && _sessions.emplace(handle, SessionEntry{user, sessionId}).second) {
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
    SessionEntry session;
    std::shared_ptr<AccessRules const> rules;
    {
        // The session and the rules pointer are copied under the lock, so rule evaluation and
        // logging below run without holding it.
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _sessions.find(handle);
        if (found == _sessions.end()) {
            RH_LOG_ERROR("isAuthorized: unknown security handle, action %s refused", action);
            RH_AUDIT("security", "request refused: unknown security handle, action %s", action);
            return KEL_RETURN_PERMISSION_DENIED;
        }
        session = found->second;
        rules = _rules;
    }
    std::string const& user = session.user;
    *authorized = rules->permits(user, action);
    if (!*authorized) {
        // The reason only tells a user unknown to the rules from one lacking this action; the
        // answer is false in both cases.
        char const* why = rules->knows(user) ? "has no right" : "is unknown to the rules";
        std::string prefix = Kel::LoggingWrapper::instance()->getNetconfLogPrefix(
            user.c_str(), static_cast<int>(session.sessionId));
        RH_AUDIT(prefix, "request refused: user %s, session %u, action %s (%s)", user.c_str(),
                 session.sessionId, action, why);
        RH_LOG_ERROR("user %s, session %u: action %s (access type %d) refused: the user %s",
                     user.c_str(), session.sessionId, action, static_cast<int>(accessType), why);
    } else {
        RH_LOG_INFO("user %s: action %s granted", user.c_str(), action);
    }
    // A refusal still returns OK, with the outcome in *authorized. Only a null pointer or an
    // unknown handle fails the call itself.
    return KEL_RETURN_OK;
}

} // namespace RefHost
