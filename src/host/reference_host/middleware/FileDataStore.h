// The data store service of the reference host: one file per datastore in
// one directory.
#ifndef REFHOST_FILE_DATA_STORE_H
#define REFHOST_FILE_DATA_STORE_H

#include "Defaults.h"

#include <host/TavMgmtSpi.h>

#include <cstddef>
#include <functional>
#include <string>

#include <sys/stat.h>

namespace RefHost {

/// Keeps the running and the startup datastore as the files "running.xml"
/// and "startup.xml" of one directory. The file names are fixed; nothing a
/// client sends ever becomes part of a path. Both must be regular files: a
/// FIFO, device, directory or symbolic link in their place is refused at
/// once (KEL_RETURN_NOT_REGULAR_FILE), without waiting on it.
///
/// A copy replaces the target atomically and durably: the content goes to a
/// temporary file in the same directory (copied by the kernel:
/// copy_file_range, else sendfile, else read and write, until the source's
/// size is reached), which is synced, renamed over the target, and then the
/// directory is synced; a delete unlinks the target and syncs the
/// directory. Just before the rename or the unlink, the audit records
/// written so far (the caller's record of this change among them) are made
/// durable (Kel::syncAuditRecords()); when that fails, or the record's own
/// write failed or fell short, so does the call, with nothing changed and
/// an error record that names where the audit records go. Success (0) means the change is on the disk: a reader, or the
/// next start after a crash or a power cut, sees the new target (on a file
/// system whose rename is atomic and whose fsync reaches the disk; see
/// fileSystemOf()). The directory is opened before anything changes; when
/// it cannot be, the call fails and nothing changes. When syncing the
/// directory fails after the rename (or a delete's unlink), the call fails
/// with KEL_RETURN_NOT_DURABLE: the change is made for every reader but not
/// assured to survive a restart; every other failure code means the target
/// is unchanged. A failed fsync is never retried: the kernel may have
/// dropped what it could not write, and a second sync that succeeds proves
/// nothing. A copy is whole or fails: a source that ends before its size
/// fails the copy, and one that changes while it is copied (its size or
/// times differ before and after) fails it with KEL_RETURN_SOURCE_CHANGED.
/// The replacement keeps the mode, owner and group of the target it
/// replaces; a target made anew gets the mode for new files; never the
/// source's. Several processes may share the directory; each copy is atomic
/// on its own and the last rename wins. No failure leaves a temporary.
///
/// Every call writes an information record when it starts and one when it
/// ends (with the result's text).
///
/// Temporaries are named ".<target>.tmp-XXXXXX" and locked (flock) while in
/// use; those left by a process that died are removed by
/// removeStaleTemporaries().
class FileDataStore {
public:
    /// What the file system of the directory promises a save.
    struct FileSystem {
        std::string name;    ///< e.g. "ext4", "tmpfs", "unknown (f_type 0x1234)"
        bool known;          ///< one of those below, else neither promise is known
        bool atomicRename;   ///< a crash leaves the old or the new target, never none
        bool durable;        ///< a synced change survives a power cut
    };

    /// The file system of the directory (statfs): ext2/3/4, xfs and btrfs
    /// rename atomically and their fsync reaches the disk; tmpfs and ramfs
    /// rename atomically but keep nothing over a restart; the FAT family
    /// (msdos, vfat, exFAT) renames in several steps that a power cut can
    /// split. Others are named by their number, neither promise known.
    FileSystem fileSystemOf() const;

    /// Throws std::runtime_error when directory is not a usable directory.
    explicit FileDataStore(std::string directory);

    /// Replaces target with a copy of source. Codes (KelReturn.h):
    /// 0 done; KEL_RETURN_NOT_KEPT source or target is a datastore this
    /// service does not keep (candidate, unknown values);
    /// KEL_RETURN_INVALID_ARGUMENT source and target are the same;
    /// KEL_RETURN_NOT_FOUND the source does not exist;
    /// KEL_RETURN_NOT_REGULAR_FILE source or target is not a regular file;
    /// KEL_RETURN_SOURCE_CHANGED the source changed while it was copied;
    /// KEL_RETURN_IO_ERROR also when the source ended before its size; a
    /// file operation failed (logged with its errno text): the code of
    /// codeOf(); the target is unchanged. KEL_RETURN_NOT_DURABLE the target
    /// is replaced but syncing the directory failed.
    KelReturnT copyConfig(char const* requesterName, TavDataStoreT source, TavDataStoreT target);

    /// Removes startup. Codes: 0 done, also when startup did not exist (the
    /// state asked for holds; the log says so); KEL_RETURN_NOT_SUPPORTED
    /// running cannot be deleted; KEL_RETURN_NOT_KEPT not a datastore kept
    /// here; a failed file operation: the code of codeOf();
    /// KEL_RETURN_NOT_DURABLE startup is removed (or was absent) but
    /// syncing the directory failed.
    KelReturnT deleteConfig(char const* requesterName, TavDataStoreT target);

    /// What a read of a datastore found.
    struct ReadResult {
        KelReturnT code = 0;  ///< 0, or why the read failed
        bool exists = false;  ///< false: the file does not exist (code 0)
        std::string content;  ///< the file's bytes
        std::string path;
    };

    /// Reads running or startup (FileDataStoreRead.cpp),
    /// under the rules of a copy's source: the fixed file name, opened
    /// without following a symbolic link and without waiting on a FIFO,
    /// and only a regular file is read. No lock is taken: a copy or a
    /// delete replaces or unlinks the file by name, so the file this read
    /// opened stays one whole version until it is closed. A file changed in
    /// place while it is read (its size or times differ before and after)
    /// fails with KEL_RETURN_SOURCE_CHANGED. reserve is asked for the
    /// file's size before it is read (null: no limit); when it refuses, the
    /// read fails with KEL_RETURN_NO_MEMORY. Codes: 0 (exists tells whether
    /// there was a file), KEL_RETURN_NOT_KEPT, KEL_RETURN_NOT_REGULAR_FILE,
    /// KEL_RETURN_SOURCE_CHANGED, KEL_RETURN_NO_MEMORY, KEL_RETURN_FILE_TOO_LARGE
    /// (4 GiB or more), a failed file operation: the code of codeOf().
    ReadResult readConfig(TavDataStoreT store,
                          std::function<bool(std::size_t)> const& reserve = {}) const;

    /// Removes the temporaries that no live process holds, whatever their
    /// mode (regular files only; never blocks on anything else; one of ours
    /// that cannot be opened is given owner read for its lock, and its mode
    /// back if a live writer holds it); returns how many.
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
    struct Copy {
        std::string sourcePath;
        std::string targetPath;
    };

    KelReturnT copyFiles(TavDataStoreT source, TavDataStoreT target);
    KelReturnT fillTemporary(Copy const& copy, int in, struct stat const& sourceInfo,
                             struct stat const* targetInfo, int out) const;
    KelReturnT deleteFile(TavDataStoreT target);
    KelReturnT openDirectory(char const* what, int& dir) const;
    KelReturnT syncDirectory(int dir, char const* what, std::string const& changed) const;
    static KelReturnT syncAuditRecords(char const* what, std::string const& target);
    static bool removeIfStale(std::string const& path);

    std::string _directory;
    unsigned _newFileMode = Defaults::kNewFileMode;
};

} // namespace RefHost

#endif
