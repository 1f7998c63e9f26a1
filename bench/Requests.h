// The request texts of the benchmark: the operation element as the agent
// hands it to the extension, and the same element inside a NETCONF <rpc>
// for the parsers that take the whole message.
#ifndef NCX_BENCH_REQUESTS_H
#define NCX_BENCH_REQUESTS_H

#include <string>
#include <vector>

namespace ncx::bench {

struct Request {
    std::string name;
    std::string text;   ///< the operation element
    bool answeredOk;    ///< the extension replies "<ok/>\n" (else an rpc-error)
};

/// A copy from running to startup in one line, no prefixes.
Request smallCopy();
/// The same copy pretty-printed, with comments and a namespace prefix.
Request prettyCopy();
/// The small copy with 1 MiB of text inside <running>, which the rules
/// ignore.
Request bigCopy();

/// The three requests measured side by side, in the order above.
std::vector<Request> measuredRequests();

/// Valid and invalid requests for the long run: copies, a delete, and
/// requests that end in each kind of rpc-error of the request rules,
/// including malformed XML.
std::vector<Request> mixedRequests();

/// The operation element inside <rpc message-id="101"> of the NETCONF base
/// namespace.
std::string asRpc(std::string const& operation);

} // namespace ncx::bench

#endif
