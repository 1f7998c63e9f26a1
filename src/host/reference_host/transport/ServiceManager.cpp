// What the daemon and the service manager tell each other.
#include "transport/ServiceManager.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace RefHost {

namespace {

// The first descriptor passed by socket activation (SD_LISTEN_FDS_START).
constexpr int kFirstPassedFd = 3;

// Reads a variable and removes it from the environment at once. An unset variable and an empty one
// both come back as an empty string.
std::string takeVariable(char const* name)
{
    char const* value = std::getenv(name);
    std::string text = value != nullptr ? value : "";
    ::unsetenv(name);
    return text;
}

// Returns -1 when the option cannot be read. Callers compare the result with AF_UNIX, SOCK_STREAM
// or 1, so a failed read fails their check.
int socketOption(int fd, int option)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) {
        return -1;
    }
    return value;
}

} // namespace

ServiceManager ServiceManager::fromEnvironment()
{
    ServiceManager manager;
    std::string notifySocket = takeVariable("NOTIFY_SOCKET");
    // A file system path or, with '@', an abstract name.
    if (!notifySocket.empty() && (notifySocket[0] == '/' || notifySocket[0] == '@')) {
        manager._notifySocket = notifySocket;
    }
    std::string listenPid = takeVariable("LISTEN_PID");
    std::string listenFds = takeVariable("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // LISTEN_PID must be this process. Variables that a child inherited from the process they were
    // meant for are then ignored. A missing LISTEN_FDS is stored as "0", so listeningSocket
    // returns -1.
    if (!listenPid.empty() && listenPid == std::to_string(::getpid())) {
        manager._listenFds = listenFds.empty() ? "0" : listenFds;
    }
    std::string journal = takeVariable("JOURNAL_STREAM");
    struct stat info {};
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = '\0';
    // A result of exactly 2 means the trailing %c matched nothing. "8:1234" gives device 8 and
    // inode 1234, while "8:1234x" gives 3 and is ignored.
    if (!journal.empty() && std::sscanf(journal.c_str(), "%llu:%llu%c", &device, &inode, &end) == 2 &&
        ::fstat(STDERR_FILENO, &info) == 0) {
        manager._stderrIsJournal = static_cast<unsigned long long>(info.st_dev) == device &&
                                   static_cast<unsigned long long>(info.st_ino) == inode;
    }
    return manager;
}

bool ServiceManager::notify(std::string const& state) const
{
    if (_notifySocket.empty()) {
        return true;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The name need not end with a NUL, because the length below carries its size. A name that
    // exactly fills sun_path is therefore accepted.
    if (_notifySocket.size() > sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, _notifySocket.data(), _notifySocket.size());
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0'; // an abstract name: no terminating NUL
    }
    // The length counts only the name's bytes. For an abstract name, any bytes past it would
    // otherwise become part of the name.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + _notifySocket.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr const*>(&address), length);
    // errno is saved around close(), so that a failed send reports sendto's error to the caller.
    int error = errno;
    ::close(fd);
    errno = error;
    // A datagram sent in part counts as a failure.
    return sent == static_cast<ssize_t>(state.size());
}

int ServiceManager::listeningSocket(std::string const& path) const
{
    if (_listenFds.empty() || _listenFds == "0") {
        return -1;
    }
    // The count is compared as text, so any value but "1" is refused, "01" included.
    if (_listenFds != "1") {
        throw std::runtime_error("the service manager passed " + _listenFds +
                                 " descriptors (LISTEN_FDS); the daemon takes one socket");
    }
    int fd = kFirstPassedFd;
    auto refuse = [&](std::string const& what) {
        return std::runtime_error("descriptor " + std::to_string(fd) +
                                  " passed by the service manager " + what);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw refuse(std::string("cannot be examined: ") + std::strerror(errno));
    }
    if (!S_ISSOCK(info.st_mode) || socketOption(fd, SO_DOMAIN) != AF_UNIX ||
        socketOption(fd, SO_TYPE) != SOCK_STREAM) {
        throw refuse("is not a UNIX stream socket");
    }
    if (socketOption(fd, SO_ACCEPTCONN) != 1) {
        throw refuse("is not listening");
    }
    if (!path.empty()) {
        sockaddr_un address {};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw refuse(std::string("has no address: ") + std::strerror(errno));
        }
        // An unbound socket may report a length no longer than the family field, which gives a
        // size of 0 and an empty name.
        std::size_t size = length > offsetof(sockaddr_un, sun_path)
                               ? length - offsetof(sockaddr_un, sun_path)
                               : 0;
        std::string bound(address.sun_path, size);
        // Cuts the name at its first NUL. An abstract name starts with NUL, so it becomes empty
        // and never matches a non-empty path.
        bound = bound.substr(0, bound.find('\0'));
        if (bound != path) {
            throw refuse("listens on '" + bound + "', not on --socket " + path);
        }
    }
    // Programs that the process runs then do not inherit the listening socket.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        throw refuse(std::string("cannot be made close-on-exec: ") + std::strerror(errno));
    }
    return fd;
}

} // namespace RefHost
