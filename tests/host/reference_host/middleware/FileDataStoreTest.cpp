// The file-backed data store service.
#include "middleware/FileDataStore.h"
#include "middleware/HostLog.h"

#include <KelLogSink.h>
#include <host/KelReturn.h>

#include "CaseName.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using RefHost::FileDataStore;

namespace {

std::string readFile(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(fs::path const& path, std::string const& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

class DataStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/refhost-ds-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        running = dir / "running.xml";
        startup = dir / "startup.xml";
    }
    void TearDown() override { fs::remove_all(dir); }

    /// Names in the directory, sorted.
    std::vector<std::string> entries() const
    {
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
    ::chmod(running.c_str(), 0666);
    ::chmod(startup.c_str(), 0604);
    FileDataStore store(dir.string());

    EXPECT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_OK);
    EXPECT_EQ(readFile(startup), content);
    EXPECT_EQ(fs::status(startup).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read)
        << "the target's own mode, not the source's";
    EXPECT_EQ(entries(), (std::vector<std::string>{"running.xml", "startup.xml"}));
}

TEST_F(DataStoreTest, CopiesLargeBinaryContentExactly)
{
    std::mt19937 random(7);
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
    writeFile(running, "");
    writeFile(startup, "old");
    FileDataStore store(dir.string());
    EXPECT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_OK);
    EXPECT_EQ(readFile(startup), "");
}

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
    writeFile(running, "R");
    fs::create_directory(startup);
    writeFile(startup / "keep", "k");
    FileDataStore store(dir.string());
    EXPECT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_NOT_REGULAR_FILE);
    EXPECT_EQ(entries(), (std::vector<std::string>{"running.xml", "startup.xml"}));
    EXPECT_EQ(readFile(startup / "keep"), "k");
}

// What is not a regular file is refused at once, never waited on: a FIFO
// without a writer would block an open or a read for ever (the alarm ends
// the test if it does).
struct IrregularCase {
    char const* name;
    bool atSource; ///< the odd file is running.xml (else startup.xml)
    std::function<int(fs::path const&)> make;
};

void PrintTo(IrregularCase const& c, std::ostream* os)
{
    *os << c.name;
}

class IrregularFileTest : public DataStoreTest,
                          public ::testing::WithParamInterface<IrregularCase> {};

TEST_P(IrregularFileTest, IsRefusedAtOnce)
{
    IrregularCase const& c = GetParam();
    fs::path odd = c.atSource ? running : startup;
    if (!c.atSource) {
        writeFile(running, "R");
    }
    int made = c.make(odd);
    if (made != 0) {
        GTEST_SKIP() << "cannot make the file here: " << std::strerror(made);
    }
    std::vector<std::string> before = entries();
    FileDataStore store(dir.string());
    ::alarm(20);
    KelReturnT code = store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP);
    ::alarm(0);
    EXPECT_EQ(code, KEL_RETURN_NOT_REGULAR_FILE);
    EXPECT_STREQ(Kel::KelReturn::strerror(code), "datastore file is not a regular file");
    struct stat info {};
    EXPECT_EQ(::lstat(odd.c_str(), &info), 0);
    EXPECT_FALSE(S_ISREG(info.st_mode)) << "left as it was";
    EXPECT_EQ(entries(), before) << "no temporary left";
}

int makeFifo(fs::path const& path) { return ::mkfifo(path.c_str(), 0600) == 0 ? 0 : errno; }
int makeDevice(fs::path const& path)
{
    return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0 ? 0 : errno; // null
}
int makeLink(fs::path const& path)
{
    std::ofstream(path.string() + ".real") << "X";
    int rc = ::symlink((path.filename().string() + ".real").c_str(), path.c_str());
    return rc == 0 ? 0 : errno;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IrregularFileTest,
    ::testing::ValuesIn(std::vector<IrregularCase>{
        {"FifoSource", true, makeFifo},
        {"FifoTarget", false, makeFifo},
        {"DeviceSource", true, makeDevice},
        {"DeviceTarget", false, makeDevice},
        {"DirectorySource", true,
         [](fs::path const& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }},
        {"SymbolicLinkSource", true, makeLink},
        {"SymbolicLinkTarget", false, makeLink},
    }),
    CaseName());

// The replacement keeps the target's mode, owner and group; a new target
// gets the mode for new files; the source's mode never travels.
TEST_F(DataStoreTest, ReplacedTargetKeepsModeOwnerAndGroup)
{
    writeFile(running, "R");
    writeFile(startup, "S");
    ::chmod(running.c_str(), 0666);
    ::chmod(startup.c_str(), 0600);
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(startup.c_str(), 1234, 5678), 0);
    }
    FileDataStore store(dir.string());
    ASSERT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_OK);
    struct stat info {};
    ASSERT_EQ(::stat(startup.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 5678u);
    }
    EXPECT_EQ(readFile(startup), "R");
}

TEST_F(DataStoreTest, NewTargetGetsTheModeForNewFiles)
{
    writeFile(running, "R");
    ::chmod(running.c_str(), 0666);
    FileDataStore store(dir.string());
    EXPECT_EQ(store.newFileMode(), 0640u);
    ASSERT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_OK);
    struct stat info {};
    ASSERT_EQ(::stat(startup.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    ASSERT_EQ(store.deleteConfig("alice", TAV_DATASTORE_STARTUP), KEL_RETURN_OK);
    store.setNewFileMode(0600);
    ASSERT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_OK);
    ASSERT_EQ(::stat(startup.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Failures of the file system reach the caller with their cause. Each case
// runs in a child process of its own (its own mount namespace, user or file
// size limit), which returns the code as its exit status.
constexpr int kChildSkipped = 200;

int codeFromChild(std::function<int()> const& body)
{
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

/// A private tmpfs of size bytes over dir, in a mount namespace of the
/// calling (child) process only; false when the machine does not allow it.
bool privateTmpfs(fs::path const& dir, char const* size)
{
    std::string options = std::string("size=") + size + ",mode=0755";
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST_F(DataStoreTest, NoSpaceLeftOnDevice)
{
    int code = codeFromChild([&] {
        if (!privateTmpfs(dir, "64k")) {
            return kChildSkipped;
        }
        writeFile(running, std::string(48 * 1024, 'x'));
        writeFile(startup, "S");
        FileDataStore store(dir.string());
        KelReturnT result = store.copyConfig("alice", TAV_DATASTORE_RUNNING,
                                             TAV_DATASTORE_STARTUP);
        bool intact = readFile(startup) == "S" && entries().size() == 2;
        return intact ? -result : 201;
    });
    if (code == kChildSkipped) {
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root and mount namespaces)";
    }
    EXPECT_EQ(-code, KEL_RETURN_NO_SPACE) << "201: target changed or temporary left";
    EXPECT_STREQ(Kel::KelReturn::strerror(-code), "no space left on device");
}

TEST_F(DataStoreTest, ReadOnlyFileSystem)
{
    int code = codeFromChild([&] {
        if (!privateTmpfs(dir, "1m")) {
            return kChildSkipped;
        }
        writeFile(running, "R");
        writeFile(startup, "S");
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return kChildSkipped;
        }
        FileDataStore store(dir.string());
        KelReturnT copy = store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP);
        KelReturnT remove = store.deleteConfig("alice", TAV_DATASTORE_STARTUP);
        return copy == remove && readFile(startup) == "S" ? -copy : 201;
    });
    if (code == kChildSkipped) {
        GTEST_SKIP() << "no read-only tmpfs can be mounted here";
    }
    EXPECT_EQ(-code, KEL_RETURN_READ_ONLY);
}

TEST_F(DataStoreTest, PermissionDenied)
{
    writeFile(running, "R");
    writeFile(startup, "S");
    ::chmod(running.c_str(), 0644);
    ::chmod(dir.c_str(), 0755);
    int code = codeFromChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return kChildSkipped;
        }
        FileDataStore store(dir.string());
        KelReturnT copy = store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP);
        KelReturnT remove = store.deleteConfig("alice", TAV_DATASTORE_STARTUP);
        return copy == remove ? -copy : 201;
    });
    if (code == kChildSkipped) {
        GTEST_SKIP() << "cannot change to an unprivileged user";
    }
    EXPECT_EQ(-code, KEL_RETURN_PERMISSION_DENIED);
    EXPECT_EQ(readFile(startup), "S");
}

// The directory is opened for its sync before anything changes: when it
// cannot be (here its user may write and search it, not read it), the copy
// and the delete fail and change nothing, for a success would promise a
// change that no sync made durable.
TEST_F(DataStoreTest, DirectoryThatCannotBeSyncedFailsBeforeAnyChange)
{
    writeFile(running, "R");
    writeFile(startup, "S");
    ::chmod(running.c_str(), 0644);
    ::chmod(startup.c_str(), 0644);
    int code = codeFromChild([&] {
        if (::geteuid() == 0) {
            if (::chmod(dir.c_str(), 0333) != 0 || ::setgid(65534) != 0 ||
                ::setuid(65534) != 0) {
                return kChildSkipped;
            }
        } else if (::chmod(dir.c_str(), 0300) != 0) {
            return kChildSkipped;
        }
        if (::open(dir.c_str(), O_RDONLY | O_DIRECTORY) >= 0) {
            return kChildSkipped; // the directory can be read all the same
        }
        FileDataStore store(dir.string());
        KelReturnT copy = store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP);
        KelReturnT remove = store.deleteConfig("alice", TAV_DATASTORE_STARTUP);
        return copy == remove ? -copy : 201;
    });
    ::chmod(dir.c_str(), 0755);
    if (code == kChildSkipped) {
        GTEST_SKIP() << "cannot make a directory that its user cannot read";
    }
    EXPECT_EQ(-code, KEL_RETURN_PERMISSION_DENIED) << "201: copy and delete differ";
    EXPECT_EQ(readFile(startup), "S");
    EXPECT_EQ(entries(), (std::vector<std::string>{"running.xml", "startup.xml"}));
}

// A source that grows while it is copied is never taken half: the copy
// fails with its own code, startup is unchanged and no temporary is left.
// An appending writer races the copy; a copy that happens to fall between
// two appends is whole and may succeed, so a few rounds are allowed.
TEST_F(DataStoreTest, SourceChangingWhileCopiedIsNotTaken)
{
    std::string const block(64 * 1024, 'x');
    {
        std::ofstream out(running, std::ios::binary);
        for (int i = 0; i < 512; ++i) { // 32 MiB
            out << block;
        }
    }
    writeFile(startup, "S");
    FileDataStore store(dir.string());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = ::open(running.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (fd >= 0 && !stop.load()) {
            (void)!::write(fd, "y", 1);
        }
        ::close(fd);
    });
    KelReturnT code = KEL_RETURN_OK;
    for (int round = 0; round < 5 && code != KEL_RETURN_SOURCE_CHANGED; ++round) {
        code = store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP);
        if (code == KEL_RETURN_OK) {
            std::string copied = readFile(startup);
            EXPECT_EQ(copied, readFile(running).substr(0, copied.size())) << "a whole prefix";
            writeFile(startup, "S");
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(code, KEL_RETURN_SOURCE_CHANGED);
    EXPECT_STREQ(Kel::KelReturn::strerror(code),
                 "the source datastore changing while it was copied");
    EXPECT_EQ(readFile(startup), "S");
    EXPECT_EQ(entries(), (std::vector<std::string>{"running.xml", "startup.xml"}));
}

TEST_F(DataStoreTest, FileTooLarge)
{
    writeFile(running, std::string(256 * 1024, 'x'));
    writeFile(startup, "S");
    int code = codeFromChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return kChildSkipped;
        }
        FileDataStore store(dir.string());
        return -store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP);
    });
    ASSERT_NE(code, kChildSkipped);
    EXPECT_EQ(-code, KEL_RETURN_FILE_TOO_LARGE);
    EXPECT_EQ(readFile(startup), "S");
    EXPECT_EQ(entries(), (std::vector<std::string>{"running.xml", "startup.xml"}));
}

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
        // The state asked for holds: a job run twice succeeds twice.
        {"StartupMissing", TAV_DATASTORE_STARTUP, false, KEL_RETURN_OK, false},
        {"Running", TAV_DATASTORE_RUNNING, true, KEL_RETURN_NOT_SUPPORTED, true},
        {"Candidate", TAV_DATASTORE_CANDIDATE, true, KEL_RETURN_NOT_KEPT, true},
        {"Unknown", -1, true, KEL_RETURN_NOT_KEPT, true},
    }),
    CaseName());

// Temporaries of a process that died are removed; one that a live writer
// holds (locked) and files that merely look similar are left alone.
TEST_F(DataStoreTest, RemovesOnlyStaleTemporaries)
{
    writeFile(dir / ".startup.xml.tmp-Ab12Cd", "torn");
    writeFile(dir / ".running.xml.tmp-zzzzzz", "torn");
    writeFile(dir / ".startup.xml.tmp-HELD00", "in use");
    writeFile(dir / ".startup.xml.tmp-short", "x");
    writeFile(dir / "startup.xml.tmp-Ab12Cd", "x");
    writeFile(dir / ".other.xml.tmp-Ab12Cd", "x");
    int held = ::open((dir / ".startup.xml.tmp-HELD00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    FileDataStore store(dir.string());
    EXPECT_EQ(store.removeStaleTemporaries(), 2u);
    EXPECT_EQ(entries(), (std::vector<std::string>{".other.xml.tmp-Ab12Cd",
                                                   ".startup.xml.tmp-HELD00",
                                                   ".startup.xml.tmp-short",
                                                   "startup.xml.tmp-Ab12Cd"}));
    ::close(held);
}

// The sweep runs before the first hello: a FIFO or a device with a
// temporary's name is neither opened for good nor waited on, and left in
// place (the alarm ends the test if the sweep blocks).
TEST_F(DataStoreTest, SweepTakesRegularFilesOnlyAndNeverBlocks)
{
    ASSERT_EQ(::mkfifo((dir / ".startup.xml.tmp-FIFO00").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / ".running.xml.tmp-FIFO01").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("startup.xml", (dir / ".startup.xml.tmp-LINK00").c_str()), 0);
    writeFile(dir / ".startup.xml.tmp-Ab12Cd", "torn");
    writeFile(startup, "S");
    FileDataStore store(dir.string());
    ::alarm(20);
    std::size_t removed = store.removeStaleTemporaries();
    ::alarm(0);
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(entries(), (std::vector<std::string>{".running.xml.tmp-FIFO01",
                                                   ".startup.xml.tmp-FIFO00",
                                                   ".startup.xml.tmp-LINK00", "startup.xml"}));
    EXPECT_EQ(readFile(startup), "S");
}

// A non-root daemon cannot read a temporary that took a target's mode
// without owner read (0200, 0000, 0100): the sweep removes it all the same,
// and leaves one that a live writer holds with its mode as it was. Run as
// an unprivileged user in a child (root reads any file anyway).
struct ModeCase {
    char const* name;
    mode_t mode;
};

void PrintTo(ModeCase const& c, std::ostream* os) { *os << c.name; }

class SweepModeTest : public DataStoreTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SweepModeTest, RemovesAStaleTemporaryAndSparesAHeldOne)
{
    mode_t mode = GetParam().mode;
    fs::path stale = dir / ".startup.xml.tmp-Ab12Cd";
    fs::path held = dir / ".running.xml.tmp-HELD00";
    int code = codeFromChild([&] {
        if (::geteuid() == 0 &&
            (::chown(dir.c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
             ::setuid(65534) != 0)) {
            return kChildSkipped;
        }
        for (fs::path const& path : {stale, held}) {
            writeFile(path, "torn");
            ::chmod(path.c_str(), mode);
        }
        // The writer's lock, taken the way a copy takes it: on the
        // descriptor it made the file with (reopened here by its owner).
        ::chmod(held.c_str(), 0600);
        int writer = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
        if (writer < 0 || ::flock(writer, LOCK_EX) != 0 || ::fchmod(writer, mode) != 0) {
            return 202;
        }
        if (::open(stale.c_str(), O_RDONLY | O_CLOEXEC) >= 0) {
            return kChildSkipped; // readable all the same: nothing to show
        }
        std::size_t removed = FileDataStore(dir.string()).removeStaleTemporaries();
        struct stat info {};
        bool heldIntact = ::stat(held.c_str(), &info) == 0 && (info.st_mode & 07777) == mode;
        return removed == 1 && !fs::exists(stale) && heldIntact ? 0 : 201;
    });
    if (code == kChildSkipped) {
        GTEST_SKIP() << "cannot run as a user who is refused an unreadable file";
    }
    EXPECT_EQ(code, 0) << "201: the stale temporary stayed, or the held one was removed or "
                          "kept a changed mode; 202: no lock";
}

INSTANTIATE_TEST_SUITE_P(Modes, SweepModeTest,
                         ::testing::ValuesIn(std::vector<ModeCase>{
                             {"WriteOnly", 0200}, {"Nothing", 0000}, {"ExecuteOnly", 0100}}),
                         CaseName());

/// A sink that runs a step where the data store syncs the audit records:
/// just before its rename or unlink, while a copy holds its temporary.
class SyncHookSink : public Kel::LogSink {
public:
    explicit SyncHookSink(std::function<int()> step) : _step(std::move(step)) {}
    void write(Kel::LogRecord const& /*record*/) override {}
    int syncAudit() override { return _step(); }

private:
    std::function<int()> _step;
};

/// Installs a sink for the test's scope.
struct InstalledSink {
    explicit InstalledSink(std::shared_ptr<Kel::LogSink> sink) { Kel::setLogSink(std::move(sink)); }
    ~InstalledSink() { Kel::setLogSink(nullptr); }
};

// Another process's start-up sweep, run while a copy is under way, finds
// the copy's temporary locked and leaves it: the copy completes.
TEST_F(DataStoreTest, SweepDuringACopyLeavesItsTemporary)
{
    writeFile(running, "R");
    writeFile(startup, "S");
    std::size_t sweptMeanwhile = 99;
    std::vector<std::string> seenMeanwhile;
    InstalledSink hook(std::make_shared<SyncHookSink>([&] {
        seenMeanwhile = entries();
        sweptMeanwhile = FileDataStore(dir.string()).removeStaleTemporaries();
        return 0;
    }));
    FileDataStore store(dir.string());
    EXPECT_EQ(store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP),
              KEL_RETURN_OK);
    EXPECT_EQ(seenMeanwhile.size(), 3u) << "the copy's temporary was there";
    EXPECT_EQ(sweptMeanwhile, 0u);
    EXPECT_EQ(readFile(startup), "R");
    EXPECT_EQ(entries(), (std::vector<std::string>{"running.xml", "startup.xml"}));
}

std::size_t openDescriptors()
{
    std::size_t count = 0;
    for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Saves, deletes and failures of every kind give back every descriptor
// they opened.
TEST_F(DataStoreTest, DescriptorsAreGivenBack)
{
    writeFile(running, "R");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    int auditResult = 0;
    InstalledSink hook(std::make_shared<SyncHookSink>([&] { return auditResult; }));
    FileDataStore store(dir.string());
    std::size_t before = openDescriptors();
    auto copy = [&] { return store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP); };
    auto back = [&] { return store.copyConfig("alice", TAV_DATASTORE_STARTUP, TAV_DATASTORE_RUNNING); };
    auto remove = [&] { return store.deleteConfig("alice", TAV_DATASTORE_STARTUP); };
    EXPECT_EQ(copy(), KEL_RETURN_OK);
    EXPECT_EQ(back(), KEL_RETURN_OK);
    EXPECT_EQ(remove(), KEL_RETURN_OK);
    EXPECT_EQ(remove(), KEL_RETURN_OK) << "nothing to delete";
    EXPECT_EQ(back(), KEL_RETURN_NOT_FOUND);
    auditResult = EIO;
    EXPECT_EQ(copy(), KEL_RETURN_IO_ERROR) << "the audit records' sync failed";
    EXPECT_EQ(remove(), KEL_RETURN_IO_ERROR);
    auditResult = 0;
    fs::rename(dir / "fifo", startup);
    EXPECT_EQ(copy(), KEL_RETURN_NOT_REGULAR_FILE);
    writeFile(dir / ".startup.xml.tmp-Ab12Cd", "torn");
    EXPECT_EQ(store.removeStaleTemporaries(), 1u);
    EXPECT_EQ(openDescriptors(), before);
}

// An audit record that cannot be written whole, through the real sink: a
// change waiting for it fails and changes nothing, and the error names the
// audit file. Each case runs in a child: its own sink, file size limit.
struct LostRecordCase {
    char const* name;
    KelReturnT code;
    /// Makes the audit file's record fail; returns its path ("" to skip).
    std::function<std::string(fs::path const&)> prepare;
};

void PrintTo(LostRecordCase const& c, std::ostream* os) { *os << c.name; }

class LostAuditRecordTest : public DataStoreTest,
                            public ::testing::WithParamInterface<LostRecordCase> {};

TEST_P(LostAuditRecordTest, FailsTheChangeAndNamesTheAuditFile)
{
    LostRecordCase const& c = GetParam();
    writeFile(running, "R");
    writeFile(startup, "S");
    fs::path log = dir / "host.log";
    int code = codeFromChild([&] {
        std::string audit = c.prepare(dir);
        if (audit.empty()) {
            return kChildSkipped;
        }
        Kel::setLogSink(std::make_shared<Kel::FileSink>(log.string(), audit));
        FileDataStore store(dir.string());
        RH_AUDIT("user=alice", "Invoke copy-config(): %s", "running to startup");
        KelReturnT copy = store.copyConfig("alice", TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP);
        RH_AUDIT("user=alice", "Invoke delete-config(): %s", "startup");
        KelReturnT remove = store.deleteConfig("alice", TAV_DATASTORE_STARTUP);
        bool named = readFile(log).find("audit records (audit file " + audit + ")") !=
                     std::string::npos;
        return copy == remove && named ? -copy : 201;
    });
    if (code == kChildSkipped) {
        GTEST_SKIP() << "the audit file cannot be made to fail here";
    }
    EXPECT_EQ(-code, c.code) << "201: copy and delete differ, or the log does not name the "
                                "audit file:\n" << readFile(log);
    EXPECT_EQ(readFile(startup), "S");
    EXPECT_EQ(readFile(running), "R");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostAuditRecordTest,
    ::testing::ValuesIn(std::vector<LostRecordCase>{
        // Every write fails with ENOSPC.
        {"DeviceFull", KEL_RETURN_NO_SPACE, [](fs::path const&) { return std::string("/dev/full"); }},
        // A regular file a few bytes below the process's file size limit:
        // the kernel takes the first bytes of the record, refuses the rest.
        {"CutShortByTheFileSizeLimit", KEL_RETURN_FILE_TOO_LARGE,
         [](fs::path const& d) {
             std::string audit = (d / "audit.log").string();
             writeFile(audit, std::string(64 * 1024 - 10, 'x'));
             ::signal(SIGXFSZ, SIG_IGN);
             struct rlimit limit = {64 * 1024, 64 * 1024};
             return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? audit : std::string();
         }},
        // A small tmpfs filled up: the record finds no block.
        {"FileSystemFull", KEL_RETURN_NO_SPACE,
         [](fs::path const& d) {
             fs::path full = d / "full";
             fs::create_directory(full);
             if (!privateTmpfs(full, "16k")) {
                 return std::string();
             }
             writeFile(full / "filler", std::string(64 * 1024, 'x'));
             return (full / "audit.log").string();
         }},
    }),
    CaseName());

// statfs fails once the directory is gone: the start-up record names the
// failure, and neither promise is known.
TEST_F(DataStoreTest, AFailedStatfsIsNamed)
{
    fs::path gone = dir / "gone";
    fs::create_directory(gone);
    FileDataStore store(gone.string());
    fs::remove(gone);
    FileDataStore::FileSystem unknown = store.fileSystemOf();
    EXPECT_EQ(unknown.name, "unknown (statfs: No such file or directory)");
    EXPECT_FALSE(unknown.known);
    EXPECT_FALSE(unknown.atomicRename);
    EXPECT_FALSE(unknown.durable);
}

TEST(DataStoreSetUp, RefusesWhatIsNotADirectory)
{
    EXPECT_THROW(FileDataStore("/nonexistent/refhost"), std::runtime_error);
    EXPECT_THROW(FileDataStore("/etc/hostname"), std::runtime_error);
    EXPECT_THROW(FileDataStore(""), std::runtime_error);
}

// What the directory's file system promises a save: a tmpfs renames
// atomically but keeps nothing over a restart; one not in the table (proc)
// is named by its number, neither promise known.
TEST_F(DataStoreTest, NamesTheFileSystemAndWhatItPromises)
{
    FileDataStore proc("/proc");
    FileDataStore::FileSystem unknown = proc.fileSystemOf();
    EXPECT_EQ(unknown.name, "unknown (f_type 0x9fa0)");
    EXPECT_FALSE(unknown.known);
    EXPECT_FALSE(unknown.atomicRename);

    int code = codeFromChild([&] {
        if (!privateTmpfs(dir, "64k")) {
            return kChildSkipped;
        }
        FileDataStore::FileSystem memory = FileDataStore(dir.string()).fileSystemOf();
        bool right = memory.name == "tmpfs" && memory.known && memory.atomicRename &&
                     !memory.durable;
        return right ? 0 : 1;
    });
    if (code == kChildSkipped) {
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root and mount namespaces)";
    }
    EXPECT_EQ(code, 0) << "tmpfs: atomic, not durable";
}

TEST(DataStoreNames, FixedFilesForTheKeptStoresOnly)
{
    FileDataStore store("/tmp/");
    EXPECT_EQ(store.pathOf(TAV_DATASTORE_RUNNING), "/tmp/running.xml");
    EXPECT_EQ(store.pathOf(TAV_DATASTORE_STARTUP), "/tmp/startup.xml");
    EXPECT_EQ(store.pathOf(TAV_DATASTORE_CANDIDATE), "");
}

} // namespace
