// What <get> shows of the agent's own state: the <netconf-state> subtree of
// ietf-netconf-monitoring (RFC 6022), built from a snapshot that the
// daemon's session registry and lock table take under their own locks.
#ifndef REFHOST_MONITORING_STATE_H
#define REFHOST_MONITORING_STATE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace RefHost::Monitoring {

using WallClock = std::chrono::system_clock;

/// The counters that RFC 6022 keeps per session and for the whole agent
/// (zero-based-counter32).
struct Counters {
    std::uint32_t inRpcs = 0;
    std::uint32_t inBadRpcs = 0;
    std::uint32_t outRpcErrors = 0;
    std::uint32_t outNotifications = 0;
};

/// A global lock on a datastore: who holds it, since when.
struct LockInfo {
    std::uint32_t sessionId = 0;
    WallClock::time_point since{};
};

/// A datastore kept here: "running" or "startup".
struct Datastore {
    std::string name;
    std::optional<LockInfo> lock;
};

/// A module served with <get-schema> (format yang, location NETCONF).
struct Schema {
    std::string identifier;
    std::string version;
    std::string namespaceUri;
};

/// An open session.
struct SessionInfo {
    std::uint32_t id = 0;
    std::string user;
    /// An identity of RFC 6022: "netconf-ssh" for sessions that sshd relays.
    std::string transport = "netconf-ssh";
    /// Where the client connects from; empty: not known, left out.
    std::string sourceHost;
    WallClock::time_point loginTime{};
    Counters counters;
};

/// The agent's statistics since it started.
struct Statistics {
    WallClock::time_point startTime{};
    std::uint32_t inBadHellos = 0;
    std::uint32_t inSessions = 0;
    std::uint32_t droppedSessions = 0;
    Counters counters;
};

/// Everything <netconf-state> holds.
struct State {
    std::vector<std::string> capabilities;
    std::vector<Datastore> datastores;
    std::vector<Schema> schemas;
    std::vector<SessionInfo> sessions;
    Statistics statistics;
};

/// The <netconf-state> element, whole, in its namespace (kMonitoringNamespace), every text
/// escaped; times as yang:date-and-time in UTC.
std::string renderState(State const& state);

} // namespace RefHost::Monitoring

#endif
