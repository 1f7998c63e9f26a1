// The dispatcher's table of operations: routing, rights, and the locks of
// the datastores as two sessions of one daemon meet them.
#include "protocol/Dispatcher.h"

#include "middleware/SecurityService.h"
#include "protocol/LockTable.h"
#include "protocol/Replies.h"
#include "protocol/Schemas.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>

#include "CaseName.h"
#include "TestPeer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// BASE and MONITORING are macros, not string constants, so that they can be pasted into string
// literals by adjacent-literal concatenation, as rpc(), getSchema and the namespaced lock case do.
#define BASE "urn:ietf:params:xml:ns:netconf:base:1.0"
#define MONITORING "urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring"

// Global count of calls that reached the fake extension; SetUp resets it to zero because every
// test in the process shares it.
int executeCalls = 0;

// Stands in for the extension's execute entry: it counts the call and answers with a bare <ok/>
// through the context's own sendReply, so any operation handed on shows up as body "ok" and one
// more executeCalls.
int fakeExecute(char const*, KelNetconfApiContext_1* context)
{
    ++executeCalls;
    return context->sendReply(context, "<ok/>\n");
}

// Returns 0 and leaves the out pointer untouched.
int fakeDescriptor(KelNEMValue_1**) { return 0; }

// The extension's table: two name fields, a version, then the descriptor and execute entries
// defined above.
KelNetconfExtensionsApi_1 fakeApi = {"Fake", "KelNetconfExtensionsApi", "1", fakeDescriptor,
                                     fakeExecute};

RefHost::ExtensionEndpoint fakeEndpoint()
{
    // The endpoint claims copy-config and delete-config, so only those two operations are routed
    // to fakeExecute; every other operation is answered by the dispatcher itself or refused.
    return RefHost::TestPeer::endpointOf(&fakeApi, "Fake", {"copy-config", "delete-config"});
}

// admin may run the agent's operations, reader only get-config (an
// operation registered by the test, as the reading operations are), nobody
// is unknown to the rules.
RefHost::AccessRules rules()
{
    // No line grants copy-config or delete-config, yet reader's copy-config still reaches the
    // extension, which shows that the agent does not check the rules for operations it hands on;
    // admin2 may only lock and unlock.
    std::istringstream text(
        "admin :netconf:regexp:lock :netconf:regexp:unlock :netconf:regexp:edit-config\n"
        "admin :netconf:regexp:get-schema\n"
        "admin2 :netconf:regexp:lock :netconf:regexp:unlock\n"
        "reader :netconf:regexp:get-config\n");
    return RefHost::AccessRules::parse(text, "rules");
}

// Flattened view of a reply: fields stay empty when the reply's first element is <ok/> or <data>,
// so tests can compare strings directly.
struct ReplyView {
    std::string body;     ///< local name of the first element of the reply
    std::string errorTag; ///< of an rpc-error
    std::string errorType;
    std::string sessionIdInfo; ///< error-info/session-id
};

using DocumentPtr = Poco::AutoPtr<Poco::XML::Document>;

// Gives an empty string both for a null element and for a missing child, which lets inspect pass a
// possibly absent error-info straight in.
std::string childText(Poco::XML::Element* element, char const* name)
{
    Poco::XML::Element* child = element ? element->getChildElementNS(BASE, name) : nullptr;
    return child ? child->innerText() : std::string();
}

// Namespace processing is switched on so that getChildElementNS can match children by the BASE
// namespace URI rather than by prefix; the loop skips text nodes and records only the first
// element child of the reply.
ReplyView inspect(std::string const& reply)
{
    Poco::XML::DOMParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    DocumentPtr document = parser.parseString(reply);
    ReplyView view;
    for (Poco::XML::Node* child = document->documentElement()->firstChild(); child != nullptr;
         child = child->nextSibling()) {
        if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE) {
            auto* element = static_cast<Poco::XML::Element*>(child);
            view.body = element->localName();
            view.errorTag = childText(element, "error-tag");
            view.errorType = childText(element, "error-type");
            // For rpc-errors without error-info, getChildElementNS returns null and childText
            // turns that into an empty sessionIdInfo.
            view.sessionIdInfo = childText(element->getChildElementNS(BASE, "error-info"),
                                           "session-id");
            break;
        }
    }
    return view;
}

// Wraps an operation in an rpc with message-id 1 and BASE as the default namespace, so inner
// elements are in the base namespace unless they declare their own.
std::string rpc(std::string const& operation)
{
    return "<rpc message-id=\"1\" xmlns=\"" BASE "\">" + operation + "</rpc>";
}

std::string const lockStartup = rpc("<lock><target><startup/></target></lock>");
std::string const unlockStartup = rpc("<unlock><target><startup/></target></unlock>");
// A write into startup, the datastore that the lock tests hold, with running as its source.
std::string const copyIntoStartup =
    rpc("<copy-config><target><startup/></target><source><running/></source></copy-config>");

class DispatcherTest : public ::testing::Test {
protected:
    // get-config is registered with Right::ByRules, so the rules decide it: reader is granted it
    // and admin is not, which makes RegisteredGetConfigRefused fail for admin.
    void SetUp() override
    {
        executeCalls = 0;
        dispatcher.registerOperation({"get-config", BASE, RefHost::Right::ByRules,
                                      [](RefHost::OperationCall& call) {
                                          return RefHost::dataReply(&call.rpc, "<data/>");
                                      }});
    }

    // Opens a security session for the user under the given session id and keeps its handle, which
    // the dispatcher receives with each message.
    RefHost::Requester open(std::string const& user, std::uint32_t sessionId)
    {
        RefHost::Requester requester;
        requester.sessionId = sessionId;
        requester.user = user;
        requester.securityHandle = security.openSession(user, sessionId);
        return requester;
    }

    ReplyView ask(RefHost::Requester const& requester, std::string const& message)
    {
        // The close flag is ignored here; only the parameterised route test checks it.
        bool close = false;
        return inspect(dispatcher.answer(message, requester, close));
    }

    // Members are initialised in declaration order, so security, endpoint, locks and schemas exist
    // before the dispatcher that is built from them.
    RefHost::SecurityService security{rules()};
    RefHost::ExtensionEndpoint endpoint = fakeEndpoint();
    RefHost::LockTable locks;
    // The store holds a single module, ietf-netconf, which is exactly what getSchema asks for.
    RefHost::SchemaStore schemas{{{"ietf-netconf", "2011-06-01", "module ietf-netconf {}"}}};
    RefHost::Dispatcher dispatcher{endpoint, security, locks, &schemas, 256};
};

// One routing case: the expected first element of the reply, its error-tag, how many calls reached
// the extension, and whether the session should close.
struct RouteCase {
    char const* name;
    char const* user;
    std::string message;
    std::string body;     ///< "ok", "data" or "rpc-error"
    std::string errorTag; ///< of the rpc-error
    int executeCalls;     ///< calls that reached the extension
    bool close = false;
};

// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(RouteCase const& c, std::ostream* os)
{
    *os << c.name;
}

class DispatcherRoute : public DispatcherTest, public ::testing::WithParamInterface<RouteCase> {};

// Each operation by a user who may run it and by one who may not.
TEST_P(DispatcherRoute, AnswersAsTheTableAndTheRulesSay)
{
    // Every case runs in a fresh fixture under session 7, so no locks carry over between cases.
    RouteCase const& c = GetParam();
    bool close = false;
    ReplyView view = inspect(dispatcher.answer(c.message, open(c.user, 7), close));
    EXPECT_EQ(view.body, c.body);
    EXPECT_EQ(view.errorTag, c.errorTag);
    EXPECT_EQ(executeCalls, c.executeCalls);
    EXPECT_EQ(close, c.close);
}

std::string const getSchema =
    rpc("<get-schema xmlns=\"" MONITORING "\"><identifier>ietf-netconf</identifier></get-schema>");
std::string const editConfig =
    rpc("<edit-config><target><running/></target><config/></edit-config>");

// In these cases, rights are checked before anything else: EditConfigAllowed passes the rules but
// gets operation-not-supported, while candidate and url lock targets and a startup element in
// another namespace get invalid-value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherRoute,
    ::testing::ValuesIn(std::vector<RouteCase>{
        {"CloseSessionByAnyone", "nobody", rpc("<close-session/>"), "ok", "", 0, true},
        {"LockAllowed", "admin", lockStartup, "ok", "", 0},
        {"LockRefused", "reader", lockStartup, "rpc-error", "access-denied", 0},
        {"LockInNoNamespace", "admin",
         "<nc:rpc message-id=\"1\" xmlns:nc=\"" BASE "\"><lock><target><running/></target>"
         "</lock></nc:rpc>",
         "ok", "", 0},
        {"UnlockRefused", "reader", unlockStartup, "rpc-error", "access-denied", 0},
        {"UnlockOfNothing", "admin", unlockStartup, "rpc-error", "operation-failed", 0},
        {"EditConfigAllowed", "admin", editConfig, "rpc-error", "operation-not-supported", 0},
        {"EditConfigRefused", "reader", editConfig, "rpc-error", "access-denied", 0},
        {"GetSchemaAllowed", "admin", getSchema, "data", "", 0},
        {"GetSchemaRefused", "reader", getSchema, "rpc-error", "access-denied", 0},
        {"RegisteredGetConfigAllowed", "reader", rpc("<get-config/>"), "data", "", 0},
        {"RegisteredGetConfigRefused", "admin", rpc("<get-config/>"), "rpc-error",
         "access-denied", 0},
        {"UnknownUserRefused", "nobody", lockStartup, "rpc-error", "access-denied", 0},
        // The extension asks the rules itself: the agent hands it on.
        {"ExtensionOperationHandedOn", "reader", copyIntoStartup, "ok", "", 1},
        {"LockOfCandidate", "admin", rpc("<lock><target><candidate/></target></lock>"),
         "rpc-error", "invalid-value", 0},
        {"LockOfAUrl", "admin",
         rpc("<lock><target><url>file:///x</url></target></lock>"), "rpc-error",
         "invalid-value", 0},
        {"LockWithoutTarget", "admin", rpc("<lock/>"), "rpc-error", "missing-element", 0},
        {"LockTargetInAnotherNamespace", "admin",
         rpc("<lock><target><startup xmlns=\"urn:x\"/></target></lock>"), "rpc-error",
         "invalid-value", 0},
        {"UnknownBaseOperation", "admin", rpc("<commit/>"), "rpc-error",
         "operation-not-supported", 0},
        {"UnknownNamespace", "admin", rpc("<lock xmlns=\"urn:x\"/>"), "rpc-error",
         "unknown-namespace", 0},
    }),
    CaseName());

// Two sessions: only the holder changes or unlocks a locked datastore.
TEST_F(DispatcherTest, ALockedDatastoreIsTheHoldersAlone)
{
    // Two users with different session ids, both allowed to lock, so only the lock table can tell
    // them apart.
    RefHost::Requester a = open("admin", 1);
    RefHost::Requester b = open("admin2", 2);
    EXPECT_EQ(ask(a, lockStartup).body, "ok");

    // The refusal names the holder, session 1, in error-info.
    ReplyView denied = ask(b, lockStartup);
    EXPECT_EQ(denied.errorTag, "lock-denied");
    EXPECT_EQ(denied.sessionIdInfo, "1");
    // Locking a second time is refused even for the holder, again naming session 1.
    EXPECT_EQ(ask(a, lockStartup).sessionIdInfo, "1") << "a second lock by the holder";

    // Three writes to startup, the last naming it through a prefix bound to BASE, so the target is
    // recognised by namespace and not by spelling.
    for (std::string const& write :
         {copyIntoStartup, rpc("<delete-config><target><startup/></target></delete-config>"),
          rpc("<copy-config><target><nc:startup xmlns:nc=\"" BASE "\"/></target>"
              "<source><running/></source></copy-config>")}) {
        ReplyView refused = ask(b, write);
        EXPECT_EQ(refused.errorTag, "in-use") << write;
        EXPECT_EQ(refused.errorType, "protocol");
    }
    EXPECT_EQ(executeCalls, 0) << "a refused write never reaches the extension";

    // Another datastore, and the holder's own writes, go on.
    EXPECT_EQ(ask(b, rpc("<copy-config><target><running/></target><source><startup/>"
                         "</source></copy-config>"))
                  .body,
              "ok");
    // executeCalls is 2: b's copy into running and then a's copy into startup.
    EXPECT_EQ(ask(a, copyIntoStartup).body, "ok");
    EXPECT_EQ(executeCalls, 2);

    // b does not hold the lock, so its unlock fails; after a unlocks, the datastore is free for b.
    EXPECT_EQ(ask(b, unlockStartup).errorTag, "operation-failed");
    EXPECT_EQ(ask(a, unlockStartup).body, "ok");
    EXPECT_EQ(ask(b, lockStartup).body, "ok");
}

// A target the agent cannot name goes on to the extension, which refuses
// it with its own errors.
TEST_F(DispatcherTest, AWriteWithATargetTheAgentCannotNameGoesToTheExtension)
{
    // a holds the startup lock throughout; b's writes below would get in-use if the agent could
    // see that they aim at startup.
    RefHost::Requester a = open("admin", 1);
    RefHost::Requester b = open("admin2", 2);
    ASSERT_EQ(ask(a, lockStartup).body, "ok");
    // Without a target, with a url target, and with an empty target, the agent finds no datastore
    // whose lock it can check, so each write goes to the fake extension, which answers ok.
    for (std::string const& write :
         {rpc("<copy-config><source><running/></source></copy-config>"),
          rpc("<copy-config><target><url>file:///x</url></target></copy-config>"),
          rpc("<delete-config><target/></delete-config>")}) {
        EXPECT_EQ(ask(b, write).body, "ok") << write;
    }
    EXPECT_EQ(executeCalls, 3);
}

} // namespace
