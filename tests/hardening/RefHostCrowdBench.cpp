// Peak memory of the reference host's daemon under a crowd of big hostile
// messages (Google Benchmark; not a test). Each benchmark starts
// nc-reference-host --daemon as a process on a socket in a temporary
// directory (rules that allow nothing to the connecting user), opens N
// sessions on the socket, exchanges hellos, then has every session send one
// message of about 16 MiB of one shape at the same moment, and waits for
// every reply (to a big hello, the reply to a <close-session> sent after it,
// or the refusal of the hello). It reports:
//   base_MiB   the daemon's peak resident memory (VmHWM) with the sessions
//              open, before the messages
//   peak_MiB   its peak resident memory after all the replies
//   answered   sessions that got a reply (or a reasoned close)
//   label      the outcomes: error-tag (or ok, closed, none) and count
//
//   build/tests/hardening/hostile_bench --benchmark_filter=RefHostCrowd
//
// Shapes: 0 plain text in <running>, 1 a namespace name (URI) of 16 MiB,
// 2 a client hello of 16 MiB, 3 attributes on one element in <running>.
// NCX_REFHOST_PROGRAM and NCX_REFHOST_EXTENSION choose other binaries (an
// older build to compare with), NCX_REFHOST_DAEMON_ARGS adds daemon options
// (separated by spaces, e.g. "--memory-budget 64M"), NCX_REFHOST_TIMEOUT
// (seconds, default 600) bounds the wait for all the replies.
#include "RefHostWorkDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string const kBase = "urn:ietf:params:xml:ns:netconf:base:1.0";
std::string const kEnd = "]]>]]>";
std::size_t const kTargetSize = 16u * 1024 * 1024 - 64 * 1024;
std::size_t const kFrame = 1024;

std::string environment(char const* name, char const* fallback)
{
    char const* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string inRunning(std::string const& inner)
{
    return "<rpc message-id=\"7\" xmlns=\"" + kBase +
           "\"><copy-config><target><startup/></target><source><running>" + inner +
           "</running></source></copy-config></rpc>";
}

std::string clientHello(std::string const& extra)
{
    return "<hello xmlns=\"" + kBase +
           "\"><capabilities><capability>urn:ietf:params:netconf:base:1.0</capability>" + extra +
           "</capabilities></hello>";
}

char const* const kShapeNames[] = {"text", "namespace-name", "hello", "attributes"};

std::string shape(int which)
{
    std::size_t const payload = kTargetSize - kFrame;
    switch (which) {
    case 0:
        return inRunning("<a>" + std::string(payload, 'x') + "</a>");
    case 1:
        return inRunning("<x:a xmlns:x=\"urn:" + std::string(payload, 'u') + "\"/>");
    case 2:
        return clientHello("<capability>urn:" + std::string(payload, 'c') + "</capability>");
    default: {
        std::string inner = "<e";
        inner.reserve(payload + 16);
        for (std::size_t i = 0; inner.size() + 16 < payload; ++i) {
            inner += " a" + std::to_string(i) + "=\"\"";
        }
        return inRunning(inner + "/>");
    }
    }
}

long statusKiB(pid_t pid, char const* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::size_t const length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) {
            return std::stol(line.substr(length));
        }
    }
    return -1;
}

bool writeAll(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

/// Reads one end-of-message framed message; "" at the end of input (closed)
/// or at the deadline ("\x01").
std::string readMessage(int fd, std::string& buffer, Clock::time_point deadline)
{
    char chunk[64 * 1024];
    for (;;) {
        std::size_t at = buffer.find(kEnd);
        if (at != std::string::npos) {
            std::string message = buffer.substr(0, at);
            buffer.erase(0, at + kEnd.size());
            return message;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return "\x01";
        }
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return "\x01";
        }
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return "";
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string outcomeOf(std::string const& reply)
{
    if (reply.empty()) {
        return "closed";
    }
    if (reply == "\x01") {
        return "none";
    }
    std::size_t tag = reply.find("<error-tag>");
    if (tag != std::string::npos) {
        tag += std::strlen("<error-tag>");
        return reply.substr(tag, reply.find('<', tag) - tag);
    }
    return reply.find("<ok/>") != std::string::npos ? "ok" : "other";
}

pid_t startDaemon(ncx::test::RefHostWorkDir const& dir, std::vector<std::string> const& more = {})
{
    std::vector<std::string> arguments = {
        environment("NCX_REFHOST_PROGRAM", NCX_REFHOST_PROGRAM),
        "--daemon",
        "--socket",
        dir.path + "/sock",
        "--datastore-dir",
        dir.path + "/ds",
        "--rules",
        dir.path + "/rules",
        "--extension",
        environment("NCX_REFHOST_EXTENSION", NCX_REFHOST_EXTENSION),
        "--log-level",
        "3",
        // The crowd is one user here: it may hold every session.
        "--max-sessions-per-user",
        "64",
        "--max-pending-hellos",
        "64"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    std::istringstream extra(environment("NCX_REFHOST_DAEMON_ARGS", ""));
    for (std::string word; extra >> word;) {
        arguments.push_back(word);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

int connectTo(std::string const& path, Clock::time_point deadline)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    while (Clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 &&
            ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
            return fd;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void RefHostCrowd(benchmark::State& state)
{
    int const which = static_cast<int>(state.range(0));
    int const sessions = static_cast<int>(state.range(1));
    bool const helloShape = which == 2;
    // After a big hello, a request: a server that took the hello answers it.
    std::string const message =
        shape(which) + kEnd +
        (helloShape ? "<rpc message-id=\"8\" xmlns=\"" + kBase + "\"><close-session/></rpc>" + kEnd
                    : std::string());
    std::string const hello = clientHello("") + kEnd;
    int const timeout = std::atoi(environment("NCX_REFHOST_TIMEOUT", "600").c_str());

    long baseKiB = 0;
    long peakKiB = 0;
    int answered = 0;
    std::map<std::string, int> outcomes;
    for (auto _ : state) {
        ncx::test::RefHostWorkDir dir;
        pid_t daemon = startDaemon(dir);
        Clock::time_point const deadline = Clock::now() + std::chrono::seconds(timeout);
        std::vector<int> fds;
        std::vector<std::string> buffers(static_cast<std::size_t>(sessions));
        for (int i = 0; i < sessions; ++i) {
            int fd = connectTo(dir.path + "/sock", deadline);
            if (fd < 0) {
                break;
            }
            fds.push_back(fd);
            // The server's hello; then ours, unless ours is the big message.
            readMessage(fd, buffers[static_cast<std::size_t>(i)], deadline);
            if (!helloShape) {
                writeAll(fd, hello.data(), hello.size());
            }
        }
        baseKiB = statusKiB(daemon, "VmHWM:");
        std::mutex mutex;
        std::condition_variable go;
        bool started = false;
        std::vector<std::string> results(fds.size());
        std::vector<std::thread> threads;
        auto const start = Clock::now();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            threads.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    go.wait(lock, [&] { return started; });
                }
                writeAll(fds[i], message.data(), message.size());
                results[i] = outcomeOf(readMessage(fds[i], buffers[i], deadline));
            });
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        go.notify_all();
        for (std::thread& thread : threads) {
            thread.join();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        peakKiB = statusKiB(daemon, "VmHWM:");
        for (int fd : fds) {
            ::close(fd);
        }
        ::kill(daemon, SIGTERM);
        int status = 0;
        while (::waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
        }
        outcomes.clear();
        answered = 0;
        for (std::string const& result : results) {
            ++outcomes[result];
            answered += result != "none" ? 1 : 0;
        }
        answered = static_cast<int>(fds.size()) < sessions ? -answered : answered;
    }
    state.counters["sessions"] = sessions;
    state.counters["base_MiB"] = static_cast<double>(baseKiB) / 1024.0;
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    state.counters["answered"] = answered;
    std::string label = kShapeNames[which];
    for (auto const& outcome : outcomes) {
        label += " " + outcome.first + ":" + std::to_string(outcome.second);
    }
    state.SetLabel(label);
}

BENCHMARK(RefHostCrowd)
    ->ArgNames({"shape", "sessions"})
    ->ArgsProduct({{0, 1, 2, 3}, {8, 32, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);


// ------------------------------------------------ resident after big messages

/// Up to count accounts to connect as: system accounts other than ours when
/// run as root (the daemon tells users apart by their uid), else ourselves.
std::vector<uid_t> benchUsers(std::size_t count)
{
    std::vector<uid_t> users;
    if (::geteuid() == 0) {
        ::setpwent();
        while (passwd const* entry = ::getpwent()) {
            if (entry->pw_uid != 0 && entry->pw_uid < 65534 && users.size() < count) {
                users.push_back(entry->pw_uid);
            }
        }
        ::endpwent();
    }
    if (users.empty()) {
        users.push_back(::geteuid());
    }
    return users;
}

/// The pipes between the benchmark and the children that run the sessions
/// of one user each: a child reports a byte when its sessions are open and
/// one when their messages are answered; it sends the messages when it
/// reads a byte of go, and closes its sessions when hold is closed.
struct Phases {
    Phases()
    {
        if (::pipe(report) != 0 || ::pipe(go) != 0 || ::pipe(hold) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    int report[2];
    int go[2];
    int hold[2];
};

/// Sessions of one user that exchanged their hellos.
std::vector<int> openSessions(std::string const& socket, int sessions, Clock::time_point deadline)
{
    std::string const hello = clientHello("") + kEnd;
    std::vector<int> fds;
    for (int i = 0; i < sessions; ++i) {
        std::string buffer;
        int fd = connectTo(socket, deadline);
        if (fd >= 0 && !readMessage(fd, buffer, deadline).empty() &&
            writeAll(fd, hello.data(), hello.size())) {
            fds.push_back(fd);
        }
    }
    return fds;
}

/// Every session sends one message of size bytes (and a line feed after its
/// end when lineFeed) and takes its reply: the number of replies.
unsigned char sendOneEach(std::vector<int> const& fds, std::size_t size, bool lineFeed,
                          Clock::time_point deadline)
{
    std::string const message = inRunning("<a>" + std::string(size - kFrame, 'x') + "</a>") +
                                kEnd + (lineFeed ? "\n" : "");
    unsigned char answered = 0;
    for (int fd : fds) {
        std::string buffer;
        if (writeAll(fd, message.data(), message.size()) &&
            readMessage(fd, buffer, deadline).find("rpc-error") != std::string::npos) {
            ++answered;
        }
    }
    return answered;
}

/// One user's sessions, in a child process of that uid.
pid_t runUser(uid_t uid, std::string const& socket, int sessions, std::size_t size,
              bool lineFeed, Phases const& phases)
{
    pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    // The ends the benchmark writes or reads: hold ends when it closes its.
    ::close(phases.report[0]);
    ::close(phases.go[1]);
    ::close(phases.hold[1]);
    if (uid != ::geteuid() && (::setresgid(0, 0, 0) != 0 || ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(2);
    }
    Clock::time_point const deadline = Clock::now() + std::chrono::seconds(300);
    std::vector<int> fds = openSessions(socket, sessions, deadline);
    unsigned char count = static_cast<unsigned char>(fds.size());
    char byte = 0;
    if (::write(phases.report[1], &count, 1) != 1 || ::read(phases.go[0], &byte, 1) != 1) {
        ::_exit(3);
    }
    count = sendOneEach(fds, size, lineFeed, deadline);
    if (::write(phases.report[1], &count, 1) != 1) {
        ::_exit(3);
    }
    while (::read(phases.hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
}

/// The sum of one byte from each of count children.
int reports(int fd, std::size_t count)
{
    int sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char byte = 0;
        sum += ::read(fd, &byte, 1) == 1 ? byte : 0;
    }
    return sum;
}

// The daemon's resident memory with 64 sessions of 8 users (as root; of
// one user otherwise) open and idle, before and after each of them took
// one message of the given size (KiB), with nothing or a line feed after
// its end (lf), against the budget: what idle sessions keep of their
// messages is memory that the budget does not see, since an idle session
// holds nothing of it.
//   base_MiB    VmRSS with the sessions open, before the messages
//   after_MiB   VmRSS once every message is answered, the sessions idle
//   kept_KiB    (after - base) per session
//   peak_MiB    VmHWM, against the budget (--memory-budget, 96 MiB unless
//               NCX_REFHOST_DAEMON_ARGS says otherwise)
//
//   build/tests/hardening/hostile_bench --benchmark_filter=RefHostResident
void RefHostResident(benchmark::State& state)
{
    std::size_t const size = static_cast<std::size_t>(state.range(0)) * 1024;
    bool const lineFeed = state.range(1) != 0;
    std::vector<uid_t> const users = benchUsers(8);
    int const perUser = 64 / static_cast<int>(users.size());
    long baseKiB = 0, afterKiB = 0, peakKiB = 0;
    int open = 0, answered = 0;
    for (auto _ : state) {
        ncx::test::RefHostWorkDir dir;
        ::chmod(dir.path.c_str(), 0750); // the children reach the socket by its group
        pid_t daemon = startDaemon(dir, {"--max-pending-hellos-per-user", "64"});
        Phases phases;
        std::vector<pid_t> children;
        for (uid_t uid : users) {
            children.push_back(
                runUser(uid, dir.path + "/sock", perUser, size, lineFeed, phases));
        }
        open = reports(phases.report[0], users.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        baseKiB = statusKiB(daemon, "VmRSS:");
        std::string go(users.size(), 'g');
        if (::write(phases.go[1], go.data(), go.size()) != static_cast<ssize_t>(go.size())) {
            break;
        }
        answered = reports(phases.report[0], users.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        afterKiB = statusKiB(daemon, "VmRSS:");
        peakKiB = statusKiB(daemon, "VmHWM:");
        ::close(phases.hold[1]);
        for (pid_t child : children) {
            ::waitpid(child, nullptr, 0);
        }
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
        state.SetIterationTime(1);
    }
    state.counters["users"] = static_cast<double>(users.size());
    state.counters["open"] = open;
    state.counters["answered"] = answered;
    state.counters["base_MiB"] = static_cast<double>(baseKiB) / 1024.0;
    state.counters["after_MiB"] = static_cast<double>(afterKiB) / 1024.0;
    state.counters["kept_KiB"] = open > 0 ? static_cast<double>(afterKiB - baseKiB) / open : 0;
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}

BENCHMARK(RefHostResident)
    ->ArgNames({"KiB", "lf"})
    ->Args({255, 0})
    ->Args({255, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace
