// The dispatch of one <rpc>: parsed by the protocol, routed to the base
// operations, the monitoring operations or the extension, answered by the
// reply builder.
#ifndef REFHOST_DISPATCHER_H
#define REFHOST_DISPATCHER_H

#include "middleware/ExtensionHost.h"
#include "protocol/RpcMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace RefHost {

class FileDataStore;
class SchemaStore;

/// Who a request is executed for, as the extension's context names it.
struct Requester {
    std::uint32_t sessionId = 1; ///< the session's id, the requester id
    std::string user;            ///< requester name of every request
    std::uint64_t securityHandle = 0;
    void* agentSession = nullptr; ///< the session, opaque to the extension
};

/// Routes each message of an established session:
/// - base operations: <close-session> is answered with <ok/> and ends the
///   session;
/// - monitoring (with a schema store): <get-schema>;
/// - with a data store: <get-config> (protocol/ReadOperations.h);
/// - the operations that the extension's descriptor claims (name and
///   namespace) go to its execute entry as the operation element's text;
///   an operation element in no namespace is taken as one of base:1.0;
/// - an operation in a namespace nobody here serves gets unknown-namespace,
///   any other operation-not-supported.
///
/// Does not take ownership of the endpoint, the schema store or the data
/// store.
class Dispatcher {
public:
    Dispatcher(ExtensionEndpoint const& extension, SchemaStore const* schemas,
               std::size_t maxDepth, FileDataStore const* dataStore = nullptr);

    /// The reply to one message; sets close when the session is to end
    /// after the reply.
    std::string answer(std::string message, Requester const& requester, bool& close) const;

private:
    std::string route(ParsedRpc& rpc, Requester const& requester, bool& close) const;
    std::string getSchema(ParsedRpc const& rpc, Requester const& requester) const;
    std::string execute(ParsedRpc const& rpc, Requester const& requester) const;

    ExtensionEndpoint const& _extension;
    SchemaStore const* _schemas;
    std::size_t _maxDepth;
    FileDataStore const* _dataStore;
};

} // namespace RefHost

#endif
