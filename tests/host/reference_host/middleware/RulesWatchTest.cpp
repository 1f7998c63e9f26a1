// The daemon's watch of its rules file: real files, real inotify events and
// clocks the test steps, so that what happens within the quiet time is
// decided by the test, not by the machine's speed.
#include "middleware/AccessRules.h"
#include "middleware/RulesWatch.h"
#include "middleware/SecurityService.h"

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RefHost::AccessRules;
using RefHost::RulesWatch;
using RefHost::SecurityService;

namespace {

constexpr char const* kCopy = ":netconf:regexp:copy-config";
constexpr char const* kDelete = ":netconf:regexp:delete-config";

std::string const kInForce = std::string("alice ") + kCopy + " " + kDelete + "\nbob " + kCopy +
                             "\n";
std::string const kEdited = kInForce + "carol " + kCopy + "\n";

void writeFile(fs::path const& path, std::string const& text, int flags = O_TRUNC)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::close(fd), 0);
}

class RulesWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/refhost-rules-watch-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        rules = dir / "rules";
        writeFile(rules, kInForce);
        security = std::make_unique<SecurityService>(AccessRules::load(rules.string()));
        Kel::setLogSink(capture);
        // The file's time must be a quiet time old, as the test's clock
        // sees it.
        advance(1s);
    }

    void TearDown() override
    {
        watch.reset();
        Kel::setLogSink(nullptr);
        fs::remove_all(dir);
    }

    void startWatch(fs::path const& path)
    {
        RefHost::RulesWatchClocks clocks;
        clocks.steady = [this] { return start + offset; };
        clocks.wall = [this] { return std::chrono::system_clock::now() + offset; };
        watch = std::make_unique<RulesWatch>(path.string(), *security, RulesWatch::kQuietTime,
                                             clocks);
        watch->start(true);
        ASSERT_GE(watch->fd(), 0);
    }

    /// Reads the events that the file operations so far have queued (they
    /// are queued by the system calls themselves).
    void events()
    {
        pollfd input = {watch->fd(), POLLIN, 0};
        while (::poll(&input, 1, 0) > 0) {
            watch->readEvents();
        }
    }

    /// Takes the events of what was done so far, lets time pass on the
    /// test's clocks, then does what the daemon's loop does when it wakes.
    void advance(std::chrono::milliseconds step)
    {
        if (watch) {
            events();
        }
        offset += step;
        if (watch) {
            events();
            watch->rereadIfDue();
        }
    }

    std::size_t records(std::string const& text) const
    {
        std::size_t count = 0;
        for (Kel::LogRecord const& record : capture->records()) {
            count += record.text.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::size_t rereads() const { return records("access rules reread from"); }
    bool carolKnown() const { return security->rules()->knows("carol"); }

    fs::path dir;
    fs::path rules;
    std::unique_ptr<SecurityService> security;
    std::unique_ptr<RulesWatch> watch;
    std::shared_ptr<Kel::CaptureSink> capture = std::make_shared<Kel::CaptureSink>();
    std::chrono::steady_clock::time_point const start = std::chrono::steady_clock::now();
    std::chrono::milliseconds offset{0};
};

TEST_F(RulesWatchTest, TwoQuickSavesAreReadOnceBothAreClosedAndSettled)
{
    startWatch(rules);
    // The first save leaves half a line: alice could copy but no more delete.
    std::size_t half = kEdited.find(kDelete) + 5;
    writeFile(rules, kEdited.substr(0, half));
    advance(150ms);
    EXPECT_EQ(rereads(), 0u) << "not read within the quiet time";
    // The second save truncates and writes again, in pieces.
    int fd = ::open(rules.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    advance(150ms);
    ASSERT_EQ(::write(fd, kEdited.data(), 10), 10);
    advance(5s);
    EXPECT_EQ(rereads(), 0u) << "not read while it is being written";
    EXPECT_EQ(watch->pollTimeout(), -1) << "nothing to wake for before the write is closed";
    ASSERT_EQ(::write(fd, kEdited.data() + 10, kEdited.size() - 10),
              static_cast<ssize_t>(kEdited.size() - 10));
    ASSERT_EQ(::close(fd), 0);
    advance(199ms);
    EXPECT_EQ(rereads(), 0u);
    EXPECT_TRUE(security->rules()->permits("alice", kDelete));
    advance(1ms);
    EXPECT_EQ(records("access rules reread from " + rules.string() + ": 3 requesters"), 1u);
    EXPECT_TRUE(security->rules()->permits("alice", kDelete));
    EXPECT_TRUE(carolKnown());
    EXPECT_EQ(rereads(), 1u);
}

TEST_F(RulesWatchTest, AnEmptiedFileIsTakenOnlyWhenASecondReadFindsItTheSame)
{
    startWatch(rules);
    writeFile(rules, "");
    advance(200ms);
    EXPECT_EQ(rereads(), 0u) << "no requesters: confirmed by a second read first";
    EXPECT_EQ(watch->pollTimeout(), 200);
    // Written again meanwhile: the full file is taken, the empty one never.
    writeFile(rules, kEdited, O_APPEND);
    advance(200ms);
    EXPECT_EQ(records("0 requesters"), 0u);
    EXPECT_EQ(records(": 3 requesters"), 1u);

    // An emptied file that stays so is an edit like any other.
    writeFile(rules, "# nobody\n");
    advance(200ms);
    EXPECT_TRUE(carolKnown());
    advance(200ms);
    EXPECT_EQ(records(": 0 requesters"), 1u);
    EXPECT_EQ(security->rules()->requesterCount(), 0u);
}

TEST_F(RulesWatchTest, SighupAfterAnEditRecordsOneReread)
{
    startWatch(rules);
    watch->reread();
    EXPECT_EQ(rereads(), 0u) << "the file in force at the start is unchanged";

    writeFile(rules, kEdited);
    advance(200ms);
    watch->reread();
    EXPECT_EQ(rereads(), 1u) << "the edit, then SIGHUP: one reread";

    // SIGHUP while an edit settles waits for it.
    writeFile(rules, kInForce);
    events();
    watch->reread();
    EXPECT_TRUE(carolKnown()) << "not read before it has settled";
    advance(200ms);
    EXPECT_FALSE(carolKnown());
    EXPECT_EQ(rereads(), 2u);

    // The same broken file is reported once.
    writeFile(rules, kEdited + "\x01\n");
    advance(200ms);
    watch->reread();
    EXPECT_EQ(records("the rules in force stay: " + rules.string() + ":4: control character"),
              1u);
    EXPECT_FALSE(carolKnown());
    EXPECT_EQ(rereads(), 2u);
}

TEST_F(RulesWatchTest, ALinkIsFollowedAndWatchedAnewWhenItChanges)
{
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::path const first = dir / "a" / "rules";
    fs::path const second = dir / "b" / "rules";
    writeFile(first, kInForce);
    writeFile(second, kInForce);
    fs::path const link = dir / "etc" / "rules";
    fs::create_directories(dir / "etc");
    // etc/rules -> ../current/rules, current -> a: a link to a file through
    // a linked folder, as a deployment that switches versions has it.
    fs::create_directory_symlink("a", dir / "current");
    fs::create_symlink("../current/rules", link);
    advance(1s);
    startWatch(link);

    writeFile(first, kEdited);
    advance(200ms);
    EXPECT_TRUE(carolKnown()) << "an edit of the file the link ends at is seen";
    EXPECT_EQ(rereads(), 1u);

    // The folder link switched atomically to b.
    fs::create_directory_symlink("b", dir / "current.new");
    fs::rename(dir / "current.new", dir / "current");
    advance(200ms);
    EXPECT_FALSE(carolKnown()) << "the file the link ends at now is read";
    EXPECT_EQ(rereads(), 2u);

    writeFile(first, kInForce + "dave\n");
    advance(200ms);
    EXPECT_EQ(watch->pollTimeout(), -1) << "the file the link left is not watched any more";
    writeFile(second, kEdited);
    advance(200ms);
    EXPECT_TRUE(carolKnown());
    EXPECT_EQ(rereads(), 3u);

    // The link itself replaced by a link to another file.
    fs::path const third = dir / "third";
    writeFile(third, "zoe\n");
    advance(1s);
    fs::remove(link);
    fs::create_symlink(third, link);
    advance(200ms);
    EXPECT_TRUE(security->rules()->knows("zoe"));
    EXPECT_EQ(rereads(), 4u);
}

} // namespace
