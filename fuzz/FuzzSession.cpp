// Fuzz target: what a client sends to a session of the daemon. One input is
// the client's whole stream (its hello, then its messages, in the framing
// the hello negotiates); a Session reads it, with a small do-nothing
// extension behind it, a memory budget, and small limits so that inputs
// stay quick. The input comes through a sequenced-packet socket pair, all
// of it written before the session starts: each of the session's reads
// takes one packet, so the stream reaches it cut in pieces (their sizes
// drawn from a hash of the input, the same every run) and a delimiter or a
// chunk header may straddle two reads. The output goes to an in-memory
// file: every write completes at once.
//
// What must hold for every input, checked against a model of the framing
// written here from RFC 6242 (not the session's decoder):
// - the output is the server's hello, then replies framed as negotiated,
//   with nothing cut off;
// - every reply is a well-formed <rpc-reply> in the base namespace;
// - before the hello is done, no reply but one too-big error;
// - after it, every complete message (a message, one over the limit, or
//   broken chunked framing) gets exactly one reply, in order, up to a
//   <close-session> answered with <ok/> or a framing error, and nothing
//   after;
// - the attributes echoed on <rpc-reply> are the request's <rpc> attributes
//   with the same values, all of them when the request is a well-formed
//   <rpc>;
// - the session never holds more of the budget than the costliest message
//   allowed costs, and gives all of it back.
#include "FuzzCommon.h"

#include "middleware/ExtensionHost.h"
#include "middleware/SecurityService.h"
#include "protocol/RpcMessage.h"
#include "protocol/XmlText.h"
#include "transport/MessageBudget.h"
#include "transport/Session.h"

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using RefHost::kBaseNamespace;

/// The largest message and hello: small, so that big messages are quick.
constexpr std::size_t kMaxMessage = 4096;
constexpr std::size_t kMaxDepth = 16;
constexpr char kDelimiter[] = "]]>]]>";
constexpr std::size_t kDelimiterSize = sizeof kDelimiter - 1;

std::string const* currentInput = nullptr;

[[noreturn]] void fail(char const* what, std::string const& detail = std::string())
{
    std::fprintf(stderr, "fuzz_session: %s\n%s\ninput: %s\n", what,
                 ncx::fuzz::printable(detail).c_str(),
                 currentInput != nullptr ? ncx::fuzz::printable(*currentInput).c_str() : "");
    std::abort();
}

// ------------------------------------------------------- the extension

int fuzzExecute(char const* text, KelNetconfApiContext_1* context)
{
    // Replies <ok/>, but for an operation that mentions "fail": then no
    // reply, which the session answers for it.
    if (std::strstr(text, "fail") != nullptr) {
        return -1;
    }
    return context->sendReply(context, "<ok/>\n");
}

int fuzzDescriptor(KelNEMValue_1**) { return 0; }

KelNetconfExtensionsApi_1 fuzzApi = {"Fuzz", "KelNetconfExtensionsApi", "1", fuzzDescriptor,
                                     fuzzExecute};

struct Harness {
    Harness()
    {
        Kel::setLogSink(std::make_shared<Kel::DiscardSink>());
        endpoint.api = &fuzzApi;
        endpoint.componentName = "Fuzz";
        endpoint.operations = {"copy-config", "delete-config"};
        endpoint.namespaceUri = kBaseNamespace;
        endpoint.capabilities = {"urn:ietf:params:netconf:capability:startup:1.0"};
        // The agent's own operations are permitted, so that their
        // handlers (locks, targets) are reached too.
        std::istringstream rules("fuzz :netconf:regexp:copy-config :netconf:regexp:lock "
                                 ":netconf:regexp:unlock :netconf:regexp:edit-config "
                                 ":netconf:regexp:get-schema :netconf:regexp:get-config "
                                 ":netconf:regexp:get :netconf:regexp:kill-session\n");
        security = std::make_unique<RefHost::SecurityService>(
            RefHost::AccessRules::parse(rules, "rules"));
        output = ::memfd_create("fuzz-session-output", MFD_CLOEXEC);
        if (output < 0) {
            fail("memfd_create failed");
        }
    }

    RefHost::ExtensionEndpoint endpoint;
    std::unique_ptr<RefHost::SecurityService> security;
    int output = -1;
};

/// The session's input: the bytes in packets, all written, the writing end
/// closed. The first pieces are short (1 to 64 bytes), the rest goes in
/// pieces of at most 32 KiB; few enough to fit the socket's queue.
class PacketInput {
public:
    explicit PacketInput(std::string const& bytes)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            fail("socketpair failed");
        }
        _fd = pair[0];
        // A full queue fails the run instead of blocking it.
        if (::fcntl(pair[1], F_SETFL, O_NONBLOCK) != 0) {
            fail("fcntl failed");
        }
        std::uint64_t state = 1469598103934665603ull; // FNV-1a of the input
        for (char c : bytes) {
            state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        std::size_t at = 0;
        for (int piece = 0; at < bytes.size(); ++piece) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::size_t size = piece < 31 ? 1 + state % 64 : 32 * 1024;
            size = std::min(size, bytes.size() - at);
            if (::send(pair[1], bytes.data() + at, size, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(size)) {
                fail("writing the input failed");
            }
            at += size;
        }
        ::close(pair[1]);
    }
    ~PacketInput() { ::close(_fd); }
    PacketInput(PacketInput const&) = delete;
    PacketInput& operator=(PacketInput const&) = delete;

    int fd() const { return _fd; }

    /// Larger inputs would not fit the socket's queue.
    static constexpr std::size_t kLargest = 64 * 1024;

private:
    int _fd = -1;
};

Harness& harness()
{
    static Harness instance;
    return instance;
}

void empty(int fd)
{
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        fail("emptying the output failed");
    }
}

std::string contentOf(int fd)
{
    std::string bytes;
    char buffer[16 * 1024];
    off_t at = 0;
    for (;;) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0) {
            fail("reading the output failed");
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// ------------------------------------------------------- the framing model

struct Unit {
    enum Kind { Message, TooBig, FramingError } kind;
    std::string text;
};

/// The next end-of-message framed message from pos; nothing when no
/// delimiter follows.
std::optional<Unit> nextEndOfMessage(std::string_view in, std::size_t& pos,
                                     std::size_t max = kMaxMessage)
{
    std::size_t at = in.find(kDelimiter, pos);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view text = in.substr(pos, at - pos);
    pos = at + kDelimiterSize;
    if (text.size() > max) {
        return Unit{Unit::TooBig, {}};
    }
    return Unit{Unit::Message, std::string(text)};
}

/// The next chunked message from pos (RFC 6242 section 4.2): a framing
/// error as soon as a byte breaks the grammar; nothing while incomplete.
std::optional<Unit> nextChunked(std::string_view in, std::size_t& pos,
                                std::size_t max = kMaxMessage)
{
    std::size_t const n = in.size();
    std::size_t p = pos;
    std::string message;
    std::uint64_t total = 0;
    bool chunks = false;
    Unit const broken{Unit::FramingError, {}};
    for (;;) {
        if (p >= n) {
            return std::nullopt;
        }
        if (in[p++] != '\n') {
            return broken;
        }
        if (p >= n) {
            return std::nullopt;
        }
        if (in[p++] != '#') {
            return broken;
        }
        if (p >= n) {
            return std::nullopt;
        }
        char c = in[p++];
        if (c == '#') {
            if (p >= n) {
                return std::nullopt;
            }
            if (in[p++] != '\n' || !chunks) {
                return broken;
            }
            pos = p;
            if (total > max) {
                return Unit{Unit::TooBig, {}};
            }
            return Unit{Unit::Message, std::move(message)};
        }
        if (c < '1' || c > '9') {
            return broken;
        }
        std::uint64_t size = static_cast<std::uint64_t>(c - '0');
        int digits = 1;
        for (;;) {
            if (p >= n) {
                return std::nullopt;
            }
            c = in[p++];
            if (c == '\n') {
                break;
            }
            if (c < '0' || c > '9' || ++digits > 10) {
                return broken;
            }
            size = size * 10 + static_cast<std::uint64_t>(c - '0');
            if (size > 4294967295u) {
                return broken;
            }
        }
        if (n - p < size) {
            return std::nullopt;
        }
        total += size;
        if (total <= max) {
            message.append(in.substr(p, static_cast<std::size_t>(size)));
        }
        p += static_cast<std::size_t>(size);
        chunks = true;
    }
}

// ------------------------------------------------------- XML checks

struct Xml {
    bool wellFormed = false;
    bool instruction = false;
    bool doctype = false;
    std::string rootName;       // raw, or "uri\x01local" with namespaces
    std::string firstChildName; // likewise
    std::map<std::string, std::string> rootAttributes; // raw names; none with namespaces
    int depth = 0;
    XML_Parser parser = nullptr;
};

void XMLCALL onStart(void* data, XML_Char const* name, XML_Char const** attributes)
{
    auto* xml = static_cast<Xml*>(data);
    if (xml->depth == 0) {
        xml->rootName = name;
        for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
            xml->rootAttributes[attributes[i]] = attributes[i + 1];
        }
    } else if (xml->depth == 1 && xml->firstChildName.empty()) {
        xml->firstChildName = name;
    }
    ++xml->depth;
}

void XMLCALL onEnd(void* data, XML_Char const*) { --static_cast<Xml*>(data)->depth; }

void XMLCALL onInstruction(void* data, XML_Char const*, XML_Char const*)
{
    static_cast<Xml*>(data)->instruction = true;
}

void XMLCALL onDoctype(void* data, XML_Char const*, XML_Char const*, XML_Char const*, int)
{
    auto* xml = static_cast<Xml*>(data);
    xml->doctype = true;
    XML_StopParser(xml->parser, XML_FALSE);
}

/// Parses text as UTF-8 whatever it declares, as the session does; leading
/// white space skipped. A document type declaration stops the parse.
Xml parseXml(std::string_view text, bool namespaces)
{
    while (!text.empty() &&
           (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n')) {
        text.remove_prefix(1);
    }
    Xml xml;
    XML_Parser parser = namespaces ? XML_ParserCreateNS("UTF-8", '\x01') : XML_ParserCreate("UTF-8");
    if (parser == nullptr) {
        fail("no expat parser");
    }
    xml.parser = parser;
    XML_SetUserData(parser, &xml);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetProcessingInstructionHandler(parser, onInstruction);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    xml.wellFormed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) ==
                         XML_STATUS_OK &&
                     !xml.doctype;
    XML_ParserFree(parser);
    xml.parser = nullptr;
    return xml;
}

std::string expanded(std::string const& local)
{
    return std::string(kBaseNamespace) + '\x01' + local;
}

/// A reply is a well-formed <rpc-reply> in the base namespace.
void checkReply(std::string const& reply)
{
    Xml const xml = parseXml(reply, true);
    if (!xml.wellFormed || xml.rootName != expanded("rpc-reply")) {
        fail("a reply is not a well-formed <rpc-reply> in the base namespace", reply);
    }
}

/// The attributes echoed on the reply are those of the request's <rpc>.
void checkEcho(std::string const& request, std::string const& reply)
{
    Xml const sent = parseXml(request, false);
    Xml const echoed = parseXml(reply, false);
    auto const base = echoed.rootAttributes.find("xmlns");
    if (base == echoed.rootAttributes.end() || base->second != kBaseNamespace) {
        fail("the reply's default namespace is not the base namespace", reply);
    }
    std::map<std::string, std::string> expected = sent.rootAttributes;
    expected.erase("xmlns");
    std::map<std::string, std::string> got = echoed.rootAttributes;
    got.erase("xmlns");
    for (auto const& [name, value] : got) {
        auto const found = expected.find(name);
        if (found == expected.end() || found->second != value) {
            fail("the reply carries an attribute the request's <rpc> does not have so",
                 name + "=" + value + "\nreply: " + reply);
        }
    }
    // A well-formed <rpc> (no processing instruction, which may be refused
    // before its element is read) has every attribute echoed.
    Xml const whole = parseXml(request, true);
    if (whole.wellFormed && !whole.instruction && whole.rootName == expanded("rpc") &&
        got != expected) {
        fail("the reply does not echo every attribute of a well-formed <rpc>", reply);
    }
}

bool isCloseSession(std::string const& request)
{
    Xml const xml = parseXml(request, true);
    return xml.rootName == expanded("rpc") &&
           (xml.firstChildName == expanded("close-session") ||
            xml.firstChildName == "close-session");
}

/// The replies in the output after the server's hello.
std::vector<std::string> repliesIn(std::string const& output, bool& chunked)
{
    std::size_t const helloEnd = output.find(kDelimiter);
    if (helloEnd == std::string::npos) {
        fail("the output does not start with a framed hello", output);
    }
    Xml const hello = parseXml(std::string_view(output).substr(0, helloEnd), true);
    if (!hello.wellFormed || hello.rootName != expanded("hello")) {
        fail("the server's hello is not a well-formed <hello>", output);
    }
    std::string_view const rest = std::string_view(output).substr(helloEnd + kDelimiterSize);
    chunked = rest.substr(0, 2) == "\n#";
    std::vector<std::string> replies;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t before = pos;
        std::optional<Unit> unit = chunked ? nextChunked(rest, pos, SIZE_MAX)
                                           : nextEndOfMessage(rest, pos, SIZE_MAX);
        if (!unit || unit->kind != Unit::Message) {
            fail("the replies' framing is broken or cut off", std::string(rest.substr(before)));
        }
        replies.push_back(std::move(unit->text));
    }
    return replies;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    Harness& h = harness();
    if (size > PacketInput::kLargest) {
        return 0;
    }
    std::string const input(reinterpret_cast<char const*>(data), size);
    currentInput = &input;
    PacketInput packets(input);
    empty(h.output);

    // The parse of one message in the lane, the session's floor, and a
    // share beyond it: what a session holds while it receives a message.
    std::size_t const lane = RefHost::laneCost(kMaxMessage);
    std::size_t const receiving = RefHost::receiveCost(kMaxMessage);
    RefHost::MessageBudget budget(lane + 64 * 1024 + receiving, lane, 64 * 1024, 1, receiving);
    RefHost::FairLane turns;
    bool established = false;
    RefHost::SessionSettings settings;
    settings.user = "fuzz";
    settings.sessionId = 7;
    settings.maxMessageSize = kMaxMessage;
    settings.helloTimeout = std::chrono::milliseconds(0);
    settings.idleTimeout = std::chrono::milliseconds(0);
    settings.writeTimeout = std::chrono::milliseconds(0);
    settings.closeLinger = std::chrono::milliseconds(0);
    settings.maxDepth = kMaxDepth;
    settings.budget = &budget;
    settings.lane = &turns;
    settings.onEstablished = [&established] { established = true; };
    {
        RefHost::Session session(packets.fd(), h.output, h.endpoint, *h.security, settings);
        session.run();
    }
    if (budget.peakReserved() > lane + receiving) {
        fail("the session held more of the budget than its costliest message costs");
    }
    if (budget.reserved() != 0) {
        fail("the session kept part of the budget after it ended");
    }

    std::string const output = contentOf(h.output);
    bool chunkedReplies = false;
    std::vector<std::string> const replies = repliesIn(output, chunkedReplies);
    for (std::string const& reply : replies) {
        checkReply(reply);
    }
    if (!established) {
        if (replies.size() > 1 ||
            (replies.size() == 1 && replies[0].find("<error-tag>too-big</error-tag>") ==
                                        std::string::npos)) {
            fail("replies before the hello was done", output);
        }
        currentInput = nullptr;
        return 0;
    }

    // The client's hello, as the session takes it: chunked when the stream
    // starts with a chunk header.
    std::size_t pos = 0;
    bool const chunkedHello = input.compare(0, 2, "\n#") == 0;
    std::optional<Unit> hello = chunkedHello ? nextChunked(input, pos) : nextEndOfMessage(input, pos);
    if (!hello || hello->kind != Unit::Message) {
        fail("the session took a hello that the model does not find");
    }
    RefHost::ParsedHello const offered = RefHost::parseHello(hello->text);
    bool chunked = false;
    for (std::string const& capability : offered.capabilities) {
        chunked = chunked || capability == RefHost::kBase11Capability;
    }
    if (!replies.empty() && chunkedReplies != chunked) {
        fail("the replies are not framed as the hellos negotiated", output);
    }

    std::size_t answered = 0;
    for (;;) {
        std::optional<Unit> unit = chunked ? nextChunked(input, pos) : nextEndOfMessage(input, pos);
        if (!unit) {
            break;
        }
        if (answered >= replies.size()) {
            fail("a complete message got no reply", output);
        }
        std::string const& reply = replies[answered++];
        if (unit->kind == Unit::FramingError) {
            if (reply.find("<error-tag>malformed-message</error-tag>") == std::string::npos) {
                fail("broken framing is not answered with malformed-message", reply);
            }
            break;
        }
        if (unit->kind == Unit::TooBig) {
            if (reply.find("<error-tag>too-big</error-tag>") == std::string::npos) {
                fail("a message over the limit is not answered with too-big", reply);
            }
            continue;
        }
        checkEcho(unit->text, reply);
        if (isCloseSession(unit->text) && reply.find("<ok/>") != std::string::npos) {
            break;
        }
    }
    if (answered != replies.size()) {
        fail("more replies than complete messages", output);
    }
    currentInput = nullptr;
    return 0;
}
