// The rules file and the security-management service that decides with it.
#include "middleware/AccessRules.h"
#include "middleware/SecurityService.h"

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>
#include <host/KelReturn.h>

#include "CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using RefHost::AccessRules;
using RefHost::SecurityService;

namespace {

// The two actions the sample rules grant. They are kept as constants so the queries compare
// against exactly the text in the rules.
constexpr char const* kCopy = ":netconf:regexp:copy-config";
constexpr char const* kDelete = ":netconf:regexp:delete-config";

// Parses rules from a string under the source name "rules". Every error message begins with that
// name, as in "rules:3: control character in line".
AccessRules parse(std::string const& text)
{
    std::istringstream input(text);
    return AccessRules::parse(input, "rules");
}

// Each line exercises one rule of the format. Blank lines and indented comment lines are skipped.
// Leading spaces, tabs, runs of spaces and a trailing CR only separate words. A user may appear
// with no actions, or on several lines whose actions add up. A # ends the line's text wherever it
// appears, even after a name or inside a word.
std::string const sampleRules = "# who may do what\n"
                                "alice :netconf:regexp:copy-config :netconf:regexp:delete-config\n"
                                "\n"
                                "  bob\t:netconf:regexp:copy-config   \r\n"
                                "   # indented comment\n"
                                "carol\n"
                                "dave :netconf:regexp:copy-config\n"
                                "dave :netconf:regexp:delete-config\n"
                                "eve #not-a-comment\n"
                                "tc :netconf:regexp:copy-config # not "
                                ":netconf:regexp:delete-config\n"
                                "uma :netconf:regexp:copy-config#:netconf:regexp:delete-config\n";

// One permission query against the sample rules, with the answer expected.
struct Query {
    char const* name;
    std::string user;
    std::string action;
    bool permitted;
};

void PrintTo(Query const& c, std::ostream* os)
{
    *os << c.name;
}

class RulesQuery : public ::testing::TestWithParam<Query> {};

// Each case parses the sample afresh, so no case depends on another.
TEST_P(RulesQuery, PermitsExactlyWhatIsListed)
{
    AccessRules rules = parse(sampleRules);
    EXPECT_EQ(rules.permits(GetParam().user, GetParam().action), GetParam().permitted);
}

// An action must match whole and names compare case-sensitively. "carol" and "eve" are listed but
// hold no action, while "mallory" is not listed at all. The last case confirms that a comment line
// adds no user named "#".
INSTANTIATE_TEST_SUITE_P(
    Sample, RulesQuery,
    ::testing::ValuesIn(std::vector<Query>{
        {"AliceCopy", "alice", kCopy, true},
        {"AliceDelete", "alice", kDelete, true},
        {"BobCopyAfterTabAndCarriageReturn", "bob", kCopy, true},
        {"BobDelete", "bob", kDelete, false},
        {"CarolKnownWithoutRights", "carol", kCopy, false},
        {"DaveLinesAddUp", "dave", kDelete, true},
        {"ActionsAreExact", "alice", ":netconf:regexp:copy-config2", false},
        {"NamesAreCaseSensitive", "Alice", kCopy, false},
        {"UnknownUser", "mallory", kCopy, false},
        {"HashAfterTheNameStartsAComment", "eve", "#not-a-comment", false},
        {"CommentAfterAnActionKeepsTheAction", "tc", kCopy, true},
        {"ActionInACommentIsNoRight", "tc", kDelete, false},
        {"HashInsideAWordEndsIt", "uma", kCopy, true},
        {"ActionAfterHashInsideAWordIsNoRight", "uma", kDelete, false},
        {"CommentIsNoUser", "#", "who", false},
    }),
    CaseName());

// Counts 7 requesters because dave's two lines make one requester. carol and eve count even though
// they hold no action: knows() reports that a user is listed, not that the user has rights.
TEST(Rules, KnowsTheListedRequesters)
{
    AccessRules rules = parse(sampleRules);
    EXPECT_EQ(rules.requesterCount(), 7u);
    EXPECT_TRUE(rules.knows("carol"));
    EXPECT_TRUE(rules.knows("eve"));
    EXPECT_FALSE(rules.knows("mallory"));
}

// A rules text the parser must refuse, and the exact message, which names the source and the line.
struct BadRules {
    char const* name;
    std::string text;
    std::string error;
};

void PrintTo(BadRules const& c, std::ostream* os)
{
    *os << c.name;
}

class RulesRefused : public ::testing::TestWithParam<BadRules> {};

// parse must throw std::runtime_error, and reaching FAIL means the text was accepted. An exception
// of another type escapes the catch, and gtest reports it as an error.
TEST_P(RulesRefused, NamesTheLine)
{
    try {
        parse(GetParam().text);
        FAIL() << "accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RulesRefused,
    ::testing::ValuesIn(std::vector<BadRules>{
        {"ControlCharacter", "alice x\n\nbob \x01y\n", "rules:3: control character in line"},
        {"OverlongLine", "alice " + std::string(5000, 'a') + "\n",
         "rules:1: line longer than 4096 characters"},
    }),
    CaseName());

// A UTF-8 byte-order mark is dropped only at the very start of the input. The same bytes at the
// start of a later line become part of that line's user name.
TEST(Rules, ByteOrderMarkAtTheStartIsIgnored)
{
    AccessRules rules = parse("\xEF\xBB\xBF" "alice :netconf:regexp:copy-config\n"
                              "\xEF\xBB\xBF" "bob :netconf:regexp:copy-config\n");
    EXPECT_TRUE(rules.permits("alice", kCopy));
    // Only the file's start: elsewhere the bytes are part of the name.
    EXPECT_FALSE(rules.permits("bob", kCopy));
    EXPECT_TRUE(rules.permits("\xEF\xBB\xBF" "bob", kCopy));

    // With the mark dropped, a comment right after it is still seen as a comment, so only one
    // requester is counted.
    AccessRules commented = parse("\xEF\xBB\xBF# rules\nalice :netconf:regexp:copy-config\n");
    EXPECT_EQ(commented.requesterCount(), 1u);
    EXPECT_TRUE(commented.permits("alice", kCopy));
}

// The line limit is on a line's own text, not on the carriage return of a
// CR LF file or the byte-order mark in front of the first line; and
// --check-rules (faults()) takes a file exactly when the daemon does.
TEST(Rules, TheLimitIsOnTheLineAndCheckRulesAgrees)
{
    // "a " plus 4094 x's is exactly 4096 characters, the longest line accepted.
    std::string const atLimit = "a " + std::string(4094, 'x');
    struct Case {
        char const* name;
        std::string text;
        bool taken;
    };
    std::vector<Case> const cases = {
        {"at the limit", atLimit + "\n", true},
        {"at the limit with CR LF", "b\r\n" + atLimit + "\r\n", true},
        {"at the limit after a byte-order mark", "\xEF\xBB\xBF" + atLimit + "\n", true},
        {"one over", atLimit + "x\n", false},
        {"one over with CR LF", atLimit + "x\r\n", false},
        {"a mark on the second line counts", "b\n\xEF\xBB\xBF" + atLimit + "\n", false},
    };
    for (Case const& c : cases) {
        bool taken = true;
        try {
            parse(c.text);
        } catch (std::runtime_error const&) {
            taken = false;
        }
        // faults() gets a fresh stream because parse read its own. An empty result from faults()
        // must coincide with parse accepting the same text.
        std::istringstream input(c.text);
        EXPECT_EQ(taken, c.taken) << c.name;
        EXPECT_EQ(AccessRules::faults(input, "rules").empty(), c.taken) << c.name;
    }
}

TEST(Rules, MissingFileIsAnError)
{
    EXPECT_THROW(AccessRules::load("/nonexistent/rules"), std::runtime_error);
}

// A line with no end is refused as soon as it passes the limit: the input
// here never ends, so reading the whole line first would never return.
TEST(Rules, EndlessLineIsRefusedBeforeItIsKept)
{
    // A streambuf that refills the same 4096 'a' bytes on every underflow, so the stream never
    // reaches a newline or the end of the file.
    struct Endless : std::streambuf {
        char block[4096];
        Endless()
        {
            std::fill(block, block + sizeof block, 'a');
            setg(block, block, block + sizeof block);
        }
        int_type underflow() override
        {
            setg(block, block, block + sizeof block);
            return traits_type::to_int_type(block[0]);
        }
    } endless;
    std::istream input(&endless);
    try {
        AccessRules::parse(input, "endless");
        FAIL() << "accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "endless:1: line longer than 4096 characters");
    }
}

// How to make one unusable rules file in a scratch folder, and the reason load must give for it.
struct UnusableFile {
    char const* name;
    std::function<std::string(std::string const& folder)> make; ///< the path, or "" to skip
    std::string why;
};

void PrintTo(UnusableFile const& c, std::ostream* os)
{
    *os << c.name;
}

class RulesFileRefused : public ::testing::TestWithParam<UnusableFile> {};

// The file is opened without waiting and must be a regular file of at most
// 1 MiB: a FIFO (which would block the opening thread until a writer came),
// a device that never ends, a directory, a big file are all refused at once.
TEST_P(RulesFileRefused, AtOnceWithTheReason)
{
    // mkdtemp replaces the XXXXXX in place, so afterwards folderTemplate holds the real folder
    // path.
    char folderTemplate[] = "/tmp/refhost-rules-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    std::string const folder = folderTemplate;
    std::string const path = GetParam().make(folder);
    // An empty path means the file could not be made here, for example because mkfifo or the write
    // failed. The folder is removed before skipping so no scratch folder is left behind.
    if (path.empty()) {
        ::rmdir(folder.c_str());
        GTEST_SKIP() << "cannot make the file here";
    }
    try {
        AccessRules::load(path);
        ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& e) {
        // load puts the path in quotes before the reason.
        EXPECT_EQ(std::string(e.what()), "rules file '" + path + "': " + GetParam().why);
    }
    ::unlink((folder + "/rules").c_str());
    ::rmdir(folder.c_str());
}

// /dev/zero never ends but is refused as not regular. The scratch folder itself gives the
// directory case. The big file has 40000 lines of at least 34 bytes each, over 1.3 MB, which is
// past the 1048576-byte limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, RulesFileRefused,
    ::testing::ValuesIn(std::vector<UnusableFile>{
        {"Fifo",
         [](std::string const& folder) {
             std::string path = folder + "/rules";
             return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
         },
         "not a regular file"},
        {"EndlessDevice", [](std::string const&) { return std::string("/dev/zero"); },
         "not a regular file"},
        {"Directory", [](std::string const& folder) { return folder; }, "not a regular file"},
        {"OverOneMebibyte",
         [](std::string const& folder) {
             std::string path = folder + "/rules";
             std::ofstream out(path);
             for (int i = 0; i < 40000; ++i) {
                 out << "user" << i << " :netconf:regexp:copy-config\n";
             }
             return out ? path : std::string();
         },
         "larger than 1048576 bytes"},
    }),
    CaseName());

// mkstemp makes a unique regular file that is written and closed, then load reads it by path. The
// file is unlinked before the check, so it does not outlive a failing assertion.
TEST(Rules, RegularFileIsRead)
{
    char path[] = "/tmp/refhost-rules-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "alice :netconf:regexp:copy-config\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    AccessRules rules = AccessRules::load(path);
    ::unlink(path);
    EXPECT_TRUE(rules.permits("alice", kCopy));
}

// ------------------------------------------------------ security service

TEST(Security, DecidesForTheUserOfTheSession)
{
    // openSession gives each user's session a handle, and isAuthorized decides by that handle's
    // user. It returns OK when it made the check, and the decision goes into answer.
    SecurityService security(parse(sampleRules));
    std::uint64_t alice = security.openSession("alice");
    std::uint64_t bob = security.openSession("bob");
    bool answer = false;
    EXPECT_EQ(security.isAuthorized(alice, kDelete, 5, &answer), KEL_RETURN_OK);
    EXPECT_TRUE(answer);
    EXPECT_EQ(security.isAuthorized(bob, kDelete, 5, &answer), KEL_RETURN_OK);
    EXPECT_FALSE(answer);
}

// A user who is not listed still gets a handle. The check succeeds and answers false.
TEST(Security, UnknownRequesterIsRefused)
{
    SecurityService security(parse(sampleRules));
    std::uint64_t mallory = security.openSession("mallory");
    bool answer = true;
    EXPECT_EQ(security.isAuthorized(mallory, kCopy, 5, &answer), KEL_RETURN_OK);
    EXPECT_FALSE(answer);
}

// Only one session is open, so alice + 1 was never issued. After closeSession the handle alice is
// unknown too, and both cases fail with PERMISSION_DENIED.
TEST(Security, UnknownOrClosedHandleFailsTheCheck)
{
    SecurityService security(parse(sampleRules));
    std::uint64_t alice = security.openSession("alice");
    bool answer = true;
    EXPECT_EQ(security.isAuthorized(alice + 1, kCopy, 5, &answer), KEL_RETURN_PERMISSION_DENIED);
    security.closeSession(alice);
    EXPECT_EQ(security.isAuthorized(alice, kCopy, 5, &answer), KEL_RETURN_PERMISSION_DENIED);
    EXPECT_TRUE(answer) << "the answer is written only when the check was made";
}

// A null action or a null answer pointer gives INVALID_ARGUMENT.
TEST(Security, NullArgumentsAreRefused)
{
    SecurityService security(parse(sampleRules));
    std::uint64_t alice = security.openSession("alice");
    bool answer = false;
    EXPECT_EQ(security.isAuthorized(alice, nullptr, 5, &answer), KEL_RETURN_INVALID_ARGUMENT);
    EXPECT_EQ(security.isAuthorized(alice, kCopy, 5, nullptr), KEL_RETURN_INVALID_ARGUMENT);
}

// A refusal leaves an audit record naming user, session and action, and an
// error record, which the default log level (3) writes.
TEST(Security, RefusalIsAuditedAndLoggedAtTheDefaultLevel)
{
    // The log sink and the level are process-wide. They are restored right after the records are
    // copied and before any ASSERT could return early, so other tests are not affected.
    auto capture = std::make_shared<Kel::CaptureSink>();
    Kel::setLogSink(capture);
    int savedLevel = Kel::LoggingWrapper::instance()->get_level();
    Kel::LoggingWrapper::instance()->set_level(3);

    SecurityService security(parse(sampleRules));
    // The second argument becomes the session number in the log prefix and in the audit text,
    // "session 42".
    std::uint64_t bob = security.openSession("bob", 42);
    bool answer = true;
    EXPECT_EQ(security.isAuthorized(bob, kCopy, 5, &answer), KEL_RETURN_OK);
    EXPECT_TRUE(answer);
    EXPECT_EQ(security.isAuthorized(bob, kDelete, 5, &answer), KEL_RETURN_OK);
    EXPECT_FALSE(answer);

    std::vector<Kel::LogRecord> records = capture->records();
    Kel::LoggingWrapper::instance()->set_level(savedLevel);
    Kel::setLogSink(nullptr);

    // Only audit records and log records of severity 3 are sorted out. The granted copy-config
    // must leave no audit record.
    std::vector<Kel::LogRecord> audits;
    std::vector<Kel::LogRecord> errors;
    for (Kel::LogRecord const& record : records) {
        if (record.kind == Kel::LogRecord::Kind::Audit) {
            audits.push_back(record);
        } else if (record.kind == Kel::LogRecord::Kind::Log && record.severity == 3) {
            errors.push_back(record);
        }
    }
    ASSERT_EQ(audits.size(), 1u) << "one audit record, for the refusal only";
    EXPECT_EQ(audits[0].prefix, Kel::LoggingWrapper::instance()->getNetconfLogPrefix("bob", 42));
    EXPECT_NE(audits[0].text.find("user bob"), std::string::npos) << audits[0].text;
    EXPECT_NE(audits[0].text.find("session 42"), std::string::npos) << audits[0].text;
    EXPECT_NE(audits[0].text.find(kDelete), std::string::npos) << audits[0].text;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find(kDelete), std::string::npos) << errors[0].text;
    EXPECT_NE(errors[0].text.find("bob"), std::string::npos) << errors[0].text;
}

// replaceRules changes the decision for handles already open. rules() hands out a shared pointer,
// so whoever holds the old set still sees it unchanged.
TEST(Security, NewRulesApplyToOpenSessions)
{
    SecurityService security(parse(sampleRules));
    std::uint64_t bob = security.openSession("bob");
    bool answer = true;
    EXPECT_EQ(security.isAuthorized(bob, kDelete, 5, &answer), KEL_RETURN_OK);
    EXPECT_FALSE(answer);
    std::shared_ptr<AccessRules const> before = security.rules();
    security.replaceRules(parse("bob :netconf:regexp:delete-config\n"));
    EXPECT_EQ(security.isAuthorized(bob, kDelete, 5, &answer), KEL_RETURN_OK);
    EXPECT_TRUE(answer);
    EXPECT_EQ(security.isAuthorized(bob, kCopy, 5, &answer), KEL_RETURN_OK);
    EXPECT_FALSE(answer) << "the old rules are gone";
    EXPECT_TRUE(before->permits("bob", kCopy)) << "a holder of the old rules keeps them intact";
}

// 1000 sessions for one user must give 1000 handles, each nonzero, with no handle repeated.
TEST(Security, HandlesAreNonZeroAndDistinct)
{
    SecurityService security(parse(sampleRules));
    std::set<std::uint64_t> handles;
    for (int i = 0; i < 1000; ++i) {
        std::uint64_t handle = security.openSession("alice");
        EXPECT_NE(handle, 0u);
        handles.insert(handle);
    }
    EXPECT_EQ(handles.size(), 1000u);
}

} // namespace
