// The replies of the reference host.
#include "protocol/Replies.h"

#include <host/KelNetconfAgentError.h>

namespace RefHost {

std::string renderProblem(MessageProblem const& problem)
{
    KelNetconfAgent::Error error(problem.tag, problem.type, KelNetconfAgent::ErrorSeverity::Error,
                                 problem.message, problem.info, false, "en");
    return error.displayTextWithIndent();
}

std::string dataReply(ParsedRpc const* rpc, std::string const& body)
{
    return buildRpcReply(rpc, body);
}

std::string okReply(ParsedRpc const* rpc) { return buildRpcReply(rpc, "<ok/>\n"); }

std::string errorReply(ParsedRpc const* rpc, MessageProblem const& problem)
{
    return buildRpcReply(rpc, renderProblem(problem));
}

} // namespace RefHost
