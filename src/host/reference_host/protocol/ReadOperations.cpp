// The reading operations: the parse of their request, and their answer.
#include "protocol/ReadOperations.h"

#include "middleware/FileDataStore.h"
#include "middleware/HostLog.h"
#include "protocol/ExpatParser.h"
#include "protocol/Replies.h"
#include "protocol/XmlText.h"

#include <host/KelReturn.h>

#include <cstring>

namespace RefHost {

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

namespace {

// The name is escaped into an error-info fragment such as <bad-element>foo</bad-element>.
std::string badElement(std::string_view name)
{
    std::string info = "<bad-element>";
    appendEscapedText(info, name);
    info += "</bad-element>";
    return info;
}

MessageProblem filterTypeProblem(ErrorTag tag, std::string message)
{
    return {tag, ErrorType::Protocol, std::move(message),
            "<bad-attribute>type</bad-attribute><bad-element>filter</bad-element>"};
}

/// The request's parse, driven by expat's events. The operation element is
/// at level 1 here (depth 2 in the <rpc>).
struct RequestParse {
    ExpatParse::Expat& expat;
    bool withSource;
    std::size_t maxDepth;
    ReadRequest request;
    // level is 0 outside the operation, 1 on the operation element, 2 on its parameters (source,
    // filter) and 3 on a datastore inside source or on a filter's top elements.
    std::size_t level = 0;
    bool inSource = false;
    bool haveSource = false;
    bool inFilter = false;

    void refuse(MessageProblem problem)
    {
        // The first problem wins; XML_StopParser then ends the parse, and parseReadRequest reports
        // this problem ahead of anything expat reports.
        if (!request.problem) {
            request.problem = std::move(problem);
        }
        XML_StopParser(expat.get(), XML_FALSE);
    }

    void start(char const* name, char const** attributes)
    {
        ++level;
        // The +1 counts the <rpc> element above the operation: with maxDepth 4 an element at level
        // 3 (depth 4) passes, and one at level 4 is refused with too-big.
        if (level + 1 > maxDepth) {
            refuse({ErrorTag::TooBig, ErrorType::Rpc,
                    "the request nests elements deeper than " + std::to_string(maxDepth), ""});
            return;
        }
        // Inside a filter every element, whatever its namespace, goes to the filter and is not
        // checked here.
        if (inFilter) {
            request.filter->open(name, attributes);
            return;
        }
        ExpatParse::ExpandedName element = ExpatParse::splitName(name);
        if (level == 2) {
            parameter(element, attributes);
        } else if (level == 3 && inSource) {
            source(element);
        }
    }

    void parameter(ExpatParse::ExpandedName const& element, char const** attributes)
    {
        // An unqualified name counts as the base namespace; a source in <get>, a second source
        // once one has named a datastore, or a second filter all fall through to unknown-element.
        bool base = element.uri.empty() || element.uri == kBaseNamespace;
        if (base && element.localName == "source" && withSource && !haveSource && !inSource) {
            inSource = true;
        } else if (base && element.localName == "filter" && !request.filter) {
            filter(attributes);
        } else {
            refuse({ErrorTag::UnknownElement, ErrorType::Protocol,
                    "element " + element.localName + " is not expected here",
                    badElement(element.localName)});
        }
    }

    void filter(char const** attributes)
    {
        // Expat passes attributes as a null-terminated array of name and value pairs, hence the
        // step of 2; attributes other than type are skipped, and a filter with no type counts as
        // subtree.
        for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
            ExpatParse::ExpandedName attribute = ExpatParse::splitName(attributes[i]);
            bool base = attribute.uri.empty() || attribute.uri == kBaseNamespace;
            if (!base || attribute.localName != "type") {
                continue;
            }
            std::string_view type = attributes[i + 1];
            if (type == "xpath") {
                refuse(filterTypeProblem(ErrorTag::OperationNotSupported,
                                         "xpath filters are not supported here"));
                return;
            }
            if (type != "subtree") {
                refuse(filterTypeProblem(ErrorTag::InvalidValue,
                                         "filter type " + std::string(type) + " is not known"));
                return;
            }
        }
        // Reached only when the type is absent or subtree: the filter starts empty and is filled
        // through open, text and close.
        request.filter.emplace();
        inFilter = true;
    }

    void source(ExpatParse::ExpandedName const& element)
    {
        bool base = element.uri.empty() || element.uri == kBaseNamespace;
        // Any second element inside source is refused, even one that names a datastore kept here.
        if (haveSource) {
            refuse({ErrorTag::UnknownElement, ErrorType::Protocol,
                    "source names more than one datastore", badElement(element.localName)});
        } else if (base && element.localName == "running") {
            request.source = TAV_DATASTORE_RUNNING;
        } else if (base && element.localName == "startup") {
            request.source = TAV_DATASTORE_STARTUP;
        } else {
            refuse({ErrorTag::InvalidValue, ErrorType::Protocol,
                    "source " + element.localName + " is not a datastore kept here",
                    badElement(element.localName)});
        }
        haveSource = true;
    }

    void end()
    {
        // level is still that of the closing element: at level 2 it is the filter or source
        // element itself, and deeper closes inside a filter go to the filter.
        if (inFilter && level == 2) {
            inFilter = false;
        } else if (inFilter) {
            request.filter->close();
        } else if (inSource && level == 2) {
            inSource = false;
        }
        --level;
    }
};

void XMLCALL onStart(void* data, XML_Char const* name, XML_Char const** attributes)
{
    static_cast<RequestParse*>(data)->start(name, attributes);
}

void XMLCALL onEnd(void* data, XML_Char const*) { static_cast<RequestParse*>(data)->end(); }

void XMLCALL onText(void* data, XML_Char const* text, int length)
{
    auto* parse = static_cast<RequestParse*>(data);
    // Only text below the filter element is forwarded; text directly inside <filter> or anywhere
    // else is dropped.
    if (parse->inFilter && parse->level > 2) {
        parse->request.filter->text(std::string_view(text, static_cast<std::size_t>(length)));
    }
}

} // namespace

ReadRequest parseReadRequest(std::string_view operationText, bool withSource,
                             std::size_t maxDepth, std::size_t maxSize)
{
    ReadRequest request;
    // The length is checked before any parser is built, so an oversized request is never parsed.
    if (operationText.size() > maxSize) {
        request.problem = ExpatParse::tooBig("the request is longer than " +
                                             std::to_string(maxSize) + " bytes");
        return request;
    }
    ExpatParse::Expat expat(parserMemoryLimit(operationText.size()));
    RequestParse parse{expat, withSource, maxDepth, {}};
    XML_SetUserData(expat.get(), &parse);
    XML_SetElementHandler(expat.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(expat.get(), onText);
    bool parsed = expat.parse(operationText);
    // A problem raised by a handler comes ahead of whatever the stopped parse reports, so the
    // client sees, for example, unknown-element rather than a parse error.
    if (parse.request.problem) {
        return std::move(parse.request);
    }
    if (!parsed) {
        // A failed parse is reported as a memory problem only when the parser went over its
        // budget; otherwise expat's error text makes it malformed.
        parse.request.problem = expat.overBudget()
                                    ? ExpatParse::parserMemoryProblem(expat.memoryLimit())
                                    : ExpatParse::malformed(expat.errorText());
        return std::move(parse.request);
    }
    if (withSource && !parse.haveSource) {
        parse.request.problem = MessageProblem{ErrorTag::MissingElement, ErrorType::Protocol,
                                               "the request names no source",
                                               badElement("source")};
    }
    return std::move(parse.request);
}

namespace {

char const* storeName(TavDataStoreT source)
{
    return source == TAV_DATASTORE_STARTUP ? "startup" : "running";
}

MessageProblem resourceDenied(std::string const& what)
{
    return {ErrorTag::ResourceDenied, ErrorType::Application,
            "reading " + what + " needs more memory than this user may hold now", ""};
}

MessageProblem operationFailed(std::string message)
{
    return {ErrorTag::OperationFailed, ErrorType::Application, std::move(message), ""};
}

// dataNodes strips exactly these strings, so every body built from them must begin with kDataStart
// and end with kDataEnd.
std::string const kDataStart = std::string("<data xmlns=\"") + kBaseNamespace + "\">";
char const* const kDataEnd = "</data>\n";

} // namespace

namespace {

/// Selects by filter from text, data in the datastore file's shape; held:
/// what the caller holds already, charged beside it.
ReadAnswer selectData(std::string_view text, std::string const& what,
                      std::optional<SubtreeFilter> const& filter, ReadReserve const& reserve,
                      std::size_t held)
{
    ReadAnswer answer;
    ReadReserve charge;
    if (reserve) {
        // The charge adds held to every amount asked for, so the tree's memory is judged together
        // with what the caller already holds; with no reserve, charge stays empty too.
        charge = [&reserve, held](std::size_t bytes) { return reserve(held + bytes); };
    }
    DataTree tree;
    // The parse gets the filter's depth, or 1 when there is no filter and everything is selected.
    std::size_t depth = filter ? filter->depth() : 1;
    DataTree::Failure failure = tree.parse(text, depth, charge);
    // Refused means the reserve declined the memory and becomes resource-denied; any other failure
    // is reported as data that is not well-formed, with the tree's own text.
    if (failure == DataTree::Failure::Refused) {
        answer.problem = resourceDenied(what);
        return answer;
    }
    if (failure != DataTree::Failure::None) {
        answer.problem = operationFailed(what + " is not well-formed XML: " + tree.failureText());
        return answer;
    }
    std::vector<std::uint8_t> marks = filter ? filter->select(tree) : SubtreeFilter::selectAll(tree);
    std::optional<std::string> body = tree.render(marks, charge, kDataStart, kDataEnd);
    if (!body) {
        answer.problem = resourceDenied(what);
        return answer;
    }
    answer.body = std::move(*body);
    return answer;
}

} // namespace

ReadAnswer readData(FileDataStore const& store, TavDataStoreT source,
                    std::optional<SubtreeFilter> const& filter, ReadReserve const& reserve)
{
    ReadAnswer answer;
    std::string what = std::string("the ") + storeName(source) + " datastore";
    FileDataStore::ReadResult file = store.readConfig(source, reserve);
    // An out-of-memory read becomes resource-denied; other failures become operation-failed,
    // naming the path and the error text.
    if (file.code == KEL_RETURN_NO_MEMORY) {
        answer.problem = resourceDenied(what);
        return answer;
    }
    if (file.code != KEL_RETURN_OK) {
        answer.problem = operationFailed(what + " (" + file.path + ") could not be read: " +
                                         Kel::KelReturn::strerror(file.code));
        return answer;
    }
    // A datastore whose file does not exist reads as empty: <data xmlns="..."></data> and a
    // newline, with no filter applied.
    if (!file.exists) {
        answer.body = kDataStart + kDataEnd;
        return answer;
    }
    // The content's size is passed as held, so the tree is charged on top of the text already
    // read.
    answer = selectData(file.content, "the datastore file " + file.path, filter, reserve,
                        file.content.size());
    return answer;
}

namespace {

std::string refused(ParsedRpc const& rpc, MessageProblem const& problem, char const* what)
{
    // The message goes through loggable with a limit of 200 for the log, while the reply carries
    // the whole problem.
    RH_LOG_WARNING("%s %s (%s): %s", rpc.operationName.c_str(), what,
                   KelNetconfAgent::errorTagName(problem.tag),
                   loggable(problem.message, 200).c_str());
    return errorReply(&rpc, problem);
}

/// The nodes of a <data> body, without it.
std::string_view dataNodes(std::string const& body)
{
    std::string_view nodes(body);
    // For example, from <data xmlns="..."><a/></data> and a newline this leaves <a/>.
    nodes.remove_prefix(kDataStart.size());
    nodes.remove_suffix(std::strlen(kDataEnd));
    return nodes;
}

} // namespace

std::string answerGetConfig(ParsedRpc const& rpc, FileDataStore const& store,
                            ReadReserve const& reserve, std::size_t maxDepth)
{
    // maxSize is the text's own size, so the length check cannot refuse here; depth, memory and
    // content checks still apply.
    ReadRequest request = parseReadRequest(rpc.operationText, true, maxDepth,
                                           rpc.operationText.size());
    if (request.problem) {
        return refused(rpc, *request.problem, "refused");
    }
    ReadAnswer answer = readData(store, request.source, request.filter, reserve);
    if (answer.problem) {
        return refused(rpc, *answer.problem, "failed");
    }
    return dataReply(&rpc, answer.body);
}

std::string answerGet(ParsedRpc const& rpc, FileDataStore const& store,
                      ReadReserve const& reserve, std::size_t maxDepth,
                      std::function<std::string()> const& state)
{
    ReadRequest request = parseReadRequest(rpc.operationText, false, maxDepth,
                                           rpc.operationText.size());
    if (request.problem) {
        return refused(rpc, *request.problem, "refused");
    }
    ReadAnswer running = readData(store, TAV_DATASTORE_RUNNING, request.filter, reserve);
    if (running.problem) {
        return refused(rpc, *running.problem, "failed");
    }
    // With no state source, <get> answers with running alone, filtered as get-config would filter
    // it.
    if (!state) {
        return dataReply(&rpc, running.body);
    }
    // The agent's own state is one more top-level node beside running's,
    // selected by the same filter; its charge comes on top of running's.
    std::string text = state();
    // held counts the capacities of running's body and of the state text, both still alive while
    // the state tree is built.
    ReadAnswer own = selectData(text, "the agent's state", request.filter, reserve,
                                running.body.capacity() + text.capacity());
    if (own.problem) {
        return refused(rpc, *own.problem, "failed");
    }
    std::string body;
    // Both bodies are unwrapped and joined into one <data> element, running's nodes first, e.g.
    // <data ...><a/><netconf-state ...>...</netconf-state></data>.
    body.reserve(running.body.size() + own.body.size());
    body.append(kDataStart).append(dataNodes(running.body)).append(dataNodes(own.body));
    body.append(kDataEnd);
    return dataReply(&rpc, body);
}

} // namespace RefHost
