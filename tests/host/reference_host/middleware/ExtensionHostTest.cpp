// The middleware part: loading an extension library with dlopen, the
// lifecycle calls, the portal and the services it hands out. Driven with
// purpose-built fake modules and with the real extension library.
#include "middleware/ExtensionHost.h"
#include "middleware/FileDataStore.h"
#include "middleware/SecurityService.h"

#include <host/KelReturn.h>

#include "CaseName.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <stdlib.h>

namespace fs = std::filesystem;
using RefHost::ExtensionHost;
using RefHost::LoadError;

namespace {

// The base NETCONF namespace. The real extension's endpoint must report it, and the module whose
// variant is "ok" must not serve "twiddle" in it.
#define BASE "urn:ietf:params:xml:ns:netconf:base:1.0"

// Builds the path of one purpose-built module from the build-time directory REFHOST_FAKE_DIR:
// variant "ok" gives <dir>/librefhost_fake_ok.so.
std::string fakeModule(std::string const& variant)
{
    return std::string(REFHOST_FAKE_DIR) + "/librefhost_fake_" + variant + ".so";
}

/// Keeps a fake module loaded across the host's dlclose so that its record
/// of events can be read afterwards.
class EventReader {
public:
    // Opens the module itself before the host does. The dynamic loader counts references, so the
    // library stays mapped after the host's dlclose and its record can still be read.
    // fakeExtensionReset is called only when the module exports it.
    explicit EventReader(std::string const& path) : _handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (_handle != nullptr) {
            _events = reinterpret_cast<char const* (*)()>(::dlsym(_handle, "fakeExtensionEvents"));
            auto reset = reinterpret_cast<void (*)()>(::dlsym(_handle, "fakeExtensionReset"));
            if (reset != nullptr) {
                reset();
            }
        }
    }
    ~EventReader()
    {
        if (_handle != nullptr) {
            ::dlclose(_handle);
        }
    }
    // False when the module could not be opened or does not export fakeExtensionEvents.
    bool ok() const { return _events != nullptr; }
    // Copies the module's text at each call, so a record read while the host lives can be compared
    // with one read after its scope ends.
    std::string events() const { return _events(); }

private:
    void* _handle;
    char const* (*_events)() = nullptr;
};

class HostTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the directory's real name. The
    // single rule line names alice and copy-config; the real-extension test relies on it to refuse
    // mallory and admit alice.
    void SetUp() override
    {
        char pattern[] = "/tmp/refhost-host-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        std::istringstream rules("alice :netconf:regexp:copy-config\n");
        store = std::make_unique<RefHost::FileDataStore>(dir.string());
        security = std::make_unique<RefHost::SecurityService>(RefHost::AccessRules::parse(rules, "rules"));
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::unique_ptr<RefHost::FileDataStore> store;
    std::unique_ptr<RefHost::SecurityService> security;
};

// The part every load starts with. nemEvents also appears in the DescriptorFails row before the
// undo steps, so it is recorded before getKelNemValues's result is checked.
std::string const initEvents = "init,portal3:3,portal1:yes,portal2:null";
std::string const nemEvents =
    "nem,security:0=KelOamSpiSecurityManagement,security-any:0=KelOamSpiSecurityManagement,"
    "security-other:-2,store:0=TavOamSpiDataStore,store-v2:-2,log:-2";

// The record is read twice. Inside the scope it shows init, register and start in that order.
// After the scope it shows stop, terminate and unregister added in reverse.
TEST_F(HostTest, LoadsStartsAndUnloadsInTheMiddlewareOrder)
{
    EventReader reader(fakeModule("ok"));
    ASSERT_TRUE(reader.ok());
    {
        ExtensionHost host(*store, *security);
        host.load(fakeModule("ok"));
        EXPECT_EQ(reader.events(), initEvents + ",register:0,start:1," + nemEvents);
        RefHost::ExtensionEndpoint const& endpoint = host.endpoint();
        EXPECT_EQ(endpoint.componentName, "FakeExtension");
        EXPECT_EQ(endpoint.operations, (std::vector<std::string>{"frob", "twiddle"}));
        EXPECT_EQ(endpoint.namespaceUri, "urn:fake");
        EXPECT_EQ(endpoint.capabilities, (std::vector<std::string>{"urn:fake:cap:1.0"}));
        // Both the namespace and the operation must match. A listed operation in the base
        // namespace is refused, and so is an unlisted operation in "urn:fake".
        EXPECT_TRUE(endpoint.serves("urn:fake", "twiddle"));
        EXPECT_FALSE(endpoint.serves(BASE, "twiddle"));
        EXPECT_FALSE(endpoint.serves("urn:fake", "copy-config"));
        // An empty string from unload means it succeeded.
        EXPECT_EQ(host.unload(), "");
        EXPECT_FALSE(host.loaded());
    }
    EXPECT_EQ(reader.events(), initEvents + ",register:0,start:1," + nemEvents +
                                   ",stop:2,terminate,unregister:0");
}

// With no call to unload, destroying the host must still add the same stop, terminate, unregister
// tail.
TEST_F(HostTest, DestructionUnloads)
{
    EventReader reader(fakeModule("ok"));
    ASSERT_TRUE(reader.ok());
    {
        ExtensionHost host(*store, *security);
        host.load(fakeModule("ok"));
    }
    EXPECT_EQ(reader.events(), initEvents + ",register:0,start:1," + nemEvents +
                                   ",stop:2,terminate,unregister:0");
}

// One row per failing variant. It holds the exact LoadError text and the full record, which shows
// which steps were undone.
struct LoadFailure {
    char const* name;
    std::string variant;
    std::string message; ///< "%P" stands for the module's path
    std::string events;  ///< after the failed load
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(LoadFailure const& c, std::ostream* os)
{
    *os << c.name;
}

class LoadFailureTest : public HostTest, public ::testing::WithParamInterface<LoadFailure> {};

// Each failure names the file and what failed, and undoes what was done:
// a started component is stopped, an initialised library terminated, and
// the library closed.
TEST_P(LoadFailureTest, ReportsWhatFailedAndUndoesTheSteps)
{
    LoadFailure const& c = GetParam();
    std::string path = fakeModule(c.variant);
    EventReader reader(path);
    ASSERT_TRUE(reader.ok());
    std::string expected = c.message;
    // Puts the module's path in place of the one "%P". For example, "extension %P: ..." becomes
    // "extension <dir>/librefhost_fake_no_api.so: ...".
    expected.replace(expected.find("%P"), 2, path);
    ExtensionHost host(*store, *security);
    try {
        host.load(path);
        FAIL() << "loaded";
    } catch (LoadError const& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    // After any failure the host reports nothing loaded.
    EXPECT_FALSE(host.loaded());
    EXPECT_EQ(reader.events(), c.events);
}

// Each variant fails one step later than the one before, and the undo grows to match. unregister
// gives -4 where no component registered. start_fails has no stop, while no_api, which did start,
// ends with "stop:2,terminate,unregister:0".
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailureTest,
    ::testing::ValuesIn(std::vector<LoadFailure>{
        {"InitFails", "init_fails",
         "extension %P: tavLCMinit failed with code -7 (" +
             std::string(Kel::KelReturn::strerror(-7)) + ")",
         initEvents + ",terminate,unregister:-4"},
        {"NoRegistration", "no_register",
         "extension %P: tavLCMinit returned 0 but registered no component",
         initEvents + ",terminate,unregister:-4"},
        {"WrongRecordVersion", "wrong_record",
         "extension %P: component FakeExtension registered a record of TavMgmtSpiComponent "
         "version 1, not TavMgmtSpiComponent version 2",
         initEvents + ",register:0,terminate,unregister:0"},
        {"StartFails", "start_fails",
         "extension %P: start of component FakeExtension failed with code -8 (" +
             std::string(Kel::KelReturn::strerror(-8)) + ")",
         initEvents + ",register:0,start:1,terminate,unregister:0"},
        {"NoInterfaceRecord", "no_api",
         "extension %P: component FakeExtension provides no interface KelNetconfExtensionsApi "
         "version 1",
         initEvents + ",register:0,start:1,stop:2,terminate,unregister:0"},
        {"DescriptorFails", "nem_fails",
         "extension %P: getKelNemValues of FakeExtension failed with code -1",
         initEvents + ",register:0,start:1," + nemEvents + ",stop:2,terminate,unregister:0"},
    }),
    CaseName());

// The empty record shows the missing symbol is found before any lifecycle call. The message is a
// fixed prefix followed by the dynamic loader's own text.
TEST_F(HostTest, MissingSymbolNamesTheSymbolAndTheDynamicLoaderText)
{
    std::string path = fakeModule("no_terminate");
    EventReader reader(path);
    ExtensionHost host(*store, *security);
    try {
        host.load(path);
        FAIL() << "loaded";
    } catch (LoadError const& e) {
        std::string prefix = "extension " + path + ": symbol tavLCMterminate not found: ";
        std::string text = e.what();
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        EXPECT_NE(text.find("undefined symbol: tavLCMterminate"), std::string::npos) << text;
    }
    // reader.ok() is not asserted here; the record is read from whatever the module exports.
    EXPECT_EQ(reader.events(), "") << "tavLCMinit must not run";
}

// The loader's text after the prefix repeats the path itself.
TEST_F(HostTest, MissingFileNamesTheFileAndTheDynamicLoaderText)
{
    ExtensionHost host(*store, *security);
    try {
        host.load("/nonexistent/libx.so");
        FAIL() << "loaded";
    } catch (LoadError const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot load extension /nonexistent/libx.so: /nonexistent/libx.so: cannot open "
                  "shared object file: No such file or directory");
    }
}

// While one host lives, constructing a second throws std::logic_error.
TEST_F(HostTest, OnlyOneHostAtATime)
{
    ExtensionHost host(*store, *security);
    EXPECT_THROW(ExtensionHost(*store, *security), std::logic_error);
}

// ------------------------------------------------ the real extension

struct Reply {
    // The code returned by execute, and the text passed to sendReply.
    int result = -2;
    std::string body;
};

// Recovers the Reply that run stored in agentRequest and keeps the reply text.
int captureReply(KelNetconfApiContext_1* context, char const* text)
{
    static_cast<Reply*>(context->agentRequest)->body = text;
    return 0;
}

// Builds a zeroed context for one request. requesterName points into user, so user must outlive
// the execute call.
Reply run(RefHost::ExtensionEndpoint const& endpoint, std::string const& request,
          std::string const& user, std::uint64_t handle)
{
    Reply reply;
    KelNetconfApiContext_1 context{};
    context.requesterId = 1;
    context.requesterName = user.c_str();
    context.agentRequest = &reply;
    context.securityHandle = handle;
    context.sendReply = captureReply;
    reply.result = endpoint.api->execute(request.c_str(), &context);
    return reply;
}

TEST_F(HostTest, RealExtensionCopiesThroughTheServedDataStore)
{
    // Written straight into the store's directory, so the extension's copy reads it through the
    // FileDataStore the host was given.
    std::ofstream(dir / "running.xml") << "<config/>\n";
    ExtensionHost host(*store, *security);
    host.load(REFHOST_EXTENSION);
    RefHost::ExtensionEndpoint const& endpoint = host.endpoint();
    EXPECT_EQ(endpoint.operations, (std::vector<std::string>{"copy-config", "delete-config"}));
    EXPECT_EQ(endpoint.namespaceUri, BASE);
    EXPECT_EQ(endpoint.capabilities,
              (std::vector<std::string>{"urn:ietf:params:netconf:capability:startup:1.0"}));

    std::string copy = "<copy-config xmlns=\"" BASE "\"><target><startup/></target><source>"
                       "<running/></source></copy-config>";
    // mallory's copy still returns 0 from execute. The refusal travels as an access-denied error
    // in the reply body, and no startup.xml is made.
    std::uint64_t mallory = security->openSession("mallory");
    Reply refused = run(endpoint, copy, "mallory", mallory);
    EXPECT_EQ(refused.result, 0);
    EXPECT_NE(refused.body.find("<error-tag>access-denied</error-tag>"), std::string::npos)
        << refused.body;
    EXPECT_FALSE(fs::exists(dir / "startup.xml"));

    std::uint64_t alice = security->openSession("alice");
    // alice's session is allowed: the reply is "<ok/>", and startup.xml's first line equals
    // running's.
    Reply done = run(endpoint, copy, "alice", alice);
    EXPECT_EQ(done.result, 0);
    EXPECT_EQ(done.body, "<ok/>\n");
    std::ifstream copied(dir / "startup.xml");
    std::string line;
    std::getline(copied, line);
    EXPECT_EQ(line, "<config/>");
    EXPECT_EQ(host.unload(), "");
}

} // namespace
