// The descriptor that wakes the daemon's accepting loop.
#include "transport/DaemonWake.h"

#include "transport/Daemon.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/eventfd.h>
#include <unistd.h>

namespace RefHost {

namespace {

int wakeDescriptor = -1;

} // namespace

void makeWakeFd()
{
    if (wakeDescriptor < 0) {
        wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeDescriptor < 0) {
            throw DaemonError(std::string("eventfd: ") + std::strerror(errno));
        }
    }
}

int wakeFd() { return wakeDescriptor; }

void wakeLoop()
{
    std::uint64_t one = 1;
    if (::write(wakeDescriptor, &one, sizeof one) < 0) {
        // The counter is full: the loop is awake anyway.
    }
}

void drainWakeFd()
{
    std::uint64_t count = 0;
    while (::read(wakeDescriptor, &count, sizeof count) > 0) {
    }
}

void closeWakeFd()
{
    if (wakeDescriptor >= 0) {
        ::close(wakeDescriptor);
        wakeDescriptor = -1;
    }
}

} // namespace RefHost
