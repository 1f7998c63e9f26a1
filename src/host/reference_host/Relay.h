// The relay mode of the reference host: what sshd runs as the netconf
// subsystem. It joins standard input and output to the daemon's socket.
#ifndef REFHOST_RELAY_H
#define REFHOST_RELAY_H

#include <chrono>
#include <string>

namespace RefHost {

/// What the daemon writes, followed by the reason and a line feed, on a
/// connection that it refuses (a limit of sessions reached) before it
/// closes it. A NETCONF stream starts with "<" (or white space) in
/// end-of-message framing and with "\n#" in chunked framing, so the line
/// cannot be taken for NETCONF; a client without the relay sees the text.
constexpr char kRefusalPrefix[] = "nc-reference-host: session refused: ";

/// Connects to the daemon's socket and copies standard input to the socket
/// and the socket to standard output until the daemon ends the session.
///
/// Both directions are served at once (one poll loop, non-blocking
/// descriptors, a bounded buffer per direction): a client that sends
/// requests while replies are waiting is never stalled by its own replies.
/// When standard input ends, what is buffered is sent and the socket's
/// sending side is shut, so the daemon sees the end of the session's input
/// and can still answer; when the daemon ends the session, what is
/// buffered is written out and the relay ends.
///
/// writeTimeout (zero: none): a client that reads nothing for that long
/// while replies wait for it is dropped. Nothing bounds the wait on the
/// daemon, which has limits of its own.
///
/// A connection that the daemon refuses (its first bytes are
/// kRefusalPrefix) is not passed on: the daemon's reason goes to standard
/// error and the relay ends with 1.
///
/// The relay passes bytes only: the daemon learns who the session's user is
/// from the kernel (the credentials of the relay's process), never from the
/// relay. Returns the exit status: 0 when the daemon ended the session, 1
/// when the socket could not be reached, the daemon refused the session or
/// closed it without a byte, the client read nothing within the write
/// timeout or copying failed (the reason goes to standard error, which sshd
/// hands to the client).
int runRelay(std::string const& socketPath, int inFd, int outFd,
             std::chrono::milliseconds writeTimeout = std::chrono::milliseconds(60000));

} // namespace RefHost

#endif
