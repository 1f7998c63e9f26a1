// The relay mode of the reference host.
#include "Relay.h"
#include "FdIo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace RefHost {

namespace {

void complain(std::string const& text)
{
    std::fprintf(stderr, "nc-reference-host relay: %s\n", text.c_str());
}

} // namespace

int runRelay(std::string const& socketPath, int inFd, int outFd)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        complain("socket path '" + socketPath + "' is empty or too long");
        return 1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 ||
        ::connect(sock, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        complain("cannot reach the NETCONF daemon at " + socketPath + ": " +
                 std::strerror(errno));
        if (sock >= 0) {
            ::close(sock);
        }
        return 1;
    }

    char buffer[64 * 1024];
    bool inputOpen = true;
    int status = 0;
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {inputOpen ? inFd : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            complain(std::string("poll: ") + std::strerror(errno));
            status = 1;
            break;
        }
        if (fds[0].revents != 0) {
            ssize_t got = ::read(sock, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                complain(std::string("reading from the daemon: ") + std::strerror(errno));
                status = 1;
                break;
            }
            if (got == 0) {
                break; // the daemon ended the session
            }
            if (!writeAll(outFd, buffer, static_cast<std::size_t>(got))) {
                // The client is gone; the daemon notices when we close.
                status = 1;
                break;
            }
        }
        if (inputOpen && fds[1].revents != 0) {
            ssize_t got = ::read(inFd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                inputOpen = false;
                ::shutdown(sock, SHUT_WR);
                continue;
            }
            if (!writeAll(sock, buffer, static_cast<std::size_t>(got))) {
                complain(std::string("writing to the daemon: ") + std::strerror(errno));
                status = 1;
                break;
            }
        }
    }
    ::close(sock);
    return status;
}

} // namespace RefHost
