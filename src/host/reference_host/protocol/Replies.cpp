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

bool carriesRpcError(std::string_view reply)
{
    std::size_t at = reply.find("<rpc-reply");
    if (at == std::string_view::npos) {
        return false;
    }
    // The end of the start tag, past quoted attribute values.
    char quote = 0;
    // Skips the 10 characters of "<rpc-reply" and stops at the first '>' outside a quoted value,
    // so an attribute such as message-id="a>b" does not end the tag early.
    for (at += 10; at < reply.size() && (quote != 0 || reply[at] != '>'); ++at) {
        if (quote == 0 && (reply[at] == '"' || reply[at] == '\'')) {
            quote = reply[at];
        } else if (reply[at] == quote) {
            quote = 0;
        }
    }
    // Only white space may separate the start tag from the first child; text or the end of the
    // reply means no leading element.
    at = reply.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string_view::npos || reply[at] != '<') {
        return false;
    }
    // The name runs to white space, '/' or '>'; with none of these, the rest of the reply is taken
    // as the name.
    std::size_t end = reply.find_first_of(" \t\r\n/>", at);
    std::string_view name =
        reply.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    // The prefix is dropped, so "nc:rpc-error" matches as "rpc-error" does.
    std::size_t colon = name.find(':');
    return (colon == std::string_view::npos ? name : name.substr(colon + 1)) == "rpc-error";
}

} // namespace RefHost
