// The daemon's listening socket: made under its own name and renamed into
// place, adopted from the service manager, removed when the daemon stops.
#include "transport/Daemon.h"

#include "middleware/HostLog.h"
#include "transport/DaemonWake.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace RefHost {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

sockaddr_un socketAddress(std::string const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw DaemonError("socket path '" + path + "' is empty or longer than " +
                          std::to_string(sizeof address.sun_path - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

gid_t groupId(std::string const& name)
{
    long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            throw DaemonError("socket group '" + name + "' does not exist");
        }
        return found->gr_gid;
    }
}

/// Removes a socket file left by a daemon that is gone; refuses to touch
/// anything else.
void clearStaleSocket(std::string const& path, sockaddr_un const& address)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw DaemonError("socket path " + path + ": " + errnoText(errno));
    }
    if (!S_ISSOCK(info.st_mode)) {
        throw DaemonError("socket path " + path + " exists and is not a socket");
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        throw DaemonError(std::string("socket: ") + errnoText(errno));
    }
    int rc = ::connect(probe, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    int error = errno;
    ::close(probe);
    if (rc == 0) {
        throw DaemonError("a daemon is listening on " + path + " already");
    }
    if (error != ECONNREFUSED) {
        throw DaemonError("socket path " + path + ": " + errnoText(error));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw DaemonError("removing the stale socket " + path + ": " + errnoText(errno));
    }
    RH_LOG_INFO("removed the stale socket %s", path.c_str());
}

} // namespace

// A socket bound to path, mode 0660 and the group set, listening with the
// system's backlog (SOMAXCONN, capped by net.core.somaxconn), as systemd's
// socket units do: a burst of connections waits in the queue instead of
// failing. Throws DaemonError.
int Daemon::bindSocket(std::string const& path)
{
    sockaddr_un address = socketAddress(path);
    gid_t group = static_cast<gid_t>(-1);
    if (!_settings.socketGroup.empty()) {
        group = groupId(_settings.socketGroup);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw DaemonError(std::string("socket: ") + errnoText(errno));
    }
    auto fail = [&](char const* step, int error) {
        ::close(fd);
        ::unlink(path.c_str());
        throw DaemonError(std::string(step) + " " + _settings.socketPath + ": " +
                          errnoText(error));
    };
    ::unlink(path.c_str());
    // Mode 0660 from the start.
    mode_t previous = ::umask(0117);
    int rc = ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    int error = errno;
    ::umask(previous);
    if (rc != 0) {
        ::close(fd);
        throw DaemonError("binding " + path + ": " + errnoText(error));
    }
    if (::chmod(path.c_str(), 0660) != 0 ||
        (group != static_cast<gid_t>(-1) &&
         ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)) {
        fail("setting mode and group of", errno);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        fail("listening on", errno);
    }
    return fd;
}

void Daemon::listen()
{
    sockaddr_un address = socketAddress(_settings.socketPath);
    // The socket is made under a name of its own and renamed into place
    // when it listens with its mode and group: a client never finds a
    // socket that refuses it or has the wrong rights.
    std::string building = _settings.socketPath + ".new-" + std::to_string(::getpid());
    socketAddress(building);
    if (!_settings.socketGroup.empty()) {
        groupId(_settings.socketGroup);
    }
    clearStaleSocket(_settings.socketPath, address);
    int fd = bindSocket(building);
    struct stat info {};
    if (::lstat(building.c_str(), &info) != 0 ||
        ::rename(building.c_str(), _settings.socketPath.c_str()) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(building.c_str());
        throw DaemonError("creating " + _settings.socketPath + ": " + errnoText(error));
    }
    _socketCreated = true;
    _socketDev = info.st_dev;
    _socketIno = info.st_ino;
    _listenFd = fd;
    makeWakeFd();
    RH_LOG_INFO("listening on %s", _settings.socketPath.c_str());
}

void Daemon::adopt(int listenFd)
{
    makeWakeFd();
    _listenFd = listenFd;
    RH_LOG_INFO("listening on %s, the socket passed in by the service manager",
                _settings.socketPath.c_str());
}

void Daemon::removeSocket()
{
    if (!_socketCreated) {
        return;
    }
    _socketCreated = false;
    // Only our own socket: a later daemon may have replaced it.
    struct stat info {};
    if (::lstat(_settings.socketPath.c_str(), &info) == 0 && info.st_dev == _socketDev &&
        info.st_ino == _socketIno) {
        ::unlink(_settings.socketPath.c_str());
    }
}

} // namespace RefHost
