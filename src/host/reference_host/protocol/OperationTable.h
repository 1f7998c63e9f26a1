// The operations the agent answers: one entry per operation (name,
// namespace, handler, right), as a NETCONF server library registers a
// callback per RPC. The dispatcher looks an operation up here, asks the
// rules for its right and calls its handler.
#ifndef REFHOST_OPERATION_TABLE_H
#define REFHOST_OPERATION_TABLE_H

#include "protocol/RpcMessage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace RefHost {

/// Who a request is executed for, as the extension's context names it.
struct Requester {
    std::uint32_t sessionId = 1; ///< the session's id, the requester id
    std::string user;            ///< requester name of every request
    std::uint64_t securityHandle = 0;
    void* agentSession = nullptr; ///< the session, opaque to the extension
    /// Set when the session is to end: a wait of a request ends then.
    std::atomic<bool> const* cancelled = nullptr;
};

/// One request as a handler gets it.
struct OperationCall {
    ParsedRpc& rpc;
    Requester const& requester;
    bool& close; ///< set by the handler when the session ends after the reply
};

/// Who decides whether a session may run an operation.
enum class Right {
    Always,     ///< nobody: always permitted (close-session)
    ByRules,    ///< the agent asks the rules for operationAction(name)
    ByExtension ///< the extension asks the rules itself (its own operations)
};

/// The action the rules are asked about: ":netconf:regexp:" and the name.
std::string operationAction(std::string const& name);

struct Operation {
    std::string name;
    std::string namespaceUri;
    Right right = Right::ByRules;
    /// The whole <rpc-reply> to the request.
    std::function<std::string(OperationCall&)> handler;
};

class OperationTable {
public:
    /// Registers an operation; false (and nothing changes) when one of the
    /// same name and namespace is registered already.
    bool add(Operation operation);
    /// The entry of that name in that namespace, or null.
    Operation const* find(std::string const& namespaceUri, std::string const& name) const;
    /// Whether some operation of that namespace is served.
    bool knowsNamespace(std::string const& namespaceUri) const;
    std::vector<Operation> const& operations() const { return _operations; }

private:
    std::vector<Operation> _operations;
};

} // namespace RefHost

#endif
