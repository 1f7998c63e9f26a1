// The <target> of an operation element (copy-config, delete-config, lock,
// unlock, edit-config), read by the agent itself: which datastore a
// request would change or lock, before anything runs.
#ifndef REFHOST_CONFIG_TARGET_H
#define REFHOST_CONFIG_TARGET_H

#include <string>

namespace RefHost {

/// What an operation element says of its target.
struct ConfigTarget {
    /// The element could be read (it could not: none of the below holds).
    bool readable = false;
    /// It has a <target> child in the base namespace.
    bool present = false;
    /// The first element inside <target>: its local name and namespace
    /// ("running" in base:1.0; "url"; "candidate"...); empty when <target>
    /// holds no element.
    std::string name;
    std::string namespaceUri;

    /// The target names a datastore of base:1.0 (running, startup,
    /// candidate, or an unknown name in that namespace).
    bool namesBaseElement() const;
};

/// Reads the target of an operation element as the agent sliced it
/// (namespace declarations in scope included). The parse stops as soon as
/// the target is known.
ConfigTarget readConfigTarget(std::string const& operationText);

} // namespace RefHost

#endif
