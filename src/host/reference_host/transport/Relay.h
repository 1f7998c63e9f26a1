// The relay mode of the reference host: what sshd runs as the netconf
// subsystem. It joins standard input and output to the daemon's socket.
#ifndef REFHOST_RELAY_H
#define REFHOST_RELAY_H

#include "Defaults.h"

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
/// while replies wait for it is dropped. The connection to the daemon waits
/// at most 10 s for room in the daemon's queue of connections, and then
/// helloTimeout (zero: none) for the daemon's first bytes (its hello): a
/// daemon that takes the connection and says nothing is busy all the same
/// (below). Nothing bounds the wait on the daemon's replies after its
/// hello, which has limits of its own.
///
/// The client's bytes are passed on once the daemon's first bytes show that
/// it serves the session (the daemon speaks first, with its hello).
///
/// A client that gets no service learns why, in NETCONF: when the socket
/// cannot be reached (no daemon: "the NETCONF daemon at PATH is not
/// running"), the daemon refuses the connection (its first bytes are
/// kRefusalPrefix and a reason), takes no connection for 10 s or sends no
/// hello within helloTimeout (resource-denied: the daemon is busy) or
/// closes it without a byte, the relay
/// sends a server hello itself with the daemon's capabilities, reads the
/// client's hello (in either framing: a client may frame it in chunks
/// already), serves the client's first <get-schema> requests from yangDir
/// (--yang-dir: the folder the daemon serves them from; a client such as
/// libnetconf2 loads the server's modules before it sends anything else; a
/// module not there is answered with the rpc-error below, and the session
/// goes on), answers its first other request with an rpc-error
/// (operation-failed, or resource-denied for the daemon's refusal or a busy
/// daemon; error-type application) whose
/// error-message is the reason, and ends. That costs the daemon nothing
/// and is bounded: 8 <get-schema> requests (the folder is read at the
/// first), 64 KiB per message (a longer one is discarded and answered with
/// the reason all the same), 1 MiB read in all, 10 s.
///
/// Every reason the relay ends with goes to standard error and to syslog
/// (LOG_DAEMON, ident nc-reference-host), with the user and the client's
/// address from SSH_CONNECTION: under sshd the subsystem's standard error
/// reaches neither the client nor a log.
///
/// The relay passes bytes only: the daemon learns who the session's user is
/// from the kernel (the credentials of the relay's process), never from the
/// relay. Returns the exit status: 0 when the daemon ended the session, 1
/// when the socket could not be reached, the daemon refused the session,
/// closed it without a byte or sent no hello in time, the client read
/// nothing within the write timeout or copying failed.
int runRelay(std::string const& socketPath, int inFd, int outFd,
             std::chrono::milliseconds writeTimeout = std::chrono::milliseconds(60000),
             std::string const& yangDir = std::string(),
             std::chrono::milliseconds helloTimeout =
                 std::chrono::seconds(Defaults::kHelloTimeout));

} // namespace RefHost

#endif
