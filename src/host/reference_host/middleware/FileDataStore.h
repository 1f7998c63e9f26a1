// The data store service of the reference host: one file per datastore in
// one directory.
#ifndef REFHOST_FILE_DATA_STORE_H
#define REFHOST_FILE_DATA_STORE_H

#include "Defaults.h"

#include <host/TavMgmtSpi.h>

#include <cstddef>
#include <string>

namespace RefHost {

/// Keeps the running and the startup datastore as the files "running.xml"
/// and "startup.xml" of one directory. The file names are fixed; nothing a
/// client sends ever becomes part of a path. Both must be regular files: a
/// FIFO, device, directory or symbolic link in their place is refused at
/// once (KEL_RETURN_NOT_REGULAR_FILE), without waiting on it.
///
/// A copy replaces the target atomically: the content goes to a temporary
/// file in the same directory (copied by the kernel: copy_file_range, else
/// sendfile, else read and write), which is written fully, synced, renamed
/// over the target, and then the directory is synced. A reader, or the next
/// start after a crash at any moment, sees the old or the new target, never
/// a torn or empty one. The replacement keeps the mode, owner and group of
/// the target it replaces; a target made anew gets the mode for new files;
/// never the source's. Several processes may share the directory; each copy
/// is atomic on its own and the last rename wins. When syncing the directory
/// fails after the rename (or after a delete's unlink), the call still
/// succeeds: the target is replaced (removed) for every reader, and every
/// failure code means the target is unchanged. An error record says that
/// the change is not assured to survive a crash.
///
/// Every call writes an information record when it starts and one when it
/// ends (with the result's text).
///
/// Temporaries are named ".<target>.tmp-XXXXXX" and locked (flock) while in
/// use; those left by a process that died are removed by
/// removeStaleTemporaries().
class FileDataStore {
public:
    /// Throws std::runtime_error when directory is not a usable directory.
    explicit FileDataStore(std::string directory);

    /// Replaces target with a copy of source. Codes (KelReturn.h):
    /// 0 done; KEL_RETURN_NOT_KEPT source or target is a datastore this
    /// service does not keep (candidate, unknown values);
    /// KEL_RETURN_INVALID_ARGUMENT source and target are the same;
    /// KEL_RETURN_NOT_FOUND the source does not exist;
    /// KEL_RETURN_NOT_REGULAR_FILE source or target is not a regular file;
    /// a file operation failed (logged with its errno text): the code of
    /// codeOf(); the target is unchanged.
    KelReturnT copyConfig(char const* requesterName, TavDataStoreT source, TavDataStoreT target);

    /// Removes startup. Codes: 0 done, also when startup did not exist (the
    /// state asked for holds; the log says so); KEL_RETURN_NOT_SUPPORTED
    /// running cannot be deleted; KEL_RETURN_NOT_KEPT not a datastore kept
    /// here; a failed file operation: the code of codeOf().
    KelReturnT deleteConfig(char const* requesterName, TavDataStoreT target);

    /// Removes the temporaries that no live process holds; returns how many.
    std::size_t removeStaleTemporaries();

    /// The file of a datastore; empty for one that is not kept.
    std::string pathOf(TavDataStoreT store) const;

    /// "running.xml", "startup.xml"; null for a datastore that is not kept.
    static char const* fileName(TavDataStoreT store);

    std::string const& directory() const { return _directory; }

    /// Mode of a target that does not exist yet (a replaced target keeps
    /// its own mode, owner and group). Default 0640.
    void setNewFileMode(unsigned mode) { _newFileMode = mode & 07777; }
    unsigned newFileMode() const { return _newFileMode; }

    /// The code of a failed file operation: KEL_RETURN_NO_SPACE (ENOSPC,
    /// EDQUOT), KEL_RETURN_PERMISSION_DENIED (EACCES, EPERM),
    /// KEL_RETURN_READ_ONLY (EROFS), KEL_RETURN_FILE_TOO_LARGE (EFBIG),
    /// KEL_RETURN_IO_ERROR for anything else.
    static KelReturnT codeOf(int error);

private:
    KelReturnT copyFiles(TavDataStoreT source, TavDataStoreT target);
    KelReturnT deleteFile(TavDataStoreT target);
    KelReturnT syncDirectory(char const* what) const;

    std::string _directory;
    unsigned _newFileMode = Defaults::kNewFileMode;
};

} // namespace RefHost

#endif
