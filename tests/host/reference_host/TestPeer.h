// What the reference host's tests share as the far end of a session: a
// reader of base:1.0 framed messages and an extension endpoint around a
// test's own execute function.
#ifndef REFHOST_TEST_PEER_H
#define REFHOST_TEST_PEER_H

#include "middleware/ExtensionHost.h"

#include <poll.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace RefHost::TestPeer {

inline constexpr char const* kEom = "]]>]]>";

/// The next ]]>]]>-framed message from fd, with what follows it kept in
/// buffer; empty at the end of the stream or when nothing comes for
/// timeoutMs.
inline std::string receiveFramed(int fd, std::string& buffer, int timeoutMs)
{
    for (;;) {
        std::size_t end = buffer.find(kEom);
        if (end != std::string::npos) {
            std::string message = buffer.substr(0, end);
            buffer.erase(0, end + 6);
            return message;
        }
        pollfd wait = {fd, POLLIN, 0};
        char chunk[4096];
        ssize_t got = ::poll(&wait, 1, timeoutMs) == 1 ? ::read(fd, chunk, sizeof chunk) : -1;
        if (got <= 0) {
            return std::string();
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

/// An endpoint in the base namespace that serves operations through api.
inline ExtensionEndpoint endpointOf(KelNetconfExtensionsApi_1 const* api, std::string name,
                                    std::vector<std::string> operations)
{
    ExtensionEndpoint endpoint;
    endpoint.api = api;
    endpoint.componentName = std::move(name);
    endpoint.operations = std::move(operations);
    endpoint.namespaceUri = "urn:ietf:params:xml:ns:netconf:base:1.0";
    return endpoint;
}

} // namespace RefHost::TestPeer

#endif
