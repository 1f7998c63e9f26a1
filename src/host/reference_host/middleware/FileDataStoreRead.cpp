// The read of a datastore: the file's bytes, under the rules of a copy's
// source.
#include "middleware/FileDataStore.h"

#include "middleware/HostLog.h"

#include <host/KelReturn.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RefHost {

namespace {

/// Closes a descriptor on scope exit.
class ReadFd {
public:
    explicit ReadFd(int fd) : _fd(fd) {}
    ~ReadFd()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    ReadFd(ReadFd const&) = delete;
    ReadFd& operator=(ReadFd const&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

bool sameState(struct stat const& before, struct stat const& after)
{
    return before.st_size == after.st_size && before.st_ino == after.st_ino &&
           before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
           before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

/// Reads size bytes from the start of fd into out; false on an error or an
/// early end (errno 0 then).
bool readWhole(int fd, std::size_t size, std::string& out)
{
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, &out[done], size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = 0;
            }
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

KelReturnT failed(char const* what, std::string const& path, int error)
{
    RH_LOG_ERROR("read: %s %s failed: %s", what, path.c_str(), std::strerror(error));
    return FileDataStore::codeOf(error);
}

} // namespace

namespace {

/// Opens the file without following a link or waiting on a FIFO, and
/// checks that it is a regular file (before). -1 with result.code set when
/// it is not to be read (code 0: it does not exist).
int openRegular(FileDataStore::ReadResult& result, struct stat& before)
{
    int fd = ::open(result.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) {
            RH_TRACE("read: %s does not exist: empty data", result.path.c_str());
        } else if (error == ELOOP) {
            RH_LOG_ERROR("read: %s is a symbolic link", result.path.c_str());
            result.code = KEL_RETURN_NOT_REGULAR_FILE;
        } else {
            result.code = failed("opening", result.path, error);
        }
        return -1;
    }
    result.exists = true;
    if (::fstat(fd, &before) != 0) {
        result.code = failed("fstat of", result.path, errno);
    } else if (!S_ISREG(before.st_mode)) {
        RH_LOG_ERROR("read: %s is not a regular file", result.path.c_str());
        result.code = KEL_RETURN_NOT_REGULAR_FILE;
    } else if (static_cast<std::uint64_t>(before.st_size) >= UINT32_MAX) {
        RH_LOG_ERROR("read: %s is 4 GiB or more", result.path.c_str());
        result.code = KEL_RETURN_FILE_TOO_LARGE;
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

} // namespace

FileDataStore::ReadResult FileDataStore::readConfig(
    TavDataStoreT store, std::function<bool(std::size_t)> const& reserve) const
{
    ReadResult result;
    result.path = pathOf(store);
    if (result.path.empty()) {
        result.code = KEL_RETURN_NOT_KEPT;
        return result;
    }
    struct stat before {};
    ReadFd in(openRegular(result, before));
    if (in.get() < 0) {
        return result;
    }
    auto size = static_cast<std::size_t>(before.st_size);
    if (reserve && !reserve(size)) {
        RH_LOG_WARNING("read: %s (%zu bytes) was refused memory", result.path.c_str(), size);
        result.code = KEL_RETURN_NO_MEMORY;
        return result;
    }
    struct stat after {};
    if (!readWhole(in.get(), size, result.content)) {
        if (errno != 0) {
            result.code = failed("reading", result.path, errno);
            result.content.clear();
            return result;
        }
    } else if (::fstat(in.get(), &after) == 0 && sameState(before, after)) {
        return result;
    }
    RH_LOG_ERROR("read: %s changed while it was read", result.path.c_str());
    result.code = KEL_RETURN_SOURCE_CHANGED;
    result.content.clear();
    return result;
}

} // namespace RefHost
