// Time and memory of the big hostile requests through the execute entry of
// the dlopen'ed extension on the lean host (Google Benchmark; not a test).
//
// The first group reports, beside the time of one request, how far the
// resident memory of the process rose above where it stood before the first
// request ("peak_MiB", from VmHWM after resetting it through
// /proc/self/clear_refs; the request text itself is allocated before and not
// counted), and what the extension holds after one request ("held_KiB": the
// live heap of glibc's allocator after the request minus before it, the
// request coming after a small one).
//
// The second group takes each shape of request at the agent's message cap
// (16 MiB) and at half of it, and measures POCO's own parse of the bytes
// ("poco/...", wired as the extension wires its parser, into a do-nothing
// handler) and the extension's execute entry ("plugin/..."). The heap is
// counted by the replaced allocator of bench/CountingAllocator: "heap_MiB" is
// the highest live heap during one parse or request above where it stood
// before it. After the runs a table gives, per shape, the time of the
// extension against POCO's parse, the heap beyond POCO's own against the
// request size, and the heap the extension holds after the request
// ("held_KiB", as above).
//
//   build/tests/hardening/hostile_bench [--benchmark_filter=...]
#include "CountingAllocator.h"
#include "FakeHost.h"
#include "HostileRequests.h"
#include "LeanHost.h"
#include "LiveHeap.h"
#include "ParserWiring.h"

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>

#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ncx::hardening;
using ncx::bench::LeanHost;
using ncx::bench::LeanRequest;
using ncx::bench::Window;

double const kMiB = 1024.0 * 1024.0;

/// The extension, dlopen'ed and started on the lean host, its log records
/// discarded.
class Harness {
public:
    Harness()
    {
        Kel::setLogSink(std::make_shared<Kel::DiscardSink>());
        Kel::LoggingWrapper::instance()->set_level(3);
        if (_library.tavLCMinit(LeanHost::accessor(), "") != 0 ||
            LeanHost::registered() == nullptr || LeanHost::registered()->start(0) != 0) {
            throw std::runtime_error("the extension did not start");
        }
        _api = ncx::test::providedApi(LeanHost::registered());
        KelNEMValue_1* descriptor = nullptr;
        if (_api == nullptr || _api->getKelNemValues(&descriptor) != 0) {
            throw std::runtime_error("no interface record or no services");
        }
    }

    int execute(char const* text, KelNetconfApiContext_1* context)
    {
        return _api->execute(text, context);
    }

private:
    ncx::test::LoadedExtension _library;
    KelNetconfExtensionsApi_1* _api = nullptr;
};

Harness& harness()
{
    static Harness instance;
    return instance;
}

/// One small request, so that the previous benchmark's tree is freed.
void settle()
{
    LeanRequest warm;
    harness().execute(ordinaryCopy().c_str(), warm.context());
    malloc_trim(0);
}

/// Live heap held after one request of text (after a small one) minus before
/// it.
std::int64_t heldAfter(std::string const& text)
{
    settle();
    std::int64_t const before = ncx::test::liveHeapBytes();
    {
        LeanRequest request;
        harness().execute(text.c_str(), request.context());
    }
    return ncx::test::liveHeapBytes() - before;
}

/// "ok" for <ok/>, "rpc-error" for any other reply.
std::string replyKind(LeanRequest const& request)
{
    if (request.replies != 1) {
        return "replies: " + std::to_string(request.replies);
    }
    return request.lastReply.rfind("<ok/>", 0) == 0 ? "ok" : "rpc-error";
}

// ------------------------------------------------- resident memory per request

/// A field of /proc/self/status in KiB.
long statusKiB(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string const prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void runRequest(benchmark::State& state, std::string (*make)())
{
    Harness& h = harness();
    std::string const text = make();
    settle();
    resetPeak();
    long const before = statusKiB("VmRSS");
    std::string reply;
    for (auto _ : state) {
        LeanRequest request;
        request.keepText = true;
        int const result = h.execute(text.c_str(), request.context());
        if (result != 0 || request.replies != 1) {
            state.SkipWithError("no single reply");
            break;
        }
        reply = replyKind(request);
    }
    state.counters["peak_MiB"] = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
    state.counters["request_MiB"] = static_cast<double>(text.size()) / kMiB;
    state.counters["held_KiB"] = static_cast<double>(heldAfter(text)) / 1024.0;
    state.SetLabel(reply);
}

#define NCX_HOSTILE_BENCH(name, expression)                                                   \
    void name(benchmark::State& state)                                                       \
    {                                                                                        \
        runRequest(state, [] { return expression; });                                        \
    }                                                                                        \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)

NCX_HOSTILE_BENCH(OrdinaryCopy, ordinaryCopy());
NCX_HOSTILE_BENCH(BillionLaughs, billionLaughs());
NCX_HOSTILE_BENCH(QuadraticBlowup, quadraticBlowup());
NCX_HOSTILE_BENCH(EntityChainOf100000, entityChain(100000));
NCX_HOSTILE_BENCH(MillionDeepNestingInStartup, deepNesting(1000000));
NCX_HOSTILE_BENCH(FiftyMegabytesOfTextInRunning, bigText(50u << 20));
NCX_HOSTILE_BENCH(TenMegabyteAttributeValue, bigAttribute(10u << 20));
NCX_HOSTILE_BENCH(HundredThousandAttributes, manyAttributes(100000));
NCX_HOSTILE_BENCH(MillionSiblingsAfterTheParameters, manySiblings(1000000));
NCX_HOSTILE_BENCH(MegabyteOperationName, longName(1 << 20));
NCX_HOSTILE_BENCH(TwoMegabyteNameInRunning, nameInRunning(2u << 20));
NCX_HOSTILE_BENCH(TwoMegabyteNameOfTheFourthParameter,
                  "<copy-config xmlns=\"" + kBase +
                      "\"><target><startup/></target><source><running/></source><filter/><" +
                      std::string(2u << 20, 'n') + "/></copy-config>");
NCX_HOSTILE_BENCH(TwoMegabyteNamespaceOfTheTarget,
                  "<copy-config xmlns=\"" + kBase + "\"><target><startup xmlns=\"urn:" +
                      std::string(2u << 20, 'u') +
                      "\"/></target><source><running/></source></copy-config>");
NCX_HOSTILE_BENCH(FiftyThousandAttributesInRunning, attributesInRunning(50000));

// ------------------------------------------ the shapes at the message cap

struct Shape {
    char const* name;
    std::string (*make)(std::size_t count);
    char const* unit; ///< what count counts
};

Shape const shapes[] = {
    {"siblings", siblingsInRunning, "empty siblings in <running>"},
    {"nested", nestedInRunning, "nested levels in <running>"},
    {"attributes", attributesInRunning, "attributes on one element in <running>"},
    {"declarations", declarationsInRunning, "namespace declarations on one element in <running>"},
    {"operation", attributesOnOperation, "attributes and as many declarations on <copy-config>"},
    {"text", bigText, "bytes of text in <running>"},
    {"name", nameInRunning, "bytes of one element name in <running>"},
    {"parameters", manySiblings, "further siblings after the two parameters"},
    {"longuri", longNamespaceAtTheLimit,
     "elements in a 4 KiB namespace with text between, expanded names 16 x the request"},
};

/// The shape's count that makes a request of about `bytes` bytes.
std::size_t countFor(Shape const& shape, std::size_t bytes)
{
    std::size_t const base = shape.make(0).size();
    std::size_t const perItem = (shape.make(2000).size() - shape.make(1000).size()) / 1000;
    std::size_t count = (bytes - base) / perItem;
    // Items grow with the digits of their number: scale once by the real size.
    std::size_t const size = shape.make(count).size();
    return static_cast<std::size_t>(static_cast<double>(count) * static_cast<double>(bytes - base) /
                                    static_cast<double>(size - base));
}

struct Measured {
    double cpuMs = 0;
    double heapBytes = 0;
    double coldHeapBytes = 0; ///< POCO: the first parse of a new parser
    double heldBytes = 0;     ///< the extension: live heap held after the request
    double requestBytes = 0;
    std::size_t count = 0;
    std::string reply;
};

/// name ("poco/siblings/16MiB") -> what its run measured.
std::map<std::string, Measured>& measured()
{
    static std::map<std::string, Measured> results;
    return results;
}

struct Sized {
    Shape const* shape;
    std::size_t bytes;
    std::string label; ///< "siblings/16MiB"
};

std::string const& textOf(Sized const& sized, std::size_t& count)
{
    static std::map<std::string, std::pair<std::size_t, std::string>> texts;
    auto found = texts.find(sized.label);
    if (found == texts.end()) {
        texts.clear(); // one big text at a time
        std::size_t const n = countFor(*sized.shape, sized.bytes);
        found = texts.emplace(sized.label, std::make_pair(n, sized.shape->make(n))).first;
    }
    count = found->second.first;
    return found->second.second;
}

void pocoShape(benchmark::State& state, Sized const sized)
{
    std::size_t count = 0;
    std::string const& text = textOf(sized, count);
    ncx::test::IgnoringHandler handler;
    Measured& result = measured()["poco/" + sized.label];
    malloc_trim(0);
    {
        Window window;
        Poco::XML::SAXParser fresh;
        ncx::test::wireLikeTheExtension(fresh, handler, handler);
        fresh.parseString(text);
        result.coldHeapBytes = static_cast<double>(window.take().peakBytes);
    }
    Poco::XML::SAXParser parser;
    ncx::test::wireLikeTheExtension(parser, handler, handler);
    for (auto _ : state) {
        parser.parseString(text);
    }
    // The parser keeps what it allocated for the last text only until it
    // parses another: a small one in between, as before each request of the
    // extension, makes the measured parse pay for its own.
    parser.parseString(ordinaryCopy());
    malloc_trim(0);
    {
        Window window;
        parser.parseString(text);
        result.heapBytes = static_cast<double>(window.take().peakBytes);
    }
    result.requestBytes = static_cast<double>(text.size());
    result.count = count;
    state.counters["heap_MiB"] = result.heapBytes / kMiB;
    state.counters["first_heap_MiB"] = result.coldHeapBytes / kMiB;
    state.counters["request_MiB"] = result.requestBytes / kMiB;
}

void pluginShape(benchmark::State& state, Sized const sized)
{
    std::size_t count = 0;
    std::string const& text = textOf(sized, count);
    Harness& h = harness();
    settle();
    for (auto _ : state) {
        LeanRequest request;
        if (h.execute(text.c_str(), request.context()) != 0 || request.replies != 1) {
            state.SkipWithError("no single reply");
            return;
        }
    }
    settle();
    Measured& result = measured()["plugin/" + sized.label];
    {
        LeanRequest request;
        request.keepText = true;
        Window window;
        h.execute(text.c_str(), request.context());
        result.heapBytes = static_cast<double>(window.take().peakBytes);
        result.reply = replyKind(request);
    }
    result.heldBytes = static_cast<double>(heldAfter(text));
    result.requestBytes = static_cast<double>(text.size());
    result.count = count;
    state.counters["heap_MiB"] = result.heapBytes / kMiB;
    state.counters["request_MiB"] = result.requestBytes / kMiB;
    state.counters["held_KiB"] = result.heldBytes / 1024.0;
    state.SetLabel(result.reply);
}

void registerShapes()
{
    for (Shape const& shape : shapes) {
        for (std::size_t mib : {std::size_t{8}, std::size_t{16}}) {
            Sized const sized{&shape, mib << 20, std::string(shape.name) + "/" +
                                                     std::to_string(mib) + "MiB"};
            benchmark::RegisterBenchmark(("poco/" + sized.label).c_str(), pocoShape, sized)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3);
            benchmark::RegisterBenchmark(("plugin/" + sized.label).c_str(), pluginShape, sized)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3);
        }
    }
}

/// The console output, and the CPU time of every run kept for the table.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs) {
            if (!run.error_occurred) {
                auto found = measured().find(run.run_name.function_name);
                if (found != measured().end()) {
                    found->second.cpuMs = run.GetAdjustedCPUTime();
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void printTable()
{
    std::printf("\nThe extension alone (execute entry, lean host) against POCO's parse of the "
                "same bytes\n(CPU time; heap: highest live heap during one parse or request "
                "above where it stood, after a small\nparse on the same parser; first: POCO's "
                "first parse with a new parser; beyond: the extension's heap minus POCO's;\n"
                "held: the live heap the extension holds after the request minus before it):\n");
    std::printf("%-20s %9s %6s %8s %8s %6s %9s %9s %9s %10s %8s %9s  %s\n", "shape", "count",
                "MiB", "poco_ms", "ours_ms", "ratio", "first_MiB", "poco_MiB", "ours_MiB",
                "beyond_MiB", "beyond/x", "held_KiB", "reply");
    for (Shape const& shape : shapes) {
        for (char const* size : {"8MiB", "16MiB"}) {
            std::string const label = std::string(shape.name) + "/" + size;
            auto const poco = measured().find("poco/" + label);
            auto const ours = measured().find("plugin/" + label);
            if (poco == measured().end() || ours == measured().end()) {
                continue;
            }
            Measured const& p = poco->second;
            Measured const& o = ours->second;
            double const beyond = o.heapBytes - p.heapBytes;
            std::printf(
                "%-20s %9zu %6.2f %8.1f %8.1f %6.2f %9.2f %9.2f %9.2f %10.2f %8.3f %9.1f  %s\n",
                label.c_str(), o.count, o.requestBytes / kMiB, p.cpuMs, o.cpuMs,
                p.cpuMs > 0 ? o.cpuMs / p.cpuMs : 0.0, p.coldHeapBytes / kMiB, p.heapBytes / kMiB,
                o.heapBytes / kMiB, beyond / kMiB, beyond / o.requestBytes, o.heldBytes / 1024.0,
                o.reply.c_str());
        }
    }
    auto const nested = measured().find("poco/nested/16MiB");
    if (nested != measured().end() && nested->second.count > 0) {
        double const levels = static_cast<double>(nested->second.count);
        std::printf("\nPOCO's own parse per nesting level: %.1f bytes of heap in a first parse, "
                    "%.1f in a later one, %.1f ns\n",
                    nested->second.coldHeapBytes / levels, nested->second.heapBytes / levels,
                    nested->second.cpuMs * 1e6 / levels);
    }
    std::printf("(count: the shape's items, see HostileRequests.h; the allocations of the "
                "extension %s)\n",
                ncx::bench::countsModuleAllocations() ? "are counted" : "are NOT counted");
}

} // namespace

int main(int argc, char** argv)
{
    registerShapes();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable();
    benchmark::Shutdown();
    return 0;
}
