// The data store service of the reference host: one file per datastore.
#include "middleware/FileDataStore.h"
#include "middleware/FdIo.h"

#include "middleware/HostLog.h"

#include <KelLogSink.h>
#include <host/KelReturn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
#include <sys/vfs.h>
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

FileDataStore::FileSystem FileDataStore::fileSystemOf() const
{
    struct Known {
        unsigned long type;
        char const* name;
        bool atomicRename;
        bool durable;
    };
    // The numbers of linux/magic.h and of the file systems' own sources.
    static Known const known[] = {
        {0xEF53, "ext4 (or ext2/ext3)", true, true},
        {0x58465342, "xfs", true, true},
        {0x9123683E, "btrfs", true, true},
        {0x01021994, "tmpfs", true, false},
        {0x858458F6, "ramfs", true, false},
        {0x4D44, "FAT (msdos/vfat)", false, false},
        {0x2011BAB0, "exFAT", false, false},
    };
    struct statfs info {};
    if (::statfs(_directory.c_str(), &info) != 0) {
        return {std::string("unknown (statfs: ") + std::strerror(errno) + ")", false, false,
                false};
    }
    auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    for (Known const& k : known) {
        if (k.type == type) {
            return {k.name, true, k.atomicRename, k.durable};
        }
    }
    char name[40];
    std::snprintf(name, sizeof name, "unknown (f_type 0x%lx)", type);
    return {name, false, false, false};
}

KelReturnT FileDataStore::openDirectory(char const* what, int& dir) const
{
    dir = ::open(_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        int error = errno;
        RH_LOG_ERROR("%s: opening directory %s for its sync failed: %s; nothing changed", what,
                     _directory.c_str(), std::strerror(error));
        return codeOf(error);
    }
    return KEL_RETURN_OK;
}

KelReturnT FileDataStore::syncDirectory(int dir, char const* what, std::string const& changed) const
{
    // Never retried: after a failed fsync the kernel may have dropped what
    // it could not write, and a second fsync that succeeds proves nothing.
    // An xfs already shut down (I/O error, power going) answers a directory's
    // fsync with 0 though nothing reached its log, yet fails any fstat: a
    // file system that fails after the fstat failed after a real sync.
    struct stat after {};
    if (::fsync(dir) != 0 || ::fstat(dir, &after) != 0) {
        int error = errno;
        RH_LOG_ERROR("%s: %s is changed, but syncing directory %s failed: %s; the change is not "
                     "assured to survive a restart",
                     what, changed.c_str(), _directory.c_str(), std::strerror(error));
        return KEL_RETURN_NOT_DURABLE;
    }
    return KEL_RETURN_OK;
}

/// The audit records written so far (the one of this request among them)
/// durable before the change they record can be: synced just before the
/// rename or the removal, their write-back begun when they were written.
KelReturnT FileDataStore::syncAuditRecords(char const* what, std::string const& target)
{
    if (int error = Kel::syncAuditRecords()) {
        // A record whose write failed or fell short is told here too: it
        // counts as lost to a failed sync.
        RH_LOG_ERROR("%s: writing or syncing the audit records (%s) before changing %s failed: "
                     "%s; nothing changed",
                     what, Kel::auditDestination().c_str(), target.c_str(),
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

/// The outcome of one way of copying: done (0), failed (an errno), not
/// offered between these files (the next way is to be tried), or ended
/// before the size asked for (the rest is for another way).
constexpr int kNotOffered = -1;
constexpr int kEndedEarly = -2;

/// Copies the next remaining bytes of in to out in steps of one call
/// (copy_file_range or sendfile, given the most to copy); a way that fails
/// before it has copied anything with one of the errors of refusedBy is not
/// offered here. A step that copies nothing is no proof of the end of the
/// source: some file systems return 0 early.
template <typename Step, typename Refused>
int copyInSteps(Step step, Refused refusedBy, off_t& remaining)
{
    constexpr off_t kStep = off_t(1) << 30;
    bool copied = false;
    while (remaining > 0) {
        ssize_t done = step(static_cast<std::size_t>(std::min(remaining, kStep)));
        if (done > 0) {
            copied = true;
            remaining -= done;
            continue;
        }
        if (done == 0) {
            return kEndedEarly;
        }
        if (errno == EINTR) {
            continue;
        }
        // Not offered between these files (older kernel, other file
        // systems): the next way, as long as nothing has been copied.
        return copied || !refusedBy(errno) ? errno : kNotOffered;
    }
    return 0;
}

/// Copies the next remaining bytes of in to out with read and write.
int copyByReading(int in, int out, off_t& remaining)
{
    constexpr std::size_t kBufferSize = 64 * 1024;
    std::unique_ptr<char[]> buffer(new char[kBufferSize]); // not zero-filled
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(remaining, kBufferSize));
        ssize_t got = ::read(in, buffer.get(), want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return kEndedEarly;
        }
        if (!writeAll(out, buffer.get(), static_cast<std::size_t>(got))) {
            return errno;
        }
        remaining -= got;
    }
    return 0;
}

/// Copies size bytes of in to out with the kernel's file copy, else
/// sendfile; what these leave (not offered, or ended early) with read and
/// write. Returns 0, the errno of the failing call, or kEndedEarly when
/// the source ended before size (remaining says how much is missing).
int copyContent(int in, int out, off_t& remaining)
{
    int result = copyInSteps(
        [&](std::size_t most) { return ::copy_file_range(in, nullptr, out, nullptr, most, 0); },
        [](int error) {
            return error == ENOSYS || error == EXDEV || error == EOPNOTSUPP || error == EINVAL ||
                   error == ENOTSUP;
        },
        remaining);
    if (result == kNotOffered) {
        result = copyInSteps([&](std::size_t most) { return ::sendfile(out, in, nullptr, most); },
                             [](int error) {
                                 return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
                             },
                             remaining);
    }
    if (result == kNotOffered || result == kEndedEarly) {
        result = copyByReading(in, out, remaining);
    }
    return result;
}

/// The source opened for reading, when it is a regular file, and its state
/// (sourceInfo). Never blocks on what is not a regular file: no FIFO waits
/// for a writer, no symbolic link leads elsewhere; fstat decides.
KelReturnT openSource(std::string const& sourcePath, Fd& in, struct stat& sourceInfo)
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

/// The temporary of a copy: open, locked, and removed when it goes out of
/// scope, on every path but the rename that makes it the target.
class Temporary {
public:
    Temporary() = default;
    ~Temporary() { discard(); }
    Temporary(Temporary const&) = delete;
    Temporary& operator=(Temporary const&) = delete;

    int fd() const { return _fd.get(); }
    std::string const& path() const { return _path; }
    void hold(int fd, std::string path)
    {
        _fd.reset(fd);
        _path = std::move(path);
    }
    /// Renamed: the name is no longer the temporary's.
    void renamed() { _path.clear(); }
    void discard()
    {
        if (!_path.empty()) {
            ::unlink(_path.c_str());
            _path.clear();
        }
        _fd.reset();
    }

private:
    Fd _fd;
    std::string _path;
};

/// Locks a temporary just made (fd, named path): 0 when it is held; -1
/// when a cleaner removed it meanwhile (to be made anew); else the errno
/// of the failing step, the temporary removed.
int lockTemporary(int fd, char const* path)
{
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat tempInfo {};
    if (locked != 0 || ::fstat(fd, &tempInfo) != 0) {
        int error = errno;
        ::unlink(path);
        RH_LOG_ERROR("copy-config: %s of the temporary %s failed: %s",
                     locked != 0 ? "flock" : "fstat", path, std::strerror(error));
        return error;
    }
    return tempInfo.st_nlink > 0 ? 0 : -1;
}

/// Creates the temporary and locks it before anything else can see it as
/// stale: a cleaner only removes temporaries it can lock, and checks
/// afterwards that the file is still linked, so a temporary removed
/// between creation and locking is noticed here and made anew.
KelReturnT holdTemporary(std::string const& directory, char const* targetFile, Temporary& temp)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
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
        int error = lockTemporary(fd, name.data());
        if (error == 0) {
            temp.hold(fd, name.data());
            return KEL_RETURN_OK;
        }
        ::close(fd);
        if (error > 0) {
            return FileDataStore::codeOf(error);
        }
    }
    RH_LOG_ERROR("copy-config: no temporary could be held in %s", directory.c_str());
    return KEL_RETURN_IO_ERROR;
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

bool sameTime(struct timespec const& a, struct timespec const& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// Whether the source is as it was when it was opened: a write in place,
/// a truncation or an append meanwhile changes its size or times.
bool unchanged(struct stat const& before, struct stat const& after)
{
    return before.st_size == after.st_size && sameTime(before.st_mtim, after.st_mtim) &&
           sameTime(before.st_ctim, after.st_ctim);
}

} // namespace

/// The content of the source, whole and as it was when opened, in the
/// temporary, synced, with the mode it is to have.
KelReturnT FileDataStore::fillTemporary(Copy const& copy, int in, struct stat const& sourceInfo,
                                        struct stat const* targetInfo, int out) const
{
    auto fail = [&](char const* step, int error) {
        RH_LOG_ERROR("copy-config %s to %s: %s failed: %s", copy.sourcePath.c_str(),
                     copy.targetPath.c_str(), step, std::strerror(error));
        return codeOf(error);
    };
    if (char const* step = setTemporaryMode(out, targetInfo, _newFileMode)) {
        return fail(step, errno);
    }
    off_t remaining = sourceInfo.st_size;
    int copied = copyContent(in, out, remaining);
    if (copied > 0) {
        return fail("copying the content", copied);
    }
    struct stat after {};
    if (::fstat(in, &after) != 0) {
        return fail("fstat of the source after the copy", errno);
    }
    if (!unchanged(sourceInfo, after)) {
        RH_LOG_ERROR("copy-config %s to %s: the source changed while it was copied (%lld bytes "
                     "before, %lld after); nothing changed",
                     copy.sourcePath.c_str(), copy.targetPath.c_str(),
                     static_cast<long long>(sourceInfo.st_size), static_cast<long long>(after.st_size));
        return KEL_RETURN_SOURCE_CHANGED;
    }
    if (copied == kEndedEarly) {
        RH_LOG_ERROR("copy-config %s to %s: the source ended %lld bytes before its size of %lld "
                     "bytes; nothing changed",
                     copy.sourcePath.c_str(), copy.targetPath.c_str(),
                     static_cast<long long>(remaining), static_cast<long long>(sourceInfo.st_size));
        return KEL_RETURN_IO_ERROR;
    }
    if (::fsync(out) != 0) {
        return fail("fsync of the temporary", errno); // never retried
    }
    return KEL_RETURN_OK;
}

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
    Copy copy{_directory + "/" + sourceFile, _directory + "/" + targetFile};
    int dirFd = -1;
    KelReturnT result = openDirectory("copy-config", dirFd);
    Fd dir(dirFd);
    Fd in;
    struct stat sourceInfo {};
    struct stat targetInfo {};
    bool targetExists = false;
    Temporary temp;
    if (result == KEL_RETURN_OK) {
        result = openSource(copy.sourcePath, in, sourceInfo);
    }
    if (result == KEL_RETURN_OK) {
        result = examineTarget(copy.targetPath, targetInfo, targetExists);
    }
    if (result == KEL_RETURN_OK) {
        result = holdTemporary(_directory, targetFile, temp);
    }
    if (result == KEL_RETURN_OK) {
        result = fillTemporary(copy, in.get(), sourceInfo, targetExists ? &targetInfo : nullptr,
                               temp.fd());
    }
    if (result == KEL_RETURN_OK) {
        result = syncAuditRecords("copy-config", copy.targetPath);
    }
    if (result != KEL_RETURN_OK) {
        return result; // the temporary, if any, is removed
    }
    if (::rename(temp.path().c_str(), copy.targetPath.c_str()) != 0) {
        int error = errno;
        RH_LOG_ERROR("copy-config %s to %s: rename of %s failed: %s", copy.sourcePath.c_str(),
                     copy.targetPath.c_str(), temp.path().c_str(), std::strerror(error));
        return codeOf(error);
    }
    temp.renamed();
    temp.discard();
    return syncDirectory(dir.get(), "copy-config", copy.targetPath);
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
    int dirFd = -1;
    if (KelReturnT opened = openDirectory("delete-config", dirFd)) {
        return opened;
    }
    Fd dir(dirFd);
    if (KelReturnT audited = syncAuditRecords("delete-config", targetPath)) {
        return audited;
    }
    if (::unlink(targetPath.c_str()) != 0) {
        int error = errno;
        if (error != ENOENT) {
            RH_LOG_ERROR("delete-config: removing %s failed: %s", targetPath.c_str(),
                         std::strerror(error));
            return codeOf(error);
        }
        // The state asked for holds: a job run twice succeeds twice. The
        // directory is synced all the same: the removal may be that of an
        // earlier call whose sync failed.
        RH_LOG_WARNING("delete-config: %s does not exist; nothing to delete",
                       targetPath.c_str());
    }
    return syncDirectory(dir.get(), "delete-config", targetPath);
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
        removed += removeIfStale(_directory + "/" + name) ? 1 : 0;
    }
    if (removed > 0) {
        int dirFd = -1;
        if (openDirectory("removing stale temporaries", dirFd) == KEL_RETURN_OK) {
            Fd synced(dirFd);
            syncDirectory(synced.get(), "removing stale temporaries", _directory);
        }
    }
    return removed;
}

namespace {

constexpr int kSweepFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

/// A temporary of ours opened for its lock, whatever its mode: read, else
/// write (a target mode of 0200 travels to its temporary), else, for a
/// file of our own that neither allows, after adding read for its owner
/// (restoreMode: the mode to give back should a live writer hold it; -1:
/// none changed).
/// Only the regular file that path names (seen) is ever opened; -1 for
/// anything else or when it cannot be opened.
int openForLock(std::string const& path, struct stat const& seen, int& restoreMode)
{
    restoreMode = -1;
    for (int access : {O_RDONLY, O_WRONLY}) {
        int fd = ::open(path.c_str(), access | kSweepFlags);
        if (fd >= 0 || errno != EACCES) {
            return fd;
        }
    }
    if (seen.st_uid != ::geteuid()) {
        return -1;
    }
    // Through a descriptor of the name's file, so that the mode changed is
    // that of the file examined, never of one put in its place meanwhile.
    Fd pinned(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (pinned.get() < 0 || ::fstat(pinned.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_ino != seen.st_ino || info.st_dev != seen.st_dev) {
        return -1;
    }
    std::string byFd = "/proc/self/fd/" + std::to_string(pinned.get());
    if (::chmod(byFd.c_str(), (info.st_mode & 07777) | S_IRUSR) != 0) {
        return -1;
    }
    int fd = ::open(byFd.c_str(), O_RDONLY | (kSweepFlags & ~O_NOFOLLOW));
    if (fd < 0) {
        ::chmod(byFd.c_str(), info.st_mode & 07777);
        return -1;
    }
    restoreMode = static_cast<int>(info.st_mode & 07777);
    return fd;
}

} // namespace

bool FileDataStore::removeIfStale(std::string const& path)
{
    // Regular files only, and never waited on: a FIFO or a device with a
    // temporary's name is never opened and left alone.
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) {
        return false;
    }
    int restoreMode = -1;
    Fd fd(openForLock(path, seen, restoreMode));
    struct stat byFd {};
    if (fd.get() < 0 || ::fstat(fd.get(), &byFd) != 0 || !S_ISREG(byFd.st_mode)) {
        return false;
    }
    // A writer holds its lock until the rename; a free lock means the
    // writer is gone. A live writer's temporary gets its mode back.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (restoreMode >= 0) {
            ::fchmod(fd.get(), static_cast<mode_t>(restoreMode));
        }
        return false;
    }
    struct stat byPath {};
    if (::lstat(path.c_str(), &byPath) == 0 && byFd.st_ino == byPath.st_ino &&
        byFd.st_dev == byPath.st_dev && ::unlink(path.c_str()) == 0) {
        RH_LOG_INFO("removed stale temporary %s", path.c_str());
        return true;
    }
    if (restoreMode >= 0) {
        ::fchmod(fd.get(), static_cast<mode_t>(restoreMode));
    }
    return false;
}

} // namespace RefHost
