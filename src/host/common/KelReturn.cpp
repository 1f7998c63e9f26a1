// Kel::KelReturn::strerror of the stand-in common library.
#include <host/KelReturn.h>

#include <cstdio>

namespace Kel {

// The texts read well inside the extension's rpc-error messages, e.g.
// "Operation failed due to input/output error."
char const* KelReturn::strerror(KelReturnT code)
{
    switch (code) {
    case KEL_RETURN_OK:
        return "success";
    case KEL_RETURN_FAILURE:
        return "unspecified failure";
    case KEL_RETURN_NOT_SUPPORTED:
        return "operation not supported";
    case KEL_RETURN_INVALID_ARGUMENT:
        return "invalid argument";
    case KEL_RETURN_NOT_FOUND:
        return "object not found";
    case KEL_RETURN_NOT_KEPT:
        return "datastore not kept by this service";
    case KEL_RETURN_IO_ERROR:
        return "input/output error";
    case KEL_RETURN_NO_MEMORY:
        return "out of memory";
    case KEL_RETURN_BUSY:
        return "resource busy";
    case KEL_RETURN_TIMEOUT:
        return "operation timed out";
    case KEL_RETURN_PERMISSION_DENIED:
        return "permission denied";
    case KEL_RETURN_NOT_INITIALIZED:
        return "service not initialized";
    case KEL_RETURN_NO_SPACE:
        return "no space left on device";
    case KEL_RETURN_READ_ONLY:
        return "read-only file system";
    case KEL_RETURN_FILE_TOO_LARGE:
        return "file too large";
    case KEL_RETURN_NOT_REGULAR_FILE:
        return "datastore file is not a regular file";
    case KEL_RETURN_NOT_DURABLE:
        return "a failed sync of the datastore directory: the change is made but not assured to "
               "survive a restart";
    case KEL_RETURN_SOURCE_CHANGED:
        return "the source datastore changing while it was copied";
    default:
        break;
    }
    // Valid until this thread's next call with an unknown code.
    thread_local char buffer[48];
    std::snprintf(buffer, sizeof buffer, "unknown return code %d", static_cast<int>(code));
    return buffer;
}

} // namespace Kel
