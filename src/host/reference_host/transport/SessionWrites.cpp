// A session's writes: a framed reply written from its pieces, within the
// write limit when the output is a socket.
#include "transport/Session.h"

#include "middleware/HostLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace RefHost {

bool Session::send(std::string const& message)
{
    // The reply is written with its framing around it, not as a framed
    // copy: what the session holds for it is the reply itself.
    FramedMessage framed(_outputFraming, message);
    return writeAll(framed);
}

namespace {
/// How far the pieces of a framed message are written.
class OutputCursor {
public:
    explicit OutputCursor(FramedMessage const& framed)
        : _pieces(framed.pieces()), _left(framed.size())
    {
    }

    std::size_t left() const { return _left; }

    /// The next pieces to write, at most `most` of them.
    int fill(iovec* vector, int most) const
    {
        int count = 0;
        std::size_t offset = _offset;
        for (std::size_t i = _piece; i < _pieces.size() && count < most; ++i, offset = 0) {
            vector[count].iov_base = const_cast<char*>(_pieces[i].data() + offset);
            vector[count].iov_len = _pieces[i].size() - offset;
            ++count;
        }
        return count;
    }

    void advance(std::size_t written)
    {
        _left -= written;
        while (written > 0 && _piece < _pieces.size()) {
            std::size_t inPiece = std::min(written, _pieces[_piece].size() - _offset);
            _offset += inPiece;
            written -= inPiece;
            if (_offset == _pieces[_piece].size()) {
                ++_piece;
                _offset = 0;
            }
        }
    }

private:
    std::vector<std::string_view> const& _pieces;
    std::size_t _left;
    std::size_t _piece = 0;
    std::size_t _offset = 0;
};

/// One write of the next pieces: without blocking to a socket, blocking
/// to anything else (socket turns false at the first ENOTSOCK).
ssize_t writePieces(int fd, OutputCursor const& cursor, bool& socket)
{
    constexpr int kMostPieces = 16;
    iovec vector[kMostPieces];
    int count = cursor.fill(vector, kMostPieces);
    if (socket) {
        msghdr header{};
        header.msg_iov = vector;
        header.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t written = ::sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written >= 0 || errno != ENOTSOCK) {
            return written;
        }
        socket = false;
    }
    return ::writev(fd, vector, count);
}
} // namespace

bool Session::writeAll(FramedMessage const& framed)
{
    // A socket is written without blocking: the client must take a byte
    // within the write limit, and the whole reply within the limit and a
    // second per minRate bytes. A pipe (a single session) blocks without a
    // limit.
    std::optional<Clock::time_point> whole;
    std::optional<Clock::time_point> stalled;
    if (_settings.writeTimeout.count() > 0) {
        whole = Clock::now() + _settings.writeTimeout + timeAtRate(framed.size(), _settings.minRate);
        stalled = Clock::now() + _settings.writeTimeout;
    }
    OutputCursor cursor(framed);
    bool socket = true;
    while (cursor.left() > 0) {
        ssize_t written = writePieces(_out, cursor, socket);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!awaitOutput(whole, stalled, framed.size(), cursor.left())) {
                return false;
            }
            continue;
        }
        if (written < 0) {
            int error = errno;
            if (!_control->cancelled && !_control->stopping) {
                RH_LOG_ERROR("session %u: write failed: %s", _settings.sessionId,
                             std::strerror(error));
            }
            endWith(SessionEnd::IoFailure);
            return false;
        }
        cursor.advance(static_cast<std::size_t>(written));
        if (stalled) {
            stalled = Clock::now() + _settings.writeTimeout;
        }
    }
    return true;
}

// Waits for room in the output: false when the session ends instead
// (cancelled, or the client too slow to take the reply).
bool Session::awaitOutput(std::optional<Clock::time_point> whole,
                          std::optional<Clock::time_point> stalled, std::size_t total,
                          std::size_t left)
{
    if (_control->cancelled) {
        endWith(SessionEnd::Cancelled);
        return false;
    }
    Clock::time_point now = Clock::now();
    if (stalled && now >= *stalled) {
        RH_LOG_WARNING("session %u: the client took no reply byte for %lld ms; closing",
                       _settings.sessionId,
                       static_cast<long long>(_settings.writeTimeout.count()));
        endWith(SessionEnd::Timeout);
        return false;
    }
    if (whole && now >= *whole) {
        RH_LOG_WARNING("session %u: the client took a reply of %zu bytes slower than %zu "
                       "bytes a second (%zu bytes left); closing",
                       _settings.sessionId, total, _settings.minRate, left);
        endWith(SessionEnd::Timeout);
        return false;
    }
    long long ms = whole && stalled ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::min(*whole, *stalled) - now)
                                          .count()
                                    : 24 * 3600 * 1000;
    struct pollfd output = {_out, POLLOUT, 0};
    int wait = static_cast<int>(std::min<long long>(ms + 1, WaitLimit::kWaitCheck.count()));
    if (::poll(&output, 1, wait) < 0 && errno != EINTR) {
        endWith(SessionEnd::IoFailure);
        return false;
    }
    return true;
}

} // namespace RefHost
