// The command line of nc-reference-host.
#include "cli/Options.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

using RefHost::Options;

namespace {

// The two options a parse needs unless --relay, --help, --version or --check-rules stands in for
// them. Tests that check something else start from this pair, so a missing requirement is never
// the reason a case passes or fails.
std::vector<std::string> const required = {"--datastore-dir", "/d", "--rules", "/r"};

// Returns the required pair followed by extra, in that order, so the option under test always
// comes last. For example, with({"--user"}) ends in a bare --user, which is how
// ValueMissingAtTheEnd reaches the end of the arguments with no value left to take.
std::vector<std::string> with(std::vector<std::string> extra)
{
    std::vector<std::string> all = required;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// Mixes the two spellings, "--name=value" and "--name value", across options of each kind: paths,
// names, numbers, sizes and timeouts. The size "64K" is read with a binary suffix, 64 × 1024 =
// 65536.
TEST(OptionsParse, TakesEveryOptionInBothSpellings)
{
    std::string error;
    auto options = RefHost::parseOptions(
        {"--datastore-dir=/var/ds", "--rules", "/etc/rules", "--user", "mallory",
         "--extension=/x/lib.so", "--log-file", "/l", "--audit-file=/a", "--log-level", "8",
         "--max-message-size=64K", "--yang-dir", "/y", "--hello-timeout=5", "--idle-timeout",
         "600", "--max-depth", "1000"},
        error);
    // ASSERT, not EXPECT, because every later line dereferences the optional. Streaming error
    // makes a failure show the parser's own reason.
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->datastoreDir, "/var/ds");
    EXPECT_EQ(options->rulesFile, "/etc/rules");
    EXPECT_EQ(options->user, "mallory");
    EXPECT_EQ(options->extensionPath, "/x/lib.so");
    EXPECT_EQ(options->logFile, "/l");
    EXPECT_EQ(options->auditFile, "/a");
    EXPECT_EQ(options->logLevel, 8);
    EXPECT_EQ(options->maxMessageSize, 64u * 1024u);
    EXPECT_EQ(options->yangDir, "/y");
    EXPECT_EQ(options->helloTimeout, 5u);
    EXPECT_EQ(options->idleTimeout, 600u);
    EXPECT_EQ(options->maxDepth, 1000u);
}

// Pins the value each option takes when only the required pair is given. These defaults are what a
// deployment gets when it names nothing, so changing one shows up here first.
TEST(OptionsParse, Defaults)
{
    std::string error;
    auto options = RefHost::parseOptions(required, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->maxMessageSize, 256u * 1024u) << "this agent's requests are under 1K";
    EXPECT_EQ(options->messageTimeout, 20u);
    EXPECT_EQ(options->minRate, 500u);
    EXPECT_EQ(options->maxPendingHellosPerUser, 4u);
    EXPECT_EQ(options->maxDepth, 256u);
    EXPECT_TRUE(options->user.empty());
    EXPECT_TRUE(options->extensionPath.empty());
    EXPECT_FALSE(options->logLevel);
    EXPECT_TRUE(options->yangDir.empty());
    EXPECT_EQ(options->helloTimeout, 15u);
    EXPECT_EQ(options->idleTimeout, 3600u) << "an hour, as libnetconf2 has long had";
    EXPECT_EQ(options->writeTimeout, 60u);
    EXPECT_EQ(options->maxSessionsPerUser, 8u) << "well below the daemon's 64";
    EXPECT_EQ(options->maxPendingHellos, 16u);
}

// Daemon mode needs --socket. --new-file-mode is read as octal: "0600" gives 0600, which is 384 in
// decimal. The second parse shows that without the option the mode is 0640.
TEST(OptionsParse, DaemonTakesSocketGroupAndFileMode)
{
    std::string error;
    auto options = RefHost::parseOptions(
        with({"--daemon", "--socket", "/run/nc.sock", "--socket-group=netconf",
              "--new-file-mode", "0600"}),
        error);
    ASSERT_TRUE(options) << error;
    EXPECT_TRUE(options->daemon);
    EXPECT_FALSE(options->relay);
    EXPECT_EQ(options->socketPath, "/run/nc.sock");
    EXPECT_EQ(options->socketGroup, "netconf");
    EXPECT_EQ(options->newFileMode, 0600u);
    auto defaults = RefHost::parseOptions(with({"--daemon", "--socket", "/s"}), error);
    ASSERT_TRUE(defaults) << error;
    EXPECT_EQ(defaults->newFileMode, 0640u);
}

// A write timeout of 0 is stored as 604800, the largest value accepted. Code that reads
// writeTimeout therefore never sees zero and never has to treat it as a special case.
TEST(OptionsParse, DaemonTakesItsLimitsOfSessions)
{
    std::string error;
    auto options = RefHost::parseOptions(
        with({"--daemon", "--socket", "/s", "--max-sessions-per-user", "3",
              "--max-pending-hellos=64", "--write-timeout", "0"}),
        error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->maxSessionsPerUser, 3u);
    EXPECT_EQ(options->maxPendingHellos, 64u);
    EXPECT_EQ(options->writeTimeout, 604800u) << "0 asks for the longest, never for no limit";
}

// The budget exists only with --daemon. It defaults to 96M, or 100663296 bytes, and "32M" reads as
// 32 × 1024 × 1024 = 33554432. The lower bound of 8M is checked in BudgetBelowMinimum below.
TEST(OptionsParse, DaemonTakesAMemoryBudget)
{
    std::string error;
    auto defaults = RefHost::parseOptions(with({"--daemon", "--socket", "/s"}), error);
    ASSERT_TRUE(defaults) << error;
    EXPECT_EQ(defaults->memoryBudget, 96u * 1024u * 1024u);
    auto options =
        RefHost::parseOptions(with({"--daemon", "--socket", "/s", "--memory-budget=32M"}), error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->memoryBudget, 32u * 1024u * 1024u);
}

// Relay needs neither --datastore-dir nor --rules. It keeps the same defaults as the other modes:
// 60 seconds for writeTimeout and 15 for helloTimeout. It accepts only the four options named in
// the refusal cases below.
TEST(OptionsParse, RelayTakesTheSocketAlone)
{
    std::string error;
    auto options = RefHost::parseOptions({"--relay", "--socket", "/run/nc.sock"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_TRUE(options->relay);
    EXPECT_EQ(options->socketPath, "/run/nc.sock");
    EXPECT_EQ(options->writeTimeout, 60u);
    auto limited = RefHost::parseOptions({"--relay", "--socket", "/s", "--write-timeout=5"}, error);
    ASSERT_TRUE(limited) << error;
    EXPECT_EQ(limited->writeTimeout, 5u);
    // How long it waits for the daemon's hello.
    auto hello = RefHost::parseOptions({"--relay", "--socket", "/s", "--hello-timeout=2"}, error);
    ASSERT_TRUE(hello) << error;
    EXPECT_EQ(hello->helloTimeout, 2u);
    // options came from a line without --hello-timeout, so it still holds the default. That shows
    // the 2 above came from the option and not from a shared default.
    EXPECT_EQ(options->helloTimeout, 15u);
    // The folder of the daemon's modules, served to a client it does not serve.
    auto folder = RefHost::parseOptions({"--relay", "--socket", "/s", "--yang-dir", "/y"}, error);
    ASSERT_TRUE(folder) << error;
    EXPECT_EQ(folder->yangDir, "/y");
}

// --help and --version each succeed alone, without the required pair, and each sets only its own
// flag.
TEST(OptionsParse, HelpAndVersionNeedNothingElse)
{
    std::string error;
    auto options = RefHost::parseOptions({"--help"}, error);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->help);
    EXPECT_FALSE(options->version);
    options = RefHost::parseOptions({"--version"}, error);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->version);
    EXPECT_FALSE(options->help);
}

// One command line the parser must refuse, with the exact text it must put in error. name labels
// the generated test.
struct BadLine {
    char const* name;
    std::vector<std::string> arguments;
    std::string error;
};

// Makes gtest print only the case name in test names and failure output, instead of its default
// byte dump of the struct.
void PrintTo(BadLine const& c, std::ostream* os)
{
    *os << c.name;
}

class OptionsRefused : public ::testing::TestWithParam<BadLine> {};

// The optional must be empty and error must equal the expected text exactly, so rewording a
// message breaks these cases.
TEST_P(OptionsRefused, SaysWhy)
{
    std::string error;
    EXPECT_FALSE(RefHost::parseOptions(GetParam().arguments, error));
    EXPECT_EQ(error, GetParam().error);
}

// Covers missing and empty values, unknown words, number and size ranges, options tied to one
// mode, and overflow of size suffixes. The mode check comes first: --memory-budget without
// --daemon gives the mode error, not the range error. "--user=" gets its own message, apart from a
// value that is missing. In the first overflow case, 17179869192 is 2^34 + 8, so multiplied by
// 2^30 it gives 2^64 + 8·2^30. Kept as a wrapped product that would be 8G, which is why the parse
// must see the overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsRefused,
    ::testing::ValuesIn(std::vector<BadLine>{
        {"NoDatastoreDir", {"--rules", "/r"}, "--datastore-dir is required"},
        {"NoRules", {"--datastore-dir", "/d"}, "--rules is required"},
        {"ValueMissingAtTheEnd", with({"--user"}), "option --user needs a value"},
        {"EmptyValue", with({"--user="}), "option --user needs a non-empty value"},
        {"UnknownOption", with({"--verbose"}), "unknown argument '--verbose'"},
        {"StrayArgument", with({"extra"}), "unknown argument 'extra'"},
        {"LevelNotANumber", with({"--log-level", "high"}),
         "--log-level takes a number from 0 to 15, not 'high'"},
        {"LevelTooHigh", with({"--log-level=16"}),
         "--log-level takes a number from 0 to 15, not '16'"},
        {"BudgetBelowMinimum", with({"--daemon", "--socket", "/s", "--memory-budget", "4M"}),
         "--memory-budget takes a size of at least 8M, not '4M'"},
        {"BudgetOfASingleSession", with({"--memory-budget", "64M"}),
         "option --memory-budget needs --daemon (a single session has its per-message "
         "bounds)"},
        {"SizeBelowMinimum", with({"--max-message-size", "1023"}),
         "--max-message-size takes a size from 1K to 1G, not '1023'"},
        {"SizeAboveMaximum", with({"--max-message-size", "2G"}),
         "--max-message-size takes a size from 1K to 1G, not '2G'"},
        {"SizeWithBadSuffix", with({"--max-message-size", "16MB"}),
         "--max-message-size takes a size from 1K to 1G, not '16MB'"},
        // Sizes whose suffix would carry them past 2^64: refused, not wrapped
        // (to 8G and 1G).
        {"BudgetPastTheTop",
         with({"--daemon", "--socket", "/s", "--memory-budget", "17179869192G"}),
         "--memory-budget takes a size of at least 8M, not '17179869192G'"},
        {"SizePastTheTop", with({"--max-message-size", "17179869185G"}),
         "--max-message-size takes a size from 1K to 1G, not '17179869185G'"},
        {"SizePastTheTopInKilo", with({"--max-message-size", "18014398509481985K"}),
         "--max-message-size takes a size from 1K to 1G, not '18014398509481985K'"},
        // Nothing but the kernel names the user of a daemon's session.
        {"RelayNamesNoUser", {"--relay", "--socket", "/s", "--user", "root"},
         "option --user does not apply to --relay, which takes --socket, --write-timeout, "
         "--hello-timeout and --yang-dir alone"},
        {"RelayTakesNothingElse", {"--relay", "--socket", "/s", "--rules", "/r"},
         "option --rules does not apply to --relay, which takes --socket, --write-timeout, "
         "--hello-timeout and --yang-dir alone"},
        {"RelayHasNoLimitsOfSessions", {"--relay", "--socket", "/s", "--max-pending-hellos", "2"},
         "option --max-pending-hellos does not apply to --relay, which takes --socket, "
         "--write-timeout, --hello-timeout and --yang-dir alone"},
        {"LimitsOfSessionsAreTheDaemons", with({"--max-sessions-per-user", "2"}),
         "option --max-sessions-per-user needs --daemon"},
        {"PerUserZero", with({"--daemon", "--socket", "/s", "--max-sessions-per-user", "0"}),
         "--max-sessions-per-user takes a number from 1 to 64, not '0'"},
        {"PerUserAboveTheDaemonsLimit",
         with({"--daemon", "--socket", "/s", "--max-sessions-per-user=65"}),
         "--max-sessions-per-user takes a number from 1 to 64, not '65'"},
        {"PendingNotANumber", with({"--daemon", "--socket", "/s", "--max-pending-hellos", "8x"}),
         "--max-pending-hellos takes a number from 1 to 64, not '8x'"},
        {"WriteTimeoutWithUnit", {"--relay", "--socket", "/s", "--write-timeout", "1m"},
         "--write-timeout takes seconds from 0 (the longest) to 604800, not '1m'"},
        {"RelayNeedsSocket", {"--relay"}, "--relay needs --socket"},
        {"DaemonNamesNoUser", with({"--daemon", "--socket", "/s", "--user", "root"}),
         "option --user does not apply to --daemon, which takes each session's user from "
         "the connecting process"},
        {"DaemonNeedsSocket", with({"--daemon"}), "--daemon needs --socket"},
        {"DaemonAndRelay", with({"--daemon", "--relay", "--socket", "/s"}),
         "--daemon and --relay exclude each other"},
        {"FlagWithValue", with({"--daemon=yes", "--socket", "/s"}),
         "option --daemon takes no value"},
        {"SocketWithoutMode", with({"--socket", "/s"}),
         "option --socket needs --daemon or --relay"},
        {"FileModeNotOctal", with({"--new-file-mode", "0689"}),
         "--new-file-mode takes an octal mode up to 0777 that lets the owner read and write, "
         "not '0689'"},
        {"FileModeTooBig", with({"--new-file-mode", "4640"}),
         "--new-file-mode takes an octal mode up to 0777 that lets the owner read and write, "
         "not '4640'"},
        {"FileModeOwnerCannotWrite", with({"--new-file-mode", "0440"}),
         "--new-file-mode takes an octal mode up to 0777 that lets the owner read and write, "
         "not '0440'"},
        {"TimeoutNegative", with({"--hello-timeout", "-1"}),
         "--hello-timeout takes seconds from 0 (the longest) to 604800, not '-1'"},
        {"TimeoutWithUnit", with({"--idle-timeout=10s"}),
         "--idle-timeout takes seconds from 0 (the longest) to 604800, not '10s'"},
        {"TimeoutTooLong", with({"--idle-timeout=604801"}),
         "--idle-timeout takes seconds from 0 (the longest) to 604800, not '604801'"},
        {"TimeoutEmpty", with({"--hello-timeout="}),
         "--hello-timeout takes seconds from 0 (the longest) to 604800, not ''"},
        {"DepthBelowMinimum", with({"--max-depth", "1"}),
         "--max-depth takes a number from 2 to 100000, not '1'"},
        {"DepthAboveMaximum", with({"--max-depth=100001"}),
         "--max-depth takes a number from 2 to 100000, not '100001'"},
        {"DepthNegative", with({"--max-depth", "-5"}),
         "--max-depth takes a number from 2 to 100000, not '-5'"},
        {"DepthHuge", with({"--max-depth", "99999999999999999999999"}),
         "--max-depth takes a number from 2 to 100000, not '99999999999999999999999'"},
        {"DepthWithSuffix", with({"--max-depth", "2K"}),
         "--max-depth takes a number from 2 to 100000, not '2K'"},
    }),
    CaseName());

// --check-rules takes the rules file alone, needs no required pair and leaves daemon false.
TEST(OptionsParse, CheckRulesTakesTheFileAlone)
{
    std::string error;
    auto options = RefHost::parseOptions({"--check-rules", "/etc/netconf/rules"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->checkRulesFile, "/etc/netconf/rules");
    EXPECT_FALSE(options->daemon);
}

// Journal logging is allowed together with --audit-file in daemon mode. Both "--log-target=stderr"
// and leaving --log-target out keep logToJournal false.
TEST(OptionsParse, LogTarget)
{
    std::string error;
    auto journal = RefHost::parseOptions(
        with({"--daemon", "--socket", "/s", "--log-target", "journal", "--audit-file", "/a"}),
        error);
    ASSERT_TRUE(journal) << error;
    EXPECT_TRUE(journal->logToJournal);
    EXPECT_EQ(journal->auditFile, "/a");
    auto plain = RefHost::parseOptions(with({"--log-target=stderr"}), error);
    ASSERT_TRUE(plain) << error;
    EXPECT_FALSE(plain->logToJournal);
    auto defaults = RefHost::parseOptions(required, error);
    ASSERT_TRUE(defaults) << error;
    EXPECT_FALSE(defaults->logToJournal);
}

// A second instantiation of the same OptionsRefused suite, under its own prefix, for the service
// options. --check-rules refuses any other option, and the journal target refuses --log-file.
INSTANTIATE_TEST_SUITE_P(
    ServiceCases, OptionsRefused,
    ::testing::ValuesIn(std::vector<BadLine>{
        {"CheckRulesAlone", {"--check-rules", "/r", "--daemon"},
         "option --daemon does not apply to --check-rules, which takes the file alone"},
        {"CheckRulesNeedsFile", {"--check-rules"}, "option --check-rules needs a value"},
        {"UnknownLogTarget", with({"--log-target", "syslog"}),
         "--log-target takes 'journal' or 'stderr', not 'syslog'"},
        {"JournalAndLogFile", with({"--log-target", "journal", "--log-file", "/l"}),
         "--log-target journal and --log-file exclude each other"},
        {"RelayLogsNowhere", {"--relay", "--socket", "/s", "--log-target", "journal"},
         "option --log-target does not apply to --relay, which takes --socket, --write-timeout, "
         "--hello-timeout and --yang-dir alone"},
    }),
    CaseName());

// A text for parseSize and the value it must give, or nullopt when the text must be refused.
struct SizeCase {
    char const* name;
    std::string text;
    std::optional<std::size_t> value;
};

void PrintTo(SizeCase const& c, std::ostream* os)
{
    *os << c.name;
}

class SizeParse : public ::testing::TestWithParam<SizeCase> {};

// parseSize is tested on its own, without any option's range, so only its syntax, suffix and
// overflow rules apply here.
TEST_P(SizeParse, ReadsBinarySuffixes) { EXPECT_EQ(RefHost::parseSize(GetParam().text), GetParam().value); }

// The suffixes K, M and G are binary and match in either case, as "16m" shows. A space, a sign, a
// bare suffix or an empty text is refused. The giga edge cases follow the width of size_t:
// SIZE_MAX >> 30 gigabytes is (SIZE_MAX >> 30) << 30, which is the top of size_t with its low 30
// bits cleared. One more gigabyte than that is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SizeParse,
    ::testing::ValuesIn(std::vector<SizeCase>{
        {"Plain", "65536", 65536},
        {"Kilo", "512K", 512 * 1024},
        {"Mega", "16m", 16 * 1024 * 1024},
        {"Giga", "1G", std::size_t(1) << 30},
        {"Empty", "", std::nullopt},
        {"SuffixOnly", "M", std::nullopt},
        {"Negative", "-5", std::nullopt},
        {"Huge", "99999999999999999999", std::nullopt},
        {"Space", "16 M", std::nullopt},
        // The top of a size_t: 2^64 on a 64-bit node, 2^32 on armhf.
        {"LargestInGiga", std::to_string(SIZE_MAX >> 30) + "G", (SIZE_MAX >> 30) << 30},
        {"PastTheTopInGiga", std::to_string((SIZE_MAX >> 30) + 1) + "G", std::nullopt},
        {"WouldWrapToEightGiga", "17179869192G", std::nullopt},
    }),
    CaseName());

} // namespace
