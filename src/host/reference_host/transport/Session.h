// The agent part of the reference host: one NETCONF session over a pair of
// file descriptors (standard input and output under an SSH subsystem,
// RFC 6242).
#ifndef REFHOST_SESSION_H
#define REFHOST_SESSION_H

#include "Defaults.h"
#include "middleware/ExtensionHost.h"
#include "protocol/Dispatcher.h"
#include "protocol/Framing.h"
#include "protocol/LockTable.h"
#include "protocol/RpcMessage.h"
#include "transport/BudgetLayout.h"
#include "transport/MessageBudget.h"
#include "transport/SessionControl.h"
#include "transport/SessionRegistry.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace RefHost {

class SecurityService;

class SchemaStore;
class FileDataStore;

struct SessionSettings {
    std::string user;             ///< requester name of every request
    std::uint32_t sessionId = 1;  ///< session-id of the hello, requester id
    std::size_t maxMessageSize = Defaults::kMaxMessageSize;
    /// Modules served with <get-schema>; null: ietf-netconf-monitoring is
    /// neither advertised nor served. Not owned.
    SchemaStore const* schemas = nullptr;
    /// The datastores that <get-config> reads; null: <get-config> is not
    /// served here. Not owned.
    FileDataStore const* dataStore = nullptr;
    /// The client's hello must be complete within this time; zero: no limit.
    std::chrono::milliseconds helloTimeout{std::chrono::seconds(Defaults::kHelloTimeout)};
    /// A session without a message for this long is closed; zero: no limit.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(Defaults::kIdleTimeout)};
    /// A reply must be taken by the client within this time plus one second
    /// for every minRate bytes of it, or the client is dropped (the session
    /// ends with Timeout); zero: no limit. Applies when the output is a
    /// socket; a pipe is written without a limit. Also the longest a
    /// complete message waits for its turn in the lane.
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(Defaults::kWriteTimeout)};
    /// A message, once its first byte is in, must be complete within this
    /// time plus one second for every minRate bytes received; zero: no limit.
    std::chrono::milliseconds messageTimeout{std::chrono::seconds(Defaults::kMessageTimeout)};
    std::size_t minRate = Defaults::kMinRate;
    /// Called once, when the hellos are exchanged and the session is
    /// established (the daemon counts sessions mid-hello apart).
    std::function<void()> onEstablished{};
    /// After the <ok/> of <close-session>, how long to wait for the client
    /// to close its side before the session closes ours.
    std::chrono::milliseconds closeLinger{2000};
    std::size_t maxDepth = Defaults::kMaxDepth; ///< deepest nesting, <rpc> at depth 1
    /// Largest client hello accepted; a longer one ends the session at once.
    std::size_t maxHelloSize = kMaxHelloSize;
    /// The daemon's budget that every message is reserved from before it is
    /// read further; null: none. Not owned.
    MessageBudget* budget = nullptr;
    /// The lane in which messages are parsed and executed, one at a time,
    /// users in turn; null: none (a single session). Not owned.
    FairLane* lane = nullptr;
    /// Whose share of the budget and turn of the lane (the uid).
    std::uint64_t userKey = 0;
    /// Shared with the daemon; null: a session of its own.
    std::shared_ptr<SessionControl> control{};
    /// The datastores' locks, shared by the daemon's sessions; null: a
    /// table of the session's own. The session's locks end with it.
    std::shared_ptr<LockTable> locks{};
    /// The open sessions and the statistics that the session counts into;
    /// with one, <kill-session> is served. Null: none. Not owned.
    SessionRegistry* registry = nullptr;

    /// A hello carries capabilities only: 64 KiB is room for a thousand.
    static constexpr std::size_t kMaxHelloSize = 64 * 1024;
};

/// How a session ended.
enum class SessionEnd {
    CloseSession,    ///< the client sent <close-session/>
    EndOfInput,      ///< the client closed its side
    ProtocolFailure, ///< unusable hello or broken chunked framing
    IoFailure,       ///< reading or writing failed
    Timeout,         ///< no complete hello, no message, or no reply taken, within the limit
    Stopping,        ///< the daemon is stopping
    Cancelled        ///< closed by the daemon, for the reason in its SessionControl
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
/// Each message read goes to the Dispatcher (protocol/Dispatcher.h), which
/// parses it, routes it (base operations, monitoring, the extension) and
/// builds its reply; the session charges its memory, waits for its turn in
/// the lane and sends the reply. Errors of the session's own (framing, size,
/// memory, turns) are built by the same reply builder (protocol/Replies.h).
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

    std::optional<FrameEvent> nextEvent();
    bool readMore();
    std::optional<bool> awaitInput(std::optional<Clock::time_point> deadline,
                                   std::string const& why);
    bool tookInput(bool partialBefore, long got);
    /// The session holds what its decoder keeps, no more (never a wait).
    bool holdDecoded();
    /// Holds bytes, waiting at most to the deadline; false when the
    /// session ends instead.
    bool holdWithin(std::size_t bytes, std::optional<Clock::time_point> deadline);
    std::optional<Clock::time_point> readDeadline(std::string& why) const;
    bool reserveRead(std::optional<Clock::time_point> deadline, std::string const& why,
                     std::size_t size);
    void noteRead(bool partialBefore, std::size_t bytes);
    void lingerAfterClose();
    bool send(std::string const& message);
    bool writeAll(FramedMessage const& framed);
    bool awaitOutput(std::optional<Clock::time_point> whole,
                     std::optional<Clock::time_point> stalled, std::size_t total,
                     std::size_t left);
    bool exchangeHellos();
    std::optional<FrameEvent> receiveHello(bool& chunked);
    bool answerHello(std::string text, bool chunked);
    std::vector<std::string> ourCapabilities() const;
    std::string answerInTurn(std::string message, bool& close);
    std::string refusedTurn(WaitResult result, bool& close);
    std::string answerInLane(std::string message, bool& close);
    std::string answerEvent(FrameEvent event, bool& close);
    void giveBackMemory(std::size_t messageSize);
    WaitLimit limitUntil(std::optional<Clock::time_point> deadline) const;
    void endWith(SessionEnd end);
    std::string endText() const;
    void openSession();
    void closeSession(bool failed);
    void registerOpen();
    void count(SessionCount what);
    std::string killSession(ParsedRpc const& rpc, Requester const& requester);
    /// <get-config> and <get>, with a data store (SessionState.cpp).
    void registerReads();
    bool chargeRead(std::size_t total);
    std::string stateText() const;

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
    std::string _logPrefix;
    std::optional<SessionEnd> _end;
    std::shared_ptr<SessionControl> _control;
    BudgetShare _share;
    bool _inHello = true;
    std::optional<Clock::time_point> _helloDeadline;
    bool _badHello = false; ///< ended for an invalid client hello
    Clock::time_point _messageStart{};
    std::uint64_t _messageBytes = 0;
    Clock::time_point _lastActive{};
    std::shared_ptr<LockTable> _locks;
    /// What the request being answered holds (its message).
    std::size_t _inHand = 0;
    Requester _requester; ///< the session's id, user and security handle
    Dispatcher _dispatcher;
};

} // namespace RefHost

#endif
