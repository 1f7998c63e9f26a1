// The replies of the reference host, built in one place: every <rpc-reply>
// the session, the dispatcher and the relay send comes from here.
#ifndef REFHOST_REPLIES_H
#define REFHOST_REPLIES_H

#include "protocol/RpcMessage.h"

#include <string>
#include <string_view>

namespace RefHost {

/// The rpc-error text the agent library renders for a problem.
std::string renderProblem(MessageProblem const& problem);

/// An <rpc-reply> with the given body (data, or an extension's reply).
/// rpc may be null (no rpc element was read).
std::string dataReply(ParsedRpc const* rpc, std::string const& body);

/// An <rpc-reply> with <ok/>.
std::string okReply(ParsedRpc const* rpc);

/// An <rpc-reply> with the rpc-error of a problem.
std::string errorReply(ParsedRpc const* rpc, MessageProblem const& problem);

/// True when the first element in an <rpc-reply> built here (an error of
/// ours, or an extension's reply body) is an <rpc-error>, in any prefix.
bool carriesRpcError(std::string_view reply);

} // namespace RefHost

#endif
