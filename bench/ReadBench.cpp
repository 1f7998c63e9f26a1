// The read of a datastore (<get-config>) measured against the parse that
// nobody can beat:
//
//   floor/expat/<size>   a bare expat parse of the file's bytes
//                        (namespace-aware parser, no handlers)
//   read/all/<size>      readData with no filter: the file read, its tree
//                        to depth 1 and the output
//   read/rfc647/<size>   readData with the filter of RFC 6241 section 6.4.7
//                        (three <user> entries, content matches, nested
//                        selections)
//
// for a running.xml of 1 MiB and of 64 MiB (users as in RFC 6241 section
// 6.4, numbered). After the runs it prints the time of each read against
// the floor, and the heap of one read of each: its peak above where it
// started, and what the read charged (the reserve callback's highest
// total), both against the file's size.
#include "CountingAllocator.h"

#include "middleware/FileDataStore.h"
#include "protocol/ReadOperations.h"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string const kFilter647 =
    "<get-config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><source><running/></source>"
    "<filter type=\"subtree\"><top xmlns=\"http://example.com/schema/1.2/config\"><users>"
    "<user><name>root</name><company-info/></user>"
    "<user><name>fred</name><company-info><id/></company-info></user>"
    "<user><name>barney</name><type>superuser</type><company-info><dept/></company-info></user>"
    "</users></top></filter></get-config>";

/// A running.xml of about size bytes: users as in the examples, root, fred
/// and barney among them.
std::string usersFile(std::size_t size)
{
    std::string out = "<config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
                      "  <top xmlns=\"http://example.com/schema/1.2/config\">\n    <users>\n";
    char const* const names[] = {"root", "fred", "barney"};
    for (std::size_t i = 0; out.size() < size; ++i) {
        std::string name = i < 3 ? names[i] : "user" + std::to_string(i);
        out += "      <user>\n        <name>" + name + "</name>\n        <type>admin</type>\n"
               "        <full-name>User " + std::to_string(i) + "</full-name>\n"
               "        <company-info>\n          <dept>" + std::to_string(i % 7) +
               "</dept>\n          <id>" + std::to_string(i) +
               "</id>\n        </company-info>\n      </user>\n";
    }
    return out + "    </users>\n  </top>\n</config>\n";
}

/// A data store over a temporary directory holding one running.xml.
struct Store {
    fs::path dir;
    std::string content;
    std::unique_ptr<RefHost::FileDataStore> store;

    explicit Store(std::size_t size) : content(usersFile(size))
    {
        char pattern[] = "/tmp/read-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        std::ofstream(dir / "running.xml", std::ios::binary) << content;
        store = std::make_unique<RefHost::FileDataStore>(dir.string());
    }
    ~Store() { fs::remove_all(dir); }
};

Store& storeOf(std::size_t size)
{
    static std::map<std::size_t, std::unique_ptr<Store>> stores;
    auto& slot = stores[size];
    if (!slot) {
        slot = std::make_unique<Store>(size);
    }
    return *slot;
}

std::optional<RefHost::SubtreeFilter> filterOf(bool filtered)
{
    if (!filtered) {
        return std::nullopt;
    }
    return RefHost::parseReadRequest(kFilter647, true).filter;
}

void floorExpat(benchmark::State& state)
{
    Store& store = storeOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreateNS("UTF-8", '\n');
        auto status = XML_Parse(parser, store.content.data(),
                                static_cast<int>(store.content.size()), XML_TRUE);
        benchmark::DoNotOptimize(status);
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store.content.size()));
}

void readData(benchmark::State& state, bool filtered)
{
    Store& store = storeOf(static_cast<std::size_t>(state.range(0)));
    std::optional<RefHost::SubtreeFilter> filter = filterOf(filtered);
    for (auto _ : state) {
        RefHost::ReadAnswer answer =
            RefHost::readData(*store.store, TAV_DATASTORE_RUNNING, filter, {});
        if (answer.problem) {
            state.SkipWithError(answer.problem->message.c_str());
            break;
        }
        benchmark::DoNotOptimize(answer.body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store.content.size()));
}

void readAll(benchmark::State& state) { readData(state, false); }
void read647(benchmark::State& state) { readData(state, true); }

constexpr std::int64_t kMiB = 1024 * 1024;

BENCHMARK(floorExpat)->Name("floor/expat")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(readAll)->Name("read/all")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(read647)->Name("read/rfc647")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);

/// Keeps the CPU time of each benchmark by name, beside the usual output:
/// the median of its repetitions when there are several, else its run.
class Collecting : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs) {
            std::string const name = run.run_name.str();
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[name] = run.GetAdjustedCPUTime();
                medians.insert(name);
            } else if (run.run_type == Run::RT_Iteration && medians.count(name) == 0) {
                times[name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

void printMemory()
{
    std::printf("\n%-14s %9s %10s %9s %11s %9s %9s\n", "read", "file_MiB", "output_MiB",
                "peak_MiB", "peak/file", "charged", "chg/file");
    for (std::int64_t size : {kMiB, 64 * kMiB}) {
        Store& store = storeOf(static_cast<std::size_t>(size));
        for (bool filtered : {false, true}) {
            std::optional<RefHost::SubtreeFilter> filter = filterOf(filtered);
            std::size_t charged = 0;
            auto reserve = [&charged](std::size_t total) {
                charged = std::max(charged, total);
                return true;
            };
            std::size_t output = 0;
            ncx::bench::HeapUse use;
            {
                ncx::bench::Window window;
                RefHost::ReadAnswer answer =
                    RefHost::readData(*store.store, TAV_DATASTORE_RUNNING, filter, reserve);
                output = answer.body.size();
                use = window.take();
            }
            double const file = static_cast<double>(store.content.size());
            std::printf("%-14s %9.1f %10.2f %9.1f %11.2f %9.1f %9.2f\n",
                        filtered ? "rfc647" : "all", file / kMiB,
                        static_cast<double>(output) / kMiB,
                        static_cast<double>(use.peakBytes) / kMiB,
                        static_cast<double>(use.peakBytes) / file,
                        static_cast<double>(charged) / kMiB, static_cast<double>(charged) / file);
        }
    }
}

void printRatios(std::map<std::string, double> const& times)
{
    std::printf("\n%-22s %12s %10s\n", "read", "cpu_ms", "x expat");
    for (char const* size : {"1048576", "67108864"}) {
        auto floor = times.find(std::string("floor/expat/") + size);
        for (char const* read : {"read/all/", "read/rfc647/"}) {
            auto found = times.find(read + std::string(size));
            if (found == times.end() || floor == times.end()) {
                continue;
            }
            std::printf("%-22s %12.2f %10.2f\n", found->first.c_str(), found->second,
                        found->second / floor->second);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter.times);
    printMemory();
    benchmark::Shutdown();
    return 0;
}
