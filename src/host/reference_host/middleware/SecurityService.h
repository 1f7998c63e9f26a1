// The security-management service of the reference host: maps a session's
// security handle to its user and decides with the access rules.
#ifndef REFHOST_SECURITY_SERVICE_H
#define REFHOST_SECURITY_SERVICE_H

#include "middleware/AccessRules.h"

#include <host/TavMgmtSpi.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace RefHost {

class SecurityService {
public:
    explicit SecurityService(AccessRules rules);

    /// A new security handle for a session of user: random, non-zero,
    /// unique among the open sessions. sessionId goes into the audit
    /// records of refused requests.
    std::uint64_t openSession(std::string const& user, std::uint32_t sessionId = 0);
    void closeSession(std::uint64_t handle);

    /// The check behind isAuthorized. An unknown handle is a failed check
    /// (KEL_RETURN_PERMISSION_DENIED, nothing written); a null action or
    /// answer pointer is KEL_RETURN_INVALID_ARGUMENT. Otherwise 0 and the
    /// answer: true only when the rules permit the session user the action.
    /// A refusal writes an audit record (user, session, action text) and an
    /// error record, which the default log level shows.
    KelReturnT isAuthorized(std::uint64_t handle, char const* action, std::int32_t accessType,
                            bool* authorized) const;

    /// The rules in force.
    std::shared_ptr<AccessRules const> rules() const;

    /// Puts new rules in force; requests checked afterwards use them.
    void replaceRules(AccessRules rules);

private:
    struct SessionEntry {
        std::string user;
        std::uint32_t sessionId = 0;
    };

    mutable std::mutex _mutex;
    std::shared_ptr<AccessRules const> _rules;
    std::map<std::uint64_t, SessionEntry> _sessions;
};

} // namespace RefHost

#endif
