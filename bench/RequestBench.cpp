// The request path of the copy/delete-config extension measured side by side
// with the parse that nobody can beat and with a peer:
//
//   floor/expat    a bare expat parse of the operation element
//   floor/poco     Poco::XML::SAXParser::parseString, wired as the extension
//                  wires its parser, into a do-nothing handler
//   part/tree      the extension's XML layer alone: the same POCO parse into
//                  the content handler that builds the element tree
//   part/audit     the host facade's audit record of a copy, made as the
//                  extension makes it (every valid copy writes one)
//   peer/libyang   libyang's parse of the same element as a whole NETCONF
//                  <rpc> against the ietf-netconf module
//   ours/level2    the execute entry of the dlopen'ed extension, through its
//   ours/level8    interface record, with no-op services, at logging level 2
//                  and 8 (records go to a sink that discards them)
//
// for a small copy-config, a pretty-printed one with comments and prefixes,
// and one with 1 MiB of ignored text. After the runs it prints the ratios
// between them (from the medians of this one run, of CPU and of wall-clock
// time), then the heap allocations of one request.
//
// --no-allocations leaves the allocation table out (for profiling).
//
// With --million[=N] it instead runs N (default 1,000,000) mixed valid and
// invalid requests in this process and reports resident memory and live heap
// before and after (--level=L sets the logging level of that run, default 2).
#include "ParserWiring.h"
#include "CountingAllocator.h"
#include "LeanHost.h"
#include "Requests.h"

#include <FakeHost.h>
#include <KelLogSink.h>
#include <NetconfXMLContentHandler.h>
#include <NetconfXMLErrorHandler.h>
#include <host/KelLoggingWrapper.h>

#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include <benchmark/benchmark.h>
#include <expat.h>
#include <libyang/libyang.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ncx::bench {
namespace {

// ---------------------------------------------------------------- set-up

/// The extension, dlopen'ed and started as the middleware and the agent
/// start it, on the lean host.
class Extension {
public:
    Extension()
    {
        if (_library.tavLCMinit(LeanHost::accessor(), "") != 0 ||
            LeanHost::registered() == nullptr) {
            throw std::runtime_error("tavLCMinit failed");
        }
        if (LeanHost::registered()->start(0) != 0) {
            throw std::runtime_error("start failed");
        }
        _api = ncx::test::providedApi(LeanHost::registered());
        if (_api == nullptr) {
            throw std::runtime_error("no KelNetconfExtensionsApi record");
        }
        KelNEMValue_1* descriptor = nullptr;
        if (_api->getKelNemValues(&descriptor) != 0) {
            throw std::runtime_error("getKelNemValues failed");
        }
    }

    ~Extension() { _library.tavLCMterminate(); }

    int execute(char const* text, KelNetconfApiContext_1* context)
    {
        return _api->execute(text, context);
    }

private:
    ncx::test::LoadedExtension _library;
    KelNetconfExtensionsApi_1* _api = nullptr;
};

Extension& extension()
{
    static Extension theExtension;
    return theExtension;
}

void setLevel(int level)
{
    Kel::LoggingWrapper::instance()->set_level(level);
}

/// A SAX parser wired as the extension wires its own: namespaces and
/// namespace prefixes on, the handler also the lexical handler.
class FloorParser {
public:
    FloorParser()
    {
        ncx::test::wireLikeTheExtension(_parser, _handler, _handler);
    }

    void parse(std::string const& text) { _parser.parseString(text); }

private:
    ncx::test::IgnoringHandler _handler;
    Poco::XML::SAXParser _parser;
};

/// The extension's XML layer on its own: the same parser wiring with the
/// content handler that builds the element tree (and frees the previous
/// one), without the rest of the request path.
class TreeParser {
public:
    TreeParser()
    {
        ncx::test::wireLikeTheExtension(_parser, _handler, _errors);
    }

    void parse(std::string const& text) { _parser.parseString(text); }

private:
    NetconfXMLParser::NetconfXMLContentHandler _handler;
    NetconfXMLParser::NetconfXMLErrorHandler _errors;
    Poco::XML::SAXParser _parser;
};

/// A bare expat parse: a namespace-aware parser with no handlers.
bool expatParse(std::string const& text)
{
    XML_Parser parser = XML_ParserCreateNS(nullptr, '\t');
    bool const ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) ==
                    XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

/// libyang with the ietf-netconf module (and the startup and
/// writable-running features, so that copies between running and startup
/// are valid RPCs).
class Libyang {
public:
    Libyang()
    {
        ly_log_options(0); // the 1 MiB request is refused on every iteration
        if (ly_ctx_new(NCX_BENCH_YANG_DIR, 0, &_context) != LY_SUCCESS) {
            throw std::runtime_error("ly_ctx_new failed");
        }
        char const* features[] = {"writable-running", "startup", nullptr};
        if (ly_ctx_load_module(_context, "ietf-netconf", "2011-06-01", features) == nullptr) {
            throw std::runtime_error("cannot load ietf-netconf from " NCX_BENCH_YANG_DIR);
        }
    }
    ~Libyang() { ly_ctx_destroy(_context); }

    /// Parses a whole <rpc>; true when libyang accepts it.
    bool parseRpc(std::string const& text)
    {
        ly_in* in = nullptr;
        if (ly_in_new_memory(text.c_str(), &in) != LY_SUCCESS) {
            return false;
        }
        lyd_node* envelope = nullptr;
        lyd_node* operation = nullptr;
        LY_ERR const result =
            lyd_parse_op(_context, nullptr, in, LYD_XML, LYD_TYPE_RPC_NETCONF, &envelope, &operation);
        lyd_free_all(operation);
        lyd_free_all(envelope);
        ly_in_free(in, 0);
        return result == LY_SUCCESS;
    }

private:
    ly_ctx* _context = nullptr;
};

Libyang& libyang()
{
    static Libyang theLibyang;
    return theLibyang;
}

// ---------------------------------------------------------------- benchmarks

std::vector<Request> const& requests()
{
    static std::vector<Request> const theRequests = measuredRequests();
    return theRequests;
}

void runExpat(benchmark::State& state, Request const& request)
{
    if (!expatParse(request.text)) {
        state.SkipWithError("expat refuses the request");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(expatParse(request.text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.text.size()));
}

void runPoco(benchmark::State& state, Request const& request)
{
    FloorParser parser;
    for (auto _ : state) {
        parser.parse(request.text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.text.size()));
}

void runTree(benchmark::State& state, Request const& request)
{
    setLevel(2);
    TreeParser parser;
    for (auto _ : state) {
        parser.parse(request.text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.text.size()));
}

/// What the host facade costs for the audit record that every valid copy
/// writes, made the way the extension makes it (same file, function, numbers,
/// prefix and format); the sink discards it.
void auditRecord()
{
    std::string const prefix = Kel::LoggingWrapper::instance()->getNetconfLogPrefix("alice", 7);
    Kel::LoggingWrapper::instance()->audit_printf(
        NCX_BENCH_EXTENSION_SOURCE, "execute", 500, 6, 13, prefix,
        "Invoke copyConfig(): source: %s, target: %s", "running", "startup");
}

void runAudit(benchmark::State& state)
{
    setLevel(2);
    for (auto _ : state) {
        auditRecord();
    }
}

void runLibyang(benchmark::State& state, Request const& request)
{
    std::string const rpc = asRpc(request.text);
    bool const accepted = libyang().parseRpc(rpc);
    state.SetLabel(accepted ? "accepted" : "refused");
    for (auto _ : state) {
        benchmark::DoNotOptimize(libyang().parseRpc(rpc));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rpc.size()));
}

void runOurs(benchmark::State& state, Request const& request, int level)
{
    setLevel(level);
    LeanRequest check;
    check.keepText = true;
    int const result = extension().execute(request.text.c_str(), check.context());
    if (result != 0 || check.replies != 1 ||
        (request.answeredOk && check.lastReply != "<ok/>\n")) {
        state.SkipWithError(("unexpected answer: " + check.lastReply).c_str());
        return;
    }
    LeanRequest lean;
    char const* const text = request.text.c_str();
    for (auto _ : state) {
        benchmark::DoNotOptimize(extension().execute(text, lean.context()));
    }
    if (lean.replies != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("a request went unanswered");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.text.size()));
}

std::string name(char const* what, Request const& request)
{
    return std::string(what) + "/" + request.name;
}

void registerAll()
{
    benchmark::RegisterBenchmark("part/audit", runAudit)->Unit(benchmark::kMicrosecond);
    for (Request const& request : requests()) {
        benchmark::RegisterBenchmark(name("floor/expat", request).c_str(), runExpat, request)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("floor/poco", request).c_str(), runPoco, request)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("part/tree", request).c_str(), runTree, request)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("peer/libyang", request).c_str(), runLibyang, request)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("ours/level2", request).c_str(), runOurs, request, 2)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("ours/level8", request).c_str(), runOurs, request, 8)
            ->Unit(benchmark::kMicrosecond);
    }
}

// ---------------------------------------------------------------- ratios

/// The console output as usual, and the time per iteration of every
/// benchmark kept for the ratio tables: the median of the repetitions when
/// there are several, else the one run; CPU time (the process's own, which a
/// busy shared machine disturbs least) and wall-clock time.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    enum Clock { Cpu, Wall };

    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& run : runs) {
            if (run.error_occurred || run.iterations <= 0) {
                continue;
            }
            std::string const key = run.run_name.function_name;
            double const iterations = static_cast<double>(run.iterations);
            Times const times{run.cpu_accumulated_time / iterations,
                              run.real_accumulated_time / iterations};
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    _medians[key] = times;
                }
            } else {
                _runs[key].push_back(times);
            }
        }
    }

    /// Seconds per iteration; 0 when the benchmark did not run.
    double seconds(std::string const& key, Clock clock) const
    {
        auto median = _medians.find(key);
        if (median != _medians.end()) {
            return clock == Cpu ? median->second.cpu : median->second.wall;
        }
        auto runs = _runs.find(key);
        if (runs == _runs.end() || runs->second.empty()) {
            return 0;
        }
        std::vector<double> sorted;
        for (Times const& times : runs->second) {
            sorted.push_back(clock == Cpu ? times.cpu : times.wall);
        }
        std::sort(sorted.begin(), sorted.end());
        std::size_t const n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

private:
    struct Times {
        double cpu;
        double wall;
    };
    std::map<std::string, Times> _medians;
    std::map<std::string, std::vector<Times>> _runs;
};

std::string cell(double value, int decimals)
{
    if (!(value > 0)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string ratio(double numerator, double denominator)
{
    if (!(numerator > 0) || !(denominator > 0)) {
        return "-";
    }
    return cell(numerator / denominator, 2);
}

void printRatios(CollectingReporter const& reporter, CollectingReporter::Clock clock)
{
    auto time = [&](char const* what, Request const& request) {
        return reporter.seconds(name(what, request), clock);
    };
    std::printf("\nMedian %s time per request (us) and ratios, from this run:\n",
                clock == CollectingReporter::Cpu ? "CPU" : "wall-clock");
    std::printf("%-8s %9s %9s %9s %9s %9s %9s | %8s %8s %8s %8s %8s %9s\n", "request", "expat",
                "poco", "tree", "libyang", "ours@2", "ours@8", "o2/poco", "o2/lyang", "o8/poco",
                "o8/lyang", "o2/expat", "tree/poco");
    for (Request const& request : requests()) {
        double const expat = time("floor/expat", request);
        double const poco = time("floor/poco", request);
        double const tree = time("part/tree", request);
        double const yang = time("peer/libyang", request);
        double const ours2 = time("ours/level2", request);
        double const ours8 = time("ours/level8", request);
        std::printf("%-8s %9s %9s %9s %9s %9s %9s | %8s %8s %8s %8s %8s %9s\n",
                    request.name.c_str(), cell(expat * 1e6, 3).c_str(),
                    cell(poco * 1e6, 3).c_str(), cell(tree * 1e6, 3).c_str(),
                    cell(yang * 1e6, 3).c_str(), cell(ours2 * 1e6, 3).c_str(),
                    cell(ours8 * 1e6, 3).c_str(), ratio(ours2, poco).c_str(),
                    ratio(ours2, yang).c_str(), ratio(ours8, poco).c_str(),
                    ratio(ours8, yang).c_str(), ratio(ours2, expat).c_str(),
                    ratio(tree, poco).c_str());
    }
}

void printTargets(CollectingReporter const& reporter)
{
    auto time = [&](char const* what, Request const& request) {
        return reporter.seconds(name(what, request), CollectingReporter::Cpu);
    };
    Request const& small = requests()[0];
    Request const& big = requests()[2];
    double const smallPoco = time("floor/poco", small);
    double const smallOurs = time("ours/level2", small);
    double const smallYang = time("peer/libyang", small);
    double const bigPoco = time("floor/poco", big);
    double const bigOurs = time("ours/level2", big);
    double const smallTree = time("part/tree", small);
    double const audit = reporter.seconds("part/audit", CollectingReporter::Cpu);
    if (smallPoco > 0 && smallTree > 0 && audit > 0 && smallOurs > 0) {
        std::printf("\nSmall request, level 2, CPU time: POCO parse %.3f us, + element tree "
                    "%.3f us, + the host's audit record %.3f us, + the rest of the extension "
                    "%.3f us = %.3f us\n",
                    smallPoco * 1e6, (smallTree - smallPoco) * 1e6, audit * 1e6,
                    (smallOurs - smallTree - audit) * 1e6, smallOurs * 1e6);
    }
    std::printf("\nTargets, from the CPU-time medians (informative, nothing fails on a "
                "number):\n");
    std::printf("  small, level 2: ours / poco parse = %s (target <= 1.10)\n",
                ratio(smallOurs, smallPoco).c_str());
    std::printf("  small, level 2: ours / libyang    = %s (target < 1)\n",
                ratio(smallOurs, smallYang).c_str());
    std::printf("  1 MiB, level 2: ours / poco parse = %s (target <= ~1.5)\n",
                ratio(bigOurs, bigPoco).c_str());
    if (smallOurs > 0 && bigOurs > 0 && smallPoco > 0 && bigPoco > 0) {
        std::printf("  per KiB, level 2: small %.3f us, 1 MiB %.3f us (poco: %.3f, %.3f)\n",
                    smallOurs * 1e6 / (static_cast<double>(small.text.size()) / 1024),
                    bigOurs * 1e6 / (static_cast<double>(big.text.size()) / 1024),
                    smallPoco * 1e6 / (static_cast<double>(small.text.size()) / 1024),
                    bigPoco * 1e6 / (static_cast<double>(big.text.size()) / 1024));
    }
}

// ---------------------------------------------------------------- allocations

/// Heap use of one call of what, averaged over `count` calls after one
/// warm-up call.
template <class What>
HeapUse perCall(What what, int count)
{
    what();
    Window window;
    for (int i = 0; i < count; ++i) {
        what();
    }
    HeapUse use = window.take();
    use.mallocs /= count;
    use.frees /= count;
    use.news /= count;
    use.bytes /= count;
    use.netBytes /= count;
    return use;
}

void printAllocations()
{
    std::printf("\nHeap allocations per request (counting malloc and operator new of this "
                "binary; the extension's %s):\n",
                countsModuleAllocations() ? "are counted: its operator new and malloc bind to ours"
                                          : "are NOT all counted: it binds another allocator");
    std::printf("%-8s %-12s %8s %8s %10s %12s\n", "request", "path", "blocks", "new", "bytes",
                "net bytes");
    auto print = [](Request const& request, char const* path, HeapUse const& use) {
        std::printf("%-8s %-12s %8llu %8llu %10llu %12lld\n", request.name.c_str(), path,
                    static_cast<unsigned long long>(use.mallocs),
                    static_cast<unsigned long long>(use.news),
                    static_cast<unsigned long long>(use.bytes),
                    static_cast<long long>(use.netBytes));
    };
    for (Request const& request : requests()) {
        int const count = request.text.size() > 100000 ? 10 : 1000;
        FloorParser parser;
        print(request, "floor/expat", perCall([&] { expatParse(request.text); }, count));
        print(request, "floor/poco", perCall([&] { parser.parse(request.text); }, count));
        setLevel(2);
        TreeParser treeParser;
        print(request, "part/tree", perCall([&] { treeParser.parse(request.text); }, count));
        std::string const rpc = asRpc(request.text);
        print(request, "peer/libyang", perCall([&] { libyang().parseRpc(rpc); }, count));
        for (int level : {2, 8}) {
            setLevel(level);
            LeanRequest lean;
            HeapUse const use = perCall(
                [&] { extension().execute(request.text.c_str(), lean.context()); }, count);
            print(request, level == 2 ? "ours/level2" : "ours/level8", use);
        }
    }
}

// ---------------------------------------------------------------- long run

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

int runMillion(long total, int level)
{
    setLevel(level);
    std::vector<Request> mixed = mixedRequests();
    Request const big = bigCopy();
    LeanRequest lean;
    lean.keepText = true;

    // One of each first: the answers must be the expected ones.
    for (Request const& request : mixed) {
        lean.lastReply.clear();
        int const result = extension().execute(request.text.c_str(), lean.context());
        bool const ok = lean.lastReply == "<ok/>\n";
        if (result != 0 || ok != request.answeredOk) {
            std::fprintf(stderr, "unexpected answer to %s: %d %s\n", request.name.c_str(), result,
                         lean.lastReply.c_str());
            return 1;
        }
    }
    lean.keepText = false;

    // What a request grew is given back when it ends: the live heap after
    // the 1 MiB request is where it stood after the small one.
    {
        Request const small = smallCopy();
        Window window;
        extension().execute(small.text.c_str(), lean.context());
        long long const afterSmall = window.take().netBytes;
        extension().execute(big.text.c_str(), lean.context());
        long long const afterBig = window.take().netBytes;
        extension().execute(small.text.c_str(), lean.context());
        long long const afterNext = window.take().netBytes;
        std::printf("live heap, relative to before a small request: after it %+lld bytes, "
                    "after a 1 MiB request %+lld, after the next small one %+lld\n",
                    afterSmall, afterBig, afterNext);
    }

    long const rssStart = residentKiB();
    std::uint64_t const repliesStart = lean.replies;
    long okReplies = 0;
    long valid = 0;
    long rssWarm = 0;
    long long heapWarm = 0;
    auto const started = std::chrono::steady_clock::now();
    Window window;
    for (long i = 0; i < total; ++i) {
        // One request in 10,000 is the 1 MiB one (never the last); the
        // others cycle.
        Request const& request =
            i % 10000 == 5000 ? big : mixed[static_cast<std::size_t>(i) % mixed.size()];
        if (extension().execute(request.text.c_str(), lean.context()) != 0) {
            std::fprintf(stderr, "request %ld (%s) gave -1\n", i, request.name.c_str());
            return 1;
        }
        if (request.answeredOk) {
            ++valid;
            ++okReplies;
        }
        if (i + 1 == 10000) {
            rssWarm = residentKiB();
            heapWarm = window.take().netBytes;
        }
    }
    double const elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    HeapUse const use = window.take();
    long const rssEnd = residentKiB();

    std::printf("requests: %ld at logging level %d (%ld valid, %ld invalid), %llu replies, "
                "%.2f s, %.2f us each\n",
                total, level, valid, total - valid,
                static_cast<unsigned long long>(lean.replies - repliesStart), elapsed,
                elapsed * 1e6 / static_cast<double>(total));
    std::printf("resident memory (/proc/self/statm): before %ld KiB, after 10,000 requests "
                "%ld KiB, after %ld requests %ld KiB (peak %ld KiB)\n",
                rssStart, rssWarm, total, rssEnd, peakResidentKiB());
    std::printf("live heap since before the run: after 10,000 requests %+lld bytes, at the end "
                "%+lld bytes; %llu blocks allocated, %llu freed\n",
                heapWarm, static_cast<long long>(use.netBytes),
                static_cast<unsigned long long>(use.mallocs),
                static_cast<unsigned long long>(use.frees));
    return lean.replies - repliesStart == static_cast<std::uint64_t>(total) ? 0 : 1;
}

} // namespace
} // namespace ncx::bench

int main(int argc, char** argv)
{
    using namespace ncx::bench;

    // Our own flags; the rest goes to Google Benchmark.
    long million = 0;
    int level = 2;
    bool noAllocations = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--million") == 0) {
            million = 1000000;
        } else if (std::strncmp(argv[i], "--million=", 10) == 0) {
            million = std::strtol(argv[i] + 10, nullptr, 10);
        } else if (std::strcmp(argv[i], "--no-allocations") == 0) {
            noAllocations = true;
        } else if (std::strncmp(argv[i], "--level=", 8) == 0) {
            level = static_cast<int>(std::strtol(argv[i] + 8, nullptr, 10));
        } else {
            rest.push_back(argv[i]);
        }
    }

    Kel::setLogSink(std::make_shared<Kel::DiscardSink>());
    try {
        extension();
        if (million > 0) {
            return runMillion(million, level);
        }

        int restCount = static_cast<int>(rest.size());
        benchmark::Initialize(&restCount, rest.data());
        if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) {
            return 1;
        }
        registerAll();
        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        printRatios(reporter, CollectingReporter::Cpu);
        printRatios(reporter, CollectingReporter::Wall);
        printTargets(reporter);
        if (!noAllocations) {
            printAllocations();
        }
    } catch (std::exception const& error) {
        std::fprintf(stderr, "ncx_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
