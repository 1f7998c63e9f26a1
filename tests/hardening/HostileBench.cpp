// Time and memory of the big hostile requests through the execute entry of
// the dlopen'ed extension (Google Benchmark; not a test). Each benchmark
// reports, beside the time of one request, how far the resident memory of
// the process rose above where it stood before the first request
// ("peak_MiB", from VmHWM after resetting it through /proc/self/clear_refs;
// the request text itself is allocated before and not counted).
//
//   build/tests/hardening/hostile_bench [--benchmark_filter=...]
#include "FakeHost.h"
#include "HostileRequests.h"

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <malloc.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace ncx::hardening;
using ncx::test::FakeHost;
using ncx::test::FakeRequest;
using ncx::test::LoadedExtension;

struct Harness {
    Harness()
    {
        Kel::setLogSink(std::make_shared<Kel::DiscardSink>());
        Kel::LoggingWrapper::instance()->set_level(3);
        api = extension.start(host);
        KelNEMValue_1* descriptor = nullptr;
        api->getKelNemValues(&descriptor);
    }

    FakeHost host;
    LoadedExtension extension;
    KelNetconfExtensionsApi_1* api = nullptr;
};

Harness& harness()
{
    static Harness instance;
    return instance;
}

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
    // One request first, so that the previous benchmark's tree is freed,
    // and the freed memory back to the system, before the baseline is taken.
    {
        FakeRequest warm;
        h.api->execute(ordinaryCopy().c_str(), warm.context());
    }
    malloc_trim(0);
    resetPeak();
    long const before = statusKiB("VmRSS");
    std::string reply;
    for (auto _ : state) {
        FakeRequest request;
        int const result = h.api->execute(text.c_str(), request.context());
        if (result != 0 || request.replies().size() != 1) {
            state.SkipWithError("no single reply");
            break;
        }
        reply = request.replies().front();
        h.host.clearCalls();
    }
    state.counters["peak_MiB"] = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
    state.counters["request_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.SetLabel(reply.rfind("<ok/>", 0) == 0 ? "ok" : "rpc-error");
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

} // namespace

BENCHMARK_MAIN();
