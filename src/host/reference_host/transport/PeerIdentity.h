// Who is at the other end of a UNIX stream socket, as the kernel says.
#ifndef REFHOST_PEER_IDENTITY_H
#define REFHOST_PEER_IDENTITY_H

#include <optional>
#include <string>

#include <sys/types.h>

namespace RefHost {

/// The peer of a connected UNIX socket: the credentials the kernel recorded
/// when the peer connected (SO_PEERCRED) and the account name of its uid.
struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user; ///< name of uid in the password database
};

/// The identity of the peer of socket; nothing on error, with error set to
/// what failed (no credentials, or no account name for the uid).
std::optional<PeerIdentity> peerIdentity(int socket, std::string& error);

/// The account name of uid (getpwuid_r); empty when it has none.
std::string userNameOf(uid_t uid);

} // namespace RefHost

#endif
