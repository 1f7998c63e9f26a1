// The data store service of the reference host: one file per datastore.
#include "FileDataStore.h"

#include "HostLog.h"

#include <host/KelReturn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RefHost {

namespace {

char const* storeName(TavDataStoreT store)
{
    switch (store) {
    case TAV_DATASTORE_RUNNING:
        return "running";
    case TAV_DATASTORE_STARTUP:
        return "startup";
    case TAV_DATASTORE_CANDIDATE:
        return "candidate";
    default:
        return "unknown";
    }
}

char const* safeText(char const* text) { return text != nullptr ? text : "(none)"; }

/// Closes a descriptor on scope exit.
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int get() const { return _fd; }
    void reset(int fd = -1)
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = fd;
    }

private:
    int _fd;
};

bool writeAll(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string temporaryPrefix(char const* targetFile) { return std::string(".") + targetFile + ".tmp-"; }

} // namespace

FileDataStore::FileDataStore(std::string directory) : _directory(std::move(directory))
{
    while (_directory.size() > 1 && _directory.back() == '/') {
        _directory.pop_back();
    }
    struct stat info {};
    if (_directory.empty() || ::stat(_directory.c_str(), &info) != 0) {
        throw std::runtime_error("datastore directory '" + _directory +
                                 "': " + std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error("datastore directory '" + _directory + "' is not a directory");
    }
}

char const* FileDataStore::fileName(TavDataStoreT store)
{
    switch (store) {
    case TAV_DATASTORE_RUNNING:
        return "running.xml";
    case TAV_DATASTORE_STARTUP:
        return "startup.xml";
    default:
        return nullptr;
    }
}

std::string FileDataStore::pathOf(TavDataStoreT store) const
{
    char const* name = fileName(store);
    return name != nullptr ? _directory + "/" + name : std::string();
}

KelReturnT FileDataStore::syncDirectory(char const* what) const
{
    Fd dir(::open(_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        int error = errno;
        RH_LOG_ERROR("%s: syncing directory %s failed: %s", what, _directory.c_str(),
                     std::strerror(error));
        return KEL_RETURN_IO_ERROR;
    }
    return KEL_RETURN_OK;
}

KelReturnT FileDataStore::copyConfig(char const* requesterName, TavDataStoreT source,
                                     TavDataStoreT target)
{
    char const* sourceFile = fileName(source);
    char const* targetFile = fileName(target);
    RH_LOG_INFO("copy-config %s to %s for %s", storeName(source), storeName(target),
                safeText(requesterName));
    if (sourceFile == nullptr || targetFile == nullptr) {
        RH_LOG_ERROR("copy-config %s to %s: datastore not kept by this service",
                     storeName(source), storeName(target));
        return KEL_RETURN_NOT_KEPT;
    }
    if (source == target) {
        RH_LOG_ERROR("copy-config %s to itself refused", storeName(source));
        return KEL_RETURN_INVALID_ARGUMENT;
    }
    std::string sourcePath = _directory + "/" + sourceFile;
    std::string targetPath = _directory + "/" + targetFile;

    Fd in(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        int error = errno;
        if (error == ENOENT) {
            RH_LOG_ERROR("copy-config: source %s does not exist", sourcePath.c_str());
            return KEL_RETURN_NOT_FOUND;
        }
        RH_LOG_ERROR("copy-config: opening %s failed: %s", sourcePath.c_str(),
                     std::strerror(error));
        return KEL_RETURN_IO_ERROR;
    }
    struct stat sourceInfo {};
    if (::fstat(in.get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        RH_LOG_ERROR("copy-config: source %s is not a regular file", sourcePath.c_str());
        return KEL_RETURN_IO_ERROR;
    }

    // Create the temporary and lock it before anything else can see it as
    // stale: a cleaner only removes temporaries it can lock, and checks
    // afterwards that the file is still linked, so a temporary removed
    // between creation and locking is noticed here and made anew.
    std::string temporary;
    Fd out;
    for (int attempt = 0; attempt < 3 && out.get() < 0; ++attempt) {
        std::string pattern = _directory + "/" + temporaryPrefix(targetFile) + "XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            RH_LOG_ERROR("copy-config: creating a temporary in %s failed: %s",
                         _directory.c_str(), std::strerror(error));
            return KEL_RETURN_IO_ERROR;
        }
        struct stat tempInfo {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &tempInfo) == 0 && tempInfo.st_nlink > 0) {
            out.reset(fd);
            temporary.assign(name.data());
        } else {
            ::close(fd);
        }
    }
    if (out.get() < 0) {
        RH_LOG_ERROR("copy-config: no temporary could be held in %s", _directory.c_str());
        return KEL_RETURN_IO_ERROR;
    }

    auto abandon = [&](char const* step, int error) -> KelReturnT {
        RH_LOG_ERROR("copy-config %s to %s: %s failed: %s", sourcePath.c_str(),
                     targetPath.c_str(), step, std::strerror(error));
        ::unlink(temporary.c_str());
        return KEL_RETURN_IO_ERROR;
    };

    if (::fchmod(out.get(), sourceInfo.st_mode & 0666) != 0) {
        return abandon("fchmod", errno);
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return abandon("read", errno);
        }
        if (got == 0) {
            break;
        }
        if (!writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got))) {
            return abandon("write", errno);
        }
    }
    if (::fsync(out.get()) != 0) {
        return abandon("fsync", errno);
    }
    if (::rename(temporary.c_str(), targetPath.c_str()) != 0) {
        return abandon("rename", errno);
    }
    out.reset();
    return syncDirectory("copy-config");
}

KelReturnT FileDataStore::deleteConfig(char const* requesterName, TavDataStoreT target)
{
    RH_LOG_INFO("delete-config %s for %s", storeName(target), safeText(requesterName));
    if (target == TAV_DATASTORE_RUNNING) {
        RH_LOG_ERROR("delete-config: running cannot be deleted");
        return KEL_RETURN_NOT_SUPPORTED;
    }
    char const* targetFile = fileName(target);
    if (targetFile == nullptr) {
        RH_LOG_ERROR("delete-config %s: datastore not kept by this service", storeName(target));
        return KEL_RETURN_NOT_KEPT;
    }
    std::string targetPath = _directory + "/" + targetFile;
    if (::unlink(targetPath.c_str()) != 0) {
        int error = errno;
        if (error == ENOENT) {
            RH_LOG_ERROR("delete-config: %s does not exist", targetPath.c_str());
            return KEL_RETURN_NOT_FOUND;
        }
        RH_LOG_ERROR("delete-config: removing %s failed: %s", targetPath.c_str(),
                     std::strerror(error));
        return KEL_RETURN_IO_ERROR;
    }
    return syncDirectory("delete-config");
}

std::size_t FileDataStore::removeStaleTemporaries()
{
    std::vector<std::string> prefixes = {temporaryPrefix(fileName(TAV_DATASTORE_RUNNING)),
                                         temporaryPrefix(fileName(TAV_DATASTORE_STARTUP))};
    std::vector<std::string> candidates;
    DIR* dir = ::opendir(_directory.c_str());
    if (dir == nullptr) {
        int error = errno;
        RH_LOG_ERROR("listing %s failed: %s", _directory.c_str(), std::strerror(error));
        return 0;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        for (std::string const& prefix : prefixes) {
            if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
                candidates.push_back(name);
            }
        }
    }
    ::closedir(dir);

    std::size_t removed = 0;
    for (std::string const& name : candidates) {
        std::string path = _directory + "/" + name;
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            continue;
        }
        // A writer holds its lock until the rename; a free lock means the
        // writer is gone.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        struct stat byFd {};
        struct stat byPath {};
        if (::fstat(fd.get(), &byFd) == 0 && ::lstat(path.c_str(), &byPath) == 0 &&
            byFd.st_ino == byPath.st_ino && byFd.st_dev == byPath.st_dev &&
            ::unlink(path.c_str()) == 0) {
            RH_LOG_INFO("removed stale temporary %s", path.c_str());
            ++removed;
        }
    }
    if (removed > 0) {
        syncDirectory("removing stale temporaries");
    }
    return removed;
}

} // namespace RefHost
