/*
 * Writes a whole buffer to a descriptor, resuming after partial writes and retrying writes
 * interrupted by signals.
 */
#include "middleware/FdIo.h"

#include <cerrno>

#include <unistd.h>

namespace RefHost {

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
        // A short write advances past the bytes written, so the next pass writes only the rest.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace RefHost
