// The relay mode of the reference host.
#include "Relay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace RefHost {

namespace {

using Clock = std::chrono::steady_clock;

/// Bytes read at a time, and the most kept for one direction beyond one
/// read: a side that does not take its bytes stops the reading of the
/// other side of that direction only.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kBufferLimit = 256 * 1024;
/// The longest refusal line read from the daemon.
constexpr std::size_t kMaxRefusal = 1024;

void complain(std::string const& text)
{
    std::fprintf(stderr, "nc-reference-host relay: %s\n", text.c_str());
}

/// Bytes of one direction read and not yet written.
class Buffer {
public:
    std::size_t pending() const { return _data.size() - _start; }
    bool hasRoom() const { return pending() < kBufferLimit; }
    char const* data() const { return _data.data() + _start; }
    std::string text() const { return _data.substr(_start); }
    void append(char const* bytes, std::size_t size) { _data.append(bytes, size); }
    void consume(std::size_t size)
    {
        _start += size;
        if (_start == _data.size()) {
            _data.clear();
            _start = 0;
        } else if (_start >= kBufferLimit) {
            _data.erase(0, _start);
            _start = 0;
        }
    }
    void clear()
    {
        _data.clear();
        _start = 0;
    }

private:
    std::string _data;
    std::size_t _start = 0;
};

/// Sets O_NONBLOCK on a descriptor for the relay's lifetime; the flags are
/// restored on the way out, since standard input and output may be shared
/// with the process that started the relay.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : _fd(fd), _flags(::fcntl(fd, F_GETFL))
    {
        if (_flags >= 0 && (_flags & O_NONBLOCK) == 0) {
            ::fcntl(fd, F_SETFL, _flags | O_NONBLOCK);
        }
    }
    ~NonBlocking()
    {
        if (_flags >= 0 && (_flags & O_NONBLOCK) == 0) {
            ::fcntl(_fd, F_SETFL, _flags);
        }
    }
    NonBlocking(NonBlocking const&) = delete;
    NonBlocking& operator=(NonBlocking const&) = delete;

private:
    int _fd;
    int _flags;
};

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

/// How the daemon's stream starts: not known yet, NETCONF, or a refusal.
enum class Start { Unknown, Netconf, Refusal };

Start classify(Buffer const& fromDaemon, bool daemonOpen)
{
    std::size_t const prefixSize = sizeof kRefusalPrefix - 1;
    std::size_t size = std::min(fromDaemon.pending(), prefixSize);
    if (std::memcmp(fromDaemon.data(), kRefusalPrefix, size) != 0) {
        return Start::Netconf;
    }
    if (size < prefixSize) {
        return daemonOpen ? Start::Unknown : Start::Netconf;
    }
    std::string text = fromDaemon.text();
    if (daemonOpen && text.find('\n') == std::string::npos && text.size() < kMaxRefusal) {
        return Start::Unknown;
    }
    return Start::Refusal;
}

std::string refusalReason(Buffer const& fromDaemon)
{
    std::string text = fromDaemon.text().substr(sizeof kRefusalPrefix - 1, kMaxRefusal);
    text = text.substr(0, text.find('\n'));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

int connectTo(std::string const& socketPath)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        complain("socket path '" + socketPath + "' is empty or too long");
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 ||
        ::connect(sock, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        complain("cannot reach the NETCONF daemon at " + socketPath + ": " +
                 std::strerror(errno));
        if (sock >= 0) {
            ::close(sock);
        }
        return -1;
    }
    return sock;
}

} // namespace

int runRelay(std::string const& socketPath, int inFd, int outFd,
             std::chrono::milliseconds writeTimeout)
{
    int sock = connectTo(socketPath);
    if (sock < 0) {
        return 1;
    }
    // The socket is the relay's own: no flags to restore.
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    NonBlocking inputMode(inFd);
    NonBlocking outputMode(outFd);

    Buffer toDaemon;
    Buffer toClient;
    bool inputOpen = true;   // the client may send more
    bool sending = true;     // the daemon takes more input
    bool daemonOpen = true;  // the daemon may send more
    Start start = Start::Unknown;
    Clock::time_point waitingSince = Clock::now(); // of the client, with replies pending
    char chunk[kChunk];
    int status = 0;
    for (;;) {
        if (start == Start::Unknown && toClient.pending() > 0) {
            start = classify(toClient, daemonOpen);
            if (start == Start::Refusal) {
                complain("the NETCONF daemon refused the session: " + refusalReason(toClient));
                status = 1;
                break;
            }
        }
        if (!daemonOpen && toClient.pending() == 0) {
            if (start == Start::Unknown) {
                // A session starts with the daemon's hello.
                complain("the NETCONF daemon closed the connection without a word");
                status = 1;
            }
            break; // the daemon ended the session and all of it was passed on
        }
        if (sending && !inputOpen && toDaemon.pending() == 0) {
            // The end of the client's input, after all of it.
            ::shutdown(sock, SHUT_WR);
            sending = false;
        }
        bool forward = start == Start::Netconf && toClient.pending() > 0;
        short socketEvents = static_cast<short>((daemonOpen && toClient.hasRoom() ? POLLIN : 0) |
                                                (sending && toDaemon.pending() > 0 ? POLLOUT : 0));
        pollfd fds[3] = {
            {socketEvents != 0 ? sock : -1, socketEvents, 0},
            {inputOpen && sending && toDaemon.hasRoom() ? inFd : -1, POLLIN, 0},
            {forward ? outFd : -1, POLLOUT, 0}};
        int wait = -1;
        Clock::time_point deadline = waitingSince + writeTimeout;
        if (forward && writeTimeout.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                             Clock::now());
            wait = static_cast<int>(std::max<long long>(0, left.count() + 1));
        }
        int ready = ::poll(fds, 3, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            complain(std::string("poll: ") + std::strerror(errno));
            status = 1;
            break;
        }
        if (forward && writeTimeout.count() > 0 && fds[2].revents == 0 &&
            Clock::now() >= deadline) {
            complain("the client read nothing for " + std::to_string(writeTimeout.count() / 1000) +
                     " s; dropping the session");
            status = 1;
            break;
        }
        // The daemon's output.
        if (fds[0].revents != 0 && daemonOpen && toClient.hasRoom()) {
            ssize_t got = ::read(sock, chunk, sizeof chunk);
            if (got > 0) {
                if (toClient.pending() == 0) {
                    waitingSince = Clock::now();
                }
                toClient.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0) {
                daemonOpen = false; // the daemon ended the session
                sending = false;
                toDaemon.clear();
            } else if (!wouldBlock(errno)) {
                complain(std::string("reading from the daemon: ") + std::strerror(errno));
                status = 1;
                break;
            }
        }
        // The client's input to the daemon.
        if (fds[0].revents != 0 && sending && toDaemon.pending() > 0) {
            ssize_t written = ::send(sock, toDaemon.data(), toDaemon.pending(), MSG_NOSIGNAL);
            if (written > 0) {
                toDaemon.consume(static_cast<std::size_t>(written));
            } else if (written < 0 && !wouldBlock(errno)) {
                // The daemon takes no more input (it is ending the session):
                // what it still sends is passed on.
                sending = false;
                inputOpen = false;
                toDaemon.clear();
            }
        }
        if (fds[1].revents != 0) {
            ssize_t got = ::read(inFd, chunk, sizeof chunk);
            if (got > 0) {
                toDaemon.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || !wouldBlock(errno)) {
                inputOpen = false;
            }
        }
        // Replies to the client.
        if (fds[2].revents != 0) {
            ssize_t written = ::write(outFd, toClient.data(), toClient.pending());
            if (written > 0) {
                toClient.consume(static_cast<std::size_t>(written));
                waitingSince = Clock::now();
            } else if (written < 0 && !wouldBlock(errno)) {
                // The client is gone; the daemon notices when we close.
                status = 1;
                break;
            }
        }
    }
    ::close(sock);
    return status;
}

} // namespace RefHost
