/* Return codes of the host services and their texts. */
#ifndef KEL_RETURN_H
#define KEL_RETURN_H

#include "TavMgmtSpi.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KEL_RETURN_OK = 0,
    KEL_RETURN_FAILURE = -1,
    KEL_RETURN_NOT_SUPPORTED = -2,
    KEL_RETURN_INVALID_ARGUMENT = -3,
    KEL_RETURN_NOT_FOUND = -4,
    KEL_RETURN_NOT_KEPT = -5,
    KEL_RETURN_IO_ERROR = -6,
    KEL_RETURN_NO_MEMORY = -7,
    KEL_RETURN_BUSY = -8,
    KEL_RETURN_TIMEOUT = -9,
    KEL_RETURN_PERMISSION_DENIED = -10,
    KEL_RETURN_NOT_INITIALIZED = -11,
    KEL_RETURN_NO_SPACE = -12,
    KEL_RETURN_READ_ONLY = -13,
    KEL_RETURN_FILE_TOO_LARGE = -14,
    KEL_RETURN_NOT_REGULAR_FILE = -15,
    KEL_RETURN_NOT_DURABLE = -16,
    KEL_RETURN_SOURCE_CHANGED = -17
};

#ifdef __cplusplus
}

#include "KelHostExport.h"

namespace Kel {

class KEL_HOST_API KelReturn {
public:
    /// A readable text for every code, never null. The texts of the known
    /// codes are static; an unknown code is described in a per-thread buffer
    /// that stays valid until the thread's next call with an unknown code.
    static char const* strerror(KelReturnT code);
};

} // namespace Kel
#endif

#endif
