// The values nc-reference-host starts with. The command line, its --help,
// the sessions' and the daemon's settings and the data store all read them
// here; the unit, the man page and the README show the same (their tests
// hold them to --help).
#ifndef REFHOST_DEFAULTS_H
#define REFHOST_DEFAULTS_H

#include <cstddef>

namespace RefHost::Defaults {

/// Largest message accepted. This agent's requests (copy-config,
/// delete-config, get-schema, close-session) are under 1 KiB.
inline constexpr std::size_t kMaxMessageSize = 256 * 1024;
/// Seconds for the client's hello.
inline constexpr unsigned kHelloTimeout = 15;
/// Seconds without a message before a session is closed: one hour, as
/// libnetconf2 has long defaulted its listen idle-timeout.
inline constexpr unsigned kIdleTimeout = 3600;
/// Seconds for the client to take a reply (plus a second per kMinRate
/// bytes of it), and the longest a message waits for its turn.
inline constexpr unsigned kWriteTimeout = 60;
/// A message, once begun, must be complete within this time plus one
/// second for every kMinRate bytes received (the request body timeout of
/// web servers: Apache's mod_reqtimeout defaults to body=20,MinRate=500).
inline constexpr unsigned kMessageTimeout = 20;
inline constexpr std::size_t kMinRate = 500;
/// The daemon serves at most this many connections at a time.
inline constexpr std::size_t kMaxSessions = 64;
/// Connections of one user, hello done or not.
inline constexpr std::size_t kMaxSessionsPerUser = 8;
/// Connections whose hello is not done yet, and of those one user's.
inline constexpr std::size_t kMaxPendingHellos = 16;
inline constexpr std::size_t kMaxPendingHellosPerUser = 4;
/// Sessions a second that one user may open on average, in bursts of up
/// to kConnectionBurstSeconds' worth (and at least kMaxSessionsPerUser at
/// once); a user who opens them faster has its connections refused for
/// kConnectionPenalty seconds (sshd's PerSourcePenalties in kind).
inline constexpr std::size_t kMaxConnectionRate = 10;
inline constexpr std::size_t kConnectionBurstSeconds = 3;
inline constexpr unsigned kConnectionPenalty = 10;
/// Nesting depth of a message, <rpc> being at depth 1 (libxml2's default).
inline constexpr std::size_t kMaxDepth = 256;
/// The daemon's budget: the lane for the parse of one message at a time,
/// a floor for every session that small requests never pass, and the rest
/// for bigger messages, a share of it per user (see MessageBudget).
inline constexpr std::size_t kMemoryBudget = 96 * 1024 * 1024;
/// Mode of a datastore file made anew.
inline constexpr unsigned kNewFileMode = 0640;

} // namespace RefHost::Defaults

#endif
