// The dispatch of one <rpc>: parsed by the protocol, routed to the base
// operations, the monitoring operations or the extension, answered by the
// reply builder.
#ifndef REFHOST_DISPATCHER_H
#define REFHOST_DISPATCHER_H

#include "middleware/ExtensionHost.h"
#include "protocol/BaseOperations.h"
#include "protocol/OperationTable.h"
#include "protocol/RpcMessage.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace RefHost {

class SchemaStore;
class SecurityService;

/// Routes each message of an established session by one table of
/// operations (OperationTable), filled when the dispatcher is made:
/// - the agent's own base operations (BaseOperations): close-session,
///   lock, unlock, edit-config;
/// - monitoring (with a schema store): <get-schema>;
/// - with a data store: <get-config> (protocol/ReadOperations.h);
/// - the operations that the extension's descriptor claims (name and
///   namespace) go to its execute entry as the operation element's text,
///   after the lock check of their target (BaseOperations::guardedWrite);
///   an operation already in the table stays the agent's;
/// - more entries with registerOperation() (get-config, get, kill-session
///   are one entry each).
/// An operation element in no namespace is taken as one of base:1.0. An
/// operation in a namespace nobody here serves gets unknown-namespace, any
/// other unknown one operation-not-supported.
///
/// Rights: an operation of Right::ByRules runs only when the rules permit
/// the session's user operationAction(its name) (the security service
/// audits a refusal); otherwise access-denied. close-session is always
/// permitted; the extension authorises its own operations.
///
/// Does not take ownership of the endpoint, the service, the lock table or
/// the schema store.
class Dispatcher {
public:
    Dispatcher(ExtensionEndpoint const& extension, SecurityService& security, LockTable& locks,
               SchemaStore const* schemas, std::size_t maxDepth);
    Dispatcher(Dispatcher const&) = delete;
    Dispatcher& operator=(Dispatcher const&) = delete;

    /// Adds an operation to the table; false when it is there already.
    bool registerOperation(Operation operation) { return _table.add(std::move(operation)); }
    OperationTable const& operations() const { return _table; }

    /// The reply to one message; sets close when the session is to end
    /// after the reply, and parsed (when given) when the message was a
    /// correct <rpc>.
    std::string answer(std::string message, Requester const& requester, bool& close,
                       bool* parsed = nullptr) const;

private:
    std::string route(ParsedRpc& rpc, Requester const& requester, bool& close) const;
    std::string unknown(ParsedRpc const& rpc, std::string const& uri) const;
    std::optional<MessageProblem> refusedRight(Operation const& operation,
                                               Requester const& requester) const;
    std::string getSchema(ParsedRpc const& rpc, Requester const& requester) const;
    std::string execute(ParsedRpc const& rpc, Requester const& requester) const;

    ExtensionEndpoint const& _extension;
    SecurityService& _security;
    SchemaStore const* _schemas;
    std::size_t _maxDepth;
    BaseOperations _base;
    OperationTable _table;
};

} // namespace RefHost

#endif
