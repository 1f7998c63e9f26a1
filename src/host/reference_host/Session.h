// The agent part of the reference host: one NETCONF session over a pair of
// file descriptors (standard input and output under an SSH subsystem,
// RFC 6242).
#ifndef REFHOST_SESSION_H
#define REFHOST_SESSION_H

#include "ExtensionHost.h"
#include "Framing.h"
#include "MessageBudget.h"
#include "RpcMessage.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace RefHost {

class SecurityService;

class SchemaStore;

struct SessionSettings {
    std::string user;             ///< requester name of every request
    std::uint32_t sessionId = 1;  ///< session-id of the hello, requester id
    std::size_t maxMessageSize = 16 * 1024 * 1024;
    /// Modules served with <get-schema>; null: ietf-netconf-monitoring is
    /// neither advertised nor served. Not owned.
    SchemaStore const* schemas = nullptr;
    /// The client's hello must be complete within this time; zero: no limit.
    std::chrono::milliseconds helloTimeout{60000};
    /// A session without a message for this long is closed; zero: no limit.
    std::chrono::milliseconds idleTimeout{0};
    /// A client that takes no byte of a reply for this long is dropped (the
    /// session ends with Timeout); zero: no limit. Applies when the output
    /// is a socket (SO_SNDTIMEO); a pipe is written without a limit.
    std::chrono::milliseconds writeTimeout{0};
    /// Called once, when the hellos are exchanged and the session is
    /// established (the daemon counts sessions mid-hello apart).
    std::function<void()> onEstablished{};
    /// After the <ok/> of <close-session>, how long to wait for the client
    /// to close its side before the session closes ours.
    std::chrono::milliseconds closeLinger{2000};
    std::size_t maxDepth = kDefaultMaxDepth; ///< deepest nesting, <rpc> at depth 1
    /// Largest client hello accepted; a longer one ends the session at once.
    std::size_t maxHelloSize = kMaxHelloSize;
    /// The daemon's budget that every message is reserved from before it is
    /// read further; null: none. Not owned.
    MessageBudget* budget = nullptr;

    /// A hello carries capabilities only: 64 KiB is room for a thousand.
    static constexpr std::size_t kMaxHelloSize = 64 * 1024;
};

/// What a message of size bytes can cost a session at most, counted as
/// the session reserves it from the budget: its bytes while they are read
/// (twice them while a buffer grows, bytes of the next message read with
/// them), then the message, its parse and its answer (the parser's own
/// bound, parserMemoryLimit()).
std::size_t messageCost(std::size_t size);

/// The largest message whose cost fits budget bytes (at most limit).
std::size_t largestMessageWithin(std::size_t budget, std::size_t limit);

/// How a session ended.
enum class SessionEnd {
    CloseSession,    ///< the client sent <close-session/>
    EndOfInput,      ///< the client closed its side
    ProtocolFailure, ///< unusable hello or broken chunked framing
    IoFailure,       ///< reading or writing failed
    Timeout          ///< no complete hello, no message, or no reply taken, within the limit
};

char const* sessionEndName(SessionEnd end);

/// Serves one session: sends the hello, reads the client's hello (framed
/// with end-of-message or, by a client that already switched, in chunks),
/// switches to chunked framing when both offer base:1.1, then answers each
/// <rpc>.
///
/// The hello advertises both bases, the descriptor's capabilities, the
/// ietf-netconf module with the features that hold here and, with a schema
/// store, ietf-netconf-monitoring, whose <get-schema> is then answered.
/// An operation element in no namespace is taken as one of base:1.0; one in
/// a namespace nobody here serves gets unknown-namespace.
///
/// Operations that the extension's descriptor claims (name and namespace)
/// go to its execute entry as the operation element's text, with a context
/// that names the session's user, id and security handle; the reply body
/// that the extension sends is wrapped in the <rpc-reply>. <close-session>
/// is answered with <ok/> and ends the session; other operations get
/// operation-not-supported. Errors of the host's own are rendered by the
/// agent library's KelNetconfAgent::Error.
///
/// Does not take ownership of the descriptors, the endpoint or the service.
class Session {
public:
    Session(int inFd, int outFd, ExtensionEndpoint const& extension, SecurityService& security,
            SessionSettings settings);

    SessionEnd run();

    /// The reply to one message of an established session; sets close when
    /// the session is to end after the reply. Public for tests.
    std::string answer(std::string message, bool& close);

private:
    using Clock = std::chrono::steady_clock;

    std::optional<FrameEvent> nextEvent(std::optional<Clock::time_point> deadline = std::nullopt,
                                        char const* waitingFor = nullptr);
    bool readMore(std::optional<Clock::time_point> deadline, char const* waitingFor);
    void lingerAfterClose();
    bool send(std::string const& message);
    void limitWrites();
    bool exchangeHellos();
    std::string execute(ParsedRpc const& rpc);
    std::string errorReply(ParsedRpc const* rpc, MessageProblem const& problem);
    bool reserve(std::size_t bytes, bool reading);
    std::string answerWithin(std::string message, bool& close);
    void giveBackMemory();

    /// The session's security handle and its "opened"/"closed" audit
    /// records, tied to one object's lifetime: every way out of run()
    /// closes the session.
    class Opened {
    public:
        explicit Opened(Session& session);
        ~Opened();
        Opened(Opened const&) = delete;
        Opened& operator=(Opened const&) = delete;

    private:
        Session& _session;
        int _exceptions;
    };

    int _in;
    int _out;
    ExtensionEndpoint const& _extension;
    SecurityService& _security;
    SessionSettings _settings;
    FrameDecoder _decoder;
    Framing _outputFraming = Framing::EndOfMessage;
    std::uint64_t _securityHandle = 0;
    std::string _logPrefix;
    std::optional<SessionEnd> _end;
    bool _writesLimited = false;
    BudgetShare _share;
};

} // namespace RefHost

#endif
