// <kill-session> (RFC 6241, 7.9): one session ends another.
#ifndef REFHOST_KILL_SESSION_H
#define REFHOST_KILL_SESSION_H

#include "protocol/Dispatcher.h"
#include "protocol/RpcMessage.h"
#include "transport/SessionRegistry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace RefHost {

/// The session-id that a <kill-session> element names, or why it names
/// none: missing-element without one, invalid-value for anything but a
/// number from 1 to 2^32 - 1.
struct KillTarget {
    std::uint32_t sessionId = 0;
    std::optional<MessageProblem> problem;
};
KillTarget parseKillSession(std::string const& operationText);

/// What the killing session brings.
struct KillContext {
    SessionRegistry& registry;
    /// Releases the locks that the ended session held; empty: none.
    std::function<void(std::uint32_t sessionId)> const& releaseLocks;
    /// How long the killed session is waited for.
    std::chrono::milliseconds waitLimit;
    /// The killing session's own cancel: no longer waited for then.
    std::atomic<bool> const* killerCancelled = nullptr;
};

/// The reply to <kill-session>: invalid-value for the requester's own id
/// or one that is not open; otherwise the session ends (see
/// SessionRegistry::kill(), reason "killed by session N (user U)"), its
/// locks are released, and then <ok/>.
std::string killSession(ParsedRpc const& rpc, Requester const& requester,
                        KillContext const& context);

} // namespace RefHost

#endif
