// The agent's own base operations.
#include "protocol/BaseOperations.h"

#include "middleware/HostLog.h"
#include "protocol/ConfigTarget.h"
#include "protocol/Replies.h"
#include "protocol/XmlText.h"

#include <variant>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

namespace {

// Implements close-session, lock, unlock and edit-config as handlers over a shared LockTable, plus
// the lock check that wraps copy-config and delete-config. Lock and unlock first resolve the
// datastore from the operation's <target> through datastoreTarget, which turns an unreadable,
// missing or foreign target into a MessageProblem reply. The lock table then decides, and its
// LockOutcome is mapped either to an <ok/> reply or to an rpc-error whose message names the
// holder. registerIn stores lambdas that capture this, so the object must outlive the table
// entries.
LockOwner ownerOf(Requester const& requester)
{
    // A lock owner carries both session id and user, so refusals can name both.
    return LockOwner{requester.sessionId, requester.user};
}

std::string badElement(std::string const& name)
{
    // The name is escaped, so an odd element name cannot break the error-info XML.
    std::string info = "<bad-element>";
    appendEscapedText(info, name);
    info += "</bad-element>";
    return info;
}

std::string sessionIdInfo(std::uint32_t sessionId)
{
    return "<session-id>" + std::to_string(sessionId) + "</session-id>";
}

std::string holderText(LockOwner const& holder)
{
    return "session " + std::to_string(holder.sessionId) + " (user " + holder.user + ")";
}

/// The datastore an operation targets, or why it has none.
std::variant<Datastore, MessageProblem> datastoreTarget(OperationCall const& call)
{
    std::string const& name = call.rpc.operationName;
    ConfigTarget target = readConfigTarget(call.rpc.operationText);
    // An unreadable target is reported as an application failure (operation-failed, no
    // error-info), not as a protocol error by the client.
    if (!target.readable) {
        return MessageProblem{ErrorTag::OperationFailed, ErrorType::Application,
                              "the target of " + name + " could not be read", ""};
    }
    if (!target.present) {
        return MessageProblem{ErrorTag::MissingElement, ErrorType::Protocol,
                              name + " needs a target", badElement("target")};
    }
    // datastoreNamed is consulted only for names in the base namespace, so a <url> or a foreign
    // element goes straight to invalid-value.
    std::optional<Datastore> datastore =
        target.namesBaseElement() ? datastoreNamed(target.name) : std::nullopt;
    if (!datastore) {
        // An empty <target/> has no inner name, so bad-element reports "target" itself.
        std::string shown = target.name.empty() ? "target" : target.name;
        return MessageProblem{ErrorTag::InvalidValue, ErrorType::Protocol,
                              "the target of " + name +
                                  " is not a datastore of this agent (running or startup)",
                              badElement(shown)};
    }
    return *datastore;
}

} // namespace

BaseOperations::BaseOperations(LockTable& locks, std::chrono::milliseconds saveWait)
    : _locks(locks), _saveWait(saveWait)
{
}

void BaseOperations::registerIn(OperationTable& table) const
{
    auto entry = [&](char const* name, Right right,
                     std::string (BaseOperations::*handler)(OperationCall&) const) {
        table.add({name, kBaseNamespace, right,
                   [this, handler](OperationCall& call) { return (this->*handler)(call); }});
    };
    // close-session is registered with Right::Always; the other three are registered with
    // Right::ByRules.
    entry("close-session", Right::Always, &BaseOperations::closeSession);
    entry("lock", Right::ByRules, &BaseOperations::lock);
    entry("unlock", Right::ByRules, &BaseOperations::unlock);
    entry("edit-config", Right::ByRules, &BaseOperations::editConfig);
}

std::string BaseOperations::closeSession(OperationCall& call) const
{
    // call.close asks the caller to end the session; the reply itself is an ordinary <ok/>.
    call.close = true;
    return okReply(&call.rpc);
}

std::string BaseOperations::lock(OperationCall& call) const
{
    auto target = datastoreTarget(call);
    if (auto* problem = std::get_if<MessageProblem>(&target)) {
        return errorReply(&call.rpc, *problem);
    }
    Datastore datastore = std::get<Datastore>(target);
    char const* name = datastoreName(datastore);
    // The deadline bounds the wait for a save in progress. With the default saveWait, a lock
    // arriving during a copy-config waits at most 30 s. The requester's cancelled flag goes to the
    // table along with it.
    auto deadline = LockTable::Clock::now() + _saveWait;
    LockResult result =
        _locks.lock(datastore, ownerOf(call.requester), deadline, call.requester.cancelled);
    std::uint32_t session = call.requester.sessionId;
    std::string why;
    // Granted is the only success: a second lock by the session that already holds it is refused
    // too. The default branch covers every other outcome and describes it as a save by
    // result.holder.
    switch (result.outcome) {
    case LockOutcome::Granted:
        RH_LOG_INFO("session %u: %s locked", session, name);
        return okReply(&call.rpc);
    case LockOutcome::HeldBySelf:
        why = std::string("this session holds the lock of ") + name + " already";
        break;
    case LockOutcome::HeldByOther:
        why = std::string("the lock of ") + name + " is held by " + holderText(result.holder);
        break;
    default:
        why = std::string("a save into ") + name + " by " + holderText(result.holder) +
              " is in progress";
        break;
    }
    RH_LOG_WARNING("session %u: lock refused: %s", session, why.c_str());
    // Every refusal, including one caused by this session itself, puts result.holder's session id
    // into error-info.
    return errorReply(&call.rpc, {ErrorTag::LockDenied, ErrorType::Protocol, why,
                                  sessionIdInfo(result.holder.sessionId)});
}

std::string BaseOperations::unlock(OperationCall& call) const
{
    auto target = datastoreTarget(call);
    if (auto* problem = std::get_if<MessageProblem>(&target)) {
        return errorReply(&call.rpc, *problem);
    }
    Datastore datastore = std::get<Datastore>(target);
    char const* name = datastoreName(datastore);
    // Only the session id is passed, so unlock matches the holder by session, not by user.
    LockResult result = _locks.unlock(datastore, call.requester.sessionId);
    if (result.outcome == LockOutcome::Granted) {
        RH_LOG_INFO("session %u: %s unlocked", call.requester.sessionId, name);
        return okReply(&call.rpc);
    }
    // Any outcome other than Granted or NotLocked is described as the lock being held by
    // result.holder.
    std::string why = result.outcome == LockOutcome::NotLocked
                          ? std::string(name) + " is not locked"
                          : std::string("the lock of ") + name + " is held by " +
                                holderText(result.holder) + ", not by this session";
    return errorReply(&call.rpc, {ErrorTag::OperationFailed, ErrorType::Protocol, why, ""});
}

std::string BaseOperations::editConfig(OperationCall& call) const
{
    // The answer does not depend on the request: even an unreadable target gets
    // operation-not-supported.
    return errorReply(&call.rpc,
                      {ErrorTag::OperationNotSupported, ErrorType::Protocol,
                       "edit-config is not supported: no datastore of this agent can be edited "
                       "(neither :candidate nor :writable-running is offered)",
                       ""});
}

std::string BaseOperations::guardedWrite(OperationCall& call,
                                         std::function<std::string()> const& run) const
{
    // Unlike lock, a target that is unreadable or not a datastore here is not an error; run is
    // called unchecked.
    ConfigTarget target = readConfigTarget(call.rpc.operationText);
    std::optional<Datastore> datastore =
        target.namesBaseElement() ? datastoreNamed(target.name) : std::nullopt;
    if (!datastore) {
        return run();
    }
    Requester const& requester = call.requester;
    // When beginWrite does not grant the write, the request is refused with in-use and audited
    // under the user's NETCONF log prefix, and run is never called.
    LockResult begun = _locks.beginWrite(*datastore, ownerOf(requester));
    if (begun.outcome != LockOutcome::Granted) {
        std::string why = std::string(datastoreName(*datastore)) + " is locked by " +
                          holderText(begun.holder);
        std::string prefix = Kel::LoggingWrapper::instance()->getNetconfLogPrefix(
            requester.user.c_str(), static_cast<int>(requester.sessionId));
        RH_AUDIT(prefix, "request refused: user %s, session %u, %s into %s: %s",
                 requester.user.c_str(), requester.sessionId, call.rpc.operationName.c_str(),
                 datastoreName(*datastore), why.c_str());
        RH_LOG_ERROR("session %u: %s refused: %s", requester.sessionId,
                     call.rpc.operationName.c_str(), why.c_str());
        return errorReply(&call.rpc, {ErrorTag::InUse, ErrorType::Protocol, why, ""});
    }
    // The guard is a local, so it spans exactly the run call, including when run throws. During
    // that call the table sees a save into this datastore, which is what a concurrent lock waits
    // on.
    WriteInProgress writing(_locks, *datastore);
    return run();
}

} // namespace RefHost
