// What the daemon and one of its sessions share while the session runs.
#include "transport/SessionControl.h"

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

bool SessionControl::cancelIfIdle(std::string reason)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_busy) {
        return false;
    }
    _reason = std::move(reason);
    cancelled = true;
    return true;
}

} // namespace RefHost
