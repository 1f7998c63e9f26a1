// Time and memory of the big hostile messages through the whole reference
// host (Google Benchmark; not a test). Each benchmark starts nc-reference-host
// as a process over pipes (base:1.0 framing, a data store and rules file in a
// temporary directory, a user whom the rules refuse everything), sends the
// hello and one <rpc> of about the 16 MiB message cap, reads the reply and
// reports:
//   time       from the first byte of the <rpc> sent to the end of its reply
//   peak_MiB   the child's peak resident memory (VmHWM, read after the reply)
//   rss_x_msg  that peak over the message size
//   poco_ms    POCO's own parse of the same bytes (SAXParser, namespaces on,
//              wired as the extension wires it): the best CPU time of three
//   x_poco     the time over poco_ms (the pipe transfer included)
//   cpu_ms     the CPU time the child spent on the <rpc> (its schedstat run
//              time from after the hello to after the reply): reading,
//              framing, its own parse, the extension's, the reply
//   cpu_x_poco cpu_ms over poco_ms, the steadier of the two ratios
//   label      the reply's error-tag, "ok", or "no reply" within the timeout
//
//   build/tests/hardening/hostile_bench --benchmark_filter=RefHost
//
// NCX_REFHOST_PROGRAM and NCX_REFHOST_EXTENSION choose other binaries (e.g.
// an older build to compare with); NCX_REFHOST_TIMEOUT (seconds, default 60)
// bounds the wait for one reply.
#include "HostileRequests.h"
#include "ParserWiring.h"

#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>

#include "RefHostWorkDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string const kBase = "urn:ietf:params:xml:ns:netconf:base:1.0";
std::string const kEndOfMessage = "]]>]]>";
/// What the shapes aim at: just under the reference host's default cap.
std::size_t const kTargetSize = 16u * 1024 * 1024 - 64 * 1024;

using Clock = std::chrono::steady_clock;

std::string fromEnvironment(char const* name, char const* fallback)
{
    char const* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// ------------------------------------------------------------ the shapes

std::string rpcWith(std::string const& rpcExtra, std::string const& inRunning)
{
    return "<rpc message-id=\"101\" xmlns=\"" + kBase + "\"" + rpcExtra +
           "><copy-config><target><startup/></target><source><running>" + inRunning +
           "</running></source></copy-config></rpc>";
}

/// Repeats piece(i) for i = 0, 1, ... while the text stays under budget.
template <class Piece>
std::string repeated(std::size_t budget, std::size_t count, Piece piece)
{
    std::string text;
    text.reserve(budget);
    for (std::size_t i = 0; count == 0 || i < count; ++i) {
        std::string next = piece(i);
        if (text.size() + next.size() > budget) {
            break;
        }
        text += next;
    }
    return text;
}

std::size_t const kFrame = 1024; // room for the <rpc> around the payload

std::string siblings()
{
    return rpcWith("", repeated(kTargetSize - kFrame, 0, [](std::size_t) { return "<a/>"; }));
}

std::string nested()
{
    std::size_t levels = (kTargetSize - kFrame) / 7;
    std::string inner;
    inner.reserve(levels * 7);
    for (std::size_t i = 0; i < levels; ++i) {
        inner += "<a>";
    }
    for (std::size_t i = 0; i < levels; ++i) {
        inner += "</a>";
    }
    return rpcWith("", inner);
}

std::string attributesInside()
{
    return rpcWith("", "<e" +
                           repeated(kTargetSize - kFrame, 0,
                                    [](std::size_t i) { return " a" + std::to_string(i) + "=\"\""; }) +
                           "/>");
}

std::string declarationsOnRpc(std::size_t count)
{
    return rpcWith(repeated(kTargetSize - kFrame, count,
                            [](std::size_t i) {
                                return " xmlns:n" + std::to_string(i) + "=\"u" +
                                       std::to_string(i) + "\"";
                            }),
                   "");
}

std::string declarationsInside()
{
    return rpcWith("", "<e" +
                           repeated(kTargetSize - kFrame, 0,
                                    [](std::size_t i) {
                                        return " xmlns:n" + std::to_string(i) + "=\"u\"";
                                    }) +
                           "/>");
}

std::string attributesOnRpc()
{
    return rpcWith(repeated(kTargetSize - kFrame, 0,
                            [](std::size_t i) { return " a" + std::to_string(i) + "=\"v\""; }),
                   "");
}

std::string bigText()
{
    return rpcWith("", "<a>" + std::string(kTargetSize - kFrame, 'x') + "</a>");
}

std::string bigName()
{
    return rpcWith("", "<" + std::string(kTargetSize - kFrame, 'n') + "/>");
}

std::string ordinary()
{
    return rpcWith("", "");
}

/// `count` elements `<x:a/>` in <running>, in a namespace whose URI is
/// `uriBytes` long; count 0: as many as fit.
std::string elementsInLongNamespace(std::size_t uriBytes, std::size_t count)
{
    std::string const open = "<x:f xmlns:x=\"" + std::string(uriBytes, 'u') + "\">";
    return rpcWith("", open +
                           repeated(kTargetSize - kFrame - open.size(), count,
                                    [](std::size_t) { return "<x:a/>"; }) +
                           "</x:f>");
}

/// The most elements in a namespace of the longest URI accepted that the
/// bound on expanded names lets through, at the message cap (see
/// HostileRequests.h).
std::string longNamespaceAtTheLimit()
{
    std::size_t const perItem = ncx::hardening::longNamespaceAtTheLimit(2).size() -
                                ncx::hardening::longNamespaceAtTheLimit(1).size();
    std::size_t const base = ncx::hardening::longNamespaceAtTheLimit(0).size();
    std::string const operation =
        ncx::hardening::longNamespaceAtTheLimit((kTargetSize - kFrame - base) / perItem);
    return "<rpc message-id=\"101\" xmlns=\"" + kBase + "\">" + operation + "</rpc>";
}

/// Namespace declarations and attributes on <rpc> filling `bytes`, as in
/// declarationsOnRpc and attributesOnRpc.
std::string declarationsOnRpcOf(std::size_t bytes)
{
    return rpcWith(repeated(bytes, 0,
                            [](std::size_t i) {
                                return " xmlns:n" + std::to_string(i) + "=\"u" +
                                       std::to_string(i) + "\"";
                            }),
                   "");
}

std::string attributesOnRpcOf(std::size_t bytes)
{
    return rpcWith(repeated(bytes, 0,
                            [](std::size_t i) { return " a" + std::to_string(i) + "=\"v\""; }),
                   "");
}

// ------------------------------------------------------------ POCO's parse

double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// The best CPU time of three parses, each with a new parser.
double pocoSeconds(std::string const& text)
{
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        ncx::test::IgnoringHandler handler;
        Poco::XML::SAXParser parser;
        ncx::test::wireLikeTheExtension(parser, handler, handler);
        double const start = threadCpuSeconds();
        try {
            parser.parseString(text);
        } catch (std::exception const&) {
            // A refusal (too deep for nothing here) still costs what it cost.
        }
        double const spent = threadCpuSeconds() - start;
        best = run == 0 ? spent : std::min(best, spent);
    }
    return best;
}

// ------------------------------------------------------------ the process

struct Outcome {
    bool replied = false;
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
    std::string reply;
};

bool writeAll(int fd, std::string const& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

/// Reads into buffer until it holds `count` end-of-message markers, the
/// input ends or the deadline passes.
bool readMessages(int fd, std::string& buffer, int count, Clock::time_point deadline)
{
    char chunk[64 * 1024];
    for (;;) {
        int seen = 0;
        for (std::size_t at = buffer.find(kEndOfMessage); at != std::string::npos;
             at = buffer.find(kEndOfMessage, at + kEndOfMessage.size())) {
            ++seen;
        }
        if (seen >= count) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

/// CPU time a process has run, in seconds (the first field of its
/// schedstat, in nanoseconds), -1 when it cannot be read.
double runSeconds(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long nanoseconds = 0;
    if (!(schedstat >> nanoseconds)) {
        return -1;
    }
    return static_cast<double>(nanoseconds) / 1e9;
}

/// VmHWM of a process in KiB, -1 when it cannot be read.
long highWaterKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

Outcome runHost(std::string const& rpc, std::vector<std::string> const& options)
{
    ncx::test::RefHostWorkDir dir;
    std::string const program = fromEnvironment("NCX_REFHOST_PROGRAM", NCX_REFHOST_PROGRAM);
    std::string const extension = fromEnvironment("NCX_REFHOST_EXTENSION", NCX_REFHOST_EXTENSION);
    int const timeout = std::atoi(fromEnvironment("NCX_REFHOST_TIMEOUT", "60").c_str());

    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> arguments = {program,          "--datastore-dir", dir.path + "/ds",
                                          "--rules",        dir.path + "/rules", "--user",
                                          "mallory",        "--extension",       extension,
                                          "--log-level",    "3"};
    arguments.insert(arguments.end(), options.begin(), options.end());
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
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);

    Outcome outcome;
    std::string received;
    std::string const hello = "<hello xmlns=\"" + kBase +
                              "\"><capabilities><capability>urn:ietf:params:netconf:base:1.0"
                              "</capability></capabilities></hello>" +
                              kEndOfMessage;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
    if (writeAll(toChild[1], hello) && readMessages(fromChild[0], received, 1, deadline)) {
        double const cpuBefore = runSeconds(child);
        Clock::time_point start = Clock::now();
        deadline = start + std::chrono::seconds(timeout);
        if (writeAll(toChild[1], rpc + kEndOfMessage) &&
            readMessages(fromChild[0], received, 2, deadline)) {
            outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            double const cpuAfter = runSeconds(child);
            outcome.cpuSeconds = cpuBefore >= 0 && cpuAfter >= 0 ? cpuAfter - cpuBefore : 0;
            outcome.replied = true;
            std::size_t helloEnd = received.find(kEndOfMessage) + kEndOfMessage.size();
            outcome.reply = received.substr(helloEnd);
        } else {
            outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    // The child's own high-water mark, read while it waits for more input:
    // ru_maxrss would also count this process's pages that the child had
    // before its exec.
    outcome.peakKiB = highWaterKiB(child);
    ::close(toChild[1]);
    if (!outcome.replied) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    ::close(fromChild[0]);
    if (outcome.peakKiB < 0) {
        outcome.peakKiB = usage.ru_maxrss;
    }
    return outcome;
}

std::string replyLabel(Outcome const& outcome)
{
    if (!outcome.replied) {
        return "no reply";
    }
    std::size_t tag = outcome.reply.find("<error-tag>");
    if (tag != std::string::npos) {
        tag += std::strlen("<error-tag>");
        std::size_t end = outcome.reply.find('<', tag);
        return outcome.reply.substr(tag, end - tag);
    }
    return outcome.reply.find("<ok/>") != std::string::npos ? "ok" : "other reply";
}

void runShape(benchmark::State& state, std::string const& message,
              std::vector<std::string> const& options = {})
{
    double const poco = pocoSeconds(message);
    Outcome last;
    for (auto _ : state) {
        last = runHost(message, options);
        // No reply: the time shown is the time waited.
        state.SetIterationTime(last.seconds);
    }
    double const messageMiB = static_cast<double>(message.size()) / (1024.0 * 1024.0);
    double const peakMiB = static_cast<double>(last.peakKiB) / 1024.0;
    state.counters["msg_MiB"] = messageMiB;
    state.counters["peak_MiB"] = peakMiB;
    state.counters["rss_x_msg"] = peakMiB / messageMiB;
    state.counters["poco_ms"] = poco * 1000.0;
    state.counters["x_poco"] = last.replied && poco > 0 ? last.seconds / poco : 0.0;
    state.counters["cpu_ms"] = last.cpuSeconds * 1000.0;
    state.counters["cpu_x_poco"] = last.replied && poco > 0 ? last.cpuSeconds / poco : 0.0;
    state.SetLabel(replyLabel(last));
}

#define NCX_REFHOST_BENCH(name, expression)                                                   \
    void name(benchmark::State& state)                                                       \
    {                                                                                        \
        runShape(state, expression);                                                         \
    }                                                                                        \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)

NCX_REFHOST_BENCH(RefHostOrdinaryCopy, ordinary());
NCX_REFHOST_BENCH(RefHostSiblingsInRunning, siblings());
NCX_REFHOST_BENCH(RefHostNestedInRunning, nested());
NCX_REFHOST_BENCH(RefHostAttributesInRunning, attributesInside());
// RefHostDeclarationsOnRpc/N: N declarations on <rpc>; 0: as many as fit.
NCX_REFHOST_BENCH(RefHostDeclarationsOnRpc, declarationsOnRpc(static_cast<std::size_t>(state.range(0))))
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Arg(0);
NCX_REFHOST_BENCH(RefHostDeclarationsInRunning, declarationsInside());
NCX_REFHOST_BENCH(RefHostAttributesOnRpc, attributesOnRpc());
NCX_REFHOST_BENCH(RefHostBigText, bigText());
NCX_REFHOST_BENCH(RefHostBigName, bigName());
// 100,000 <x:a/> in a namespace with a 1 MB URI (1.6 MB), refused as the
// URI is declared; <x:a/> as many as fit in a namespace of the longest URI
// accepted, refused by the bound on expanded names; and the most of them
// that the bound lets through, with text between them (served).
NCX_REFHOST_BENCH(RefHostMegabyteNamespaceUri, elementsInLongNamespace(1u << 20, 100000));
NCX_REFHOST_BENCH(RefHostElementsInALongNamespace, elementsInLongNamespace(4096, 0));
NCX_REFHOST_BENCH(RefHostLongNamespaceAtTheLimit, longNamespaceAtTheLimit());

// With --max-message-size 32M: a namespace flood and attributes on <rpc>
// just above a power of two (18.9 and 12.6 MiB), where the bound on
// expat's memory is 4 x the message + 4 MiB.
void RefHostDeclarationsOnRpc32M(benchmark::State& state)
{
    runShape(state, declarationsOnRpcOf(static_cast<std::size_t>(18.9 * 1024 * 1024)),
             {"--max-message-size", "32M"});
}
BENCHMARK(RefHostDeclarationsOnRpc32M)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
void RefHostAttributesOnRpc32M(benchmark::State& state)
{
    runShape(state, attributesOnRpcOf(static_cast<std::size_t>(12.6 * 1024 * 1024)),
             {"--max-message-size", "32M"});
}
BENCHMARK(RefHostAttributesOnRpc32M)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace
