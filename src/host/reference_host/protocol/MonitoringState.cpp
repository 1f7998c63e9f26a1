// The <netconf-state> subtree of ietf-netconf-monitoring, written in the
// order of the module's statements.
#include "protocol/MonitoringState.h"

#include "protocol/Schemas.h"
#include "protocol/XmlText.h"

#include <ctime>

namespace RefHost::Monitoring {

namespace {

/// The prefix that identityref values carry, declared on their element.
constexpr char const* kIdentityPrefix = "ncm";

/// yang:date-and-time in UTC, to the second.
std::string dateAndTime(WallClock::time_point when)
{
    std::time_t seconds = WallClock::to_time_t(when);
    std::tm parts{};
    // If gmtime_r cannot convert the time, the text falls back to the epoch: tm_year counts from
    // 1900 and the other fields stay zero, giving 1970-01-01T00:00:00Z.
    if (::gmtime_r(&seconds, &parts) == nullptr) {
        parts = std::tm{};
        parts.tm_year = 70;
        parts.tm_mday = 1;
    }
    char text[32];
    // The formatted text is 20 characters, well inside the 32-byte buffer; strftime returns 0 when
    // the text does not fit, which would give an empty string.
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

// Element names are written raw, and every caller here passes a literal name; only the text
// content is escaped.
void leaf(std::string& out, char const* name, std::string_view text)
{
    out += '<';
    out += name;
    out += '>';
    appendEscapedText(out, text);
    out += "</";
    out += name;
    out += '>';
}

void leaf(std::string& out, char const* name, std::uint32_t value)
{
    leaf(out, name, std::to_string(value));
}

/// An identityref of this module, its prefix declared on the element
/// (RFC 7950, 9.10.3).
void identityLeaf(std::string& out, char const* name, std::string_view identity)
{
    // The prefix is declared on the leaf itself, so its value resolves wherever the element ends
    // up, e.g. <format xmlns:ncm="...">ncm:yang</format>.
    out += '<';
    out += name;
    out += " xmlns:";
    out += kIdentityPrefix;
    out += "=\"";
    out += kMonitoringNamespace;
    out += "\">";
    out += kIdentityPrefix;
    out += ':';
    appendEscapedText(out, identity);
    out += "</";
    out += name;
    out += '>';
}

/// The leaves of the grouping common-counters.
void counters(std::string& out, Counters const& counts)
{
    // Written in the grouping's statement order; each session and the statistics share this.
    leaf(out, "in-rpcs", counts.inRpcs);
    leaf(out, "in-bad-rpcs", counts.inBadRpcs);
    leaf(out, "out-rpc-errors", counts.outRpcErrors);
    leaf(out, "out-notifications", counts.outNotifications);
}

void capabilities(std::string& out, std::vector<std::string> const& uris)
{
    out += "<capabilities>";
    for (std::string const& uri : uris) {
        leaf(out, "capability", uri);
    }
    out += "</capabilities>";
}

void datastores(std::string& out, std::vector<Datastore> const& stores)
{
    out += "<datastores>";
    for (Datastore const& store : stores) {
        out += "<datastore>";
        leaf(out, "name", store.name);
        // An unlocked datastore gets no locks element at all, not an empty one.
        if (store.lock) {
            out += "<locks><global-lock>";
            leaf(out, "locked-by-session", store.lock->sessionId);
            leaf(out, "locked-time", dateAndTime(store.lock->since));
            out += "</global-lock></locks>";
        }
        out += "</datastore>";
    }
    out += "</datastores>";
}

void schemas(std::string& out, std::vector<Schema> const& modules)
{
    out += "<schemas>";
    for (Schema const& schema : modules) {
        out += "<schema>";
        leaf(out, "identifier", schema.identifier);
        leaf(out, "version", schema.version);
        // Format and location are the same for every schema: yang, retrieved through NETCONF.
        identityLeaf(out, "format", "yang");
        leaf(out, "namespace", schema.namespaceUri);
        leaf(out, "location", "NETCONF");
        out += "</schema>";
    }
    out += "</schemas>";
}

void sessions(std::string& out, std::vector<SessionInfo> const& open)
{
    out += "<sessions>";
    for (SessionInfo const& session : open) {
        out += "<session>";
        leaf(out, "session-id", session.id);
        // transport holds an identity name such as netconf-ssh, which is written as
        // ncm:netconf-ssh.
        identityLeaf(out, "transport", session.transport);
        leaf(out, "username", session.user);
        // An empty sourceHost leaves the leaf out rather than writing an empty one.
        if (!session.sourceHost.empty()) {
            leaf(out, "source-host", session.sourceHost);
        }
        leaf(out, "login-time", dateAndTime(session.loginTime));
        counters(out, session.counters);
        out += "</session>";
    }
    out += "</sessions>";
}

void statistics(std::string& out, Statistics const& stats)
{
    out += "<statistics>";
    leaf(out, "netconf-start-time", dateAndTime(stats.startTime));
    leaf(out, "in-bad-hellos", stats.inBadHellos);
    leaf(out, "in-sessions", stats.inSessions);
    leaf(out, "dropped-sessions", stats.droppedSessions);
    counters(out, stats.counters);
    out += "</statistics>";
}

} // namespace

std::string renderState(State const& state)
{
    // The default namespace on the root puts every child element in the monitoring module's
    // namespace, so none needs its own declaration.
    std::string out = "<netconf-state xmlns=\"";
    out += kMonitoringNamespace;
    out += "\">";
    // The children always come in this order; an empty list still gives its container, e.g.
    // <sessions></sessions>.
    capabilities(out, state.capabilities);
    datastores(out, state.datastores);
    schemas(out, state.schemas);
    sessions(out, state.sessions);
    statistics(out, state.statistics);
    out += "</netconf-state>";
    return out;
}

} // namespace RefHost::Monitoring
