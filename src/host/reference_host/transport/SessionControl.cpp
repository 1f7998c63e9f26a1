// What the daemon and one of its sessions share while the session runs.
#include "transport/SessionControl.h"

#include <sys/ioctl.h>

namespace RefHost {

void SessionControl::cancel(std::string reason)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _reason = std::move(reason);
    }
    cancelled = true;
}

std::string SessionControl::reason() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _reason;
}

bool SessionControl::beginRequest()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (cancelled) {
        return false;
    }
    _busy = true;
    return true;
}

void SessionControl::endRequest() { _busy = false; }

bool SessionControl::busyWith(int input) const
{
    // Mid-hello there is no request to lose: the hello's bytes do not count.
    int waiting = 0;
    return _busy || (established && ::ioctl(input, FIONREAD, &waiting) == 0 && waiting > 0);
}

bool SessionControl::cancelIfIdle(std::string reason, int input)
{
    // Under the lock that beginRequest() takes: a session that reads after
    // this is cancelled reads nothing, and one that read first is busy.
    std::lock_guard<std::mutex> lock(_mutex);
    if (busyWith(input)) {
        return false;
    }
    _reason = std::move(reason);
    cancelled = true;
    return true;
}

} // namespace RefHost
