// The agent part: one NETCONF session over pipes, with an extension record
// of the test's own behind it.
#include "transport/Session.h"

#include "middleware/SecurityService.h"
#include "protocol/Framing.h"
#include "protocol/Schemas.h"
#include "transport/MessageBudget.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>

#include "CaseName.h"
#include "TestPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using RefHost::Framing;
using RefHost::Session;
using RefHost::SessionEnd;

namespace {

// The NETCONF base namespace, spliced into messages by string-literal concatenation and also
// compared with the reply root's namespace in inspect, so every reply must carry it as its own
// namespace.
#define BASE "urn:ietf:params:xml:ns:netconf:base:1.0"
// The get-schema operation is accepted only in this namespace and only when the session has a
// SchemaStore; without one, GetSchemaWithoutModules shows it is answered unknown-namespace.
#define MONITORING "urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring"
// A client hello offering base:1.0 alone, with an XML declaration in front; after it the session
// keeps end-of-message framing. It is unframed: send() or an explicit "]]>]]>" adds the framing.
#define CLIENT_HELLO_10                                                                          \
    "<?xml version=\"1.0\"?><hello xmlns=\"" BASE "\"><capabilities><capability>"                \
    "urn:ietf:params:netconf:base:1.0</capability></capabilities></hello>"
// A client hello offering base:1.0 and base:1.1; because the server hello also offers base:1.1,
// both directions switch to chunked framing right after it.
#define CLIENT_HELLO_11                                                                          \
    "<hello xmlns=\"" BASE "\"><capabilities><capability>urn:ietf:params:netconf:base:1.0"       \
    "</capability><capability>urn:ietf:params:netconf:base:1.1</capability></capabilities>"      \
    "</hello>"

// ------------------------------------------------ the test's extension

enum class Behaviour { ReplyOk, ReplyTwice, FailSilently, ReturnZeroSilently, Throw, CheckAccess };

// Records what the last call into the fake extension received; the extension table holds plain
// function pointers, so this state lives in one global that each fixture resets in SetUp.
struct FakeExtension {
    // Chooses the switch branch in fakeExecute; ReplyOk is the default a reset restores.
    Behaviour behaviour = Behaviour::ReplyOk;
    // Counts execute calls; tests expect 0 when the session refused the request before the
    // extension.
    int calls = 0;
    // The exact operation text the session handed on, compared byte for byte by the namespace
    // tests.
    std::string text;
    std::string requesterName;
    int requesterId = 0;
    // Kept after the session ends, so tests can check that the handle is released with it.
    std::uint64_t securityHandle = 0;
    // The return value of the second sendReply in ReplyTwice, expected to be -1.
    int secondReplyResult = 0;
    // Needed only by CheckAccess; SetUp points it at the fixture's service before any request is
    // sent.
    RefHost::SecurityService* security = nullptr;
};

// Shared by every test in the process; tests therefore rely on SetUp replacing it wholesale before
// each one.
FakeExtension fake;

// The extension's execute entry: it records the text and the context fields before acting, so even
// the failing and throwing behaviours leave a record the tests can check.
int fakeExecute(char const* text, KelNetconfApiContext_1* context)
{
    ++fake.calls;
    fake.text = text;
    fake.requesterName = context->requesterName;
    fake.requesterId = context->requesterId;
    fake.securityHandle = context->securityHandle;
    // Each behaviour matches one AnswerCase: the reply body the client sees comes either from
    // sendReply here or from the error the session writes itself.
    switch (fake.behaviour) {
    case Behaviour::ReplyOk:
        context->sendReply(context, "<ok/>\n");
        return 0;
    // Only the first reply reaches the client (body "first"); the second's result is kept for
    // SecondReplyIsRefusedToTheExtension.
    case Behaviour::ReplyTwice:
        context->sendReply(context, "<first/>\n");
        fake.secondReplyResult = context->sendReply(context, "<second/>\n");
        return 0;
    // A failure with nothing sent makes the session answer operation-failed of type application
    // itself.
    case Behaviour::FailSilently:
        return -1;
    // Returning 0 without a reply gets the same operation-failed answer, so the session judges
    // success by a reply having been sent, not by the return value alone.
    case Behaviour::ReturnZeroSilently:
        return 0;
    // The exception must not leave the session; ExtensionThrows expects operation-failed and an
    // ordinary reply.
    case Behaviour::Throw:
        throw std::runtime_error("boom");
    // Asks the service with nothing but the context's handle; the reply body records the outcome,
    // which lets SessionAccess see whether the handle maps to the session's user.
    case Behaviour::CheckAccess: {
        bool granted = false;
        KelReturnT rc = fake.security->isAuthorized(context->securityHandle,
                                                    ":netconf:regexp:copy-config", 5, &granted);
        context->sendReply(context, rc == 0 && granted ? "<granted/>" : "<refused/>");
        return 0;
    }
    }
    // Reached only for a value outside the listed enumerators, since every case returns or throws.
    return -1;
}

// Reports success and leaves its out-parameter untouched.
int fakeDescriptor(KelNEMValue_1**) { return 0; }

// The API table the session calls through; fakeDescriptor and fakeExecute are the only code behind
// it.
KelNetconfExtensionsApi_1 fakeApi = {"Fake", "KelNetconfExtensionsApi", "1", fakeDescriptor,
                                     fakeExecute};

// The endpoint claims copy-config and delete-config alone; any other operation name, get-config
// included, is answered operation-not-supported without a call to execute.
RefHost::ExtensionEndpoint fakeEndpoint()
{
    RefHost::ExtensionEndpoint endpoint =
        RefHost::TestPeer::endpointOf(&fakeApi, "Fake", {"copy-config", "delete-config"});
    // These appear in the server hello after the two bases; base:1.1 is listed here too, yet the
    // hello test expects it only once.
    endpoint.capabilities = {"urn:ietf:params:netconf:capability:startup:1.0",
                             "urn:ietf:params:netconf:base:1.1"};
    return endpoint;
}

// Grants copy-config, get-schema and lock to the one user named; a user absent from the rules gets
// nothing, which SessionAccess uses for its refused case.
RefHost::AccessRules rules()
{
    std::istringstream text("alice :netconf:regexp:copy-config :netconf:regexp:get-schema\n"
                            "alice :netconf:regexp:lock\n");
    return RefHost::AccessRules::parse(text, "rules");
}

// ------------------------------------------------ reply inspection

using DocumentPtr = Poco::AutoPtr<Poco::XML::Document>;

// The parts of a reply that the tests compare, read from the parsed document and not from the raw
// text.
struct ReplyView {
    // Empty when the reply carries no message-id, because Poco's getAttribute returns an empty
    // string for a missing attribute.
    std::string messageId;
    std::string body;     ///< local name of the first child element
    std::string errorTag; ///< empty when the body is no rpc-error
    // Empty when the body has no error-type child in the base namespace.
    std::string errorType;
};

// Parses the reply with namespaces on, checks its root, then takes the first element child as the
// body, and the error-tag and error-type among that child's direct children. A reply that is not
// well-formed makes parseString throw, which gtest reports as a failure of the test.
ReplyView inspect(std::string const& reply)
{
    Poco::XML::DOMParser parser;
    // With this feature localName and namespaceURI report the element's namespace, so a prefixed
    // or wrongly namespaced reply is caught.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    DocumentPtr document = parser.parseString(reply);
    Poco::XML::Element* root = document->documentElement();
    ReplyView view;
    // EXPECT rather than ASSERT, so that a wrong root still fills the view and the field checks
    // report as well.
    EXPECT_EQ(root->localName(), "rpc-reply");
    EXPECT_EQ(root->namespaceURI(), BASE);
    view.messageId = root->getAttribute("message-id");
    // Text nodes, such as the line feeds between elements in the golden replies, are skipped; only
    // element nodes count.
    for (Poco::XML::Node* child = root->firstChild(); child != nullptr;
         child = child->nextSibling()) {
        if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE) {
            view.body = child->localName();
            auto* element = static_cast<Poco::XML::Element*>(child);
            // Looked up in the base namespace only, so an error element in another namespace
            // leaves errorTag empty.
            if (Poco::XML::Element* tag = element->getChildElementNS(BASE, "error-tag")) {
                view.errorTag = tag->innerText();
            }
            if (Poco::XML::Element* type = element->getChildElementNS(BASE, "error-type")) {
                view.errorType = type->innerText();
            }
            // Only the first element child is the body; any later siblings are ignored.
            break;
        }
    }
    return view;
}

// ------------------------------------------------ answer(): one message

class SessionAnswer : public ::testing::Test {
protected:
    // Runs after the members are built, so the global is reset and pointed at this test's own
    // security service.
    void SetUp() override
    {
        fake = FakeExtension();
        fake.security = &security;
    }
    // Declared before session, because members are initialised in declaration order and the
    // session is built from security, endpoint and settings.
    RefHost::SecurityService security{rules()};
    RefHost::ExtensionEndpoint endpoint = fakeEndpoint();
    // User, requester id 42 and a 1 MiB message limit; HandsTheOperationTextAndTheSessionContextOn
    // expects 42 as the requesterId.
    RefHost::SessionSettings settings{"alice", 42, 1024 * 1024};
    // Descriptors of -1: these tests call answer() alone, so no I/O takes place and run() never
    // registers the session.
    Session session{-1, -1, endpoint, security, settings};
};

// One answer() case: the message, the reply fields it must produce and the number of execute
// calls, which is 0 when the session refused the request itself.
struct AnswerCase {
    char const* name;
    Behaviour behaviour;
    std::string message;
    std::string messageId;
    std::string body;
    std::string errorTag;
    std::string errorType;
    // Separates requests handed to the extension from those answered by the session alone.
    int executeCalls;
};

// gtest prints a parameter through PrintTo, so a failing case shows its name instead of a dump of
// the struct's bytes.
void PrintTo(AnswerCase const& c, std::ostream* os)
{
    *os << c.name;
}

class SessionAnswerCase : public SessionAnswer, public ::testing::WithParamInterface<AnswerCase> {};

// close starts as true to prove that answer() clears it for any request other than close-session.
TEST_P(SessionAnswerCase, RepliesAsTheRulesSay)
{
    AnswerCase const& c = GetParam();
    fake.behaviour = c.behaviour;
    bool close = true;
    std::string reply = session.answer(c.message, close);
    EXPECT_FALSE(close);
    ReplyView view = inspect(reply);
    EXPECT_EQ(view.messageId, c.messageId);
    EXPECT_EQ(view.body, c.body) << reply;
    EXPECT_EQ(view.errorTag, c.errorTag) << reply;
    EXPECT_EQ(view.errorType, c.errorType) << reply;
    EXPECT_EQ(fake.calls, c.executeCalls);
}

// A claimed operation in the base namespace with message-id 11; several behaviours reuse it to
// vary only what the extension does.
std::string const copyRequest = "<rpc message-id=\"11\" xmlns=\"" BASE "\"><copy-config><target>"
                                "<startup/></target><source><running/></source></copy-config>"
                                "</rpc>";

// Operation names match only in the base namespace or in none, and an undeclaration (xmlns="")
// counts as none. A DOCTYPE is refused as malformed before the message-id is read, so its entity
// never expands into the text, while a message that is merely not well-formed still yields its
// message-id 15. get-schema is unknown-namespace in the monitoring namespace without modules, and
// operation-not-supported in the base namespace.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionAnswerCase,
    ::testing::ValuesIn(std::vector<AnswerCase>{
        {"ClaimedOperation", Behaviour::ReplyOk, copyRequest, "11", "ok", "", "", 1},
        {"SecondReplyIgnored", Behaviour::ReplyTwice, copyRequest, "11", "first", "", "", 1},
        {"NothingSent", Behaviour::FailSilently, copyRequest, "11", "rpc-error",
         "operation-failed", "application", 1},
        {"ZeroButNothingSent", Behaviour::ReturnZeroSilently, copyRequest, "11", "rpc-error",
         "operation-failed", "application", 1},
        {"ExtensionThrows", Behaviour::Throw, copyRequest, "11", "rpc-error", "operation-failed",
         "application", 1},
        {"ClaimedNameInAnotherNamespace", Behaviour::ReplyOk,
         "<rpc message-id=\"12\" xmlns=\"" BASE "\"><copy-config xmlns=\"urn:x\"/></rpc>", "12",
         "rpc-error", "unknown-namespace", "protocol", 0},
        {"ClaimedNameInNoNamespace", Behaviour::ReplyOk,
         "<nc:rpc message-id=\"16\" xmlns:nc=\"" BASE "\"><copy-config><target><startup/>"
         "</target></copy-config></nc:rpc>",
         "16", "ok", "", "", 1},
        {"ClaimedNameUndeclaredToNoNamespace", Behaviour::ReplyOk,
         "<rpc message-id=\"17\" xmlns=\"" BASE "\"><delete-config xmlns=\"\"/></rpc>", "17",
         "ok", "", "", 1},
        {"UnclaimedNameInNoNamespace", Behaviour::ReplyOk,
         "<nc:rpc message-id=\"18\" xmlns:nc=\"" BASE "\"><get-config/></nc:rpc>", "18",
         "rpc-error", "operation-not-supported", "protocol", 0},
        {"GetSchemaWithoutModules", Behaviour::ReplyOk,
         "<rpc message-id=\"19\" xmlns=\"" BASE "\"><get-schema xmlns=\"" MONITORING "\">"
         "<identifier>m</identifier></get-schema></rpc>",
         "19", "rpc-error", "unknown-namespace", "protocol", 0},
        {"GetSchemaInTheBaseNamespace", Behaviour::ReplyOk,
         "<rpc message-id=\"20\" xmlns=\"" BASE "\"><get-schema><identifier>m</identifier>"
         "</get-schema></rpc>",
         "20", "rpc-error", "operation-not-supported", "protocol", 0},
        {"UnclaimedBaseOperation", Behaviour::ReplyOk,
         "<rpc message-id=\"13\" xmlns=\"" BASE "\"><get-config><source><running/></source>"
         "</get-config></rpc>",
         "13", "rpc-error", "operation-not-supported", "protocol", 0},
        {"DoctypeNeverReachesTheExtension", Behaviour::ReplyOk,
         "<!DOCTYPE rpc [<!ENTITY t \"<startup/>\">]><rpc message-id=\"14\" xmlns=\"" BASE
         "\"><copy-config><target>&t;</target></copy-config></rpc>",
         "", "rpc-error", "malformed-message", "rpc", 0},
        {"NotWellFormed", Behaviour::ReplyOk, "<rpc message-id=\"15\" xmlns=\"" BASE "\"><a>",
         "15", "rpc-error", "malformed-message", "rpc", 0},
        {"MissingMessageId", Behaviour::ReplyOk, "<rpc xmlns=\"" BASE "\"><copy-config/></rpc>",
         "", "rpc-error", "missing-attribute", "rpc", 0},
    }),
    CaseName());

// The text handed on is the operation element with the rpc's namespace declarations moved onto its
// start tag and the message-id left behind; prefixed children such as x:y keep their prefixes.
TEST_F(SessionAnswer, HandsTheOperationTextAndTheSessionContextOn)
{
    fake.behaviour = Behaviour::CheckAccess;
    // Starts as false so that the test does not depend on answer() clearing it.
    bool close = false;
    std::string reply = session.answer(
        "<nc:rpc xmlns:nc=\"" BASE "\" xmlns:x=\"urn:x\" message-id=\"5\"><nc:copy-config>"
        "<nc:target><nc:startup/></nc:target><nc:source><x:y/></nc:source></nc:copy-config>"
        "</nc:rpc>",
        close);
    // The declarations appear in the order the rpc declared them, nc before x.
    EXPECT_EQ(fake.text, "<nc:copy-config xmlns:nc=\"" BASE "\" xmlns:x=\"urn:x\"><nc:target>"
                         "<nc:startup/></nc:target><nc:source><x:y/></nc:source>"
                         "</nc:copy-config>");
    // The name comes from the fixture's settings, not from anything in the message.
    EXPECT_EQ(fake.requesterName, "alice");
    EXPECT_EQ(fake.requesterId, 42);
    EXPECT_EQ(inspect(reply).body, "refused") << "the handle belongs to no open session yet";
}

struct NoNamespaceCase {
    char const* name;
    std::string message;
    std::string handedOn;
};

void PrintTo(NoNamespaceCase const& c, std::ostream* os)
{
    *os << c.name;
}

class SessionNoNamespace : public SessionAnswer,
                           public ::testing::WithParamInterface<NoNamespaceCase> {};

// An operation element in no namespace reaches the extension as one in the
// base namespace: its start tag declares that as default namespace, in place
// of any undeclaration, so its unprefixed descendants are in it too.
TEST_P(SessionNoNamespace, ReachesTheExtensionInTheBaseNamespace)
{
    // The reply body is checked first so that a refusal shows the reply instead of a bare text
    // mismatch.
    bool close = false;
    std::string reply = session.answer(GetParam().message, close);
    EXPECT_EQ(inspect(reply).body, "ok") << reply;
    EXPECT_EQ(fake.text, GetParam().handedOn);
}

// The text is spliced, not re-serialised: in PrefixedRpc the base default is added ahead of the
// copied nc declaration; in OwnUndeclaration xmlns="" is replaced in place and a single-quoted
// value holding a double quote survives verbatim; an inherited undeclaration is not copied and an
// empty element stays self-closing; and spaces around the equals sign and before '>' are kept as
// they were.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionNoNamespace,
    ::testing::ValuesIn(std::vector<NoNamespaceCase>{
        {"PrefixedRpc",
         "<nc:rpc xmlns:nc=\"" BASE "\" message-id=\"1\"><copy-config><target><startup/></target>"
         "<source><running/></source></copy-config></nc:rpc>",
         "<copy-config xmlns=\"" BASE "\" xmlns:nc=\"" BASE "\"><target><startup/></target>"
         "<source><running/></source></copy-config>"},
        {"OwnUndeclaration",
         "<rpc xmlns=\"" BASE "\" message-id=\"2\"><delete-config xmlns=\"\" a='x\"y'>"
         "<target><startup/></target></delete-config></rpc>",
         "<delete-config xmlns=\"" BASE "\" a='x\"y'><target><startup/></target></delete-config>"},
        {"UndeclarationInheritedEmptyElement",
         "<nc:rpc xmlns:nc=\"" BASE "\" xmlns=\"\" message-id=\"3\"><delete-config/></nc:rpc>",
         "<delete-config xmlns=\"" BASE "\" xmlns:nc=\"" BASE "\"/>"},
        {"SpacesAroundTheEquals",
         "<rpc xmlns=\"" BASE "\" message-id=\"4\"><copy-config xmlns = '' x:y=\"1\" "
         "xmlns:x=\"urn:x\" ><target><startup/></target></copy-config></rpc>",
         "<copy-config xmlns=\"" BASE "\" x:y=\"1\" xmlns:x=\"urn:x\" ><target><startup/>"
         "</target></copy-config>"},
    }),
    CaseName());

// close-session is recognised in no namespace just as copy-config is, and it sets close without
// calling the extension.
TEST_F(SessionAnswer, CloseSessionInNoNamespaceEndsTheSession)
{
    bool close = false;
    std::string reply = session.answer(
        "<nc:rpc xmlns:nc=\"" BASE "\" message-id=\"8\"><close-session/></nc:rpc>", close);
    EXPECT_TRUE(close);
    EXPECT_EQ(inspect(reply).body, "ok");
}

// The error-info names the local name without its prefix and the namespace as parsed; the
// namespace's "&amp;" is decoded on parsing and escaped again when written into the reply.
TEST_F(SessionAnswer, ForeignNamespaceNamesTheElementAndTheNamespace)
{
    bool close = false;
    std::string reply = session.answer(
        "<rpc message-id=\"7\" xmlns=\"" BASE "\"><x:get xmlns:x=\"urn:x&amp;y\"/></rpc>", close);
    EXPECT_NE(reply.find("<error-tag>unknown-namespace</error-tag>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<error-info><bad-element>get</bad-element>"
                         "<bad-namespace>urn:x&amp;y</bad-namespace></error-info>"),
              std::string::npos)
        << reply;
    // A namespace refusal happens before the extension is ever called.
    EXPECT_EQ(fake.calls, 0);
}

TEST_F(SessionAnswer, SecondReplyIsRefusedToTheExtension)
{
    // The second sendReply happens inside the extension call, so its result is known once answer()
    // returns.
    fake.behaviour = Behaviour::ReplyTwice;
    bool close = false;
    session.answer(copyRequest, close);
    EXPECT_EQ(fake.secondReplyResult, -1);
}

// A golden reply that fixes the exact layout: the XML declaration, the rpc-reply with its
// namespace and then the message-id, <ok/> on a line of its own, and a trailing line feed.
TEST_F(SessionAnswer, CloseSessionIsAnsweredWithOkAndEndsTheSession)
{
    bool close = false;
    std::string reply = session.answer(
        "<rpc message-id=\"9\" xmlns=\"" BASE "\"><close-session/></rpc>", close);
    EXPECT_TRUE(close);
    EXPECT_EQ(reply, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rpc-reply xmlns=\"" BASE
                     "\" message-id=\"9\">\n<ok/>\n</rpc-reply>\n");
    // close-session is answered by the session itself; the extension is not called.
    EXPECT_EQ(fake.calls, 0);
}

// With no message-id, the rpc's other attributes are still copied onto the rpc-reply, with "&lt;"
// escaped again, and the error names both the missing attribute and the element that lacks it.
TEST_F(SessionAnswer, MissingMessageIdGoldenReply)
{
    bool close = false;
    EXPECT_EQ(session.answer("<rpc xmlns=\"" BASE "\" a=\"&lt;\"><copy-config/></rpc>", close),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<rpc-reply xmlns=\"" BASE "\" a=\"&lt;\">\n"
              "<rpc-error xmlns=\"" BASE "\">\n"
              "  <error-type>rpc</error-type>\n"
              "  <error-tag>missing-attribute</error-tag>\n"
              "  <error-severity>error</error-severity>\n"
              "  <error-message xml:lang=\"en\">the rpc element has no message-id "
              "attribute</error-message>\n"
              "  <error-info><bad-attribute>message-id</bad-attribute><bad-element>rpc"
              "</bad-element></error-info>\n"
              "</rpc-error>\n"
              "</rpc-reply>\n");
}

// ------------------------------------------------ run(): over pipes

constexpr int kTimeoutMs = 10000;

/// What joins the client and the session: two pipes, or one socket as the
/// daemon's sessions have (each end used through two descriptors).
enum class Wire { Pipes, Socket };

/// A session served on a thread, with the client's ends of the wire.
class PipeSession {
public:
    // Builds the wire, builds a Session over the server's ends, and runs it on its own thread; the
    // client decoder starts in end-of-message framing because the server hello always comes that
    // way. adjust runs last, so it overrides every default set here, closeLinger included.
    explicit PipeSession(RefHost::SecurityService& security, std::string const& user = "alice",
                         std::size_t maxMessageSize = 1024 * 1024,
                         std::function<void(RefHost::SessionSettings&)> const& adjust = {},
                         Wire wire = Wire::Pipes)
        : _security(security)
    {
        int toServer[2];
        int fromServer[2];
        // One socket serves both directions, as in the daemon; each end gets a second descriptor
        // so that every field owns exactly one descriptor to close.
        if (wire == Wire::Socket) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toServer) != 0) {
                throw std::runtime_error("socketpair");
            }
            // The client's read descriptor duplicates its write end, and the server's write
            // descriptor duplicates its read end.
            fromServer[0] = ::fcntl(toServer[1], F_DUPFD_CLOEXEC, 0);
            fromServer[1] = ::fcntl(toServer[0], F_DUPFD_CLOEXEC, 0);
        } else if (::pipe2(toServer, O_CLOEXEC) != 0 || ::pipe2(fromServer, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        _serverIn = toServer[0];
        _clientOut = toServer[1];
        _clientIn = fromServer[0];
        _serverOut = fromServer[1];
        // Session id 77: the hello tests look for <session-id>77</session-id>, and the extension
        // sees 77 as the requesterId.
        RefHost::SessionSettings settings{user, 77, maxMessageSize};
        // The session lingers for the client's close after close-session;
        // these tests close their side only at the end.
        settings.closeLinger = std::chrono::milliseconds(0);
        // Runs after the defaults, so a test's own settings win, closeLinger included.
        if (adjust) {
            adjust(settings);
        }
        // Built before the thread starts; the thread captures this, so the object must outlive the
        // future, which the destructor makes sure of by waiting.
        _session = std::make_unique<Session>(_serverIn, _serverOut, _endpoint, _security,
                                             settings);
        // Closing the server's output once run() returns is what lets the client's read see end of
        // output, which is how receive() reports that nothing more will come.
        _result = std::async(std::launch::async, [this] {
            SessionEnd end = _session->run();
            ::close(_serverOut);
            return end;
        });
        // The server hello arrives in end-of-message framing; useFraming changes the decoder
        // later.
        _decoder.setFraming(Framing::EndOfMessage);
    }

    // Order matters here: the client's output is closed first so that a reading session sees end
    // of input, then its input so that a session blocked writing to a full pipe fails, and only
    // then does it wait. The server's input is closed last, since the thread never closes it.
    ~PipeSession()
    {
        closeInput();
        // False once end() has taken the result, and in that case the thread is already finished.
        if (_result.valid()) {
            // Unblocks a session still writing to a full pipe.
            ::close(_clientIn);
            _clientIn = -1;
            _result.wait();
        }
        if (_clientIn >= 0) {
            ::close(_clientIn);
        }
        ::close(_serverIn);
    }

    // Loops over partial writes, as a large message can exceed what one write to a pipe accepts;
    // ASSERT_GT returns from this function on a failed write.
    void write(std::string const& data)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(_clientOut, data.data() + done, data.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

    // Frames the message with the client's current framing, so useFraming must be called exactly
    // where the switch happens: after the hello for base:1.1.
    void send(std::string const& message) { write(RefHost::frameMessage(_framing, message)); }

    // Switches both what the client sends and how it decodes the server's output.
    void useFraming(Framing framing)
    {
        _framing = framing;
        _decoder.setFraming(framing);
    }

    /// The next message from the server, or nothing at end of output or
    /// after the timeout.
    std::optional<std::string> receive()
    {
        // Messages already decoded come out first, since a single read may bring several replies,
        // as in SessionTooBig, where two arrive back to back.
        for (;;) {
            if (auto event = _decoder.next()) {
                // Any event that is not a whole message, such as a framing error, counts as a test
                // failure.
                if (event->kind != RefHost::FrameEvent::Kind::Message) {
                    ADD_FAILURE() << "server output is badly framed";
                    return std::nullopt;
                }
                return event->text;
            }
            pollfd fd{_clientIn, POLLIN, 0};
            // A result of 0 means a timeout and -1 an error; both fail the test, so a hanging
            // session costs at most kTimeoutMs.
            if (::poll(&fd, 1, kTimeoutMs) != 1) {
                ADD_FAILURE() << "no answer within the timeout";
                return std::nullopt;
            }
            char buffer[4096];
            ssize_t n = ::read(_clientIn, buffer, sizeof buffer);
            // 0 means the server's output was closed, which happens when run() returned; this is
            // not a failure, so tests can expect no reply at all.
            if (n <= 0) {
                return std::nullopt;
            }
            // Whatever was read is kept for the next call to next(), even a partial message or a
            // partial chunk header.
            _decoder.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // shutdown comes before close: with a socket, the client's read descriptor still refers to the
    // same socket, so close alone would not end the session's input. The -1 makes a second call do
    // nothing.
    void closeInput()
    {
        if (_clientOut >= 0) {
            ::shutdown(_clientOut, SHUT_WR); // a socket's other descriptor stays open
            ::close(_clientOut);
            _clientOut = -1;
        }
    }

    /// True when the session ended within the time (the result stays).
    bool endsWithin(std::chrono::milliseconds time)
    {
        // wait_for does not consume the result, so end() can still return it afterwards.
        return _result.wait_for(time) == std::future_status::ready;
    }

    /// The session's end of the wire, as the daemon holds it.
    int serverInput() const { return _serverIn; }

    // get() consumes the result, after which _result is no longer valid and the destructor does
    // not wait again.
    std::optional<SessionEnd> end()
    {
        if (_result.wait_for(std::chrono::milliseconds(kTimeoutMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end within the timeout";
            return std::nullopt;
        }
        return _result.get();
    }

private:
    RefHost::SecurityService& _security;
    // Initialised before the constructor body runs, so the Session built there has its endpoint
    // ready.
    RefHost::ExtensionEndpoint _endpoint = fakeEndpoint();
    int _serverIn = -1;
    int _serverOut = -1;
    int _clientIn = -1;
    int _clientOut = -1;
    // Destroyed only after the destructor body has waited for the thread, so the session is never
    // destroyed while run() is active.
    std::unique_ptr<Session> _session;
    std::future<SessionEnd> _result;
    RefHost::FrameDecoder _decoder{1 << 24};
    // The framing used by send(); it changes only through useFraming.
    Framing _framing = Framing::EndOfMessage;
};

class SessionRun : public ::testing::Test {
protected:
    // Same reset as in SessionAnswer; each PipeSession shares this fixture's security service.
    void SetUp() override
    {
        fake = FakeExtension();
        fake.security = &security;
    }
    RefHost::SecurityService security{rules()};
};

// The id and the operation are inserted verbatim, unescaped; tests pass plain digits and trusted
// fragments.
std::string rpc(std::string const& id, std::string const& operation)
{
    return "<rpc message-id=\"" + id + "\" xmlns=\"" BASE "\">" + operation + "</rpc>";
}

// The hello carries both bases, the endpoint's capability and the ietf-netconf module capability,
// in that order. With no SchemaStore, no monitoring capability is offered.
TEST_F(SessionRun, HelloOffersBothBasesTheDescriptorAndTheSessionId)
{
    PipeSession session(security);
    std::optional<std::string> hello = session.receive();
    ASSERT_TRUE(hello);
    RefHost::ParsedHello parsed = RefHost::parseHello(*hello);
    ASSERT_FALSE(parsed.problem);
    EXPECT_EQ(parsed.capabilities,
              (std::vector<std::string>{
                  "urn:ietf:params:netconf:base:1.0", "urn:ietf:params:netconf:base:1.1",
                  "urn:ietf:params:netconf:capability:startup:1.0",
                  "urn:ietf:params:xml:ns:netconf:base:1.0?module=ietf-netconf&revision="
                  "2011-06-01&features=startup"}))
        << "without modules to serve, no ietf-netconf-monitoring";
    EXPECT_NE(hello->find("<session-id>77</session-id>"), std::string::npos);
    // In the raw XML the capability's "&" is escaped as "&amp;", while parseHello returns the
    // decoded text compared above.
    EXPECT_NE(hello->find("module=ietf-netconf&amp;revision="), std::string::npos);
}

// With a SchemaStore the hello adds the monitoring capability, and get-schema returns the stored
// module text inside a data element. The client's hello gets no reply, so the first reply received
// is the get-schema one.
TEST_F(SessionRun, HelloWithModulesAdvertisesMonitoringAndServesGetSchema)
{
    // Each entry is a module name, its revision and its text; the revisions reappear in the
    // capabilities expected below.
    RefHost::SchemaStore store({{"ietf-netconf", "2011-06-01", "module ietf-netconf {}"},
                                {"ietf-netconf-monitoring", "2010-10-04", "module m { }"}});
    PipeSession session(security, "alice", 1024 * 1024,
                        [&](RefHost::SessionSettings& settings) { settings.schemas = &store; });
    std::optional<std::string> hello = session.receive();
    ASSERT_TRUE(hello);
    RefHost::ParsedHello parsed = RefHost::parseHello(*hello);
    EXPECT_EQ(parsed.capabilities,
              (std::vector<std::string>{
                  "urn:ietf:params:netconf:base:1.0", "urn:ietf:params:netconf:base:1.1",
                  "urn:ietf:params:netconf:capability:startup:1.0",
                  "urn:ietf:params:xml:ns:netconf:base:1.0?module=ietf-netconf&revision="
                  "2011-06-01&features=startup",
                  "urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring?module="
                  "ietf-netconf-monitoring&revision=2010-10-04"}));
    session.send(CLIENT_HELLO_10);
    session.send(rpc("1", "<get-schema xmlns=\"" MONITORING "\"><identifier>ietf-netconf"
                          "</identifier></get-schema>"));
    std::optional<std::string> reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("<data xmlns=\"" MONITORING "\">module ietf-netconf {}</data>"),
              std::string::npos)
        << *reply;
}

// However the session ends, the locks it holds in the shared table end
// with it.
class SessionLocks : public SessionRun, public ::testing::WithParamInterface<bool> {};

// The lock table is shared with the session through its settings; the inner scope ends the
// PipeSession before the last check, so the lock has to be gone once the session is over,
// whichever way it ended.
TEST_P(SessionLocks, EndWithTheSession)
{
    bool closeSession = GetParam();
    auto locks = std::make_shared<RefHost::LockTable>();
    {
        PipeSession session(security, "alice", 1024 * 1024,
                            [&](RefHost::SessionSettings& settings) { settings.locks = locks; });
        ASSERT_TRUE(session.receive());
        session.send(CLIENT_HELLO_10);
        // lock is granted by the rules; its holder is recorded under the session id 77.
        session.send(rpc("1", "<lock><target><startup/></target></lock>"));
        std::optional<std::string> reply = session.receive();
        ASSERT_TRUE(reply);
        ASSERT_NE(reply->find("<ok/>"), std::string::npos) << *reply;
        ASSERT_TRUE(locks->holder(RefHost::Datastore::Startup));
        EXPECT_EQ(locks->holder(RefHost::Datastore::Startup)->sessionId, 77u);
        // After close-session the ok is read first; with the zero linger set by PipeSession, the
        // session then ends at once.
        if (closeSession) {
            session.send(rpc("2", "<close-session/>"));
            session.receive();
        }
        session.closeInput();
        // close-session gives CloseSession, and plain end of input gives EndOfInput.
        EXPECT_EQ(session.end(), closeSession ? SessionEnd::CloseSession : SessionEnd::EndOfInput);
    }
    EXPECT_FALSE(locks->holder(RefHost::Datastore::Startup));
}

// Names the two cases after the way the session ends.
INSTANTIATE_TEST_SUITE_P(Ends, SessionLocks, ::testing::Bool(),
                         [](::testing::TestParamInfo<bool> const& param) {
                             return param.param ? "CloseSession" : "EndOfInput";
                         });

struct ChunkedHelloCase {
    char const* name;
    std::string hello;
    bool accepted;
};

void PrintTo(ChunkedHelloCase const& c, std::ostream* os)
{
    *os << c.name;
}

class SessionChunkedHello : public SessionRun,
                            public ::testing::WithParamInterface<ChunkedHelloCase> {};

// A client that switched to chunked framing on our hello before it sent its
// own frames its hello in chunks: accepted when it offers base:1.1.
TEST_P(SessionChunkedHello, IsAcceptedWithBase11Only)
{
    // The server hello is read in end-of-message framing before the client switches, as a client
    // does that switches on the server's hello.
    PipeSession session(security);
    ASSERT_TRUE(session.receive());
    session.useFraming(Framing::Chunked);
    // Split in the middle of the first chunk header, the way reads may come.
    std::string framed = RefHost::frameMessage(Framing::Chunked, GetParam().hello) +
                         RefHost::frameMessage(Framing::Chunked, rpc("1", "<copy-config/>"));
    // A first write of a single byte splits the chunk header, so the session must put the header
    // together across two reads.
    session.write(framed.substr(0, 1));
    session.write(framed.substr(1));
    // Offering base:1.0 while using chunked framing ends the session with a protocol failure
    // before any request reaches the extension.
    if (!GetParam().accepted) {
        EXPECT_EQ(session.end(), SessionEnd::ProtocolFailure);
        EXPECT_EQ(fake.calls, 0);
        return;
    }
    std::optional<std::string> reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(inspect(*reply).body, "ok");
    session.send(rpc("2", "<close-session/>"));
    ASSERT_TRUE(session.receive());
    EXPECT_EQ(session.end(), SessionEnd::CloseSession);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionChunkedHello,
                         ::testing::ValuesIn(std::vector<ChunkedHelloCase>{
                             {"Base11", CLIENT_HELLO_11, true},
                             {"Base10Only", CLIENT_HELLO_10, false},
                         }),
                         CaseName());

// Line feeds ahead of an end-of-message hello, arriving in a write of their own, must not be taken
// for the start of a chunk header, which also begins with a line feed.
TEST_F(SessionRun, EndOfMessageHelloAfterALineFeedIsNoChunk)
{
    PipeSession session(security);
    ASSERT_TRUE(session.receive());
    session.write("\n");
    session.write("\n" CLIENT_HELLO_10 "]]>]]>");
    session.send(rpc("1", "<copy-config/>"));
    std::optional<std::string> reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(inspect(*reply).body, "ok");
}

// Input the client sends before going silent; which limit ends the session depends on how far that
// input got.
struct TimeLimitCase {
    char const* name;
    std::string input; ///< what the client sends before it falls silent
};

void PrintTo(TimeLimitCase const& c, std::ostream* os)
{
    *os << c.name;
}

class SessionTimeLimit : public SessionRun, public ::testing::WithParamInterface<TimeLimitCase> {};

// The hello limit closes a session whose hello is missing or incomplete;
// the idle limit one that has been silent after its hello; the message
// limit one that stopped inside a message.
TEST_P(SessionTimeLimit, ClosesASilentSession)
{
    // Hello and message limits of 200 ms and an idle limit of an hour, lowered to 200 ms only for
    // IdleAfterTheHello, so each case can end by exactly one limit.
    PipeSession session(security, "alice", 1024 * 1024, [](RefHost::SessionSettings& settings) {
        settings.helloTimeout = std::chrono::milliseconds(200);
        settings.idleTimeout = std::chrono::hours(1);
        if (std::string(GetParam().name) == "IdleAfterTheHello") {
            settings.idleTimeout = std::chrono::milliseconds(200);
        }
        settings.messageTimeout = std::chrono::milliseconds(200);
    });
    ASSERT_TRUE(session.receive());
    // An empty input writes nothing: the NoHello case.
    session.write(GetParam().input);
    EXPECT_EQ(session.end(), SessionEnd::Timeout);
    EXPECT_EQ(fake.calls, 0);
}

// HalfAChunkedHello announces a 500-byte chunk and sends less; like a half hello in end-of-message
// framing, it is ended by the hello limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionTimeLimit,
    ::testing::ValuesIn(std::vector<TimeLimitCase>{
        {"NoHello", ""},
        {"HalfAHello", "<hello xmlns=\"" BASE "\"><capabilities>"},
        {"HalfAChunkedHello", "\n#500\n<hello xmlns=\"" BASE "\">"},
        {"IdleAfterTheHello", CLIENT_HELLO_10 "]]>]]>"},
        {"IdleInsideAMessage", CLIENT_HELLO_10 "]]>]]><rpc message-id=\"1\""},
    }),
    CaseName());

// A message, once begun, has the message limit and a second for every
// minRate bytes received: a client that sends at the minimum rate or
// faster gets its reply however long the message takes; one that sends
// slower is closed, whatever the idle limit.
TEST_F(SessionRun, AMessageMustArriveAtTheMinimumRate)
{
    // About 1.7 KB framed: 1600 spaces inside the operation plus the rpc wrapper and the end
    // marker.
    std::string message = rpc("1", "<copy-config>" + std::string(1600, ' ') + "</copy-config>");
    // Worked numbers: with a 300 ms message limit and one second per 1000 bytes, t seconds at 250
    // B/s earn 0.3 + 0.25t s, which falls short of t once t passes 0.4 s, so the slow client is
    // closed; at 2000 B/s the allowance 0.3 + 2t always exceeds t.
    for (auto [pause, answered] : {std::pair{50, true}, std::pair{400, false}}) {
        PipeSession session(security, "alice", 1024 * 1024, [](RefHost::SessionSettings& settings) {
            settings.idleTimeout = std::chrono::hours(1);
            settings.messageTimeout = std::chrono::milliseconds(300);
            settings.minRate = 1000;
        });
        ASSERT_TRUE(session.receive());
        session.send(CLIENT_HELLO_10);
        // 100 bytes per pause: 2000 or 250 bytes a second, for 1 or 8 s.
        std::string framed = message + "]]>]]>";
        // endsWithin serves as the pause between writes, and it also stops the loop once the
        // session has ended, so nothing is written after the slow client was closed.
        for (std::size_t at = 0; at < framed.size() && !session.endsWithin(
                                                             std::chrono::milliseconds(pause));
             at += 100) {
            session.write(framed.substr(at, 100));
        }
        if (answered) {
            std::optional<std::string> reply = session.receive();
            ASSERT_TRUE(reply) << "sent at twice the minimum rate";
            EXPECT_EQ(inspect(*reply).messageId, "1");
            session.closeInput();
            EXPECT_EQ(session.end(), SessionEnd::EndOfInput);
        } else {
            EXPECT_EQ(session.end(), SessionEnd::Timeout) << "sent at a quarter of the minimum rate";
        }
    }
}

// Five requests 300 ms apart keep the session busy for 1.5 s, longer than its 1 s idle limit; only
// the silence after the last reply ends it.
TEST_F(SessionRun, ActiveSessionOutlivesTheIdleLimit)
{
    PipeSession session(security, "alice", 1024 * 1024, [](RefHost::SessionSettings& settings) {
        settings.idleTimeout = std::chrono::milliseconds(1000);
    });
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_10);
    // Together longer than the limit, each pause well within it.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        session.send(rpc(std::to_string(i), "<copy-config/>"));
        ASSERT_TRUE(session.receive());
    }
    EXPECT_EQ(fake.calls, 5);
    // end() waits up to 10 s, which leaves room for the 1 s idle limit to expire.
    EXPECT_EQ(session.end(), SessionEnd::Timeout);
}

// After the <ok/> of close-session the session waits for the client to
// close its side, and no longer than the linger time.
TEST_F(SessionRun, CloseSessionWaitsForTheClientToClose)
{
    // A 30 s linger, far longer than the test needs, so only the client's close can end the
    // session here.
    PipeSession session(security, "alice", 1024 * 1024, [](RefHost::SessionSettings& settings) {
        settings.closeLinger = std::chrono::seconds(30);
    });
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_10);
    session.send(rpc("1", "<close-session/>"));
    std::optional<std::string> reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(inspect(*reply).body, "ok");
    // 300 ms after the ok the session is still waiting for the client's close.
    EXPECT_FALSE(session.endsWithin(std::chrono::milliseconds(300)));
    // Read and dropped after close-session; fake.calls stays 0 to show it never reached the
    // extension.
    session.send(rpc("2", "<copy-config/>")); // discarded, never answered
    session.closeInput();
    // Even though the session ended on end of input, the result is CloseSession, because
    // close-session came first.
    EXPECT_EQ(session.end(), SessionEnd::CloseSession);
    EXPECT_EQ(fake.calls, 0);
}

// A 100 ms linger with the client never closing: the session ends on its own within end()'s
// timeout.
TEST_F(SessionRun, CloseSessionLingerIsBounded)
{
    PipeSession session(security, "alice", 1024 * 1024, [](RefHost::SessionSettings& settings) {
        settings.closeLinger = std::chrono::milliseconds(100);
    });
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_10);
    session.send(rpc("1", "<close-session/>"));
    ASSERT_TRUE(session.receive());
    EXPECT_EQ(session.end(), SessionEnd::CloseSession) << "the client never closed";
}

// With a base:1.0 hello alone, requests and replies stay in end-of-message framing until end of
// input.
TEST_F(SessionRun, Base10KeepsEndOfMessageFraming)
{
    PipeSession session(security);
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_10);
    session.send(rpc("1", "<copy-config/>"));
    std::optional<std::string> reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(inspect(*reply).body, "ok");
    session.closeInput();
    EXPECT_EQ(session.end(), SessionEnd::EndOfInput);
}

// The hello and a chunked request arrive in one write, so the session must switch framing at the
// byte right after the hello's end marker and decode the rest as chunks.
TEST_F(SessionRun, Base11SwitchesBothDirectionsToChunkedFraming)
{
    PipeSession session(security);
    ASSERT_TRUE(session.receive());
    // The hello and the first chunked rpc in one write.
    session.write(RefHost::frameMessage(Framing::EndOfMessage, CLIENT_HELLO_11) +
                  RefHost::frameMessage(Framing::Chunked, rpc("1", "<copy-config/>")));
    // Switched after writing but before reading, because every reply after the hello comes in
    // chunks.
    session.useFraming(Framing::Chunked);
    std::optional<std::string> reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(inspect(*reply).messageId, "1");
    // Sent in chunked framing, since useFraming was called above.
    session.send(rpc("2", "<close-session/>"));
    reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(inspect(*reply).body, "ok");
    EXPECT_EQ(session.end(), SessionEnd::CloseSession);
}

struct BadHello {
    char const* name;
    std::string hello;
};

void PrintTo(BadHello const& c, std::ostream* os)
{
    *os << c.name;
}

class SessionBadHello : public SessionRun, public ::testing::WithParamInterface<BadHello> {};

// A bad hello gets no reply at all: receive() returns nothing because the thread closed the
// server's output when run() ended.
TEST_P(SessionBadHello, EndsTheSessionWithoutAReply)
{
    PipeSession session(security);
    ASSERT_TRUE(session.receive());
    session.send(GetParam().hello);
    session.send(rpc("1", "<copy-config/>"));
    EXPECT_EQ(session.end(), SessionEnd::ProtocolFailure);
    EXPECT_FALSE(session.receive());
    EXPECT_EQ(fake.calls, 0);
}

// The cases cover a client hello carrying a session id, one without any base capability, one with
// a DOCTYPE, and an rpc sent in place of a hello.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionBadHello,
    ::testing::ValuesIn(std::vector<BadHello>{
        {"WithSessionId", "<hello xmlns=\"" BASE "\"><capabilities><capability>"
                          "urn:ietf:params:netconf:base:1.0</capability></capabilities>"
                          "<session-id>1</session-id></hello>"},
        {"NoBaseCapability", "<hello xmlns=\"" BASE "\"><capabilities><capability>urn:x"
                             "</capability></capabilities></hello>"},
        {"Doctype", "<!DOCTYPE hello><hello xmlns=\"" BASE "\"><capabilities><capability>"
                    "urn:ietf:params:netconf:base:1.0</capability></capabilities></hello>"},
        {"NotAHello", rpc("1", "<copy-config/>")},
    }),
    CaseName());

class SessionTooBig : public SessionRun, public ::testing::WithParamInterface<Framing> {};

// Over the limit: too-big, the text never reaches the extension, and the
// session goes on with the next message.
TEST_P(SessionTooBig, RefusesTheMessageAndGoesOn)
{
    // A 2048-byte message limit; the first request carries 5000 bytes of content and so exceeds
    // it.
    PipeSession session(security, "alice", 2048);
    ASSERT_TRUE(session.receive());
    session.send(GetParam() == Framing::Chunked ? CLIENT_HELLO_11 : CLIENT_HELLO_10);
    session.useFraming(GetParam());
    // The too-big reply has no message-id, since the oversized message is never parsed, and the
    // session then reads the next message as usual.
    session.send(rpc("1", "<copy-config>" + std::string(5000, 'x') + "</copy-config>"));
    session.send(rpc("2", "<copy-config/>"));
    std::optional<std::string> first = session.receive();
    ASSERT_TRUE(first);
    ReplyView view = inspect(*first);
    EXPECT_EQ(view.errorTag, "too-big");
    EXPECT_EQ(view.messageId, "");
    std::optional<std::string> second = session.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(inspect(*second).messageId, "2");
    EXPECT_EQ(fake.calls, 1);
    // The empty operation receives the rpc's default namespace as a declaration and stays
    // self-closing.
    EXPECT_EQ(fake.text, "<copy-config xmlns=\"" BASE "\"/>")
        << "only the second request reached the extension";
}

// Runs the same test in both framings, each named after its framing.
INSTANTIATE_TEST_SUITE_P(Both, SessionTooBig,
                         ::testing::Values(Framing::EndOfMessage, Framing::Chunked),
                         [](::testing::TestParamInfo<Framing> const& param) {
                             return param.param == Framing::Chunked ? "Chunked" : "EndOfMessage";
                         });

// The client's hello has a limit of its own: one that passes it is refused
// with a reason as soon as it does, not read to its end.
TEST_F(SessionRun, OversizedHelloIsRefusedAtOnce)
{
    // The hello is never finished, so the refusal has to come as soon as the limit is passed, not
    // at the end marker.
    PipeSession session(security);
    ASSERT_TRUE(session.receive());
    // Never ended: the session must not wait for the rest.
    session.write("<hello xmlns=\"" BASE "\"><capabilities>" +
                  std::string(RefHost::SessionSettings::kMaxHelloSize + 2048, ' '));
    std::optional<std::string> reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(inspect(*reply).errorTag, "too-big");
    // The expected text fixes the hello limit at 65536 bytes, so changing kMaxHelloSize also
    // changes this message.
    EXPECT_NE(reply->find("hello exceeds the limit of 65536 bytes"), std::string::npos) << *reply;
    EXPECT_EQ(session.end(), SessionEnd::ProtocolFailure);
}

// Sessions of one user sharing a budget whose share holds about one of
// their messages at a time, all sending one at once: each is read only as
// far as the budget lets it (the rest waits in its pipe), each is parsed in
// its turn of the lane, every one gets its reply, and what was reserved
// never passed the budget.
TEST_F(SessionRun, SessionsSharingABudgetAllGetTheirReplies)
{
    // The total is built from the lane, six session floors and four receive costs at the 1 MiB
    // limit; the ASSERT below checks that the layout kept that limit instead of lowering it.
    constexpr std::size_t kMax = 1024 * 1024;
    RefHost::BudgetLayout layout = RefHost::layOutBudget(
        RefHost::laneCost(kMax) + 6 * RefHost::kSessionFloor + 4 * RefHost::receiveCost(kMax), 6,
        kMax);
    ASSERT_EQ(layout.maxMessageSize, kMax);
    // The arguments are, in order, total, lane, floor, sessions and user share, all taken from the
    // layout.
    RefHost::MessageBudget budget(layout.total, layout.lane, layout.floor, layout.sessions,
                                  layout.userShare);
    RefHost::FairLane lane;
    constexpr int kSessions = 6;
    std::vector<std::unique_ptr<PipeSession>> sessions;
    // All six sessions finish their hello exchange before any large message is sent.
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(std::make_unique<PipeSession>(
            security, "alice", kMax, [&budget, &lane](RefHost::SessionSettings& settings) {
                settings.budget = &budget;
                settings.lane = &lane;
            }));
        ASSERT_TRUE(sessions.back()->receive());
        sessions.back()->send(CLIENT_HELLO_10);
    }
    // Each send runs on a thread of its own, because a session that holds back reading leaves its
    // pipe full and blocks the writer until it reads again.
    std::vector<std::thread> writers;
    for (int i = 0; i < kSessions; ++i) {
        writers.emplace_back([&sessions, i] {
            // get-config is not claimed, so every request is parsed and then answered
            // operation-not-supported without reaching the extension.
            sessions[static_cast<std::size_t>(i)]->send(
                rpc(std::to_string(i), "<get-config>" + std::string(900 * 1024, 'x') +
                                           "</get-config>"));
        });
    }
    // Replies are read in session order while the other sessions keep reading and parsing in the
    // background.
    for (int i = 0; i < kSessions; ++i) {
        std::optional<std::string> reply = sessions[static_cast<std::size_t>(i)]->receive();
        ASSERT_TRUE(reply) << "session " << i;
        ReplyView view = inspect(*reply);
        EXPECT_EQ(view.messageId, std::to_string(i));
        EXPECT_EQ(view.errorTag, "operation-not-supported");
    }
    // The writers are joined only after the replies are in, since a writer can stay blocked until
    // its session reads.
    for (std::thread& writer : writers) {
        writer.join();
    }
    // The peak stays within the total, and at least one 900 KiB message was held whole at some
    // point.
    EXPECT_LE(budget.peakReserved(), budget.total());
    EXPECT_GE(budget.peakReserved(), 900u * 1024) << "a message was reserved before it was read";
}

// A budget whose user share cannot hold a message being received (a daemon
// never sets one up so; it lowers the message limit instead): the message
// is discarded as it arrives and answered with resource-denied, and the
// session goes on.
TEST_F(SessionRun, MessageTheUsersShareCannotHoldIsRefusedAndTheSessionGoesOn)
{
    // Total 16 MiB, lane 8 MiB, floor 256 KiB, one session and a user share of 0, so a message can
    // never grow beyond the 256 KiB floor.
    RefHost::MessageBudget budget(16 * 1024 * 1024, 8 * 1024 * 1024, 256 * 1024, 1, 0);
    PipeSession session(security, "alice", 1024 * 1024,
                        [&budget](RefHost::SessionSettings& settings) { settings.budget = &budget; });
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_10);
    // 600 KiB of content exceeds the floor; it is discarded as it arrives instead of being kept.
    session.send(rpc("1", "<get-config>" + std::string(600 * 1024, 'x') + "</get-config>"));
    session.send(rpc("2", "<get-config/>"));
    std::optional<std::string> first = session.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(inspect(*first).errorTag, "resource-denied");
    EXPECT_NE(first->find("not enough memory to keep the message"), std::string::npos) << *first;
    std::optional<std::string> second = session.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(inspect(*second).messageId, "2");
    // The second request is parsed normally and refused only because get-config is not claimed.
    EXPECT_EQ(inspect(*second).errorTag, "operation-not-supported");
    session.closeInput();
    EXPECT_EQ(session.end(), SessionEnd::EndOfInput);
    // Everything reserved while the big message was read is returned to the budget.
    EXPECT_EQ(budget.reserved(), 0u) << "everything given back";
}

// "#zz" is no chunk size, so there is no way to find where the next message begins: the session
// reports malformed-message and then ends.
TEST_F(SessionRun, BrokenChunkedFramingIsReportedAndEndsTheSession)
{
    PipeSession session(security);
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_11);
    session.useFraming(Framing::Chunked);
    session.write("\n#zz\n<rpc/>\n##\n");
    std::optional<std::string> reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(inspect(*reply).errorTag, "malformed-message");
    EXPECT_EQ(session.end(), SessionEnd::ProtocolFailure);
}

// Unlike broken framing, a well-framed message that is not well-formed gets an error reply and
// leaves the session usable.
TEST_F(SessionRun, MalformedMessageLeavesTheSessionUsable)
{
    PipeSession session(security);
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_10);
    // send() frames this text, so the framing stays intact even though the XML inside is not.
    session.send("<rpc message-id=\"1\" xmlns=\"" BASE "\"><copy-config>");
    session.send(rpc("2", "<copy-config/>"));
    std::optional<std::string> first = session.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(inspect(*first).errorTag, "malformed-message");
    std::optional<std::string> second = session.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(inspect(*second).body, "ok");
}

struct AccessCase {
    char const* name;
    std::string user;
    std::string body;
};

void PrintTo(AccessCase const& c, std::ostream* os)
{
    *os << c.name;
}

class SessionAccess : public SessionRun, public ::testing::WithParamInterface<AccessCase> {};

// The extension's check reaches the security service with the context's
// handle alone; the service finds the session's user by it.
TEST_P(SessionAccess, SecurityHandleStandsForTheSessionUser)
{
    fake.behaviour = Behaviour::CheckAccess;
    // A user missing from the rules is refused copy-config.
    PipeSession session(security, GetParam().user);
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_10);
    session.send(rpc("1", "<copy-config/>"));
    std::optional<std::string> reply = session.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(inspect(*reply).body, GetParam().body);
    EXPECT_EQ(fake.requesterName, GetParam().user);
    EXPECT_EQ(fake.requesterId, 77);
    // A nonzero handle was handed over while the session was running.
    EXPECT_NE(fake.securityHandle, 0u);
    session.closeInput();
    EXPECT_EQ(session.end(), SessionEnd::EndOfInput);
    bool granted = true;
    // After the session ends the same handle is rejected: the call fails rather than answering
    // "not granted".
    EXPECT_NE(security.isAuthorized(fake.securityHandle, ":netconf:regexp:copy-config", 5, &granted),
              0)
        << "the handle is released with the session";
}

// One user that the rules grant and one that they do not know.
INSTANTIATE_TEST_SUITE_P(Users, SessionAccess,
                         ::testing::ValuesIn(std::vector<AccessCase>{
                             {"Permitted", "alice", "granted"},
                             {"UnknownToTheRules", "mallory", "refused"},
                         }),
                         CaseName());

// Input that ends partway through an rpc ends the session on EndOfInput, and the partial request
// is never executed.
TEST_F(SessionRun, InputEndingInsideAMessageEndsTheSession)
{
    PipeSession session(security);
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_10);
    session.write("<rpc message-id=\"1\"");
    session.closeInput();
    EXPECT_EQ(session.end(), SessionEnd::EndOfInput);
    EXPECT_EQ(fake.calls, 0);
}

} // namespace

namespace {

// A client that sends requests and takes no reply is dropped after the
// write limit (the output is a socket), and the session ends as any other:
// its security handle is gone.
TEST_F(SessionRun, ClientThatTakesNoReplyIsDroppedAfterTheWriteLimit)
{
    // The session uses pair[0] for both input and output, as a daemon session would with a socket;
    // the test writes through pair[1] and never reads from it.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    RefHost::SessionSettings settings{"alice", 77, 1024 * 1024};
    // The replies pile up unread, so the 300 ms write limit is what ends the session.
    settings.writeTimeout = std::chrono::milliseconds(300);
    bool established = false;
    // Set once the hello exchange completes; it shows the session got past the hello before it was
    // dropped.
    settings.onEstablished = [&established] { established = true; };
    RefHost::ExtensionEndpoint endpoint = fakeEndpoint();
    // A bare Session instead of a PipeSession, so both directions run over the single descriptor
    // pair[0].
    Session session(pair[0], pair[0], endpoint, security, settings);
    auto result = std::async(std::launch::async, [&session] { return session.run(); });

    // 20000 framed requests, far more than the socket buffers hold, so the session's replies
    // cannot all fit unread.
    std::string data = RefHost::frameMessage(Framing::EndOfMessage, CLIENT_HELLO_10);
    for (int i = 0; i < 20000; ++i) {
        data += RefHost::frameMessage(Framing::EndOfMessage,
                                      rpc(std::to_string(i), "<copy-config/>"));
    }
    // Non-blocking, so the test loop never blocks when the session stops reading; send then fails
    // and adds nothing to sent.
    ASSERT_EQ(::fcntl(pair[1], F_SETFL, O_NONBLOCK), 0);
    std::size_t sent = 0;
    // kTimeoutMs / 1000 gives a 10 s deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutMs / 1000);
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        ssize_t n = ::send(pair[1], data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // If the session is still running at the deadline, shutting its socket down lets run() return,
    // so the test can fail instead of hanging.
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ::shutdown(pair[0], SHUT_RDWR); // lets the session end, so the test can fail
        result.wait();
        FAIL() << "the session still waited on its client";
    }
    // The session ended through the write limit after answering some requests; it had stopped
    // reading before all the input was sent.
    EXPECT_EQ(result.get(), SessionEnd::Timeout);
    EXPECT_TRUE(established);
    EXPECT_GT(fake.calls, 0);
    EXPECT_LT(sent, data.size()) << "the session stopped reading while its replies waited";
    bool granted = false;
    // The handle recorded by the last execute call no longer works once the session has ended.
    EXPECT_NE(security.isAuthorized(fake.securityHandle, ":netconf:regexp:copy-config", 5, &granted),
              0);
    ::close(pair[0]);
    ::close(pair[1]);
}

} // namespace

namespace {

// ------------------------------------------------ waits under a budget

/// A budget laid out as the daemon lays out one for 64 sessions, with its
/// lane.
struct SharedBudget {
    // layout is declared before budget, because budget's initialiser reads layout's fields.
    explicit SharedBudget(std::size_t total, std::size_t maxMessageSize = 256 * 1024)
        : layout(RefHost::layOutBudget(total, 64, maxMessageSize)),
          budget(layout.total, layout.lane, layout.floor, layout.sessions, layout.userShare)
    {
    }

    // Returns a function that captures this, so the SharedBudget must outlive every session built
    // with it. Every session gets the same userKey, 1000, and therefore counts as the same user;
    // more runs last and overrides anything set before.
    std::function<void(RefHost::SessionSettings&)> settings(
        std::shared_ptr<RefHost::SessionControl> control = {},
        std::function<void(RefHost::SessionSettings&)> const& more = {})
    {
        return [this, control, more](RefHost::SessionSettings& settings) {
            settings.budget = &budget;
            settings.lane = &lane;
            settings.userKey = 1000;
            settings.control = control;
            if (more) {
                more(settings);
            }
        };
    }

    /// Waits until the sessions hold more than bytes.
    bool holdsMoreThan(std::size_t bytes)
    {
        // Polls every 5 ms for up to 5 s; reserved() is a snapshot taken while other sessions keep
        // changing it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (budget.reserved() <= bytes) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Filled in by layOutBudget for 64 sessions; the tests read floor and total from it.
    RefHost::BudgetLayout layout;
    RefHost::MessageBudget budget;
    RefHost::FairLane lane;
};

struct PipelinedCase {
    char const* name;
    Framing framing;
    std::size_t budget;
    std::size_t growing; ///< what the other session sends of its big message
};

void PrintTo(PipelinedCase const& c, std::ostream* os) { *os << c.name; }

class SessionPipelined : public SessionRun, public ::testing::WithParamInterface<PipelinedCase> {};

// A session of a user whose other session holds the user's turn to grow
// beyond its floor (a big message sent slowly) gets a small message of a
// pipelined write answered at once: the message handed out takes its bytes
// from what the read held, and answering it waits for no memory.
TEST_P(SessionPipelined, SmallMessageIsAnsweredWhileAnotherSessionOfItsUserGrows)
{
    // The budget size and the number of bytes the grower sends together decide whether the grower
    // holds the user's turn to grow.
    PipelinedCase const& c = GetParam();
    SharedBudget shared(c.budget);
    // Reads the server hello, sends the client hello, then switches framing, in that order.
    auto start = [&](PipeSession& session) {
        ASSERT_TRUE(session.receive());
        session.send(c.framing == Framing::Chunked ? CLIENT_HELLO_11 : CLIENT_HELLO_10);
        session.useFraming(c.framing);
    };
    // Only the first c.growing bytes are sent, which stays under the session's 256 KiB limit, so
    // the grower keeps reading and holding.
    PipeSession grower(security, "alice", 256 * 1024, shared.settings());
    start(grower);
    // The beginning of a message, the rest never sent.
    std::string big = RefHost::frameMessage(
        c.framing, rpc("big", "<get-config>" + std::string(300 * 1024, 'x') + "</get-config>"));
    grower.write(big.substr(0, c.growing));
    // Holding more than the floor plus 1 KiB shows the grower holds the user's turn to grow.
    ASSERT_TRUE(shared.holdsMoreThan(shared.layout.floor + 1024))
        << "the big message holds its user's turn to grow";

    // A second session of the same user, sharing the same userKey.
    PipeSession honest(security, "alice", 256 * 1024, shared.settings());
    start(honest);
    std::string next = RefHost::frameMessage(
        c.framing, rpc("2", "<get-config>" + std::string(60 * 1024, 'y') + "</get-config>"));
    // One write of the 30 KiB request followed by 34 KiB of the next, which is about 64 KiB in
    // all; the first must be answered even though the second is incomplete and the grower holds
    // the turn.
    honest.write(RefHost::frameMessage(c.framing, rpc("1", "<get-config>" +
                                                             std::string(30 * 1024, 'z') +
                                                             "</get-config>")) +
                 next.substr(0, 34 * 1024));
    std::optional<std::string> reply = honest.receive();
    // EXPECT rather than ASSERT, so the sessions are still closed and the budget checked after a
    // failure.
    EXPECT_TRUE(reply) << "floor " << shared.layout.floor;
    if (reply) {
        EXPECT_EQ(inspect(*reply).messageId, "1");
    }
    // The big message's session ends first: a session that waited for its
    // turn to grow without a limit gets it then.

    grower.closeInput();
    // end() returns a value only if the session ended within the timeout.
    EXPECT_TRUE(grower.end());
    honest.closeInput();
    EXPECT_TRUE(honest.end());
    EXPECT_EQ(shared.budget.reserved(), 0u) << "every session gave back what it held";
    EXPECT_LE(shared.budget.peakReserved(), shared.budget.total());
}

INSTANTIATE_TEST_SUITE_P(
    Framings, SessionPipelined,
    ::testing::Values(
        // Floors of about 88 KiB: a read of 64 KiB fits, a message with
        // the rest of its read counted twice did not.
        PipelinedCase{"EndOfMessageUnder16M", Framing::EndOfMessage, 16u * 1024 * 1024,
                      92 * 1024},
        // Chunked framing holds a read and the message it fills: a floor
        // of about 170 KiB.
        PipelinedCase{"ChunkedUnder26M", Framing::Chunked, 26u * 1024 * 1024, 200 * 1024}),
    CaseName());

// What the session waits for: the lane for its hello, the lane for a message, or memory beyond the
// floor while another share holds the user's turn.
enum class WaitKind { HelloTurn, MessageTurn, Memory };
// How the wait is to end: its own deadline, or a cancel from the session's control.
enum class WaitEnd { Deadline, Cancel };

struct WaitCase {
    char const* name;
    WaitKind kind;
    Framing framing;
    WaitEnd end;
    SessionEnd expected;
};

void PrintTo(WaitCase const& c, std::ostream* os) { *os << c.name; }

class SessionWait : public SessionRun, public ::testing::WithParamInterface<WaitCase> {};

// Every wait of a session ends at its deadline or when the session is
// cancelled (closed by the daemon), whatever holds what it waits for: the
// hello's turn in the lane, a message's turn, memory beyond the floor.
// The session then ends (or refuses the message and goes on) and gives
// back everything it held.
TEST_P(SessionWait, EndsAtItsDeadlineOrOnCancelAndGivesBackWhatItHeld)
{
    // One case per wait kind, framing and way of ending; expected is the SessionEnd that run()
    // must return.
    WaitCase const& c = GetParam();
    SharedBudget shared(16u * 1024 * 1024);
    auto control = std::make_shared<RefHost::SessionControl>();
    std::atomic<bool> established{false};
    // Deadline cases get 400 ms limits; a minRate of 1 GiB per second makes the rate allowance
    // vanish, a 100 KiB message earning under 0.1 ms. Cancel cases keep the defaults, so only the
    // cancel can end their wait.
    auto adjust = [&c, &established](RefHost::SessionSettings& settings) {
        settings.onEstablished = [&established] { established = true; };
        if (c.end == WaitEnd::Deadline) {
            settings.helloTimeout = std::chrono::milliseconds(400);
            settings.writeTimeout = std::chrono::milliseconds(400);
            settings.messageTimeout = std::chrono::milliseconds(400);
            settings.minRate = 1024 * 1024 * 1024;
            if (c.kind == WaitKind::Memory) {
                settings.idleTimeout = std::chrono::milliseconds(400);
            }
        }
    };
    // What the session waits for is held by the test: the lane, or the
    // user's turn to grow beyond the floor.
    RefHost::BudgetShare other(&shared.budget, 1000);
    if (c.kind == WaitKind::Memory) {
        // One byte beyond the floor takes the user's turn to grow, so the session's message cannot
        // grow past its floor.
        ASSERT_EQ(other.hold(shared.layout.floor + 1), RefHost::WaitResult::Granted);
    }
    // The baseline: after the session ends, reserved must come back to exactly this, the other
    // share's hold included.
    std::size_t const held = shared.budget.reserved();
    if (c.kind == WaitKind::HelloTurn) {
        // Taken before the session starts, so its hello waits for a turn in the lane.
        ASSERT_EQ(shared.lane.acquire(1, {}), RefHost::WaitResult::Granted);
    }
    PipeSession session(security, "alice", 256 * 1024, shared.settings(control, adjust));
    ASSERT_TRUE(session.receive());
    session.send(c.framing == Framing::Chunked ? CLIENT_HELLO_11 : CLIENT_HELLO_10);
    std::thread writer;
    // The other kinds first let the hello through and wait for the session to be established, and
    // only then block it.
    if (c.kind != WaitKind::HelloTurn) {
        session.useFraming(c.framing);
        for (int i = 0; i < 500 && !established; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(established);
        // Beyond the floor of about 88 KiB at the second read, or (chunked,
        // a read and the message it fills) at the first; the rest fits the
        // pipe.
        std::size_t size = c.framing == Framing::Chunked ? 50 * 1024 : 100 * 1024;
        std::string message = rpc("1", "<get-config/>");
        if (c.kind == WaitKind::Memory) {
            message = rpc("1", "<get-config>" + std::string(size, 'x') + "</get-config>");
        } else {
            // The lane is taken only after the hello has passed, so the message is the thing that
            // waits for its turn.
            ASSERT_EQ(shared.lane.acquire(1, {}), RefHost::WaitResult::Granted);
        }
        // On its own thread, because a blocked session stops reading and the send can fill the
        // pipe.
        writer = std::thread([&session, message] { session.send(message); });
    }
    if (c.end == WaitEnd::Cancel) {
        // Cancelled once it waits.
        auto waiting = [&] {
            // Memory waits are counted by the budget, lane waits by the lane; cancelling only once
            // one shows up makes sure the cancel hits a wait.
            return c.kind == WaitKind::Memory ? shared.budget.waits() > 0
                                              : shared.lane.waiting() > 0;
        };
        for (int i = 0; i < 500 && !waiting(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(waiting());
        // Cancels the session as the daemon would when closing it.
        control->cancel("closed by the test");
    }
    // A message refused for want of a turn gets resource-denied, whether the wait ended at its
    // deadline or on cancel.
    if (c.kind == WaitKind::MessageTurn) {
        std::optional<std::string> reply = session.receive();
        EXPECT_TRUE(reply);
        if (reply) {
            EXPECT_EQ(inspect(*reply).errorTag, "resource-denied") << *reply;
        }
    }
    // Only the message-turn deadline cases go on after the refusal; the test checks the session is
    // still running and then ends it itself.
    if (c.expected == SessionEnd::EndOfInput) {
        EXPECT_FALSE(session.endsWithin(std::chrono::milliseconds(200)))
            << "a message refused for want of a turn leaves the session on";
        session.closeInput();
    }
    EXPECT_TRUE(session.endsWithin(std::chrono::seconds(5))) << "the wait ended";
    EXPECT_EQ(session.end(), c.expected);
    if (writer.joinable()) {
        writer.join();
    }
    // Reserved is back at the baseline: the session gave back all it held.
    EXPECT_EQ(shared.budget.reserved(), held) << "the session gave back all it held";
    EXPECT_EQ(shared.lane.waiting(), 0u);
    // The lane acquired by the test, for the hello or for the message, is released; the Memory
    // cases never took it.
    if (c.kind != WaitKind::Memory) {
        shared.lane.release();
    }
}

// Hello-turn deadlines end in Timeout, message-turn deadlines refuse and continue, memory
// deadlines end through the 400 ms idle limit, and every cancel ends in Cancelled.
INSTANTIATE_TEST_SUITE_P(
    Waits, SessionWait,
    ::testing::Values(
        WaitCase{"HelloTurnDeadline", WaitKind::HelloTurn, Framing::EndOfMessage,
                 WaitEnd::Deadline, SessionEnd::Timeout},
        WaitCase{"HelloTurnCancel", WaitKind::HelloTurn, Framing::EndOfMessage, WaitEnd::Cancel,
                 SessionEnd::Cancelled},
        WaitCase{"MessageTurnDeadlineEndOfMessage", WaitKind::MessageTurn, Framing::EndOfMessage,
                 WaitEnd::Deadline, SessionEnd::EndOfInput},
        WaitCase{"MessageTurnDeadlineChunked", WaitKind::MessageTurn, Framing::Chunked,
                 WaitEnd::Deadline, SessionEnd::EndOfInput},
        WaitCase{"MessageTurnCancelEndOfMessage", WaitKind::MessageTurn, Framing::EndOfMessage,
                 WaitEnd::Cancel, SessionEnd::Cancelled},
        WaitCase{"MessageTurnCancelChunked", WaitKind::MessageTurn, Framing::Chunked,
                 WaitEnd::Cancel, SessionEnd::Cancelled},
        WaitCase{"MemoryDeadlineEndOfMessage", WaitKind::Memory, Framing::EndOfMessage,
                 WaitEnd::Deadline, SessionEnd::Timeout},
        WaitCase{"MemoryDeadlineChunked", WaitKind::Memory, Framing::Chunked, WaitEnd::Deadline,
                 SessionEnd::Timeout},
        WaitCase{"MemoryCancelEndOfMessage", WaitKind::Memory, Framing::EndOfMessage,
                 WaitEnd::Cancel, SessionEnd::Cancelled},
        WaitCase{"MemoryCancelChunked", WaitKind::Memory, Framing::Chunked, WaitEnd::Cancel,
                 SessionEnd::Cancelled}),
    CaseName());

// ------------------------------------------------ closing a session to make room

struct RoomCase {
    // Used as the test name through CaseName.
    char const* name;
    char const* sent;   ///< what the client sent before the decision
    bool closed;        ///< the session is closed to make room
};

void PrintTo(RoomCase const& c, std::ostream* os) { *os << c.name; }

class SessionRoom : public SessionRun, public ::testing::WithParamInterface<RoomCase> {};

// The daemon closes a session to make room (the idlest of a user, however
// long it was idle) only when no request of its client reached it: bytes
// sent before the decision, read or not, keep it open, and a request among
// them is answered. The session is held between the arrival of its
// client's bytes and their read by construction: another session of its
// user holds the user's turn to grow beyond its floor, which is nothing
// here, so it waits, unread, until that one gives it back.
TEST_P(SessionRoom, IsClosedOnlyWithNoRequestOfItsClientUnanswered)
{
    // The client's bytes stop at a point set by the case, and the daemon's decision comes while
    // they wait unread.
    RoomCase const& c = GetParam();
    // Total 16 MiB, lane 0, floor 0, one session and a 1 MiB user share: with no floor, every read
    // needs the user's turn to grow.
    RefHost::MessageBudget budget(16u * 1024 * 1024, 0, 0, 1, 1024 * 1024);
    auto control = std::make_shared<RefHost::SessionControl>();
    std::atomic<bool> established{false};
    // A socket wire, because the daemon's decision uses the session's input descriptor and the
    // test shuts that descriptor down.
    PipeSession session(
        security, "alice", 256 * 1024,
        [&](RefHost::SessionSettings& settings) {
            settings.budget = &budget;
            settings.userKey = 1000;
            settings.control = control;
            settings.onEstablished = [&established] { established = true; };
        },
        Wire::Socket);
    ASSERT_TRUE(session.receive());
    session.send(CLIENT_HELLO_10);
    // Polled in 10 ms steps for up to 5 s.
    for (int i = 0; i < 500 && !established; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(established);
    RefHost::BudgetShare other(&budget, 1000);
    // Holding even one byte beyond the floor of 0 takes the user's turn, so the session cannot
    // read what arrives next.
    ASSERT_EQ(other.hold(1), RefHost::WaitResult::Granted);
    std::string const request = RefHost::frameMessage(Framing::EndOfMessage,
                                                      rpc("7", "<get-config/>"));
    std::string const sent = c.sent;
    // The sent text must be a prefix of the request, so that writing the rest below completes it.
    ASSERT_EQ(request.compare(0, sent.size(), sent), 0) << "a beginning of the request";
    if (!sent.empty()) {
        session.write(sent);
        // A budget wait shows the session noticed the bytes and is waiting for memory to read
        // them.
        for (int i = 0; i < 500 && budget.waits() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(budget.waits(), 0u) << "the session waits to read its client's bytes";
    }
    // What the daemon does to make room.
    bool const closed = control->cancelIfIdle("to make room", session.serverInput());
    if (closed) {
        ::shutdown(session.serverInput(), SHUT_RDWR);
    }
    EXPECT_EQ(closed, c.closed);
    // Holding 0 returns the user's turn, so a session left open can read its bytes.
    ASSERT_EQ(other.hold(0), RefHost::WaitResult::Granted);
    if (!c.closed) {
        // Completes the request; message-id 7 in the reply shows that the bytes held back before
        // the decision were kept.
        session.write(request.substr(sent.size()));
        std::optional<std::string> reply = session.receive();
        ASSERT_TRUE(reply) << "the request is answered";
        EXPECT_EQ(inspect(*reply).messageId, "7") << *reply;
        session.closeInput();
    }
    // Cancelled when it was closed to make room, EndOfInput otherwise; in both cases all
    // reservations are returned.
    EXPECT_EQ(session.end(), c.closed ? SessionEnd::Cancelled : SessionEnd::EndOfInput);
    EXPECT_EQ(budget.reserved(), 0u) << "the session gave back all it held";
}

// Idle sent nothing and is closed; a whole request or part of one still unread keeps the session
// open.
INSTANTIATE_TEST_SUITE_P(
    Room, SessionRoom,
    ::testing::Values(RoomCase{"Idle", "", true},
                      RoomCase{"RequestUnread",
                               "<rpc message-id=\"7\" xmlns=\"" BASE "\"><get-config/></rpc>]]>]]>",
                               false},
                      RoomCase{"PartOfARequestUnread", "<rpc message-id=\"7\" xmlns=", false}),
    CaseName());

} // namespace
