// The relay mode of the reference host: what sshd runs as the netconf
// subsystem. It joins standard input and output to the daemon's socket.
#ifndef REFHOST_RELAY_H
#define REFHOST_RELAY_H

#include <string>

namespace RefHost {

/// Connects to the daemon's socket and copies standard input to the socket
/// and the socket to standard output until the daemon ends the session.
/// When standard input ends, the socket's sending side is shut, so the
/// daemon sees the end of the session's input and can still answer.
///
/// The relay passes bytes only: the daemon learns who the session's user is
/// from the kernel (the credentials of the relay's process), never from the
/// relay. Returns the exit status: 0 when the daemon ended the session, 1
/// when the socket could not be reached or copying failed (the reason goes
/// to standard error, which sshd hands to the client).
int runRelay(std::string const& socketPath, int inFd, int outFd);

} // namespace RefHost

#endif
