// <netconf-state> as <get> shows it, read back by libyang with the
// ietf-netconf-monitoring module that the agent serves.
#include "protocol/MonitoringSources.h"
#include "protocol/MonitoringState.h"
#include "protocol/Schemas.h"

#include "CaseName.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <gtest/gtest.h>
#include <libyang/libyang.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace RefHost::Monitoring;
using namespace std::chrono_literals;

// Macros rather than constants so adjacent literals join at compile time, as in STATE
// "/statistics/in-sessions" forming one path.
#define MONITORING "urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring"
#define STATE "/ietf-netconf-monitoring:netconf-state"

/// 2026-12-14T03:20:00Z
WallClock::time_point const kNoon = WallClock::from_time_t(1797218400);

/// libyang with ietf-netconf-monitoring from the agent's YANG folder.
class Libyang {
public:
    // Builds a context that searches REFHOST_YANG_DIR and loads the module at revision 2010-10-04;
    // either failure throws, so no test runs against a context without the module.
    Libyang()
    {
        if (ly_ctx_new(REFHOST_YANG_DIR, 0, &_context) != LY_SUCCESS) {
            throw std::runtime_error("ly_ctx_new failed");
        }
        _module = ly_ctx_load_module(_context, "ietf-netconf-monitoring", "2010-10-04", nullptr);
        if (_module == nullptr) {
            throw std::runtime_error("cannot load ietf-netconf-monitoring");
        }
    }
    // Copying is deleted so that only one object ever destroys the context.
    ~Libyang() { ly_ctx_destroy(_context); }
    Libyang(Libyang const&) = delete;
    Libyang& operator=(Libyang const&) = delete;

    ly_ctx* context() const { return _context; }
    lys_module const* module() const { return _module; }

private:
    ly_ctx* _context = nullptr;
    lys_module const* _module = nullptr;
};

// A function-local static: built on the first call, shared by every test and destroyed at exit; a
// failed load throws from the first test that reaches it.
Libyang& libyang()
{
    static Libyang theLibyang;
    return theLibyang;
}

using Tree = std::unique_ptr<lyd_node, void (*)(lyd_node*)>;

/// The rendered state read as data of the module and validated (mandatory
/// leaves, keys); null with libyang's complaint when it is refused.
Tree parse(std::string const& xml, std::string& complaint)
{
    // Strict parsing makes elements without a schema node an error, and present-only validation
    // checks mandatory leaves and keys only for modules that have data in the tree.
    lyd_node* tree = nullptr;
    LY_ERR result = lyd_parse_data_mem(libyang().context(), xml.c_str(), LYD_XML,
                                       LYD_PARSE_STRICT, LYD_VALIDATE_PRESENT, &tree);
    if (result != LY_SUCCESS) {
        char const* message = ly_errmsg(libyang().context());
        complaint = message != nullptr ? message : "refused";
        // On failure the partial tree is freed and null is returned, so the caller's Tree is empty
        // and complaint holds libyang's message.
        lyd_free_all(tree);
        tree = nullptr;
    }
    // lyd_free_all as deleter frees every sibling of the returned node, not only the first.
    return Tree(tree, lyd_free_all);
}

/// Whether a node of the tree is one that no schema node backs.
bool hasOpaqueNode(lyd_node const* tree)
{
    // Walks each top-level sibling and, through the DFS macro pair, every node below it; the first
    // node without a schema ends the walk with true.
    for (lyd_node const* top = tree; top != nullptr; top = top->next) {
        lyd_node const* node = nullptr;
        LYD_TREE_DFS_BEGIN(top, node) {
            if (node->schema == nullptr) {
                return true;
            }
            // The END macro advances node to the next node of the walk, so it must stay the last
            // statement of the body.
            LYD_TREE_DFS_END(top, node);
        }
    }
    return false;
}

/// The place of a child among the data nodes of its parent's schema.
int schemaIndex(lysc_node const* parent, std::string const& name, lysc_node const** found)
{
    // Counts the data children of parent in schema order, a null parent meaning the module's
    // top-level nodes; on no match it returns -1 and leaves *found as it was.
    int index = 0;
    for (lysc_node const* child = lys_getnext(nullptr, parent, libyang().module()->compiled, 0);
         child != nullptr; child = lys_getnext(child, parent, libyang().module()->compiled, 0)) {
        if (name == child->name) {
            *found = child;
            return index;
        }
        ++index;
    }
    return -1;
}

/// Checks that the children of every element come in the order of the
/// module's statements (libyang reorders what it reads, so the text is read
/// here).
void expectSchemaOrder(Poco::XML::Element const* element, lysc_node const* schema)
{
    // Starting at -1 lets the first child, index 0, pass; equal indexes are allowed so that
    // repeated list entries, such as several session elements, pass.
    int last = -1;
    for (Poco::XML::Node* node = element->firstChild(); node != nullptr;
         node = node->nextSibling()) {
        // Text and comment nodes between elements are skipped; only elements have a schema place.
        if (node->nodeType() != Poco::XML::Node::ELEMENT_NODE) {
            continue;
        }
        lysc_node const* childSchema = nullptr;
        int index = schemaIndex(schema, node->localName(), &childSchema);
        // An element the schema does not know ends the check of this element's remaining children,
        // since ASSERT returns from this function.
        ASSERT_GE(index, 0) << node->localName();
        EXPECT_GE(index, last) << node->localName() << " after a later sibling in "
                               << element->localName();
        last = index;
        // Recurses with the child's schema node; a leaf's element holds only text, so the
        // recursion stops there.
        expectSchemaOrder(static_cast<Poco::XML::Element const*>(node), childSchema);
    }
}

void expectSchemaOrder(std::string const& xml)
{
    // Poco keeps the elements in the order written, which the libyang tree does not.
    Poco::XML::DOMParser parser;
    Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(xml);
    lysc_node const* root = nullptr;
    // The root element must be the module's first top-level data node, and its schema node starts
    // the recursion.
    ASSERT_EQ(schemaIndex(nullptr, document->documentElement()->localName(), &root), 0);
    expectSchemaOrder(document->documentElement(), root);
}

/// The canonical value at a path of the tree; none when nothing is there.
std::optional<std::string> valueAt(lyd_node const* tree, std::string const& path)
{
    lyd_node* node = nullptr;
    // A path with nothing at it, or one libyang refuses, gives none.
    if (lyd_find_path(tree, path.c_str(), 0, &node) != LY_SUCCESS) {
        return std::nullopt;
    }
    // A node without a value, such as a container, reads as an empty string.
    char const* value = lyd_get_value(node);
    return std::string(value != nullptr ? value : "");
}

SessionInfo session(std::uint32_t id, std::string user, std::string host,
                    WallClock::time_point login, Counters counts)
{
    SessionInfo info;
    info.id = id;
    info.user = std::move(user);
    info.sourceHost = std::move(host);
    info.loginTime = login;
    info.counters = counts;
    return info;
}

/// What the daemon shows with two sessions, a lock on running, the agent's
/// modules and some traffic.
State busyAgent()
{
    // The store is loaded from the same folder as libyang's context, so the schemas list names
    // modules this test can check.
    RefHost::SchemaStore store = RefHost::SchemaStore::load(REFHOST_YANG_DIR);
    // Running is locked by session 7 at 90.25 s after kNoon; every other datastore name gets no
    // lock.
    State state = agentState(
        {"urn:ietf:params:netconf:base:1.1",
         "urn:ietf:params:xml:ns:yang:ietf-netconf?module=ietf-netconf&revision=2011-06-01"},
        &store, [](std::string const& name) -> std::optional<LockInfo> {
            if (name == "running") {
                return LockInfo{7, kNoon + 90s + 250ms};
            }
            return std::nullopt;
        });
    // No source-host: the agent does not know one (and libyang 2's store
    // of an inet:host union reads past its buffer under AddressSanitizer).
    state.sessions.push_back(session(7, "admin", "", kNoon, {5, 1, 2, 0}));
    state.sessions.push_back(session(9, "oper", "", kNoon + 1h, {1, 0, 0, 0}));
    // Started a day before kNoon; the second statistics counter is read back below as in-bad-rpcs
    // "6".
    state.statistics.startTime = kNoon - 24h;
    state.statistics.inBadHellos = 3;
    state.statistics.inSessions = 12;
    state.statistics.droppedSessions = 4;
    state.statistics.counters = {40, 6, 8, 0};
    return state;
}

TEST(MonitoringState, BusyAgentIsValidDataOfTheModuleInItsOrder)
{
    // Three separate checks: the text is valid module data, no element fell outside the schema,
    // and siblings come in the module's order.
    std::string xml = renderState(busyAgent());
    std::string complaint;
    Tree tree = parse(xml, complaint);
    ASSERT_TRUE(tree) << complaint << "\n" << xml;
    EXPECT_FALSE(hasOpaqueNode(tree.get())) << xml;
    expectSchemaOrder(xml);
}

TEST(MonitoringState, BusyAgentReadsBackAsTheSnapshot)
{
    std::string complaint;
    Tree tree = parse(renderState(busyAgent()), complaint);
    ASSERT_TRUE(tree) << complaint;
    // Each %s is filled once by schemaPath, the first with the identifier and the second with the
    // version, e.g. ietf-netconf and 2011-06-01 give
    // schema[identifier='ietf-netconf'][version='2011-06-01'][format=...]/namespace.
    std::string const schema = STATE "/schemas/schema[identifier='%s'][version='%s']"
                                     "[format='ietf-netconf-monitoring:yang']";
    auto schemaPath = [&](char const* name, char const* version, char const* leaf) {
        std::string path = schema;
        // find locates the first %s left, so the name must be filled before the version.
        path.replace(path.find("%s"), 2, name);
        path.replace(path.find("%s"), 2, version);
        return path + "/" + leaf;
    };
    // A none entry asserts the node is absent: startup has no locks container and neither session
    // has a source-host leaf.
    std::pair<std::string, std::optional<std::string>> const expected[] = {
        {STATE "/datastores/datastore[name='running']/locks/global-lock/locked-by-session", "7"},
        {STATE "/datastores/datastore[name='startup']/name", "startup"},
        {STATE "/datastores/datastore[name='startup']/locks", std::nullopt},
        {schemaPath("ietf-netconf", "2011-06-01", "namespace"),
         "urn:ietf:params:xml:ns:netconf:base:1.0"},
        {schemaPath("ietf-netconf-monitoring", "2010-10-04", "namespace"), MONITORING},
        {schemaPath("ietf-yang-types", "2013-07-15", "namespace"),
         "urn:ietf:params:xml:ns:yang:ietf-yang-types"},
        {schemaPath("ietf-inet-types", "2013-07-15", "location[.='NETCONF']"), "NETCONF"},
        {STATE "/sessions/session[session-id='7']/transport",
         "ietf-netconf-monitoring:netconf-ssh"},
        {STATE "/sessions/session[session-id='7']/source-host", std::nullopt},
        {STATE "/sessions/session[session-id='7']/out-rpc-errors", "2"},
        {STATE "/sessions/session[session-id='9']/username", "oper"},
        {STATE "/sessions/session[session-id='9']/source-host", std::nullopt},
        {STATE "/statistics/in-sessions", "12"},
        {STATE "/statistics/in-bad-rpcs", "6"},
    };
    for (auto const& [path, value] : expected) {
        EXPECT_EQ(valueAt(tree.get(), path), value) << path;
    }
}

// One rendering edge case: the state, values libyang reads back at paths, and pieces the XML text
// must and must not contain.
struct RenderCase {
    char const* name;
    State state;
    std::vector<std::pair<std::string, std::string>> values; ///< path, value read back
    std::vector<std::string> inText;                         ///< pieces of the XML
    std::vector<std::string> notInText;
};

// Prints only the case's name when gtest reports a parameter.
void PrintTo(RenderCase const& c, std::ostream* os)
{
    *os << c.name;
}

State withSession(SessionInfo info)
{
    State state;
    state.sessions.push_back(std::move(info));
    return state;
}

State withDatastore(Datastore store)
{
    State state;
    state.datastores.push_back(std::move(store));
    return state;
}

std::vector<RenderCase> renderCases()
{
    State capability;
    // A capability holding < and &; the case expects the text to show revision=&lt;1&gt;.
    capability.capabilities = {"urn:x?module=a&revision=<1>"};
    State schema;
    // Markup and quotes in identifier and namespace with an empty version; the case reads the raw
    // values back through a path keyed by version=''.
    schema.schemas = {{"m<&>\"", "", "urn:m?a&b'"}};
    State started;
    // 999 ms past kNoon; FractionOfASecondDropped expects 03:20:00Z, so the fraction is dropped
    // and not rounded up.
    started.statistics.startTime = kNoon + 999ms;
    return {
        {"Empty", State{}, {}, {"<sessions></sessions>", "<datastores></datastores>",
                                "<netconf-start-time>1970-01-01T00:00:00Z<"}, {}},
        {"UserWithMarkup", withSession(session(1, "a<&b>]]>", "", kNoon, {})),
         {{STATE "/sessions/session[session-id='1']/username", "a<&b>]]>"}},
         {"<login-time>2026-12-14T03:20:00Z<"}, {"<source-host>"}},
        {"TransportOtherThanSsh",
         withSession([] {
             // A transport other than the default; the case expects it read back as the identity
             // ietf-netconf-monitoring:netconf-tls.
             SessionInfo info = session(2, "u", "", kNoon, {});
             info.transport = "netconf-tls";
             return info;
         }()),
         {{STATE "/sessions/session[session-id='2']/transport",
           "ietf-netconf-monitoring:netconf-tls"}},
         {}, {}},
        {"CapabilityWithMarkup", capability, {}, {"revision=&lt;1&gt;"}, {}},
        {"SchemaWithQuotesAndEmptyVersion", schema,
         {{STATE "/schemas/schema[identifier='m<&>\"'][version=''][format='ietf-netconf-"
                 "monitoring:yang']/namespace",
           "urn:m?a&b'"}},
         {}, {}},
        {"DatastoreWithoutLock", withDatastore({"running", std::nullopt}),
         {{STATE "/datastores/datastore[name='running']/name", "running"}}, {}, {"<locks"}},
        {"LockOfSessionZeroAtTheEpoch", withDatastore({"startup", LockInfo{0, {}}}),
         {{STATE "/datastores/datastore[name='startup']/locks/global-lock/locked-by-session",
           "0"}},
         {"<locked-time>1970-01-01T00:00:00Z<"}, {}},
        {"FractionOfASecondDropped", started, {}, {">2026-12-14T03:20:00Z<"}, {}},
    };
}

class RenderEdge : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderEdge, ValidAndReadsBack)
{
    RenderCase const& c = GetParam();
    // Each case is rendered, must parse with no opaque node, must read back every listed value,
    // and its text must hold each piece of inText and none of notInText.
    std::string xml = renderState(c.state);
    std::string complaint;
    Tree tree = parse(xml, complaint);
    ASSERT_TRUE(tree) << complaint << "\n" << xml;
    EXPECT_FALSE(hasOpaqueNode(tree.get()));
    for (auto const& [path, value] : c.values) {
        EXPECT_EQ(valueAt(tree.get(), path), value) << path;
    }
    for (std::string const& piece : c.inText) {
        EXPECT_NE(xml.find(piece), std::string::npos) << piece << " in " << xml;
    }
    for (std::string const& piece : c.notInText) {
        EXPECT_EQ(xml.find(piece), std::string::npos) << piece << " in " << xml;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderEdge, ::testing::ValuesIn(renderCases()), CaseName());

/// Sets the local time zone for one scope (a POSIX rule: no zone files
/// needed), and restores it after.
class LocalZone {
public:
    // The previous TZ is copied into a string before setenv, which may change what getenv pointed
    // to; tzset makes the new rule take effect.
    explicit LocalZone(char const* rule)
    {
        if (char const* was = std::getenv("TZ")) {
            _was = was;
        }
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~LocalZone()
    {
        // Restores the previous rule, or unsets TZ if there was none, then tzset again so later
        // tests use it.
        if (_was) {
            ::setenv("TZ", _was->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    LocalZone(LocalZone const&) = delete;
    LocalZone& operator=(LocalZone const&) = delete;

private:
    // Empty when TZ was unset, which is kept apart from TZ set to an empty string.
    std::optional<std::string> _was;
};

TEST(MonitoringState, TimesAreUtcInAnyLocalZone)
{
    // JST-9 is nine hours ahead of UTC, so a time rendered in local time would read 12:20:00
    // instead of 03:20:00Z.
    LocalZone tokyo("JST-9");
    State state = withSession(session(1, "u", "", kNoon, {}));
    state.statistics.startTime = kNoon;
    std::string xml = renderState(state);
    EXPECT_NE(xml.find("<login-time>2026-12-14T03:20:00Z<"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<netconf-start-time>2026-12-14T03:20:00Z<"), std::string::npos) << xml;
}

TEST(MonitoringState, AgentWithoutSchemasOrLocks)
{
    // No schema store and an empty lock lookup: the state still lists running then startup, with
    // no lock on either and no schemas.
    State state = agentState({"urn:ietf:params:netconf:base:1.0"}, nullptr, {});
    EXPECT_EQ(state.capabilities, std::vector<std::string>{"urn:ietf:params:netconf:base:1.0"});
    ASSERT_EQ(state.datastores.size(), 2u);
    EXPECT_EQ(state.datastores[0].name, "running");
    EXPECT_EQ(state.datastores[1].name, "startup");
    EXPECT_FALSE(state.datastores[0].lock || state.datastores[1].lock);
    EXPECT_TRUE(state.schemas.empty());
}

struct NamespaceCase {
    char const* name;
    char const* text;
    std::optional<std::string> uri;
};

void PrintTo(NamespaceCase const& c, std::ostream* os)
{
    *os << c.name;
}

class YangNamespace : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(YangNamespace, IsTheModulesNamespaceStatement)
{
    // The namespace must be the argument of the module's own top-level statement; comments, nested
    // statements, strings, submodules and unterminated input give the cases below.
    EXPECT_EQ(yangNamespace(GetParam().text), GetParam().uri);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YangNamespace,
    ::testing::Values(
        NamespaceCase{"DoubleQuoted", "module a { namespace \"urn:a\"; prefix a; }", "urn:a"},
        NamespaceCase{"SingleQuotedAfterComments",
                      "// the namespace is x\n/* namespace \"urn:no\"; */\n"
                      "module a {\n  yang-version 1.1;\n  namespace 'urn:a';\n}",
                      "urn:a"},
        NamespaceCase{"Unquoted", "module a{namespace urn:a;}", "urn:a"},
        NamespaceCase{"NotANestedStatement",
                      "module a { prefix a; container c { namespace \"urn:no\"; }\n"
                      "  description \"namespace 'urn:no'\"; }",
                      std::nullopt},
        NamespaceCase{"Submodule", "submodule s { belongs-to a { prefix a; } }", std::nullopt},
        NamespaceCase{"UnterminatedString", "module a { namespace \"urn:a", std::nullopt},
        NamespaceCase{"UnterminatedComment", "module a { /* namespace \"urn:a\";", std::nullopt}),
    CaseName());

} // namespace
