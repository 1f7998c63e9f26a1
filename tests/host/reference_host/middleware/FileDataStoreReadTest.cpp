// The read of a datastore: what is read, and what is refused without
// waiting or following.
#include "middleware/FileDataStore.h"

#include <host/KelReturn.h>

#include "protocol/ReadHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using ReadTest::StoreDir;

// The running file is 3,145,745 bytes (3 MiB plus 17), so a read cut short at any buffer size up
// to 3 MiB would show. Startup's result also carries the path it read.
TEST(DataStoreRead, ReadsTheWholeFileOfEachDatastore)
{
    StoreDir dir;
    std::string big(3 * 1024 * 1024 + 17, 'r');
    dir.write("running.xml", big);
    dir.write("startup.xml", "s");
    auto running = dir.store().readConfig(TAV_DATASTORE_RUNNING);
    auto startup = dir.store().readConfig(TAV_DATASTORE_STARTUP);
    EXPECT_EQ(running.code, KEL_RETURN_OK);
    EXPECT_TRUE(running.exists);
    EXPECT_EQ(running.content, big);
    EXPECT_EQ(startup.content, "s");
    EXPECT_EQ(startup.path, dir.path("startup.xml").string());
}

// A missing file is success with exists false and empty content, for both kept datastores.
TEST(DataStoreRead, MissingFileIsNoData)
{
    StoreDir dir;
    for (TavDataStoreT store : {TAV_DATASTORE_RUNNING, TAV_DATASTORE_STARTUP}) {
        auto result = dir.store().readConfig(store);
        EXPECT_EQ(result.code, KEL_RETURN_OK);
        EXPECT_FALSE(result.exists);
        EXPECT_TRUE(result.content.empty());
    }
}

// Candidate gives NOT_KEPT even when candidate.xml is on disk.
TEST(DataStoreRead, CandidateIsNotKept)
{
    StoreDir dir;
    dir.write("candidate.xml", "<config/>");
    EXPECT_EQ(dir.store().readConfig(TAV_DATASTORE_CANDIDATE).code, KEL_RETURN_NOT_KEPT);
}

TEST(DataStoreRead, FifoIsRefusedWithoutWaitingForAWriter)
{
    StoreDir dir;
    ASSERT_EQ(::mkfifo(dir.path("running.xml").c_str(), 0600), 0);
    // a blocking open would hang here: the test would never end
    EXPECT_EQ(dir.store().readConfig(TAV_DATASTORE_RUNNING).code, KEL_RETURN_NOT_REGULAR_FILE);
}

// The link's target lies in the same directory and is refused all the same; nothing is read
// through it.
TEST(DataStoreRead, SymbolicLinkIsNotFollowed)
{
    StoreDir dir;
    dir.write("elsewhere.xml", "<secret/>");
    std::filesystem::create_symlink(dir.path("elsewhere.xml"), dir.path("startup.xml"));
    auto result = dir.store().readConfig(TAV_DATASTORE_STARTUP);
    EXPECT_EQ(result.code, KEL_RETURN_NOT_REGULAR_FILE);
    EXPECT_TRUE(result.content.empty());
}

// A directory in the file's place gives the same code as a FIFO or a link.
TEST(DataStoreRead, DirectoryInPlaceIsRefused)
{
    StoreDir dir;
    std::filesystem::create_directory(dir.path("running.xml"));
    EXPECT_EQ(dir.store().readConfig(TAV_DATASTORE_RUNNING).code, KEL_RETURN_NOT_REGULAR_FILE);
}

// The callback is given the size before any read, 5000 here. Returning false makes readConfig give
// NO_MEMORY with empty content.
TEST(DataStoreRead, AsksForTheFileSizeBeforeReading)
{
    StoreDir dir;
    dir.write("running.xml", std::string(5000, 'x'));
    std::size_t asked = 0;
    auto refused = dir.store().readConfig(TAV_DATASTORE_RUNNING, [&asked](std::size_t bytes) {
        asked = bytes;
        return false;
    });
    EXPECT_EQ(asked, 5000u);
    EXPECT_EQ(refused.code, KEL_RETURN_NO_MEMORY);
    EXPECT_TRUE(refused.content.empty());
}

} // namespace
