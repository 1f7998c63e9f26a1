// The operations the agent answers.
#include "protocol/OperationTable.h"

#include <algorithm>

namespace RefHost {

std::string operationAction(std::string const& name)
{
    // For get this gives ":netconf:regexp:get"; the name is appended unchanged.
    return ":netconf:regexp:" + name;
}

bool OperationTable::add(Operation operation)
{
    // Entries are keyed by the pair of name and namespace, so the same name in another namespace
    // is accepted.
    if (find(operation.namespaceUri, operation.name) != nullptr) {
        return false;
    }
    _operations.push_back(std::move(operation));
    return true;
}

Operation const* OperationTable::find(std::string const& namespaceUri,
                                      std::string const& name) const
{
    auto found = std::find_if(_operations.begin(), _operations.end(), [&](Operation const& op) {
        return op.name == name && op.namespaceUri == namespaceUri;
    });
    // The pointer points into the vector, so a later add() may move the entry and leave it
    // dangling.
    return found == _operations.end() ? nullptr : &*found;
}

bool OperationTable::knowsNamespace(std::string const& namespaceUri) const
{
    return std::any_of(_operations.begin(), _operations.end(),
                       [&](Operation const& op) { return op.namespaceUri == namespaceUri; });
}

} // namespace RefHost
