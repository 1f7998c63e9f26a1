// The registry of open sessions: what the sessions count into it, what a
// snapshot shows, and <kill-session> between real sessions over sockets.
#include "transport/SessionRegistry.h"

#include "middleware/SecurityService.h"
#include "protocol/LockTable.h"
#include "transport/KillSession.h"
#include "transport/Session.h"

#include "CaseName.h"
#include "TestPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using RefHost::KillResult;
using RefHost::Session;
using RefHost::SessionCount;
using RefHost::SessionEnd;
using RefHost::SessionRegistry;

namespace {

// The base:1.0 namespace, pasted next to other string literals to build requests and kill-session
// elements.
#define BASE "urn:ietf:params:xml:ns:netconf:base:1.0"

// Bounds every receive, the wait for a session to end and the kill deadline for targets that do
// end.
constexpr int kTimeoutMs = 10000;

// ------------------------------------------------ the registry alone

SessionRegistry::Ending endingOf(std::shared_ptr<RefHost::SessionControl> control,
                                 std::atomic<int>* shut = nullptr)
{
    // The ending pairs the session's control with a shutdown callback; when a counter is given,
    // the callback adds one to it on each call, so the counter must outlive the registry entry.
    return {std::move(control), [shut] {
                if (shut != nullptr) {
                    ++*shut;
                }
            }};
}

TEST(SessionRegistryCounts, SessionsAndStatisticsAddUpAndClosedSessionsStayCounted)
{
    SessionRegistry registry;
    registry.open(1, "alice", endingOf(nullptr));
    registry.open(2, "bob", endingOf(nullptr));
    // Session 1 counts two RPCs, one bad RPC and one rpc-error; session 2 counts one RPC and one
    // notification. After both close, the statistics therefore show 2 + 1 = 3 RPCs.
    for (SessionCount what : {SessionCount::Rpc, SessionCount::Rpc, SessionCount::BadRpc,
                              SessionCount::RpcError}) {
        registry.count(1, what);
    }
    registry.count(2, SessionCount::Rpc);
    registry.count(2, SessionCount::Notification);
    // A bad hello belongs to no session and is counted only in the statistics.
    registry.badHello();

    RefHost::Monitoring::State state;
    state.capabilities = {"kept"};
    registry.snapshot(state);
    ASSERT_EQ(state.sessions.size(), 2u);
    EXPECT_EQ(state.capabilities, std::vector<std::string>{"kept"}) << "others' parts stay";
    auto const& alice = state.sessions[0];
    EXPECT_EQ(alice.id, 1u);
    EXPECT_EQ(alice.user, "alice");
    EXPECT_EQ(alice.transport, "netconf-ssh");
    EXPECT_EQ(alice.counters.inRpcs, 2u);
    EXPECT_EQ(alice.counters.inBadRpcs, 1u);
    EXPECT_EQ(alice.counters.outRpcErrors, 1u);
    EXPECT_EQ(state.sessions[1].counters.outNotifications, 1u);
    // The statistics start no later than the first login.
    EXPECT_LE(state.statistics.startTime, alice.loginTime);

    // Closed sessions leave the list; their counts stay in the statistics.
    registry.close(1, false);
    registry.close(2, false);
    registry.snapshot(state);
    EXPECT_TRUE(state.sessions.empty());
    // inSessions counts every session ever opened, closed ones included.
    EXPECT_EQ(state.statistics.inSessions, 2u);
    EXPECT_EQ(state.statistics.inBadHellos, 1u);
    EXPECT_EQ(state.statistics.counters.inRpcs, 3u);
    EXPECT_EQ(state.statistics.counters.inBadRpcs, 1u);
    EXPECT_EQ(state.statistics.counters.outRpcErrors, 1u);
    EXPECT_EQ(state.statistics.counters.outNotifications, 1u);
}

TEST(SessionRegistryCounts, DroppedSessionsAreThoseEndedAbnormallyAndNotKilled)
{
    SessionRegistry registry;
    auto killed = std::make_shared<RefHost::SessionControl>();
    registry.open(1, "a", endingOf(nullptr));
    registry.open(2, "a", endingOf(nullptr));
    registry.open(3, "a", endingOf(killed));
    // Closing with false is a normal end; closing with true is an abnormal end, which counts as
    // dropped unless the session was killed.
    registry.close(1, false); // close-session
    registry.close(2, true);  // timed out, input ended, ...
    // A kill that is not waited for: the session leaves afterwards.
    EXPECT_EQ(registry.kill(3, "killed", {std::chrono::steady_clock::now(), nullptr}),
              KillResult::TimedOut);
    // Session 3 was killed, so its abnormal close is not a drop. Session 4 was never opened, so
    // its close changes nothing. That leaves one dropped session out of three opened.
    registry.close(3, true);
    registry.close(4, true); // never open: ignored
    RefHost::Monitoring::State state;
    registry.snapshot(state);
    EXPECT_EQ(state.statistics.droppedSessions, 1u);
    EXPECT_EQ(state.statistics.inSessions, 3u);
}

// A session thread as the registry sees one: it ends when its control is
// cancelled, unless it is told to hang.
struct FakeSessionThread {
    // control, shut and release are set up by their member initialisers before this body runs, so
    // the ending passed to the registry sees live objects.
    FakeSessionThread(SessionRegistry& registry, std::uint32_t id, bool hang)
    {
        registry.open(id, "bob", endingOf(control, &shut));
        // The thread polls every 2 ms. It stops once its control is cancelled, unless hang is set.
        // release ends the loop either way, and on every exit the thread closes its session as an
        // abnormal end.
        thread = std::thread([&registry, id, hang, this] {
            while (!control->cancelled || hang) {
                if (release) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            registry.close(id, true);
        });
    }
    // Setting release lets a hanging thread leave its loop, so the join cannot block forever.
    ~FakeSessionThread()
    {
        release = true;
        thread.join();
    }
    std::shared_ptr<RefHost::SessionControl> control =
        std::make_shared<RefHost::SessionControl>();
    std::atomic<int> shut{0};
    std::atomic<bool> release{false};
    std::thread thread;
};

struct KillCase {
    char const* name;
    bool open;        ///< the target is open
    bool hang;        ///< it does not end when cancelled
    bool killerEnds;  ///< the killer's own session is cancelled meanwhile
    KillResult result;
};

// gtest uses this to show the case name instead of the raw bytes of the struct.
void PrintTo(KillCase const& c, std::ostream* os) { *os << c.name; }

class SessionRegistryKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(SessionRegistryKill, EndsTheTargetAndWaitsForIt)
{
    KillCase const& c = GetParam();
    SessionRegistry registry;
    std::unique_ptr<FakeSessionThread> target;
    if (c.open) {
        target = std::make_unique<FakeSessionThread>(registry, 5, c.hang);
    }
    // In the killer-ends case this flag is already set, so kill stops waiting at once and returns
    // Cancelled.
    std::atomic<bool> killerCancelled{c.killerEnds};
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(c.hang ? 300 : kTimeoutMs);
    EXPECT_EQ(registry.kill(5, "killed by session 1 (user alice)", {deadline, &killerCancelled}),
              c.result);
    if (!target) {
        return;
    }
    // Whatever kill returned, the target was cancelled with the given reason and its connection
    // was shut exactly once.
    EXPECT_TRUE(target->control->cancelled);
    EXPECT_EQ(target->control->reason(), "killed by session 1 (user alice)");
    EXPECT_EQ(target->shut, 1) << "its connection is shut";
    // Only when kill returns Ended has the target left the registry; a hanging target stays open
    // until its destructor releases the thread.
    EXPECT_EQ(registry.isOpen(5), c.result != KillResult::Ended);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRegistryKill,
    ::testing::Values(KillCase{"OpenSessionEnds", true, false, false, KillResult::Ended},
                      KillCase{"UnknownId", false, false, false, KillResult::NotOpen},
                      KillCase{"SessionThatDoesNotEndByTheDeadline", true, true, false,
                               KillResult::TimedOut},
                      KillCase{"KillerEndingStopsTheWait", true, true, true,
                               KillResult::Cancelled}),
    CaseName());

// ------------------------------------------------ <kill-session> parsed

struct ParseCase {
    char const* name;
    std::string element;
    // The tag is checked only for refused cases; accepted cases carry a tag that goes unused.
    std::uint32_t id; ///< 0: refused
    KelNetconfAgent::ErrorTag tag;
};

void PrintTo(ParseCase const& c, std::ostream* os) { *os << c.name; }

class KillSessionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KillSessionParse, TakesANumberFromOneToTheMostOfUint32)
{
    ParseCase const& c = GetParam();
    RefHost::KillTarget target = RefHost::parseKillSession(c.element);
    if (c.id != 0) {
        EXPECT_FALSE(target.problem) << target.problem->message;
        EXPECT_EQ(target.sessionId, c.id);
        return;
    }
    ASSERT_TRUE(target.problem);
    EXPECT_EQ(target.problem->tag, c.tag) << target.problem->message;
}

using Tag = KelNetconfAgent::ErrorTag;
#define KILL(body) "<kill-session xmlns=\"" BASE "\">" body "</kill-session>"

// The id must be one number from 1 to 4294967295 inside one session-id in the base namespace;
// surrounding whitespace and a namespace prefix are accepted. Zero, negative, too large,
// non-numeric and empty ids are invalid-value; no session-id is missing-element, another namespace
// is unknown-element, and two session-ids are bad-element.
INSTANTIATE_TEST_SUITE_P(
    Cases, KillSessionParse,
    ::testing::Values(
        ParseCase{"Number", KILL("<session-id>7</session-id>"), 7, Tag::InvalidValue},
        ParseCase{"SpaceAround", KILL("<session-id>\n 12 </session-id>"), 12, Tag::InvalidValue},
        ParseCase{"Prefixed",
                  "<nc:kill-session xmlns:nc=\"" BASE "\"><nc:session-id>9</nc:session-id>"
                  "</nc:kill-session>",
                  9, Tag::InvalidValue},
        ParseCase{"Largest", KILL("<session-id>4294967295</session-id>"), 4294967295u,
                  Tag::InvalidValue},
        ParseCase{"Missing", KILL(""), 0, Tag::MissingElement},
        ParseCase{"NotANumber", KILL("<session-id>abc</session-id>"), 0, Tag::InvalidValue},
        ParseCase{"Empty", KILL("<session-id/>"), 0, Tag::InvalidValue},
        ParseCase{"Zero", KILL("<session-id>0</session-id>"), 0, Tag::InvalidValue},
        ParseCase{"Negative", KILL("<session-id>-3</session-id>"), 0, Tag::InvalidValue},
        ParseCase{"PastUint32", KILL("<session-id>4294967296</session-id>"), 0,
                  Tag::InvalidValue},
        ParseCase{"OtherNamespace",
                  KILL("<session-id xmlns=\"urn:other\">3</session-id>"), 0,
                  Tag::UnknownElement},
        ParseCase{"Twice", KILL("<session-id>3</session-id><session-id>4</session-id>"), 0,
                  Tag::BadElement}),
    CaseName());

// ------------------------------------------------ real sessions

// The extension: replies <ok/>; a <slow-op> waits (bounded) until the
// killer's reply is readable, and notes whether it was.
struct SlowExtension {
    // running is set when a slow-op starts and finished when it ends. killerAnsweredFirst records
    // whether the killer's socket became readable during the one-second wait.
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> killerAnsweredFirst{false};
    int killerFd = -1;
};
// This global is shared by the extension callback and the tests, so SetUp resets it before each
// test.
SlowExtension slow;

int slowExecute(char const* text, KelNetconfApiContext_1* context)
{
    if (std::string(text).find("slow-op") != std::string::npos) {
        slow.running = true;
        // A correct kill answers only once this request is done: the
        // killer's reply never becomes readable within this wait.
        pollfd killer = {slow.killerFd, POLLIN, 0};
        // poll returns 1 only if the killer's socket is readable within 1000 ms. A negative fd is
        // ignored by poll, so with no killer set this simply waits out the second and records
        // false.
        slow.killerAnsweredFirst = ::poll(&killer, 1, 1000) == 1;
        slow.finished = true;
    }
    // Every request, slow or not, is answered with <ok/>.
    context->sendReply(context, "<ok/>\n");
    return 0;
}

int slowDescriptor(KelNEMValue_1**) { return 0; }

KelNetconfExtensionsApi_1 slowApi = {"Slow", "KelNetconfExtensionsApi", "1", slowDescriptor,
                                     slowExecute};

RefHost::ExtensionEndpoint slowEndpoint()
{
    // The endpoint serves copy-config and slow-op; the counting test expects an rpc-error for
    // other operations such as unknown-op.
    return RefHost::TestPeer::endpointOf(&slowApi, "Slow", {"copy-config", "slow-op"});
}

/// alice may end other sessions; bob may not.
RefHost::AccessRules killRules()
{
    // Only alice's line grants the kill-session operation; bob's line grants nothing.
    std::istringstream text("alice :netconf:regexp:kill-session\nbob\n");
    return RefHost::AccessRules::parse(text, "rules");
}

/// A session served on a thread over a socket pair, base:1.0, hello done.
class SocketSession {
public:
    // Sessions that must see each other's locks are given one shared table; otherwise each session
    // gets its own.
    SocketSession(SessionRegistry& registry, RefHost::SecurityService& security,
                  std::uint32_t id, std::string const& user,
                  std::shared_ptr<RefHost::LockTable> sharedLocks = nullptr)
        : locks(sharedLocks ? sharedLocks : std::make_shared<RefHost::LockTable>())
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            throw std::runtime_error("socketpair");
        }
        // The session reads and writes on the server end, and the test talks on the client end.
        _server = pair[0];
        _client = pair[1];
        RefHost::SessionSettings settings{user, id, 1024 * 1024};
        // With no linger, a closing session ends at once instead of waiting on its connection.
        settings.closeLinger = std::chrono::milliseconds(0);
        settings.registry = &registry;
        settings.control = control;
        settings.locks = locks;
        _session = std::make_unique<Session>(_server, _server, _endpoint, security, settings);
        // run serves the session until it ends, and the future carries how it ended.
        _result = std::async(std::launch::async, [this] { return _session->run(); });
        // The server's hello is read and discarded before the client hello offering only base:1.0,
        // so each later receive returns a reply.
        receive();
        send("<hello xmlns=\"" BASE "\"><capabilities><capability>"
             "urn:ietf:params:netconf:base:1.0</capability></capabilities></hello>");
    }
    // Shutting the client end gives the session end of input, so run returns. Waiting for it
    // before closing the descriptors keeps the session from using closed fds.
    ~SocketSession()
    {
        ::shutdown(_client, SHUT_RDWR);
        // After end() has called get the future is no longer valid, so there is nothing left to
        // wait for.
        if (_result.valid()) {
            _result.wait();
        }
        ::close(_client);
        ::close(_server);
    }

    int clientFd() const { return _client; }

    void send(std::string const& message)
    {
        // Each message is framed with the base:1.0 end-of-message marker.
        std::string framed = message + RefHost::TestPeer::kEom;
        ASSERT_EQ(::write(_client, framed.data(), framed.size()),
                  static_cast<ssize_t>(framed.size()));
    }

    /// The next message; empty at the end of the stream or after the timeout.
    std::string receive() { return RefHost::TestPeer::receiveFramed(_client, _buffer, kTimeoutMs); }

    std::string request(std::string const& id, std::string const& operation)
    {
        send("<rpc message-id=\"" + id + "\" xmlns=\"" BASE "\">" + operation + "</rpc>");
        return receive();
    }

    // This can be called once per session, because get consumes the future.
    SessionEnd end()
    {
        EXPECT_EQ(_result.wait_for(std::chrono::milliseconds(kTimeoutMs)),
                  std::future_status::ready);
        return _result.get();
    }

    std::shared_ptr<RefHost::LockTable> locks;
    // The session holds this control through its settings, so the test can read the cancellation
    // and the reason that a kill leaves on it.
    std::shared_ptr<RefHost::SessionControl> control =
        std::make_shared<RefHost::SessionControl>();

private:
    RefHost::ExtensionEndpoint _endpoint = slowEndpoint();
    int _server = -1;
    int _client = -1;
    std::unique_ptr<Session> _session;
    std::future<SessionEnd> _result;
    std::string _buffer;
};

// Returns the text from just after <error-tag> up to the next '<'; for
// "<error-tag>invalid-value</error-tag>" that is "invalid-value". If there is no tag or nothing
// closes it, the result is empty.
std::string errorTag(std::string const& reply)
{
    std::string const open = "<error-tag>";
    std::size_t from = reply.find(open);
    std::size_t to = from == std::string::npos ? from : reply.find('<', from + open.size());
    return to == std::string::npos ? std::string()
                                   : reply.substr(from + open.size(), to - from - open.size());
}

std::string kill(std::string const& id)
{
    // The element has no xmlns and takes the base namespace from the enclosing rpc.
    return "<kill-session><session-id>" + id + "</session-id></kill-session>";
}

class SessionsKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A previous test may have left a killer fd and set flags in the global.
        slow.killerFd = -1;
        slow.running = slow.finished = slow.killerAnsweredFirst = false;
    }
    SessionRegistry registry;
    RefHost::SecurityService security{killRules()};
};

TEST_F(SessionsKill, RefusedForOwnUnknownAndNonNumericIds)
{
    SocketSession a(registry, security, 1, "alice");
    SocketSession b(registry, security, 2, "bob");
    // Each id is refused as invalid-value: 1 is alice's own session, 3 is not open and two is not
    // a number.
    for (std::string id : {"1", "3", "two"}) {
        std::string reply = a.request("k" + id, kill(id));
        EXPECT_EQ(errorTag(reply), "invalid-value") << id << ": " << reply;
    }
    EXPECT_EQ(errorTag(a.request("m", "<kill-session/>")), "missing-element");
    // bob has no right to kill-session, so he is refused before his target is looked at.
    EXPECT_EQ(errorTag(b.request("b", kill("1"))), "access-denied") << "bob has no right";
    EXPECT_TRUE(registry.isOpen(1) && registry.isOpen(2)) << "nobody was killed";
}

TEST_F(SessionsKill, TargetFinishesItsRequestEndsAndLeavesTheRegistryBeforeTheOk)
{
    // Both sessions share one lock table, so the test can see that killing bob releases bob's
    // lock.
    auto locks = std::make_shared<RefHost::LockTable>();
    SocketSession a(registry, security, 1, "alice", locks);
    SocketSession b(registry, security, 2, "bob", locks);
    ASSERT_EQ(locks->lock(RefHost::Datastore::Startup, {2, "bob"}, std::nullopt).outcome,
              RefHost::LockOutcome::Granted);
    // slow-op watches alice's end, so it notices any reply to the kill that arrives while the slow
    // request is still running.
    slow.killerFd = a.clientFd();
    b.send("<rpc message-id=\"s\" xmlns=\"" BASE "\"><slow-op/></rpc>");
    // Waiting until the slow request runs makes the kill arrive in the middle of it.
    while (!slow.running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The kill lets the target finish its current request, ends it and removes it from the
    // registry before answering <ok/>.
    std::string reply = a.request("k", kill("2"));
    EXPECT_NE(reply.find("<ok/>"), std::string::npos) << reply;
    EXPECT_TRUE(slow.finished);
    EXPECT_FALSE(slow.killerAnsweredFirst) << "the ok came while the target's request ran";
    EXPECT_FALSE(registry.isOpen(2));
    EXPECT_FALSE(locks->holder(RefHost::Datastore::Startup)) << "its locks are released";
    EXPECT_EQ(b.end(), SessionEnd::Cancelled);
    EXPECT_EQ(b.control->reason(), "killed by session 1 (user alice)");
    // Once the target has ended, its id is no longer open and a second kill is refused.
    EXPECT_EQ(errorTag(a.request("again", kill("2"))), "invalid-value") << "no longer open";

    RefHost::Monitoring::State state;
    registry.snapshot(state);
    EXPECT_EQ(state.statistics.droppedSessions, 0u) << "a killed session is not dropped";
}

TEST_F(SessionsKill, SessionsCountWhatTheyAnswer)
{
    SocketSession a(registry, security, 1, "alice");
    // copy-config counts one RPC. unknown-op counts an RPC and an rpc-error. The rpc without a
    // message-id counts as a bad RPC with an error. close-session counts a third RPC, which gives
    // 3 RPCs, 1 bad RPC and 2 errors.
    a.request("1", "<copy-config/>");                        // in-rpcs
    a.request("2", "<unknown-op/>");                         // in-rpcs, out-rpc-errors
    a.send("<rpc xmlns=\"" BASE "\"><copy-config/></rpc>"); // no message-id: in-bad-rpcs
    EXPECT_EQ(errorTag(a.receive()), "missing-attribute");
    a.send("<rpc message-id=\"4\" xmlns=\"" BASE "\"><close-session/></rpc>");
    // The reply to close-session is read before waiting for the session to end.
    a.receive();
    EXPECT_EQ(a.end(), SessionEnd::CloseSession);

    RefHost::Monitoring::State state;
    registry.snapshot(state);
    EXPECT_TRUE(state.sessions.empty());
    RefHost::Monitoring::Counters const& counted = state.statistics.counters;
    EXPECT_EQ(counted.inRpcs, 3u);
    EXPECT_EQ(counted.inBadRpcs, 1u);
    EXPECT_EQ(counted.outRpcErrors, 2u);
    EXPECT_EQ(state.statistics.inSessions, 1u);
    EXPECT_EQ(state.statistics.droppedSessions, 0u) << "closed by close-session";
}

} // namespace
