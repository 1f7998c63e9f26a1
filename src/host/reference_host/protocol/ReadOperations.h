// The reading operations: <get-config> and <get>, their request (source,
// filter) and their answer from the data store.
#ifndef REFHOST_READ_OPERATIONS_H
#define REFHOST_READ_OPERATIONS_H

#include "Defaults.h"
#include "protocol/DataTree.h"
#include "protocol/RpcMessage.h"
#include "protocol/SubtreeFilter.h"

#include <host/TavMgmtSpi.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace RefHost {

class FileDataStore;

/// A reading request as its operation element states it.
struct ReadRequest {
    TavDataStoreT source = TAV_DATASTORE_RUNNING;
    /// None: no filter, everything is selected.
    std::optional<SubtreeFilter> filter;
    std::optional<MessageProblem> problem;
};

/// Parses the operation element of <get-config> (withSource: its <source>
/// is required) or <get> (no source). Answers, as problem:
/// - source missing or empty: missing-element (bad-element source);
/// - a source other than <running/> or <startup/> (candidate, url):
///   invalid-value (bad-element: the source's name); the agent keeps no
///   other datastore;
/// - <filter type="xpath">: operation-not-supported (bad-attribute type,
///   bad-element filter): the agent does not advertise :xpath, so the
///   value is one it knows but does not serve;
/// - any other type but "subtree" (the default): invalid-value
///   (bad-attribute type, bad-element filter);
/// - an element deeper than maxDepth (the <rpc> at depth 1, the operation
///   at 2) or a text longer than maxSize: too-big;
/// - another child of the operation, or a second source or filter:
///   unknown-element.
ReadRequest parseReadRequest(std::string_view operationText, bool withSource,
                             std::size_t maxDepth = Defaults::kMaxDepth,
                             std::size_t maxSize = Defaults::kMaxMessageSize);

/// What a read answers: the body of the reply (<data> with the selected
/// nodes) or why not.
struct ReadAnswer {
    std::string body;
    std::optional<MessageProblem> problem;
};

/// Reads source and selects by filter (none: everything). A datastore that
/// does not exist is empty data. The data and its output are charged
/// through reserve (null: no limit): first the file's size, then the file,
/// the kept part of its tree and the output together; a refusal answers
/// resource-denied. A file that is not well-formed answers
/// operation-failed (error-type application) naming the file and expat's
/// line, column and text; so does one that cannot be read.
ReadAnswer readData(FileDataStore const& store, TavDataStoreT source,
                    std::optional<SubtreeFilter> const& filter, ReadReserve const& reserve);

/// The reply to a <get-config>.
std::string answerGetConfig(ParsedRpc const& rpc, FileDataStore const& store,
                            ReadReserve const& reserve, std::size_t maxDepth);

/// The reply to a <get>: the running data and, after it, the agent's own
/// state (state(): one top-level node, such as <netconf-state>; empty
/// function: none), both selected by the same filter.
std::string answerGet(ParsedRpc const& rpc, FileDataStore const& store,
                      ReadReserve const& reserve, std::size_t maxDepth,
                      std::function<std::string()> const& state = {});

} // namespace RefHost

#endif
