// The data store service of the reference host: one file per datastore.
#include "middleware/FileDataStore.h"
#include "middleware/FdIo.h"

#include "middleware/HostLog.h"

#include <host/KelReturn.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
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

KelReturnT FileDataStore::codeOf(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return KEL_RETURN_NO_SPACE;
    case EACCES:
    case EPERM:
        return KEL_RETURN_PERMISSION_DENIED;
    case EROFS:
        return KEL_RETURN_READ_ONLY;
    case EFBIG:
        return KEL_RETURN_FILE_TOO_LARGE;
    default:
        return KEL_RETURN_IO_ERROR;
    }
}

KelReturnT FileDataStore::syncDirectory(char const* what) const
{
    Fd dir(::open(_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        int error = errno;
        RH_LOG_ERROR("%s: syncing directory %s failed: %s", what, _directory.c_str(),
                     std::strerror(error));
        return codeOf(error);
    }
    return KEL_RETURN_OK;
}

KelReturnT FileDataStore::copyConfig(char const* requesterName, TavDataStoreT source,
                                     TavDataStoreT target)
{
    // The first and the last record of every store call: a log shows at a
    // glance whether calls ever overlap.
    RH_LOG_INFO("copy-config %s to %s for %s", storeName(source), storeName(target),
                safeText(requesterName));
    KelReturnT result = copyFiles(source, target);
    RH_LOG_INFO("copy-config %s to %s for %s: %s", storeName(source), storeName(target),
                safeText(requesterName), Kel::KelReturn::strerror(result));
    return result;
}

namespace {

/// The outcome of one way of copying: done (0), failed (an errno), or not
/// offered between these files, when the next way is to be tried.
constexpr int kNotOffered = -1;

/// Copies the rest of in to out in steps of one call (copy_file_range or
/// sendfile); a way that fails before it has copied anything with one of
/// the errors of refusedBy is not offered here.
template <typename Step, typename Refused>
int copyInSteps(Step step, Refused refusedBy)
{
    bool copied = false;
    for (;;) {
        ssize_t done = step();
        if (done > 0) {
            copied = true;
            continue;
        }
        if (done == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        // Not offered between these files (older kernel, other file
        // systems): the next way, as long as nothing has been copied.
        return copied || !refusedBy(errno) ? errno : kNotOffered;
    }
}

/// Copies the rest of in to out with read and write.
int copyByReading(int in, int out)
{
    constexpr std::size_t kBufferSize = 64 * 1024;
    std::unique_ptr<char[]> buffer(new char[kBufferSize]); // not zero-filled
    for (;;) {
        ssize_t got = ::read(in, buffer.get(), kBufferSize);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return 0;
        }
        if (!writeAll(out, buffer.get(), static_cast<std::size_t>(got))) {
            return errno;
        }
    }
}

/// Copies the rest of in to out with the kernel's file copy, else sendfile,
/// else read and write; returns 0 or the errno of the failing call.
int copyContent(int in, int out)
{
    constexpr std::size_t kStep = std::size_t(1) << 30;
    int result = copyInSteps(
        [&] { return ::copy_file_range(in, nullptr, out, nullptr, kStep, 0); },
        [](int error) {
            return error == ENOSYS || error == EXDEV || error == EOPNOTSUPP || error == EINVAL ||
                   error == ENOTSUP;
        });
    if (result != kNotOffered) {
        return result;
    }
    result = copyInSteps([&] { return ::sendfile(out, in, nullptr, kStep); },
                         [](int error) {
                             return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
                         });
    if (result != kNotOffered) {
        return result;
    }
    return copyByReading(in, out);
}

/// The source opened for reading, when it is a regular file. Never blocks
/// on what is not a regular file: no FIFO waits for a writer, no symbolic
/// link leads elsewhere; fstat decides.
KelReturnT openSource(std::string const& sourcePath, Fd& in)
{
    in.reset(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (in.get() < 0) {
        int error = errno;
        if (error == ENOENT) {
            RH_LOG_ERROR("copy-config: source %s does not exist", sourcePath.c_str());
            return KEL_RETURN_NOT_FOUND;
        }
        if (error == ELOOP) {
            RH_LOG_ERROR("copy-config: source %s is a symbolic link", sourcePath.c_str());
            return KEL_RETURN_NOT_REGULAR_FILE;
        }
        RH_LOG_ERROR("copy-config: opening %s failed: %s", sourcePath.c_str(),
                     std::strerror(error));
        return FileDataStore::codeOf(error);
    }
    struct stat sourceInfo {};
    if (::fstat(in.get(), &sourceInfo) != 0) {
        int error = errno;
        RH_LOG_ERROR("copy-config: fstat of %s failed: %s", sourcePath.c_str(),
                     std::strerror(error));
        return FileDataStore::codeOf(error);
    }
    if (!S_ISREG(sourceInfo.st_mode)) {
        RH_LOG_ERROR("copy-config: source %s is not a regular file", sourcePath.c_str());
        return KEL_RETURN_NOT_REGULAR_FILE;
    }
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return KEL_RETURN_OK;
}

/// The target, when there is one, must be a regular file too; it hands its
/// mode, owner and group on to its replacement (targetInfo, exists).
KelReturnT examineTarget(std::string const& targetPath, struct stat& targetInfo, bool& exists)
{
    exists = false;
    Fd current(
        ::open(targetPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (current.get() >= 0) {
        if (::fstat(current.get(), &targetInfo) != 0) {
            int error = errno;
            RH_LOG_ERROR("copy-config: fstat of %s failed: %s", targetPath.c_str(),
                         std::strerror(error));
            return FileDataStore::codeOf(error);
        }
        if (!S_ISREG(targetInfo.st_mode)) {
            RH_LOG_ERROR("copy-config: target %s is not a regular file", targetPath.c_str());
            return KEL_RETURN_NOT_REGULAR_FILE;
        }
        exists = true;
    } else if (errno == ELOOP || errno == EISDIR) {
        RH_LOG_ERROR("copy-config: target %s is not a regular file", targetPath.c_str());
        return KEL_RETURN_NOT_REGULAR_FILE;
    } else if (errno == EACCES) {
        // Unreadable to us but present: its metadata is still known.
        if (::lstat(targetPath.c_str(), &targetInfo) != 0 || !S_ISREG(targetInfo.st_mode)) {
            RH_LOG_ERROR("copy-config: target %s cannot be examined", targetPath.c_str());
            return KEL_RETURN_PERMISSION_DENIED;
        }
        exists = true;
    } else if (errno != ENOENT) {
        int error = errno;
        RH_LOG_ERROR("copy-config: opening %s failed: %s", targetPath.c_str(),
                     std::strerror(error));
        return FileDataStore::codeOf(error);
    }
    return KEL_RETURN_OK;
}

/// Creates the temporary and locks it before anything else can see it as
/// stale: a cleaner only removes temporaries it can lock, and checks
/// afterwards that the file is still linked, so a temporary removed
/// between creation and locking is noticed here and made anew.
KelReturnT holdTemporary(std::string const& directory, char const* targetFile, Fd& out,
                         std::string& temporary)
{
    for (int attempt = 0; attempt < 3 && out.get() < 0; ++attempt) {
        std::string pattern = directory + "/" + temporaryPrefix(targetFile) + "XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            RH_LOG_ERROR("copy-config: creating a temporary in %s failed: %s", directory.c_str(),
                         std::strerror(error));
            return FileDataStore::codeOf(error);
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
        RH_LOG_ERROR("copy-config: no temporary could be held in %s", directory.c_str());
        return KEL_RETURN_IO_ERROR;
    }
    return KEL_RETURN_OK;
}

/// Never the source's mode: the target's own (with its owner and group),
/// or the mode for new files. Returns the name of the failing step.
char const* setTemporaryMode(int out, struct stat const* targetInfo, unsigned newFileMode)
{
    if (targetInfo == nullptr) {
        return ::fchmod(out, newFileMode) != 0 ? "fchmod" : nullptr;
    }
    struct stat tempInfo {};
    if (::fstat(out, &tempInfo) != 0) {
        return "fstat";
    }
    if ((tempInfo.st_uid != targetInfo->st_uid || tempInfo.st_gid != targetInfo->st_gid) &&
        ::fchown(out, targetInfo->st_uid, targetInfo->st_gid) != 0) {
        return "fchown to the target's owner and group";
    }
    if (::fchmod(out, targetInfo->st_mode & 07777) != 0) {
        return "fchmod to the target's mode";
    }
    return nullptr;
}

} // namespace

KelReturnT FileDataStore::copyFiles(TavDataStoreT source, TavDataStoreT target)
{
    char const* sourceFile = fileName(source);
    char const* targetFile = fileName(target);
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
    Fd in;
    struct stat targetInfo {};
    bool targetExists = false;
    Fd out;
    std::string temporary;
    KelReturnT result = openSource(sourcePath, in);
    if (result == KEL_RETURN_OK) {
        result = examineTarget(targetPath, targetInfo, targetExists);
    }
    if (result == KEL_RETURN_OK) {
        result = holdTemporary(_directory, targetFile, out, temporary);
    }
    if (result != KEL_RETURN_OK) {
        return result;
    }
    auto abandon = [&](char const* step, int error) -> KelReturnT {
        RH_LOG_ERROR("copy-config %s to %s: %s failed: %s", sourcePath.c_str(),
                     targetPath.c_str(), step, std::strerror(error));
        ::unlink(temporary.c_str());
        return codeOf(error);
    };
    if (char const* step =
            setTemporaryMode(out.get(), targetExists ? &targetInfo : nullptr, _newFileMode)) {
        return abandon(step, errno);
    }
    if (int error = copyContent(in.get(), out.get())) {
        return abandon("copying the content", error);
    }
    if (::fsync(out.get()) != 0) {
        return abandon("fsync", errno);
    }
    if (::rename(temporary.c_str(), targetPath.c_str()) != 0) {
        return abandon("rename", errno);
    }
    out.reset();
    if (syncDirectory("copy-config") != KEL_RETURN_OK) {
        // The target is replaced: every reader sees the new content, and a
        // failure code would tell the client the old one is in place.
        RH_LOG_ERROR("copy-config: %s was replaced, but its durability is not assured: "
                     "a crash may bring back the old content",
                     targetPath.c_str());
    }
    return KEL_RETURN_OK;
}

KelReturnT FileDataStore::deleteConfig(char const* requesterName, TavDataStoreT target)
{
    RH_LOG_INFO("delete-config %s for %s", storeName(target), safeText(requesterName));
    KelReturnT result = deleteFile(target);
    RH_LOG_INFO("delete-config %s for %s: %s", storeName(target), safeText(requesterName),
                Kel::KelReturn::strerror(result));
    return result;
}

KelReturnT FileDataStore::deleteFile(TavDataStoreT target)
{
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
            // The state asked for holds: a job run twice succeeds twice.
            RH_LOG_WARNING("delete-config: %s does not exist; nothing to delete",
                           targetPath.c_str());
            return KEL_RETURN_OK;
        }
        RH_LOG_ERROR("delete-config: removing %s failed: %s", targetPath.c_str(),
                     std::strerror(error));
        return codeOf(error);
    }
    if (syncDirectory("delete-config") != KEL_RETURN_OK) {
        RH_LOG_ERROR("delete-config: %s was removed, but its durability is not assured: "
                     "a crash may bring it back",
                     targetPath.c_str());
    }
    return KEL_RETURN_OK;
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
