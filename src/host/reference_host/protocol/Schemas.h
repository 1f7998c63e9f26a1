// The YANG modules of the agent: the module capabilities of the hello and
// <get-schema> of RFC 6022 (ietf-netconf-monitoring).
#ifndef REFHOST_SCHEMAS_H
#define REFHOST_SCHEMAS_H

#include "protocol/RpcMessage.h"

#include <optional>
#include <string>
#include <vector>

namespace RefHost {

/// Namespace of ietf-netconf-monitoring, the namespace of <get-schema>.
inline constexpr char const* kMonitoringNamespace =
    "urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring";

/// One module as served: name, revision and the YANG text.
struct SchemaModule {
    std::string name;
    std::string revision;
    std::string text;
};

/// The reply body to a <get-schema>, or why it is refused.
struct SchemaAnswer {
    std::string body; ///< <data> with the escaped module text
    std::optional<MessageProblem> problem;
};

/// The modules of one folder, read once. Every file NAME@REVISION.yang is a
/// module NAME of revision REVISION in the format yang.
class SchemaStore {
public:
    /// Reads the folder; throws std::runtime_error naming the folder or file
    /// when it cannot be read, holds no module, or lacks one of the modules
    /// the hello advertises (ietf-netconf and ietf-netconf-monitoring in their
    /// advertised revisions).
    static SchemaStore load(std::string const& directory);

    /// A store of the given modules (tests).
    explicit SchemaStore(std::vector<SchemaModule> modules);

    std::vector<SchemaModule> const& modules() const { return _modules; }

    /// Answers a <get-schema> operation element (its text as the agent sliced
    /// it, namespace declarations included).
    SchemaAnswer getSchema(std::string const& operationText) const;

private:
    std::vector<SchemaModule> _modules;
};

/// The module capabilities that the hello advertises: ietf-netconf with the
/// features that hold here (startup only: no edit-config, no candidate, no
/// validate, no url, no xpath), and ietf-netconf-monitoring, whose
/// <get-schema> is served.
std::vector<std::string> moduleCapabilities();

} // namespace RefHost

#endif
