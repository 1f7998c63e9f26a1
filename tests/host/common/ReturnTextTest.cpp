// Kel::KelReturn::strerror: a distinct text for every known code, the number
// for unknown ones.
#include <host/KelReturn.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace {

KelReturnT const knownCodes[] = {
    KEL_RETURN_OK,           KEL_RETURN_FAILURE,   KEL_RETURN_NOT_SUPPORTED,
    KEL_RETURN_INVALID_ARGUMENT, KEL_RETURN_NOT_FOUND, KEL_RETURN_NOT_KEPT,
    KEL_RETURN_IO_ERROR,     KEL_RETURN_NO_MEMORY, KEL_RETURN_BUSY,
    KEL_RETURN_TIMEOUT,      KEL_RETURN_PERMISSION_DENIED, KEL_RETURN_NOT_INITIALIZED,
    KEL_RETURN_NO_SPACE,     KEL_RETURN_READ_ONLY, KEL_RETURN_FILE_TOO_LARGE,
    KEL_RETURN_NOT_REGULAR_FILE, KEL_RETURN_NOT_DURABLE, KEL_RETURN_SOURCE_CHANGED};

TEST(HostKelReturnStrerror, EveryKnownCodeHasADistinctText)
{
    // The set drops duplicate texts, so its final size equals the number of codes only if every
    // text differs.
    std::set<std::string> texts;
    for (KelReturnT code : knownCodes) {
        char const* text = Kel::KelReturn::strerror(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STRNE(text, "") << code;
        // A known code must not fall through to the unknown-code path, whose text contains
        // "unknown".
        EXPECT_EQ(std::string(text).find("unknown"), std::string::npos) << code << ": " << text;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), sizeof knownCodes / sizeof knownCodes[0]);
}

TEST(HostKelReturnStrerror, KnownTextsAreStable)
{
    EXPECT_STREQ(Kel::KelReturn::strerror(KEL_RETURN_IO_ERROR), "input/output error");
    // The causes a client needs to tell apart, in the words of strerror(3).
    EXPECT_STREQ(Kel::KelReturn::strerror(KEL_RETURN_NO_SPACE), "no space left on device");
    EXPECT_STREQ(Kel::KelReturn::strerror(KEL_RETURN_PERMISSION_DENIED), "permission denied");
    EXPECT_STREQ(Kel::KelReturn::strerror(KEL_RETURN_READ_ONLY), "read-only file system");
    EXPECT_STREQ(Kel::KelReturn::strerror(KEL_RETURN_FILE_TOO_LARGE), "file too large");
    // EXPECT_EQ on two char pointers compares addresses, so repeated calls for a known code must
    // return the same pointer.
    EXPECT_EQ(Kel::KelReturn::strerror(KEL_RETURN_BUSY), Kel::KelReturn::strerror(KEL_RETURN_BUSY));
}

TEST(HostKelReturnStrerror, UnknownCodeNamesTheNumber)
{
    EXPECT_STREQ(Kel::KelReturn::strerror(-12345), "unknown return code -12345");
    EXPECT_STREQ(Kel::KelReturn::strerror(7), "unknown return code 7");
    // Written as -2147483647 - 1 because 2147483648 does not fit in an int, which would make the
    // negated literal a wider type; the lowest 32-bit value must print in full, sign included.
    EXPECT_STREQ(Kel::KelReturn::strerror(-2147483647 - 1), "unknown return code -2147483648");
}

TEST(HostKelReturnStrerror, UnknownCodeBufferIsPerThread)
{
    // The unknown-code text lives in a buffer, so the call for 222 on another thread must leave
    // what mine points to intact.
    char const* mine = Kel::KelReturn::strerror(111);
    std::thread other([] { Kel::KelReturn::strerror(222); });
    other.join();
    EXPECT_STREQ(mine, "unknown return code 111");
}

} // namespace
