// Small helpers over file descriptors, shared by the data store and the relay.
#ifndef REFHOST_FD_IO_H
#define REFHOST_FD_IO_H

#include <cstddef>

namespace RefHost {

/// Writes all of data to fd, going on after EINTR and short writes. False
/// when a write fails (errno tells why).
bool writeAll(int fd, char const* data, std::size_t size);

} // namespace RefHost

#endif
