// What a session reads for its client: <get-config> and <get> from the data
// store, with the agent's own state (ietf-netconf-monitoring) for <get>,
// charged to the session's share of the memory budget.
#include "transport/Session.h"

#include "protocol/MonitoringSources.h"
#include "protocol/MonitoringState.h"
#include "protocol/OperationTable.h"
#include "protocol/ReadOperations.h"
#include "protocol/XmlText.h"

namespace RefHost {

void Session::registerReads()
{
    if (_settings.dataStore == nullptr) {
        return;
    }
    FileDataStore const& store = *_settings.dataStore;
    ReadReserve reserve = [this](std::size_t total) { return chargeRead(total); };
    _dispatcher.registerOperation(
        {"get-config", kBaseNamespace, Right::ByRules, [this, &store, reserve](OperationCall& call) {
             return answerGetConfig(call.rpc, store, reserve, _settings.maxDepth);
         }});
    _dispatcher.registerOperation(
        {"get", kBaseNamespace, Right::ByRules, [this, &store, reserve](OperationCall& call) {
             return answerGet(call.rpc, store, reserve, _settings.maxDepth,
                              [this] { return stateText(); });
         }});
}

bool Session::chargeRead(std::size_t total)
{
    // Beside what the session holds already: what its decoder keeps and the
    // request being answered. Never waited for in the lane: a read the
    // share cannot hold now is refused (resource-denied).
    std::size_t held = _decoder.footprint() + _inHand;
    return total <= SIZE_MAX - held && _share.tryHold(held + total);
}

std::string Session::stateText() const
{
    LockTable const& locks = *_locks;
    Monitoring::State state =
        Monitoring::agentState(ourCapabilities(), _settings.schemas,
                               [&locks](std::string const& name) { return locks.lockInfo(name); });
    if (_settings.registry != nullptr) {
        _settings.registry->snapshot(state);
    }
    return Monitoring::renderState(state);
}

} // namespace RefHost
