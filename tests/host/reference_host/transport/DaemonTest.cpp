// The daemon in-process with the real extension loaded: sessions over its
// UNIX socket, session ids, SIGHUP and SIGTERM through the signal
// descriptor, and what it does with the socket path.
#include "middleware/ExtensionHost.h"
#include "middleware/FileDataStore.h"
#include "middleware/SecurityService.h"
#include "transport/Daemon.h"
#include "transport/PeerIdentity.h"

#include "TestPeer.h"

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Operation names as they appear in the rules file. A rule line is a user name followed by the
// operations it is granted.
constexpr char const* kCopy = ":netconf:regexp:copy-config";
constexpr char const* kDelete = ":netconf:regexp:delete-config";

// Clients here connect as this process's effective user, so rule lines and the expected log and
// refusal texts all name this user.
std::string const me = RefHost::userNameOf(::geteuid());

/// A NETCONF client on the daemon's socket (end-of-message framing).
class Client {
public:
    // A path longer than sun_path is truncated by snprintf. A failed connect only leaves
    // _connected false, so callers check connected() before using the client.
    explicit Client(std::string const& path)
    {
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(_fd); }
    bool connected() const { return _connected; }
    int fd() const { return _fd; }

    /// The next message; empty at the end of the stream or after 10 s.
    std::string receive() { return RefHost::TestPeer::receiveFramed(_fd, _buffer, 10000); }
    // Appends the end-of-message marker. The ASSERT returns only from send, so a short write fails
    // the test but the caller continues.
    void send(std::string const& message)
    {
        std::string framed = message + RefHost::TestPeer::kEom;
        ASSERT_EQ(::write(_fd, framed.data(), framed.size()),
                  static_cast<ssize_t>(framed.size()));
    }
    /// Reads the server's hello and answers it; returns its session-id.
    int hello()
    {
        std::smatch found;
        std::string server = receive();
        if (!std::regex_search(server, found, std::regex("<session-id>([0-9]+)</session-id>"))) {
            return -1;
        }
        send("<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>"
             "<capability>urn:ietf:params:netconf:base:1.0</capability></capabilities></hello>");
        return std::stoi(found[1]);
    }
    /// Everything until the end of the stream (at most 10 s).
    std::string readAll()
    {
        for (;;) {
            pollfd wait = {_fd, POLLIN, 0};
            if (::poll(&wait, 1, 10000) != 1) {
                return _buffer;
            }
            char chunk[4096];
            ssize_t got = ::read(_fd, chunk, sizeof chunk);
            if (got <= 0) {
                return _buffer;
            }
            _buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Takes the next framed message as the reply, which holds as long as the server sends nothing
    // unsolicited in between.
    std::string request(std::string const& id, std::string const& operation)
    {
        send("<rpc message-id=\"" + id +
             "\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">" + operation + "</rpc>");
        return receive();
    }

private:
    int _fd = -1;
    bool _connected = false;
    std::string _buffer;
};

// Both operations only touch startup, so they can be repeated any number of times without changing
// running.
std::string const copyToStartup =
    "<copy-config><target><startup/></target><source><running/></source></copy-config>";
std::string const deleteStartup = "<delete-config><target><startup/></target></delete-config>";

class DaemonTest : public ::testing::Test {
protected:
    // The mask must be set before the daemon's thread exists, because threads inherit it. Then
    // kill(getpid(), …) from any thread lands only on signalFd, where run() reads it.
    void SetUp() override
    {
        // As main() does: the signals go to the descriptor in every thread.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGHUP);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &signals, nullptr), 0);
        signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
        ASSERT_GE(signalFd, 0);
        // Captured records are what logged() searches, so the sink is installed before anything
        // can log.
        Kel::setLogSink(capture);

        // Each test gets a temporary directory holding a minimal running.xml, a rules file
        // granting this user both operations, and the socket path. dir must be set before
        // writeRules() is called.
        char pattern[] = "/tmp/refhost-daemon-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directory(dir / "ds");
        std::ofstream(dir / "ds" / "running.xml") << "<config/>\n";
        rulesPath = (dir / "rules").string();
        writeRules(me + " " + kCopy + " " + kDelete + "\n");
        socketPath = (dir / "sock").string();

        // host holds references to store and security. The fixture's member order makes them
        // outlive it, and TearDown resets host explicitly.
        store = std::make_unique<RefHost::FileDataStore>((dir / "ds").string());
        security = std::make_unique<RefHost::SecurityService>(RefHost::AccessRules::load(rulesPath));
        host = std::make_unique<RefHost::ExtensionHost>(*store, *security);
        host->load(REFHOST_EXTENSION);
    }

    // A test that stopped at a failed ASSERT may leave the runner going. It is signalled and
    // joined here, before the daemon it uses is destroyed. The daemon is reset before host because
    // it was built on host->endpoint().
    void TearDown() override
    {
        if (runner.joinable()) {
            ::kill(::getpid(), SIGTERM);
            runner.join();
        }
        daemon.reset();
        host.reset();
        Kel::setLogSink(nullptr);
        ::close(signalFd);
        fs::remove_all(dir);
    }

    // Writing aside and renaming means a SIGHUP reread never sees a half-written rules file.
    void writeRules(std::string const& text)
    {
        std::ofstream((dir / "rules.new").string()) << text;
        fs::rename(dir / "rules.new", rulesPath);
    }

    // Only the socket and rules paths are set; every limit stays at its default unless a test
    // changes it.
    RefHost::DaemonSettings settings() const
    {
        RefHost::DaemonSettings s;
        s.socketPath = socketPath;
        s.rulesFile = rulesPath;
        return s;
    }

    // listen() runs on the calling thread, so the socket exists on return (tests lstat it at once)
    // and its errors throw here. Only run() goes to the runner, and it stores its exit status for
    // stop().
    void start(RefHost::DaemonSettings s)
    {
        daemon = std::make_unique<RefHost::Daemon>(host->endpoint(), *security, s);
        daemon->listen();
        runner = std::thread([this] { status = daemon->run(signalFd); });
    }

    // SIGTERM reaches run() through signalFd. The join makes status final before it is read.
    int stop()
    {
        ::kill(::getpid(), SIGTERM);
        runner.join();
        return status;
    }

    // The daemon logs from its own threads, so records are polled every 10 ms until the deadline
    // instead of being checked once.
    bool logged(std::string const& text, int seconds = 10)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            for (Kel::LogRecord const& record : capture->records()) {
                if (record.text.find(text) != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::shared_ptr<Kel::CaptureSink> capture = std::make_shared<Kel::CaptureSink>();
    int signalFd = -1;
    fs::path dir;
    std::string rulesPath;
    std::string socketPath;
    std::unique_ptr<RefHost::FileDataStore> store;
    std::unique_ptr<RefHost::SecurityService> security;
    std::unique_ptr<RefHost::ExtensionHost> host;
    std::unique_ptr<RefHost::Daemon> daemon;
    std::thread runner;
    int status = -1;
};

// Sessions in threads of their own against one extension (also run under
// ThreadSanitizer).
using DaemonConcurrency = DaemonTest;

TEST_F(DaemonConcurrency, SessionsOfTheirOwnOnOneLoadedExtensionUntilSigterm)
{
    start(settings());
    struct stat info {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The socket file is created with mode 0660.
    EXPECT_EQ(info.st_mode & 07777, 0660u);

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(socketPath));
        ASSERT_TRUE(clients.back()->connected());
        ids.push_back(clients.back()->hello());
    }
    // Session ids are handed out 1, 2, 3 in connection order by each new daemon.
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    // All requests first, then the replies: the sessions' threads call the
    // extension at the same time.
    for (int round = 0; round < 3; ++round) {
        // All three sessions get their request before any reply is read. Rounds 0 and 2 copy and
        // round 1 deletes, all granted by the fixture's rules.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i]->send("<rpc message-id=\"" + std::to_string(i) +
                             "\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">" +
                             (round == 1 ? deleteStartup : copyToStartup) + "</rpc>");
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            std::string reply = clients[i]->receive();
            EXPECT_NE(reply.find("<ok/>"), std::string::npos) << reply;
            EXPECT_NE(reply.find("message-id=\"" + std::to_string(i) + "\""), std::string::npos);
        }
    }
    EXPECT_TRUE(logged("NETCONF session 3 opened for user " + me));

    // SIGTERM is a clean exit (status 0). It removes the socket and ends every open session, so
    // each client then reads end of stream.
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(daemon->sessionsServed(), 3u);
    EXPECT_FALSE(fs::exists(socketPath)) << "the socket is removed";
    for (auto& client : clients) {
        EXPECT_EQ(client->receive(), "") << "every session has ended";
    }
    EXPECT_TRUE(host->loaded()) << "unloading is the caller's";
}

// Connections are counted per user and mid-hello while session threads
// finish their hellos (also run under ThreadSanitizer); a refused one is
// told why.
TEST_F(DaemonConcurrency, LimitsPerUserAndMidHelloRefuseWithTheirReason)
{
    // With at most 3 sessions per user and 2 connections mid-hello, first (established), second
    // and third (both mid-hello) fill the per-user limit of 3.
    RefHost::DaemonSettings s = settings();
    s.maxSessionsPerUser = 3;
    s.maxPendingHellos = 2;
    start(s);
    std::string const refused = "nc-reference-host: session refused: ";
    auto first = std::make_unique<Client>(socketPath);
    ASSERT_EQ(first->hello(), 1);
    EXPECT_NE(first->request("1", copyToStartup).find("<ok/>"), std::string::npos);
    Client second(socketPath);
    Client third(socketPath);
    EXPECT_NE(second.receive().find("<hello"), std::string::npos) << "mid-hello";
    EXPECT_NE(third.receive().find("<hello"), std::string::npos) << "mid-hello";

    Client userFull(socketPath);
    // A refusal is one plain line, ending in a newline, after which the connection closes.
    // readAll() therefore returns exactly that line.
    EXPECT_EQ(userFull.readAll(),
              refused + "user " + me + " has 3 sessions open, the most allowed per user\n");

    // The count drops only once the daemon has seen first's end of input, hence the wait for the
    // log record. The user then holds 2 sessions, but both hello slots are still taken.
    first.reset();
    ASSERT_TRUE(logged("NETCONF session 1 closed (end of input)"));
    Client hellosFull(socketPath);
    EXPECT_EQ(hellosFull.readAll(), refused + "2 connections are waiting for their hello, the "
                                              "most allowed; try again later\n");

    // Completing second's hello frees a hello slot. fourth then fits (the user has two sessions
    // and one is mid-hello) and gets id 4: refused connections received no id.
    second.send("<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>"
                "<capability>urn:ietf:params:netconf:base:1.0</capability></capabilities>"
                "</hello>");
    EXPECT_NE(second.request("2", deleteStartup).find("<ok/>"), std::string::npos);
    Client fourth(socketPath);
    EXPECT_EQ(fourth.hello(), 4) << "room again: two of the user's three, one mid-hello";
    EXPECT_TRUE(logged("refused: user " + me + " has 3 sessions open"));
    EXPECT_TRUE(logged("refused: 2 connections are waiting for their hello"));
    EXPECT_EQ(stop(), 0);
}

// A user who opens sessions in a loop: its burst is served, then every
// connection is refused with the reason for the penalty's time, and the
// whole penalty leaves one log record.
TEST_F(DaemonTest, AUserOpeningSessionsTooFastIsRefusedWithOneRecordPerPenalty)
{
    RefHost::DaemonSettings s = settings();
    // A rate of one new session a second, with the per-user limit of 3 as the burst. Three
    // sessions are served, each closed and read to its end before the next one starts.
    s.maxConnectionRate = 1;
    s.maxSessionsPerUser = 3; // a burst of three sessions
    start(s);
    for (int i = 0; i < 3; ++i) {
        Client client(socketPath);
        ASSERT_TRUE(client.connected());
        ASSERT_GT(client.hello(), 0) << i;
        EXPECT_NE(client.request("c", "<close-session/>").find("<ok/>"), std::string::npos);
        ::shutdown(client.fd(), SHUT_WR);
        client.readAll(); // the session has ended
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string const refusal = "nc-reference-host: session refused: user " + me +
                                " opens sessions faster than 1 a second; refused for 10 s\n";
    // Each of the 30 connections is refused with the same penalty text. The check below expects
    // all of them together to leave a single "opened sessions faster" record.
    for (int i = 0; i < 30; ++i) {
        Client client(socketPath);
        ASSERT_TRUE(client.connected());
        ASSERT_EQ(client.readAll(), refusal) << i;
    }
    EXPECT_TRUE(logged("opened sessions faster than 1 a second"));
    std::size_t records = 0;
    for (Kel::LogRecord const& record : capture->records()) {
        records += record.text.find("opened sessions faster") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(daemon->sessionsServed(), 3u);
    EXPECT_EQ(stop(), 0);
}

TEST_F(DaemonConcurrency, SighupPutsNewRulesInForceAndKeepsThemWhenTheFileIsBad)
{
    // The new rules are loaded into security by hand before the daemon starts. The first session
    // therefore runs with copy only, and delete is denied.
    writeRules(me + " " + kCopy + "\n");
    security->replaceRules(RefHost::AccessRules::load(rulesPath));
    start(settings());
    Client client(socketPath);
    ASSERT_GT(client.hello(), 0);
    EXPECT_NE(client.request("1", deleteStartup).find("access-denied"), std::string::npos);

    writeRules(me + " " + kDelete + "\n");
    ::kill(::getpid(), SIGHUP);
    // After SIGHUP the reread file is logged with its count of requesters, and the already-open
    // session uses the new rules for its next request.
    ASSERT_TRUE(logged("access rules reread from " + rulesPath + ": 1 requesters"));
    EXPECT_NE(client.request("2", deleteStartup).find("<ok/>"), std::string::npos)
        << "the open session uses the new rules";

    writeRules(me + " " + kCopy + "\n\x7f\n");
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(logged("the rules in force stay: " + rulesPath + ":2: control character"));
    EXPECT_TRUE(security->rules()->permits(me, kDelete));
    EXPECT_FALSE(security->rules()->permits(me, kCopy));
    EXPECT_EQ(stop(), 0);
}

TEST_F(DaemonTest, SocketPathThatIsNotItsOwnIsLeftAlone)
{
    // A regular file at the socket path must make listen() throw and be left with its content
    // intact. No daemon thread is started, so TearDown has nothing to signal.
    std::ofstream(socketPath) << "data";
    RefHost::Daemon other(host->endpoint(), *security, settings());
    try {
        other.listen();
        FAIL() << "listened over a regular file";
    } catch (RefHost::DaemonError const& e) {
        EXPECT_NE(std::string(e.what()).find("exists and is not a socket"), std::string::npos)
            << e.what();
    }
    std::string content;
    std::getline(std::ifstream(socketPath), content);
    EXPECT_EQ(content, "data");
}

TEST_F(DaemonTest, LiveDaemonIsKeptStaleSocketIsReplaced)
{
    // A socket whose daemon has gone: bound, never listening.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    start(settings());
    Client client(socketPath);
    EXPECT_GT(client.hello(), 0);

    RefHost::Daemon second(host->endpoint(), *security, settings());
    try {
        second.listen();
        FAIL() << "a second daemon took over the socket";
    } catch (RefHost::DaemonError const& e) {
        EXPECT_NE(std::string(e.what()).find("a daemon is listening on"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(fs::exists(socketPath));
    EXPECT_EQ(stop(), 0);
}

TEST_F(DaemonTest, SocketGetsItsGroup)
{
    // Changing the socket's group to one the process is not in needs root, so the test is skipped
    // otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the socket another group needs root";
    }
    struct group* nogroup = ::getgrnam("nogroup");
    ASSERT_NE(nogroup, nullptr);
    RefHost::DaemonSettings s = settings();
    s.socketGroup = "nogroup";
    start(s);
    struct stat info {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, nogroup->gr_gid);
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(stop(), 0);

    // A group name that does not resolve makes listen() throw instead of creating the socket with
    // some other group.
    s.socketGroup = "no-such-group-here";
    RefHost::Daemon other(host->endpoint(), *security, s);
    EXPECT_THROW(other.listen(), RefHost::DaemonError);
}

} // namespace

// Admission as a pure decision over the live connections: who is refused,
// who is admitted, and which one connection is closed for it.
namespace {

using Clock = std::chrono::steady_clock;

// One live connection for the admission tables: whose it is, whether its hello is done, whether it
// has a request in hand, and how long it has been idle.
struct Held {
    uid_t uid;
    bool established;
    bool busy;
    int idleSeconds;
};

struct AdmissionCase {
    char const* name;
    std::vector<Held> live;
    uid_t newcomer;
    bool admitted;
    RefHost::RefusalLog::Cause cause; // kCauses when admitted
    std::size_t victim;               // Admission::kNone: nobody closed
};

constexpr std::size_t kNone = RefHost::Admission::kNone;
constexpr uid_t A = 1001, B = 1002, C = 1003, D = 1004;
// Names that make the table rows read as words: mid is "hello not done", idle is "no request in
// hand".
constexpr bool est = true, mid = false, busy = true, idle = false;

void PrintTo(AdmissionCase const& c, std::ostream* out) { *out << c.name; }

// Four sessions, three a user, two mid-hello, two of them a user's.
RefHost::AdmissionLimits const smallLimits{4, 3, 2, 2};

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

// Idle seconds become last-activity times relative to one now, so "idlest" compares as in the
// daemon. victim is an index into live, or kNone.
TEST_P(Admission, DecidesBeforeAnyoneIsClosed)
{
    AdmissionCase const& c = GetParam();
    Clock::time_point now = Clock::now();
    std::vector<RefHost::Holding> live;
    for (Held const& held : c.live) {
        live.push_back({held.uid, held.established, held.busy,
                        now - std::chrono::seconds(held.idleSeconds)});
    }
    RefHost::Admission got = RefHost::decideAdmission(live, c.newcomer, smallLimits);
    EXPECT_EQ(got.admitted, c.admitted);
    EXPECT_EQ(got.cause, c.cause);
    EXPECT_EQ(got.victim, c.victim);
}

// Examples traced through smallLimits. In OneMidHelloVictim, 4 sessions and 2 hellos are both
// full; A holds the most (3), and closing its idlest mid-hello connection (index 1, 9 s) frees
// room for both. In EstablishedBeforeMidHello, A's established idle-2 s (index 2) is chosen over
// its idle-100 s mid-hello one. In TieFalls, A and B hold 2 each, and the idlest of all four is
// B's 10 s (index 2).
INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    ::testing::Values(
        AdmissionCase{"WithinTheLimits", {{A, est, idle, 5}}, B, true,
                      RefHost::RefusalLog::kCauses, kNone},
        AdmissionCase{"UserAtItsLimit", {{A, est, idle, 5}, {A, est, idle, 5}, {A, mid, idle, 1}},
                      A, false, RefHost::RefusalLog::UserFull, kNone},
        AdmissionCase{"UserAtItsHelloLimit", {{A, mid, idle, 5}, {A, mid, idle, 5}}, A, false,
                      RefHost::RefusalLog::UserHellosFull, kNone},
        // The daemon is full and its hello slots are held one per user: the
        // newcomer cannot be served, so nobody is closed.
        AdmissionCase{"HelloSlotsHeldOnePerUserCloseNobody",
                      {{A, est, idle, 50}, {A, est, idle, 40}, {B, mid, idle, 1}, {C, mid, idle, 1}},
                      D, false, RefHost::RefusalLog::DaemonFull, kNone},
        // Both full: one connection mid-hello makes room for both.
        AdmissionCase{"OneMidHelloVictimFreesASessionAndAHelloSlot",
                      {{A, est, idle, 50}, {A, mid, idle, 9}, {A, mid, idle, 3}, {B, est, idle, 1}},
                      C, true, RefHost::RefusalLog::kCauses, 1},
        // Users tied for the most: the idlest of them all, not the lowest uid.
        AdmissionCase{"TieFallsOnTheIdlestOfTheTiedUsers",
                      {{A, est, idle, 5}, {A, est, idle, 1}, {B, est, idle, 10}, {B, est, idle, 2}},
                      C, true, RefHost::RefusalLog::kCauses, 2},
        AdmissionCase{"EstablishedBeforeMidHello",
                      {{A, mid, idle, 100}, {A, est, idle, 1}, {A, est, idle, 2}, {B, est, idle, 90}},
                      C, true, RefHost::RefusalLog::kCauses, 2},
        // A request in hand keeps its session, however long it has been.
        AdmissionCase{"BusySessionIsNeverTheVictim",
                      {{A, est, busy, 100}, {A, est, idle, 50}, {A, est, idle, 1}, {B, est, idle, 90}},
                      C, true, RefHost::RefusalLog::kCauses, 1},
        AdmissionCase{"UserWithOnlyBusySessionsIsPassedOver",
                      {{A, est, busy, 100}, {A, est, busy, 90}, {B, est, idle, 1}, {B, est, idle, 2}},
                      C, true, RefHost::RefusalLog::kCauses, 3},
        AdmissionCase{"EveryoneBusyRefusesWithoutClosing",
                      {{A, est, busy, 100}, {A, est, busy, 90}, {B, est, busy, 1}, {B, est, busy, 2}},
                      C, false, RefHost::RefusalLog::DaemonFull, kNone},
        AdmissionCase{"AUserWhoHoldsOneWaitsForItsOwn",
                      {{A, est, idle, 100}, {A, est, idle, 90}, {A, est, idle, 80}, {B, est, idle, 1}},
                      B, false, RefHost::RefusalLog::DaemonFull, kNone},
        AdmissionCase{"NobodyHoldsTwoRefused",
                      {{A, est, idle, 100}, {B, est, idle, 90}, {C, mid, idle, 80}, {D, mid, idle, 1}},
                      1005, false, RefHost::RefusalLog::DaemonFull, kNone}),
    [](::testing::TestParamInfo<AdmissionCase> const& param) { return param.param.name; });

// One user's rate of new sessions: a burst, the penalty, and the rate that
// starts again empty after it.
TEST(ConnectionRate, BurstThenPenaltyThenEmptyAgain)
{
    // Two sessions a second, a burst of four, and a 10 s penalty. Four takes at time 0 use the
    // burst, and the fifth at once is refused, which starts the penalty.
    RefHost::ConnectionRate rate(2, 4, std::chrono::seconds(10));
    Clock::time_point start = Clock::now();
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    // A burst of four, then the fifth at once starts the penalty.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(rate.penalized(A, at(0)));
        EXPECT_TRUE(rate.take(A, at(0))) << i;
    }
    EXPECT_FALSE(rate.take(A, at(0)));
    // Refused for the penalty's time, whatever the clock says of the rate.
    int refused = 0;
    // The penalty holds for its whole 10 s, checked 100 times at 100 ms steps.
    for (int ms = 0; ms < 10000; ms += 100) {
        EXPECT_TRUE(rate.penalized(A, at(ms))) << ms;
        ++refused;
    }
    EXPECT_FALSE(rate.penalized(B, at(5000))) << "another user is untouched";
    EXPECT_TRUE(rate.take(B, at(5000)));
    // Over: nothing came back during it, half a second gives one session.
    EXPECT_FALSE(rate.penalized(A, at(10000)));
    // The rate restarts empty after the penalty: 100 ms at two a second has not earned a session,
    // so this take is refused and starts a second penalty ending at 20100 ms.
    EXPECT_FALSE(rate.take(A, at(10100))) << "a loop that goes on is penalized again";
    // The test expects refusedBefore(A) to equal the 100 checks counted during the first penalty.
    EXPECT_EQ(rate.refusedBefore(A), static_cast<unsigned long long>(refused));
    EXPECT_TRUE(rate.penalized(A, at(20000)));
    EXPECT_FALSE(rate.penalized(A, at(20100)));
    // 500 ms after the second penalty ends, two a second has earned exactly one session.
    EXPECT_TRUE(rate.take(A, at(20600)));
}

TEST(ConnectionRate, AUserAtTheRateIsNeverPenalizedAndZeroIsNoLimit)
{
    // Taking exactly every 500 ms at two a second is never penalized over 200 takes. A rate of 0
    // admits 200 takes at the same instant, despite a burst of 1.
    RefHost::ConnectionRate rate(2, 4, std::chrono::seconds(10));
    RefHost::ConnectionRate none(0, 1, std::chrono::seconds(10));
    Clock::time_point start = Clock::now();
    for (int i = 0; i < 200; ++i) {
        Clock::time_point now = start + std::chrono::milliseconds(500 * i);
        ASSERT_FALSE(rate.penalized(A, now)) << i;
        ASSERT_TRUE(rate.take(A, now)) << i;
        ASSERT_FALSE(none.penalized(A, start));
        ASSERT_TRUE(none.take(A, start)) << i;
    }
}

// A session with a request in hand cannot be cancelled to make room, and a
// cancelled one takes no request.
TEST(SessionControlRequests, CancelIfIdleAndBeginRequestExcludeEachOther)
{
    // beginRequest() and cancelIfIdle() exclude each other. A cancel is refused while a request is
    // in hand, and once cancelled the session's reason is kept and no further request begins.
    RefHost::SessionControl working; // no descriptor: no bytes waiting
    EXPECT_TRUE(working.beginRequest());
    EXPECT_TRUE(working.busy());
    EXPECT_FALSE(working.cancelIfIdle("room", -1));
    EXPECT_FALSE(working.cancelled);
    working.endRequest();
    EXPECT_TRUE(working.cancelIfIdle("room", -1));
    EXPECT_EQ(working.reason(), "room");
    EXPECT_FALSE(working.beginRequest()) << "the request read after the cancel is not run";
    EXPECT_FALSE(working.busy());
}

} // namespace
