// The agent's own base operations (RFC 6241 section 7): close-session,
// lock, unlock and edit-config, and the check of the locks before a
// copy-config or delete-config reaches the extension.
#ifndef REFHOST_BASE_OPERATIONS_H
#define REFHOST_BASE_OPERATIONS_H

#include "protocol/LockTable.h"
#include "protocol/OperationTable.h"

#include <chrono>
#include <functional>
#include <string>

namespace RefHost {

/// The handlers of the agent's own base operations over one lock table
/// (not owned).
///
/// - close-session: <ok/>, and the session ends.
/// - lock / unlock of running or startup: see LockTable. A lock held by
///   any session (this one too) is lock-denied with the holder's
///   session-id in error-info; a lock that meets a save still in progress
///   after saveWait is lock-denied naming the saving session. An unlock by
///   a session that does not hold the lock is operation-failed, the message
///   naming the holder or saying that nothing is locked. Without <target>:
///   missing-element; a target that is no datastore kept here (candidate,
///   a URL, an unknown name): invalid-value with that element as
///   bad-element (the value is not one of the datastores this agent has).
/// - edit-config: operation-not-supported: neither :candidate nor
///   :writable-running is offered, so no datastore is an edit-config
///   target here.
class BaseOperations {
public:
    explicit BaseOperations(LockTable& locks,
                            std::chrono::milliseconds saveWait = std::chrono::seconds(30));

    /// Registers close-session, lock, unlock and edit-config.
    void registerIn(OperationTable& table) const;

    std::string closeSession(OperationCall& call) const;
    std::string lock(OperationCall& call) const;
    std::string unlock(OperationCall& call) const;
    std::string editConfig(OperationCall& call) const;

    /// Runs a copy-config or delete-config (run: the extension) unless its
    /// target is running or startup and another session holds that lock:
    /// then in-use, naming the holder's session-id and user, audited, and
    /// run is not called. While run runs, the save is in progress in the
    /// lock table. A target that cannot be read, or is no datastore here,
    /// is left to the extension.
    std::string guardedWrite(OperationCall& call, std::function<std::string()> const& run) const;

private:
    LockTable& _locks;
    std::chrono::milliseconds _saveWait;
};

} // namespace RefHost

#endif
