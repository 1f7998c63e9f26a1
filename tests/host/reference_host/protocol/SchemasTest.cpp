// The agent's YANG modules: the folder they are read from and <get-schema>.
#include "protocol/Schemas.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The ietf-netconf-monitoring namespace, kept as a macro so that adjacent string literals can
// splice it into the XML at compile time.
#define MONITORING "urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring"

// Module a has a single revision, and its text holds <, & and >, so every reply for it shows the
// escaping. Module b has two revisions, so asking for b without a version is ambiguous.
RefHost::SchemaStore testStore()
{
    return RefHost::SchemaStore({{"a", "2020-01-01", "module a { description \"<&>\"; }"},
                                 {"b", "2019-01-01", "module b { /* old */ }"},
                                 {"b", "2020-01-01", "module b { /* new */ }"}});
}

// Makes the monitoring namespace the default namespace, so unprefixed parameter elements belong to
// it unless a case declares otherwise.
std::string getSchema(std::string const& parameters)
{
    return "<get-schema xmlns=\"" MONITORING "\">" + parameters + "</get-schema>";
}

// An empty errorTag means the request must be served and only body is compared. Otherwise only the
// error tag name and info are compared.
struct GetSchemaCase {
    char const* name;
    std::string element;
    std::string body;     ///< the whole reply body when served
    std::string errorTag; ///< otherwise
    // Expected error-info content, such as a bad-element naming the offending parameter; empty
    // when the error carries none.
    std::string info;
};

// Lets gtest print a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(GetSchemaCase const& c, std::ostream* os)
{
    *os << c.name;
}

class GetSchema : public ::testing::TestWithParam<GetSchemaCase> {};

TEST_P(GetSchema, ServesOrRefusesAsRfc6022Says)
{
    GetSchemaCase const& c = GetParam();
    RefHost::SchemaAnswer answer = testStore().getSchema(c.element);
    if (c.errorTag.empty()) {
        // The streamed message is only evaluated when the assertion fails, which is exactly when
        // problem is set and can be dereferenced.
        ASSERT_FALSE(answer.problem) << answer.problem->message;
        EXPECT_EQ(answer.body, c.body);
        return;
    }
    ASSERT_TRUE(answer.problem);
    EXPECT_EQ(KelNetconfAgent::errorTagName(answer.problem->tag), c.errorTag);
    EXPECT_EQ(answer.problem->info, c.info);
}

// Module a's reply: the text with <, & and > escaped as entities, followed by a newline.
std::string const dataA = "<data xmlns=\"" MONITORING "\">module a { description "
                          "\"&lt;&amp;&gt;\"; }</data>\n";

// Whitespace around the identifier is ignored, and an empty version matches any revision. The
// format value is read as a prefixed name resolved through its own namespace declarations, so
// m:yang bound to the monitoring namespace is accepted while x:yang bound to urn:x is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetSchema,
    ::testing::ValuesIn(std::vector<GetSchemaCase>{
        {"ByIdentifier", getSchema("<identifier>a</identifier>"), dataA, "", ""},
        {"IdentifierWithSpace", getSchema("<identifier>\n  a\n</identifier>"), dataA, "", ""},
        {"ByVersion", getSchema("<identifier>b</identifier><version>2019-01-01</version>"),
         "<data xmlns=\"" MONITORING "\">module b { /* old */ }</data>\n", "", ""},
        {"EmptyVersionIsAny", getSchema("<identifier>a</identifier><version/>"), dataA, "", ""},
        {"FormatYang", getSchema("<identifier>a</identifier><format>yang</format>"), dataA, "",
         ""},
        {"FormatPrefixed",
         getSchema("<identifier>a</identifier><format xmlns:m=\"" MONITORING "\">m:yang</format>"),
         dataA, "", ""},
        {"PrefixedElements",
         "<m:get-schema xmlns:m=\"" MONITORING "\"><m:identifier>a</m:identifier>"
         "<m:format>m:yang</m:format></m:get-schema>",
         dataA, "", ""},
        {"TwoVersionsMatch", getSchema("<identifier>b</identifier>"), "", "operation-failed", ""},
        {"UnknownIdentifier", getSchema("<identifier>c</identifier>"), "", "invalid-value",
         "<bad-element>identifier</bad-element>"},
        {"UnknownVersion", getSchema("<identifier>a</identifier><version>1999-01-01</version>"),
         "", "invalid-value", "<bad-element>version</bad-element>"},
        {"FormatYin", getSchema("<identifier>a</identifier><format>yin</format>"), "",
         "invalid-value", "<bad-element>format</bad-element>"},
        {"FormatOfAnotherModule",
         getSchema("<identifier>a</identifier><format xmlns:x=\"urn:x\">x:yang</format>"), "",
         "invalid-value", "<bad-element>format</bad-element>"},
        {"NoIdentifier", getSchema("<version>2020-01-01</version>"), "", "missing-element",
         "<bad-element>identifier</bad-element>"},
        {"UnknownParameter", getSchema("<identifier>a</identifier><filter/>"), "",
         "unknown-element", "<bad-element>filter</bad-element>"},
        {"ParameterInAnotherNamespace",
         getSchema("<identifier xmlns=\"urn:x\">a</identifier>"), "", "unknown-element",
         "<bad-element>identifier</bad-element>"},
        {"RepeatedParameter", getSchema("<identifier>a</identifier><identifier>b</identifier>"),
         "", "bad-element", "<bad-element>identifier</bad-element>"},
    }),
    CaseName());

// Reads the file as raw bytes. A file that cannot be opened yields an empty string, which then
// fails the comparison.
std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every module of the shipped folder is served byte for byte (after the
// reply's escaping is undone by a parse, which the e2e tests do), including
// the two the hello advertises.
TEST(SchemaFolder, ServesEveryShippedModule)
{
    RefHost::SchemaStore store = RefHost::SchemaStore::load(REFHOST_YANG_DIR);
    std::vector<std::string> names;
    for (RefHost::SchemaModule const& module : store.modules()) {
        names.push_back(module.name + "@" + module.revision);
        EXPECT_EQ(module.text,
                  readFile(std::string(REFHOST_YANG_DIR) + "/" + names.back() + ".yang"));
        RefHost::SchemaAnswer answer = store.getSchema(
            getSchema("<identifier>" + module.name + "</identifier><version>" + module.revision +
                      "</version><format>yang</format>"));
        ASSERT_FALSE(answer.problem) << names.back();
        // rfind with position 0 can only match at the start, so this checks that the body begins
        // with the data element followed by the module's own text.
        EXPECT_EQ(answer.body.rfind("<data xmlns=\"" MONITORING "\">module " + module.name, 0),
                  0u)
            << names.back();
    }
    // The expected names are in byte order, because '-' sorts before '@'. This check therefore
    // also fixes the order in which modules() lists them.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "ietf-inet-types@2013-07-15", "ietf-netconf-monitoring@2010-10-04",
                         "ietf-netconf@2011-06-01", "ietf-yang-types@2013-07-15"}));
    // Takes the text between "?module=" (8 characters) and "&revision=". For example,
    // "...?module=ietf-netconf&revision=2011-06-01" yields ietf-netconf. Asking without a version
    // must succeed, so each advertised module has one revision in the folder.
    for (std::string const& capability : RefHost::moduleCapabilities()) {
        std::size_t module = capability.find("?module=") + 8;
        std::size_t revision = capability.find("&revision=");
        std::string name = capability.substr(module, revision - module);
        EXPECT_FALSE(store.getSchema(getSchema("<identifier>" + name + "</identifier>")).problem)
            << capability;
    }
}

// Gives each test a fresh directory made by mkdtemp, which fills in the XXXXXX in place. TearDown
// removes only the files recorded by write before removing the directory.
class BadFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/refhost-yang-XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        dir = path;
    }
    void TearDown() override
    {
        for (std::string const& file : files) {
            std::remove((dir + "/" + file).c_str());
        }
        ::rmdir(dir.c_str());
    }
    void write(std::string const& name, std::string const& text)
    {
        // The temporary stream is closed at the end of this statement, so load sees the whole
        // text.
        std::ofstream(dir + "/" + name) << text;
        files.push_back(name);
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(BadFolder, IsRefusedWithItsName)
{
    // Returns the message of the runtime_error thrown by load, or an empty string when the folder
    // loads.
    auto message = [&]() -> std::string {
        try {
            RefHost::SchemaStore::load(dir);
        } catch (std::runtime_error const& e) {
            return e.what();
        }
        return "";
    };
    // A folder holding ietf-netconf but not ietf-netconf-monitoring is refused, and the message
    // names the missing file.
    write("ietf-netconf@2011-06-01.yang", "module ietf-netconf {}");
    EXPECT_NE(message().find("has no ietf-netconf-monitoring@2010-10-04.yang"), std::string::npos);
    write("ietf-netconf-monitoring@2010-10-04.yang", "module ietf-netconf-monitoring {}");
    EXPECT_EQ(message(), "");
    // A file without @REVISION in its name is refused. The message names both that file and the
    // folder.
    write("no-revision.yang", "module x {}");
    EXPECT_NE(message().find("no-revision.yang is not named NAME@REVISION.yang"),
              std::string::npos);
    EXPECT_NE(message().find(dir), std::string::npos);
    // A folder that does not exist is refused with the same exception type.
    EXPECT_THROW(RefHost::SchemaStore::load(dir + "/absent"), std::runtime_error);
}

} // namespace
