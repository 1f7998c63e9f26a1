// The part of <netconf-state> that the agent itself holds: its capabilities,
// its datastores with their locks, and the modules it serves.
#ifndef REFHOST_MONITORING_SOURCES_H
#define REFHOST_MONITORING_SOURCES_H

#include "protocol/MonitoringState.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RefHost {

class SchemaStore;

namespace Monitoring {

/// The lock held on a datastore ("running", "startup"), if any.
using LockLookup = std::function<std::optional<LockInfo>(std::string const& datastore)>;

/// A State with capabilities, datastores and schemas filled in: the
/// capabilities as the session advertises them, running and startup with
/// their locks (none when lockOf is empty), and every module of the store
/// (none when it is null) whose namespace its text names.
State agentState(std::vector<std::string> capabilities, SchemaStore const* schemas,
                 LockLookup const& lockOf);

/// The argument of the namespace statement of a YANG module's text; none
/// when the text has none (a submodule) or it cannot be read.
std::optional<std::string> yangNamespace(std::string_view text);

} // namespace Monitoring
} // namespace RefHost

#endif
