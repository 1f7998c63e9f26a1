// The identity of a socket's peer comes from the kernel.
#include "transport/PeerIdentity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Both ends of a socket pair belong to this process, so the peer seen on pair[0] is this process
// itself and its effective uid and pid are the expected answer. The identity is read before either
// end is closed.
TEST(PeerIdentity, NamesTheConnectingProcess)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string error;
    auto peer = RefHost::peerIdentity(pair[0], error);
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_TRUE(peer) << error;
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->user, RefHost::userNameOf(::geteuid()));
    EXPECT_FALSE(peer->user.empty());
}

// A child that changes its uid before connecting is seen with the new uid,
// whatever it could write on the connection.
TEST(PeerIdentity, FollowsTheUidOfTheConnectingProcess)
{
    // Switching to another uid with setgid and setuid works only for root, so other users skip
    // this test.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another uid";
    }
    // mkdtemp replaces the trailing Xs in place, so dir then holds the path of the new directory.
    char dir[] = "/tmp/refhost-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(path.c_str(), 0666);
    ::chmod(dir, 0755);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The child drops to this uid and gid before connecting; the test then expects the kernel to
    // report it.
    uid_t const nobody = 65534;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The gid is changed before the uid because once the uid is no longer root the process may
        // no longer change its gid. Any failure ends the child with status 1.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(1);
        }
        // The child claims to be root in the bytes it sends; the identity must come from the
        // kernel's credentials and not from this text.
        char const claim[] = "user root";
        ssize_t ignored = ::write(fd, claim, sizeof claim);
        (void)ignored;
        char byte;
        // The read blocks until the parent closes its end and gets 0, so the child stays connected
        // while the parent reads its credentials.
        ssize_t got = ::read(fd, &byte, 1); // hold the connection until the parent is done
        ::_exit(got >= 0 ? 0 : 1);
    }
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    std::string error;
    auto peer = RefHost::peerIdentity(connection, error);
    ::close(connection);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(dir);
    ASSERT_TRUE(peer) << error;
    EXPECT_EQ(peer->uid, nobody);
    EXPECT_EQ(peer->pid, child);
    EXPECT_EQ(peer->user, RefHost::userNameOf(nobody));
    // The name comes from the uid the kernel reported, so the written claim of root has no effect.
    EXPECT_NE(peer->user, "root");
}

TEST(PeerIdentity, UidWithoutAccountHasNoName)
{
    // A uid with no account gives an empty name, while uid 0 resolves to root.
    EXPECT_EQ(RefHost::userNameOf(static_cast<uid_t>(4000000000u)), "");
    EXPECT_EQ(RefHost::userNameOf(0), "root");
}

TEST(PeerIdentity, NotASocketIsAnError)
{
    int pipeFds[2];
    // A pipe has no peer credentials, so the lookup fails and explains why in error.
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::string error;
    EXPECT_FALSE(RefHost::peerIdentity(pipeFds[0], error));
    EXPECT_NE(error.find("no peer credentials"), std::string::npos) << error;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

} // namespace
