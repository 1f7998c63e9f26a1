// Who is at the other end of a UNIX stream socket.
#include "transport/PeerIdentity.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RefHost {

std::string userNameOf(uid_t uid)
{
    // sysconf may suggest no size (-1): then 1024 bytes; ERANGE doubles the buffer, 1024, 2048 and
    // so on, until it reaches 1 MiB, after which ERANGE ends in an empty name.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Lookup errors and a uid with no entry both give the empty name, which peerIdentity
        // treats as failure.
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) {
            return std::string();
        }
        return found->pw_name;
    }
}

std::optional<PeerIdentity> peerIdentity(int socket, std::string& error)
{
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    // A short credentials struct is refused as well as a failed call.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        error = std::string("no peer credentials: ") + std::strerror(errno);
        return std::nullopt;
    }
    PeerIdentity identity;
    identity.pid = credentials.pid;
    identity.uid = credentials.uid;
    identity.gid = credentials.gid;
    identity.user = userNameOf(credentials.uid);
    // A returned identity therefore always has a non-empty user.
    if (identity.user.empty()) {
        error = "no account name for uid " + std::to_string(credentials.uid);
        return std::nullopt;
    }
    return identity;
}

} // namespace RefHost
