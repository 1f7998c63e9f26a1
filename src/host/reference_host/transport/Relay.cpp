// The relay mode of the reference host.
#include "transport/Relay.h"

#include "protocol/Framing.h"
#include "protocol/Replies.h"
#include "protocol/RpcMessage.h"
#include "protocol/Schemas.h"
#include "protocol/XmlText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace RefHost {

namespace {

using Clock = std::chrono::steady_clock;

/// Bytes read at a time, and the most kept for one direction beyond one
/// read: a side that does not take its bytes stops the reading of the
/// other side of that direction only.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kBufferLimit = 256 * 1024;
/// The longest refusal line read from the daemon.
constexpr std::size_t kMaxRefusal = 1024;

using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;

/// The name of the relay's user (sshd runs it as the logged-in user).
std::string userName()
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    uid_t const uid = ::getuid();
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

/// Where the client connects from: the address and port of SSH_CONNECTION
/// ("client-address client-port server-address server-port", set by sshd),
/// with nothing but the characters of an address kept.
std::string clientAddress()
{
    char const* connection = std::getenv("SSH_CONNECTION");
    if (connection == nullptr || *connection == '\0') {
        return "a local process (no SSH_CONNECTION)";
    }
    std::string words[2];
    std::size_t word = 0;
    for (char const* c = connection; *c != '\0' && word < 2; ++c) {
        if (*c == ' ') {
            word += words[word].empty() ? 0 : 1;
        } else if (words[word].size() < 64) {
            bool const addressChar = (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') ||
                                     (*c >= 'A' && *c <= 'F') || *c == '.' || *c == ':' ||
                                     *c == '%';
            words[word] += addressChar ? *c : '?';
        }
    }
    return words[0] + " port " + (words[1].empty() ? std::string("?") : words[1]);
}

/// A relay's reason for ending: to standard error, and to syslog (the
/// node's journal), since sshd keeps a subsystem's standard error from the
/// client and from its own log. Each relay is one connection and writes one
/// such record at most on its way out, so the records come no faster than
/// sshd lets users log in (MaxStartups) and the journal's own rate limit
/// for the service holds them, with a count of the ones it drops.
void complainAt(char const* file, char const* function, int line, std::string const& text)
{
    std::fprintf(stderr, "nc-reference-host relay: %s\n", text.c_str());
    char const* slash = std::strrchr(file, '/');
    std::string record = "relay: user " + userName() + " from " + clientAddress() + ": " + text +
                         " (" + function + ", " + (slash != nullptr ? slash + 1 : file) + ":" +
                         std::to_string(line) + ")";
    ::openlog("nc-reference-host", LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", record.c_str());
    ::closelog();
}

/// complainAt with the caller's file, function and line.
#define RELAY_COMPLAIN(text) complainAt(__FILE__, __func__, __LINE__, (text))

/// Bytes of one direction read and not yet written.
class Buffer {
public:
    std::size_t pending() const { return _data.size() - _start; }
    bool hasRoom() const { return pending() < kBufferLimit; }
    char const* data() const { return _data.data() + _start; }
    std::string text() const { return _data.substr(_start); }
    void append(char const* bytes, std::size_t size) { _data.append(bytes, size); }
    void consume(std::size_t size)
    {
        _start += size;
        if (_start == _data.size()) {
            _data.clear();
            _start = 0;
        } else if (_start >= kBufferLimit) {
            _data.erase(0, _start);
            _start = 0;
        }
    }
    void clear()
    {
        _data.clear();
        _start = 0;
    }

private:
    std::string _data;
    std::size_t _start = 0;
};

/// Sets O_NONBLOCK on a descriptor for the relay's lifetime; the flags are
/// restored on the way out, since standard input and output may be shared
/// with the process that started the relay.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : _fd(fd), _flags(::fcntl(fd, F_GETFL))
    {
        if (_flags >= 0 && (_flags & O_NONBLOCK) == 0) {
            ::fcntl(fd, F_SETFL, _flags | O_NONBLOCK);
        }
    }
    ~NonBlocking()
    {
        if (_flags >= 0 && (_flags & O_NONBLOCK) == 0) {
            ::fcntl(_fd, F_SETFL, _flags);
        }
    }
    NonBlocking(NonBlocking const&) = delete;
    NonBlocking& operator=(NonBlocking const&) = delete;

private:
    int _fd;
    int _flags;
};

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

/// How the daemon's stream starts: not known yet, NETCONF, or a refusal.
enum class Start { Unknown, Netconf, Refusal };

Start classify(Buffer const& fromDaemon, bool daemonOpen)
{
    std::size_t const prefixSize = sizeof kRefusalPrefix - 1;
    std::size_t size = std::min(fromDaemon.pending(), prefixSize);
    if (std::memcmp(fromDaemon.data(), kRefusalPrefix, size) != 0) {
        return Start::Netconf;
    }
    if (size < prefixSize) {
        return daemonOpen ? Start::Unknown : Start::Netconf;
    }
    std::string text = fromDaemon.text();
    if (daemonOpen && text.find('\n') == std::string::npos && text.size() < kMaxRefusal) {
        return Start::Unknown;
    }
    return Start::Refusal;
}

std::string refusalReason(Buffer const& fromDaemon)
{
    std::string text = fromDaemon.text().substr(sizeof kRefusalPrefix - 1, kMaxRefusal);
    text = text.substr(0, text.find('\n'));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

/// The longest the relay waits for the daemon to take its connection: a
/// daemon whose queue of connections is full (a burst of logins, or a
/// daemon held still) gets this long to make room.
constexpr std::chrono::seconds kConnectTime(10);

/// Why the daemon's socket cannot be reached, for the client, from the
/// error of connect().
std::string unreachableReason(std::string const& socketPath, int error)
{
    if (error == ENOENT || error == ECONNREFUSED) {
        // No socket, or one that nobody listens on (a daemon that died).
        return "the NETCONF daemon at " + socketPath + " is not running";
    }
    if (error == EACCES) {
        return "user " + userName() + " may not reach the NETCONF daemon at " + socketPath +
               " (permission denied: the socket's group lets users in)";
    }
    if (error == EAGAIN) {
        return "the NETCONF daemon at " + socketPath + " is busy: it took no new connection in " +
               std::to_string(kConnectTime.count()) + " s; try again later";
    }
    return "cannot reach the NETCONF daemon at " + socketPath + ": " + std::strerror(error);
}

/// Connects to the daemon's socket within kConnectTime; -1 when it cannot,
/// with the reason for the client (why), its error-tag (tag) and the
/// reason for the log (logText: the system's own word). A UNIX socket has
/// no connect in progress to poll for: a non-blocking connect to a full
/// queue fails at once with EAGAIN. A blocking one waits for room, and the
/// socket's send timeout bounds that wait (then EAGAIN all the same).
int connectTo(std::string const& socketPath, std::string& why, ErrorTag& tag,
              std::string& logText)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    tag = ErrorTag::OperationFailed;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        why = "the socket path '" + socketPath + "' of the NETCONF daemon is empty or too long";
        logText = why;
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval const limit {static_cast<time_t>(kConnectTime.count()), 0};
    timeval const none {0, 0};
    int status = -1;
    if (sock >= 0 && ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0) {
        do {
            status = ::connect(sock, reinterpret_cast<sockaddr const*>(&address), sizeof address);
        } while (status != 0 && errno == EINTR);
    }
    if (status == 0 && ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) == 0) {
        return sock;
    }
    int const error = errno;
    logText = error == EAGAIN ? "the NETCONF daemon at " + socketPath +
                                    " took no new connection in " +
                                    std::to_string(kConnectTime.count()) +
                                    " s (its queue of connections is full)"
                              : "cannot reach the NETCONF daemon at " + socketPath + ": " +
                                    std::strerror(error);
    why = unreachableReason(socketPath, error);
    tag = error == EAGAIN ? ErrorTag::ResourceDenied : ErrorTag::OperationFailed;
    if (sock >= 0) {
        ::close(sock);
    }
    return -1;
}

/// What a client without service may send and take: its hello, up to
/// kRefusalSchemas <get-schema> requests and one other request, each at most
/// kRefusalMessageLimit bytes (longer ones are discarded as they come and
/// answered with the reason), all of it within kRefusalTime;
/// kRefusalLinger for the client to take the answer and go.
constexpr std::size_t kRefusalMessageLimit = 64 * 1024;
constexpr std::size_t kRefusalReadLimit = 1024 * 1024;
constexpr std::size_t kRefusalSchemas = 8;
constexpr std::chrono::seconds kRefusalTime(10);
constexpr std::chrono::seconds kRefusalLinger(2);

/// The capability of the :startup datastore, which the daemon's extension
/// offers: a client that builds its requests against the server's
/// capabilities (libnetconf2) would not send one for startup without it.
constexpr char kStartupCapability[] = "urn:ietf:params:netconf:capability:startup:1.0";

int millisecondsUntil(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

/// Writes all of text to fd (blocking or not) before the deadline.
bool writeAll(int fd, std::string const& text, Clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && !wouldBlock(errno)) {
            return false;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        pollfd out {fd, POLLOUT, 0};
        if (::poll(&out, 1, millisecondsUntil(deadline) + 1) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

/// Reads what the client sends into the decoder before the deadline; false
/// at the end of its input, a failure, the deadline or past readLeft.
bool readMore(int fd, FrameDecoder& decoder, Clock::time_point deadline, std::size_t& readLeft)
{
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            std::size_t const size = static_cast<std::size_t>(got);
            if (size > readLeft) {
                return false;
            }
            readLeft -= size;
            decoder.append(chunk, size);
            return true;
        }
        if (got == 0 || !wouldBlock(errno) || Clock::now() >= deadline) {
            return false;
        }
        pollfd in {fd, POLLIN, 0};
        if (::poll(&in, 1, millisecondsUntil(deadline) + 1) < 0 && errno != EINTR) {
            return false;
        }
    }
}

/// Speaks NETCONF to a client that gets no service, so that it learns why:
/// a server hello with the capabilities the daemon offers, the client's
/// hello, answers to its first <get-schema> requests from the YANG folder
/// (yangDir, read when the first one comes; one that the folder cannot
/// answer gets the rpc-error of the problem), and to its first other request
/// (or one past the bounds) an <rpc-reply> with the request's attributes and
/// the rpc-error of the problem; then the session ends. Bounded in memory
/// and time (the limits above) and the relay's own: it runs as the client's
/// user.
class ServiceRefusal {
public:
    ServiceRefusal(int inFd, int outFd, std::string const& yangDir, MessageProblem problem)
        : _in(inFd), _out(outFd), _yangDir(yangDir), _problem(std::move(problem)),
          _deadline(Clock::now() + kRefusalTime), _decoder(kRefusalMessageLimit)
    {
    }

    /// The exchange; clientBytes: what the client sent already. Returns the
    /// relay's exit status, 1.
    int run(std::string const& clientBytes)
    {
        std::size_t const taken = std::min(clientBytes.size(), kRefusalReadLimit);
        _decoder.append(clientBytes.data(), taken);
        _readLeft -= taken;
        if (!sendHello() || !receiveHello()) {
            return 1;
        }
        std::optional<ParsedRpc> rpc;
        for (;;) {
            std::optional<FrameEvent> event = nextEvent();
            if (!event || event->kind == FrameEvent::Kind::FramingError) {
                return 1; // the client went away, took too long or broke the framing
            }
            rpc.reset();
            if (event->kind == FrameEvent::Kind::Message) {
                rpc = parseRpc(event->text);
            }
            if (!isGetSchema(rpc) || _schemasServed == kRefusalSchemas) {
                break; // the request that gets the reason
            }
            ++_schemasServed;
            if (!send(answerGetSchema(*rpc))) {
                return 1;
            }
        }
        if (send(errorReply(rpc ? &*rpc : nullptr, _problem))) {
            linger();
        }
        return 1;
    }

private:
    /// The daemon's capabilities, so that a client gets as far as the
    /// request its user asked for: one that loads its modules from the
    /// server (libnetconf2) gets them with <get-schema>, and one that checks
    /// its requests against the capabilities sends them. The session-id of
    /// a session that never is: the relay's process id.
    bool sendHello()
    {
        std::vector<std::string> capabilities = {kBase10Capability, kBase11Capability,
                                                 kStartupCapability};
        for (std::string const& module : moduleCapabilities()) {
            capabilities.push_back(module);
        }
        std::string const hello =
            buildHello(capabilities, static_cast<std::uint32_t>(::getpid()));
        return writeAll(_out, frameMessage(Framing::EndOfMessage, hello), _deadline);
    }

    /// The client's hello, and the framing of what follows from it. A
    /// client that took our hello for its switch to base:1.1 before it
    /// sent its own frames that in chunks already: a chunked message
    /// starts with "\n#", which no end-of-message framed XML document does.
    bool receiveHello()
    {
        while (_decoder.undecoded().size() < 2) {
            if (!readMore(_in, _decoder, _deadline, _readLeft)) {
                return false;
            }
        }
        bool const chunked = _decoder.undecoded().compare(0, 2, "\n#") == 0;
        _decoder.setFraming(chunked ? Framing::Chunked : Framing::EndOfMessage);
        std::optional<FrameEvent> event = nextEvent();
        if (!event || event->kind != FrameEvent::Kind::Message) {
            return false;
        }
        ParsedHello const hello = parseHello(event->text);
        bool const base11 = std::find(hello.capabilities.begin(), hello.capabilities.end(),
                                      kBase11Capability) != hello.capabilities.end();
        if (hello.problem || (chunked && !base11)) {
            return false;
        }
        _framing = base11 ? Framing::Chunked : Framing::EndOfMessage;
        _decoder.setFraming(_framing);
        return true;
    }

    /// The next message (or the decoder's word on one), read as needed;
    /// nothing when the client went away or the bounds were reached.
    std::optional<FrameEvent> nextEvent()
    {
        for (;;) {
            std::optional<FrameEvent> event = _decoder.next();
            if (event) {
                return event;
            }
            if (!readMore(_in, _decoder, _deadline, _readLeft)) {
                return std::nullopt;
            }
        }
    }

    static bool isGetSchema(std::optional<ParsedRpc> const& rpc)
    {
        return rpc && !rpc->problem && rpc->messageId &&
               rpc->operationNamespace == kMonitoringNamespace &&
               rpc->operationName == "get-schema";
    }

    /// The module asked for, from the folder read at the first request. A
    /// module that is not there (or no folder) gets the reason, the
    /// session going on: a client that looks for modules at connect
    /// (yangcli) shows it there, and one that goes on without the module
    /// (libnetconf2) still reaches its request.
    std::string answerGetSchema(ParsedRpc const& rpc)
    {
        if (!_schemasRead) {
            _schemasRead = true;
            try {
                _schemas = SchemaStore::load(_yangDir);
            } catch (std::exception const& e) {
                // Standard error only: the relay's one syslog record is the
                // reason the client gets no service.
                std::fprintf(stderr, "nc-reference-host relay: no modules for <get-schema>: %s\n",
                             e.what());
            }
        }
        std::optional<SchemaAnswer> answer;
        if (_schemas) {
            answer = _schemas->getSchema(rpc.operationText);
        }
        return answer && !answer->problem ? dataReply(&rpc, answer->body)
                                          : errorReply(&rpc, _problem);
    }

    bool send(std::string const& message)
    {
        return writeAll(_out, frameMessage(_framing, message), _deadline);
    }

    /// A moment for the client to take the last reply and close its side
    /// (what it sends meanwhile is dropped): a client that meets the end of
    /// the stream right behind the reply may drop it.
    void linger()
    {
        Clock::time_point const lingerEnd = Clock::now() + kRefusalLinger;
        char chunk[4096];
        for (std::size_t left = kRefusalReadLimit; left > 0;) {
            ssize_t got = ::read(_in, chunk, sizeof chunk);
            if (got > 0) {
                left -= std::min(left, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || !wouldBlock(errno) || Clock::now() >= lingerEnd) {
                return;
            }
            pollfd in {_in, POLLIN, 0};
            if (::poll(&in, 1, millisecondsUntil(lingerEnd) + 1) < 0 && errno != EINTR) {
                return;
            }
        }
    }

    int _in;
    int _out;
    std::string const& _yangDir;
    MessageProblem _problem;
    Clock::time_point _deadline;
    FrameDecoder _decoder;
    std::size_t _readLeft = kRefusalReadLimit;
    Framing _framing = Framing::EndOfMessage;
    std::optional<SchemaStore> _schemas;
    bool _schemasRead = false;
    std::size_t _schemasServed = 0;
};

/// Tells the client why there is no service, in NETCONF (message), and the
/// node's log (logText). Returns the relay's exit status.
int refuseSession(int inFd, int outFd, std::string const& clientBytes,
                  std::string const& yangDir, ErrorTag tag, std::string const& message,
                  std::string const& logText)
{
    RELAY_COMPLAIN(logText);
    NonBlocking inputMode(inFd);
    NonBlocking outputMode(outFd);
    ServiceRefusal refusal(inFd, outFd, yangDir, {tag, ErrorType::Application, message, ""});
    return refusal.run(clientBytes);
}

/// The relay's state between the daemon and the client: what each
/// direction holds, which sides are open, and whether the daemon serves the
/// session. One turn of the loop is one poll and the transfers it allows.
class Relaying {
public:
    Relaying(int sock, int inFd, int outFd, std::chrono::milliseconds writeTimeout,
             std::chrono::milliseconds helloTimeout)
        : _sock(sock), _in(inFd), _out(outFd), _writeTimeout(writeTimeout)
    {
        if (helloTimeout.count() > 0) {
            _helloDeadline = Clock::now() + helloTimeout;
        }
    }

    /// Classifies the daemon's first bytes once they are in.
    Start started()
    {
        if (start == Start::Unknown && toClient.pending() > 0) {
            start = classify(toClient, daemonOpen);
        }
        return start;
    }

    /// True when the daemon ended the session and all of it was passed on.
    bool daemonDone() const { return !daemonOpen && toClient.pending() == 0; }

    /// True when the daemon took the connection but its first bytes did not
    /// come within the hello timeout: a daemon held still, or one whose
    /// queue of connections does not move.
    bool helloOverdue() const
    {
        return start == Start::Unknown && _helloDeadline && Clock::now() >= *_helloDeadline;
    }

    /// One poll and the transfers it allows; the exit status when the
    /// session ends here.
    std::optional<int> turn()
    {
        if (sending && !inputOpen && toDaemon.pending() == 0) {
            // The end of the client's input, after all of it.
            ::shutdown(_sock, SHUT_WR);
            sending = false;
        }
        bool const forward = start == Start::Netconf && toClient.pending() > 0;
        // The client's bytes are held until the daemon's first bytes show
        // that it serves the session (the daemon speaks first: its hello),
        // so that a refused client's hello can still be answered here.
        bool const pass = sending && start == Start::Netconf && toDaemon.pending() > 0;
        short socketEvents = static_cast<short>((daemonOpen && toClient.hasRoom() ? POLLIN : 0) |
                                                (pass ? POLLOUT : 0));
        pollfd fds[3] = {
            {socketEvents != 0 ? _sock : -1, socketEvents, 0},
            {inputOpen && sending && toDaemon.hasRoom() ? _in : -1, POLLIN, 0},
            {forward ? _out : -1, POLLOUT, 0}};
        bool const limited = forward && _writeTimeout.count() > 0;
        Clock::time_point const deadline = _waitingSince + _writeTimeout;
        if (::poll(fds, 3, pollTimeout(limited, deadline)) < 0) {
            if (errno == EINTR) {
                return std::nullopt;
            }
            RELAY_COMPLAIN(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (limited && fds[2].revents == 0 && Clock::now() >= deadline) {
            RELAY_COMPLAIN("the client read nothing for " +
                           std::to_string(_writeTimeout.count() / 1000) +
                           " s; dropping the session");
            return 1;
        }
        if (fds[0].revents != 0 && daemonOpen && toClient.hasRoom() && !readDaemon()) {
            return 1;
        }
        if (fds[0].revents != 0 && pass) {
            sendToDaemon();
        }
        if (fds[1].revents != 0) {
            readClient();
        }
        if (fds[2].revents != 0 && !writeClient()) {
            return 1;
        }
        return std::nullopt;
    }

    Buffer toDaemon;
    Buffer toClient;
    bool inputOpen = true;  // the client may send more
    bool sending = true;    // the daemon takes more input
    bool daemonOpen = true; // the daemon may send more
    Start start = Start::Unknown;

private:
    static int waitUntil(Clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return static_cast<int>(std::max<long long>(0, left.count() + 1));
    }

    /// The wait of one poll: until the client's write deadline while
    /// replies wait for it (limited), until the hello deadline while the
    /// daemon has not spoken, else without end.
    int pollTimeout(bool limited, Clock::time_point writeDeadline) const
    {
        if (limited) {
            return waitUntil(writeDeadline);
        }
        return start == Start::Unknown && _helloDeadline ? waitUntil(*_helloDeadline) : -1;
    }

    /// The daemon's output; false when reading it failed.
    bool readDaemon()
    {
        ssize_t got = ::read(_sock, _chunk, sizeof _chunk);
        if (got > 0) {
            if (toClient.pending() == 0) {
                _waitingSince = Clock::now();
            }
            toClient.append(_chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            daemonOpen = false; // the daemon ended the session
            sending = false;
            if (start != Start::Unknown) {
                toDaemon.clear(); // else kept for the answer to the client
            }
        } else if (!wouldBlock(errno)) {
            RELAY_COMPLAIN(std::string("reading from the daemon: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    /// The client's input to the daemon.
    void sendToDaemon()
    {
        ssize_t written = ::send(_sock, toDaemon.data(), toDaemon.pending(), MSG_NOSIGNAL);
        if (written > 0) {
            toDaemon.consume(static_cast<std::size_t>(written));
        } else if (written < 0 && !wouldBlock(errno)) {
            // The daemon takes no more input (it is ending the session):
            // what it still sends is passed on.
            sending = false;
            inputOpen = false;
            toDaemon.clear();
        }
    }

    void readClient()
    {
        ssize_t got = ::read(_in, _chunk, sizeof _chunk);
        if (got > 0) {
            toDaemon.append(_chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || !wouldBlock(errno)) {
            inputOpen = false;
        }
    }

    /// Replies to the client; false when the client is gone (the daemon
    /// notices when we close).
    bool writeClient()
    {
        ssize_t written = ::write(_out, toClient.data(), toClient.pending());
        if (written > 0) {
            toClient.consume(static_cast<std::size_t>(written));
            _waitingSince = Clock::now();
        } else if (written < 0 && !wouldBlock(errno)) {
            return false;
        }
        return true;
    }

    int _sock;
    int _in;
    int _out;
    std::chrono::milliseconds _writeTimeout;
    Clock::time_point _waitingSince = Clock::now(); // of the client, with replies pending
    std::optional<Clock::time_point> _helloDeadline; // for the daemon's first bytes
    char _chunk[kChunk];
};

} // namespace

int runRelay(std::string const& socketPath, int inFd, int outFd,
             std::chrono::milliseconds writeTimeout, std::string const& yangDir,
             std::chrono::milliseconds helloTimeout)
{
    std::string why;
    std::string logText;
    ErrorTag tag = ErrorTag::OperationFailed;
    int sock = connectTo(socketPath, why, tag, logText);
    if (sock < 0) {
        return refuseSession(inFd, outFd, "", yangDir, tag, why, logText);
    }
    // The socket is the relay's own: no flags to restore.
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    NonBlocking inputMode(inFd);
    NonBlocking outputMode(outFd);
    auto relay = std::make_unique<Relaying>(sock, inFd, outFd, writeTimeout, helloTimeout);
    std::optional<int> status;
    while (!status) {
        if (relay->started() == Start::Refusal) {
            ::close(sock);
            std::string const reason = refusalReason(relay->toClient);
            return refuseSession(inFd, outFd, relay->toDaemon.text(), yangDir,
                                 ErrorTag::ResourceDenied, reason,
                                 "the NETCONF daemon refused the session: " + reason);
        }
        if (relay->daemonDone() && relay->start == Start::Unknown) {
            // A session starts with the daemon's hello.
            ::close(sock);
            return refuseSession(inFd, outFd, relay->toDaemon.text(), yangDir,
                                 ErrorTag::OperationFailed,
                                 "the NETCONF daemon at " + socketPath +
                                     " closed the connection without a word",
                                 "the NETCONF daemon closed the connection without a word");
        }
        if (relay->helloOverdue()) {
            // Its client is told, as for a daemon that takes no connection.
            ::close(sock);
            std::string const wait = std::to_string(helloTimeout.count() / 1000) + " s";
            return refuseSession(inFd, outFd, relay->toDaemon.text(), yangDir,
                                 ErrorTag::ResourceDenied,
                                 "the NETCONF daemon at " + socketPath + " is busy: it sent no "
                                     "hello in " + wait + "; try again later",
                                 "the NETCONF daemon took the connection but sent no hello in " +
                                     wait);
        }
        status = relay->daemonDone() ? std::optional<int>(0) : relay->turn();
    }
    ::close(sock);
    return *status;
}

} // namespace RefHost
