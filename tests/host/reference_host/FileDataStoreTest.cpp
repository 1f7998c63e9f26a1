// The file-backed data store service.
#include "FileDataStore.h"

#include <host/KelReturn.h>

#include "CaseName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using RefHost::FileDataStore;

namespace {

// Binary mode keeps the bytes exactly, including NUL bytes, which the large-copy test relies on.
std::string readFile(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(fs::path const& path, std::string const& content)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line runs.
    std::ofstream(path, std::ios::binary) << content;
}

class DataStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, which is why the pattern is a writable array
        // and not a literal.
        char pattern[] = "/tmp/refhost-ds-XXXXXX";
        // An ASSERT in SetUp stops the test before its body runs if the directory could not be
        // made.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        running = dir / "running.xml";
        startup = dir / "startup.xml";
    }
    // Removes the directory with everything left in it, including files of failed cases.
    void TearDown() override { fs::remove_all(dir); }

    /// Names in the directory, sorted.
    std::vector<std::string> entries() const
    {
        // Sorted so that comparisons do not depend on directory iteration order.
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
    fs::path running;
    fs::path startup;
};

TEST_F(DataStoreTest, CopyReplacesTheTargetAndLeavesNoTemporary)
{
    std::string content = "<config><a>1</a></config>\n";
    writeFile(running, content);
    writeFile(startup, "<config><old/></config>\n");
    ::chmod(running.c_str(), 0640);
    FileDataStore store(dir.string());

    EXPECT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_OK);
    EXPECT_EQ(readFile(startup), content);
    EXPECT_EQ(fs::status(startup).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Only the two store files remain, so no temporary was left beside them.
    EXPECT_EQ(entries(), (std::vector<std::string>{"running.xml", "startup.xml"}));
}

TEST_F(DataStoreTest, CopiesLargeBinaryContentExactly)
{
    // Fixed seed, so the content is the same on every run and covers every byte value, including
    // NUL.
    std::mt19937 random(7);
    // Three MiB plus 17 bytes, which is not a multiple of any usual buffer size, so a lost or
    // repeated final partial block would change the result.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (char& c : content) {
        c = static_cast<char>(random());
    }
    writeFile(startup, content);
    FileDataStore store(dir.string());
    EXPECT_EQ(store.copyConfig("alice", TAV_DATASTORE_STARTUP, TAV_DATASTORE_RUNNING),
              KEL_RETURN_OK);
    EXPECT_EQ(readFile(running), content);
}

TEST_F(DataStoreTest, CopyOfAnEmptySourceGivesAnEmptyTarget)
{
    // An empty source must still replace the target, not leave the old content in place.
    writeFile(running, "");
    writeFile(startup, "old");
    FileDataStore store(dir.string());
    EXPECT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_OK);
    EXPECT_EQ(readFile(startup), "");
}

// One refused copy: the directory starts with running (and startup when haveStartup), and the copy
// must return code and leave both files and the entry list untouched.
struct RefusedCopy {
    char const* name;
    TavDataStoreT source;
    TavDataStoreT target;
    bool haveStartup;
    KelReturnT code;
};

void PrintTo(RefusedCopy const& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedCopyTest : public DataStoreTest, public ::testing::WithParamInterface<RefusedCopy> {};

TEST_P(RefusedCopyTest, FailsWithItsCodeAndChangesNothing)
{
    RefusedCopy const& c = GetParam();
    writeFile(running, "R");
    if (c.haveStartup) {
        writeFile(startup, "S");
    }
    // Taken before the store is built, so the comparison also catches files that the constructor
    // or the copy adds.
    std::vector<std::string> before = entries();
    FileDataStore store(dir.string());
    EXPECT_EQ(store.copyConfig("alice", c.source, c.target), c.code);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(readFile(running), "R");
    if (c.haveStartup) {
        EXPECT_EQ(readFile(startup), "S");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCopyTest,
    ::testing::ValuesIn(std::vector<RefusedCopy>{
        {"SourceMissing", TAV_DATASTORE_STARTUP, TAV_DATASTORE_RUNNING, false,
         KEL_RETURN_NOT_FOUND},
        {"SourceCandidate", TAV_DATASTORE_CANDIDATE, TAV_DATASTORE_STARTUP, true,
         KEL_RETURN_NOT_KEPT},
        {"TargetCandidate", TAV_DATASTORE_RUNNING, TAV_DATASTORE_CANDIDATE, true,
         KEL_RETURN_NOT_KEPT},
        {"SourceUnknown", 0, TAV_DATASTORE_STARTUP, true, KEL_RETURN_NOT_KEPT},
        {"TargetUnknown", TAV_DATASTORE_RUNNING, 42, true, KEL_RETURN_NOT_KEPT},
        {"SameStore", TAV_DATASTORE_RUNNING, TAV_DATASTORE_RUNNING, true,
         KEL_RETURN_INVALID_ARGUMENT},
    }),
    CaseName());

// A rename that cannot replace the target (here a directory in its place)
// fails the copy: the temporary is removed and the target stays as it was.
TEST_F(DataStoreTest, FailedCopyRemovesItsTemporary)
{
    // With a non-empty directory where startup should be, the final rename cannot replace it.
    writeFile(running, "R");
    fs::create_directory(startup);
    writeFile(startup / "keep", "k");
    FileDataStore store(dir.string());
    EXPECT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_IO_ERROR);
    // The temporary is gone again, and the directory keeps its content.
    EXPECT_EQ(entries(), (std::vector<std::string>{"running.xml", "startup.xml"}));
    EXPECT_EQ(readFile(startup / "keep"), "k");
}

TEST_F(DataStoreTest, SourceThatIsNotARegularFileIsAnIoError)
{
    // A directory in place of the source is reported as an I/O error, and no target is created.
    fs::create_directory(running);
    FileDataStore store(dir.string());
    EXPECT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_IO_ERROR);
    EXPECT_FALSE(fs::exists(startup));
}

// startupAfter is whether startup.xml should still exist after deleteConfig; running must be
// unchanged in every case.
struct DeleteCase {
    char const* name;
    TavDataStoreT target;
    bool haveStartup;
    KelReturnT code;
    bool startupAfter;
};

void PrintTo(DeleteCase const& c, std::ostream* os)
{
    *os << c.name;
}

class DeleteTest : public DataStoreTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteTest, DeletesOnlyStartup)
{
    DeleteCase const& c = GetParam();
    writeFile(running, "R");
    if (c.haveStartup) {
        writeFile(startup, "S");
    }
    FileDataStore store(dir.string());
    EXPECT_EQ(store.deleteConfig("alice", c.target), c.code);
    EXPECT_EQ(fs::exists(startup), c.startupAfter);
    EXPECT_EQ(readFile(running), "R");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteTest,
    ::testing::ValuesIn(std::vector<DeleteCase>{
        {"Startup", TAV_DATASTORE_STARTUP, true, KEL_RETURN_OK, false},
        {"StartupMissing", TAV_DATASTORE_STARTUP, false, KEL_RETURN_NOT_FOUND, false},
        {"Running", TAV_DATASTORE_RUNNING, true, KEL_RETURN_NOT_SUPPORTED, true},
        {"Candidate", TAV_DATASTORE_CANDIDATE, true, KEL_RETURN_NOT_KEPT, true},
        {"Unknown", -1, true, KEL_RETURN_NOT_KEPT, true},
    }),
    CaseName());

// Temporaries of a process that died are removed; one that a live writer
// holds (locked) and files that merely look similar are left alone.
TEST_F(DataStoreTest, RemovesOnlyStaleTemporaries)
{
    // Stale names are a dot, a kept store's file name, ".tmp-" and six characters; the two
    // matching entries here belong to no live writer.
    writeFile(dir / ".startup.xml.tmp-Ab12Cd", "torn");
    writeFile(dir / ".running.xml.tmp-zzzzzz", "torn");
    writeFile(dir / ".startup.xml.tmp-HELD00", "in use");
    // "short" has five characters, one fewer than the pattern needs.
    writeFile(dir / ".startup.xml.tmp-short", "x");
    writeFile(dir / "startup.xml.tmp-Ab12Cd", "x");
    writeFile(dir / ".other.xml.tmp-Ab12Cd", "x");
    // The test holds an exclusive flock on this temporary, so it looks like one that a live writer
    // still owns.
    int held = ::open((dir / ".startup.xml.tmp-HELD00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    FileDataStore store(dir.string());
    // Returns how many it removed: the Ab12Cd and zzzzzz temporaries, that is 2.
    EXPECT_EQ(store.removeStaleTemporaries(), 2u);
    EXPECT_EQ(entries(), (std::vector<std::string>{".other.xml.tmp-Ab12Cd",
                                                   ".startup.xml.tmp-HELD00",
                                                   ".startup.xml.tmp-short",
                                                   "startup.xml.tmp-Ab12Cd"}));
    ::close(held);
}

TEST(DataStoreSetUp, RefusesWhatIsNotADirectory)
{
    EXPECT_THROW(FileDataStore("/nonexistent/refhost"), std::runtime_error);
    // An existing regular file is refused just like a missing path or an empty string.
    EXPECT_THROW(FileDataStore("/etc/hostname"), std::runtime_error);
    EXPECT_THROW(FileDataStore(""), std::runtime_error);
}

TEST(DataStoreNames, FixedFilesForTheKeptStoresOnly)
{
    // The trailing slash does not lead to a doubled separator in the paths built from it.
    FileDataStore store("/tmp/");
    EXPECT_EQ(store.pathOf(TAV_DATASTORE_RUNNING), "/tmp/running.xml");
    EXPECT_EQ(store.pathOf(TAV_DATASTORE_STARTUP), "/tmp/startup.xml");
    // The candidate store has no file, so its path is empty.
    EXPECT_EQ(store.pathOf(TAV_DATASTORE_CANDIDATE), "");
}

} // namespace
