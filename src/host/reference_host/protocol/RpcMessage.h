// The agent's own parse of NETCONF messages: the client's hello and each
// <rpc>, with expat directly (RpcMessage.cpp, HelloMessage.cpp, on the
// budgeted parser and bounds of ExpatParser.h), and the envelopes the host
// writes around its answers (HelloMessage.cpp, ReplyEnvelope.cpp).
//
// The parse never throws through expat: a rejection inside a callback stops
// the parser (XML_StopParser) and is reported afterwards. A document type
// declaration stops the parse at once, so no entity defined by a client is
// ever declared, expanded or handed on (RFC 6241 section 3.2).
#ifndef REFHOST_RPC_MESSAGE_H
#define REFHOST_RPC_MESSAGE_H

#include "Defaults.h"

#include <host/KelNetconfAgentError.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RefHost {

/// Why a message is refused, as the rpc-error the host sends.
struct MessageProblem {
    KelNetconfAgent::ErrorTag tag;
    KelNetconfAgent::ErrorType type;
    std::string message;
    std::string info; ///< XML fragment for <error-info>, empty for none
};

/// One <rpc> as the agent needs it.
struct ParsedRpc {
    /// Whether the <rpc> start tag was read; its declarations and attributes
    /// are only meaningful then.
    bool haveRpcElement = false;
    /// The namespace declarations of <rpc> as one text, in their order, each
    /// as ` xmlns="uri"` or ` xmlns:prefix="uri"`, the uri escaped and quoted
    /// so that the text is never longer than the declarations as sent ('>'
    /// is left as it is here and written as a reference on the reply).
    std::string rpcNamespaces;
    /// The other attributes of <rpc> as one text, in their order, each as
    /// ` name="value"` (the name as sent, the value escaped and quoted as
    /// the declarations are).
    std::string rpcAttributes;
    std::optional<std::string> messageId;

    std::string operationNamespace; ///< namespace URI of the operation element
    std::string operationName;      ///< its local name
    /// The operation element's bytes, with the namespace declarations in scope
    /// from its ancestors added to its start tag, so that every prefix in it
    /// still resolves when it is parsed on its own.
    std::string operationText;

    std::optional<MessageProblem> problem;
};

/// Longest name accepted, in bytes: the local part or prefix of an element
/// or attribute name, a prefix that is only declared (xmlns:prefix) and a
/// processing-instruction target. libxml2's limit (XML_MAX_NAME_LENGTH). A
/// longer name costs the extension's own parse several times its size.
inline constexpr std::size_t kMaxNameLength = 50000;

/// Longest namespace URI accepted in a declaration, in bytes. expat (and
/// the extension's parse after it) copies the URI into the expanded name of
/// every element and attribute in that namespace, so a long URI makes a
/// short element cost the URI's length. NETCONF's namespaces are YANG module
/// namespaces and IETF URNs, under 200 bytes; the limit leaves twenty times
/// that, and a declaration over it is refused as soon as it is read.
inline constexpr std::size_t kMaxNamespaceUriLength = 4096;

/// The expanded names of one message (namespace URI, local name and prefix
/// of each element and of each attribute name, as expat builds them) may
/// add up to expandedNamesLimit(its size): kExpandedNamesPerByte bytes per
/// byte of the message plus kExpandedNamesBase. Configuration data expands
/// to one to three times its size; the densest ordinary shapes stay under
/// sixteen: empty elements <a/> in the base namespace (ten times), leaves
/// with short values in a namespace of 200 bytes (thirteen). Elements of a
/// few bytes each in a long namespace expand to hundreds of times theirs
/// and are refused with too-big when the sum passes the limit, before the
/// extension sees them. At the limit the extension's parse costs about the
/// same as POCO's parse of the same bytes, and less than many small
/// elements of the same size do.
inline constexpr std::size_t kExpandedNamesPerByte = 16;
inline constexpr std::size_t kExpandedNamesBase = 1024 * 1024;

std::size_t expandedNamesLimit(std::size_t messageSize);

/// expat's own memory for one message is bounded by
/// parserMemoryLimit(its size): kParserMemoryPerByte bytes per byte of the
/// message plus kParserMemoryBase. expat grows its input buffer and its
/// string pools by doubling, so one token as long as the message (an
/// attribute value, a comment) needs up to four times its size; a start
/// tag with many attributes or declarations needs 125 to 300 bytes for
/// each and is what the bound refuses. A message that would need more is
/// refused with too-big (the parse stops, nothing is thrown through expat).
inline constexpr std::size_t kParserMemoryPerByte = 4;
inline constexpr std::size_t kParserMemoryBase = 4 * 1024 * 1024;

std::size_t parserMemoryLimit(std::size_t messageSize);

/// Parses one message of the session. The text is taken as UTF-8 (RFC 6241
/// section 3), leading white space is skipped.
///
/// The <rpc> element is at depth 1, the operation element at depth 2, and
/// so on; an element deeper than maxDepth stops the parse and the message
/// is refused with too-big, as is a message past any of the limits above
/// (names, namespace URIs, expanded names, parser memory). The cost is
/// linear in the size of the text, whatever its shape: only <rpc> and the
/// operation element are looked at, the declarations in scope of the
/// operation element are those of <rpc>, and what expat expands is bounded.
ParsedRpc parseRpc(std::string_view text, std::size_t maxDepth = Defaults::kMaxDepth);

/// As parseRpc, but the operation text is built inside the message and
/// takes its memory, instead of a copy of the operation element: for a big
/// message the host then holds one copy of it, not two. The message is
/// left unspecified (it may be the operation text now).
ParsedRpc parseRpcInPlace(std::string&& message, std::size_t maxDepth = Defaults::kMaxDepth);

/// The client's hello.
struct ParsedHello {
    std::vector<std::string> capabilities;
    bool hasSessionId = false;
    std::optional<std::string> problem; ///< why the hello is unusable
};

ParsedHello parseHello(std::string_view text);

/// The server's hello: the capabilities in order and the session-id.
std::string buildHello(std::vector<std::string> const& capabilities, std::uint32_t sessionId);

/// An <rpc-reply> with the given body. The attributes of the request's
/// <rpc> are repeated on it (RFC 6241 section 4.2), re-serialised with their
/// values escaped ('<', '&', '>', the quote, and the white space a parser
/// would normalise, as references), together with its prefixed namespace
/// declarations: no value can end the reply or its frame. The reply itself
/// always has the base namespace as default namespace, which the body
/// relies on. rpc may be null (no rpc element was read).
std::string buildRpcReply(ParsedRpc const* rpc, std::string const& body);

} // namespace RefHost

#endif
