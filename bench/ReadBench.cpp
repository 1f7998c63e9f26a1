// The read of a datastore (<get-config>) measured against the parse that
// nobody can beat, for data of several shapes:
//
//   floor/expat/<shape>/<size>   a bare expat parse of the file's bytes
//                                (namespace-aware parser, no handlers)
//   read/all/<shape>/<size>      readData with no filter: the file read,
//                                its tree to depth 1 and the output
//   read/filter/<shape>/<size>   readData with the shape's filter
//
// Shapes: users (as in RFC 6241 section 6.4, numbered, at 1 MiB and
// 64 MiB, with the filter of section 6.4.7), and at 16 MiB elements of 32
// attributes each (filter: an attribute match), elements that each declare
// two namespaces of 200-byte URIs (filter: the whole list, redeclared on
// output), elements with names of 4000 bytes (filter: one name), and
// chains 1000 elements deep (filter: the whole list). After the runs it
// prints the time of each read against the floor, and the heap of one read
// of each: its peak above where it started, and what the read charged (the
// reserve callback's highest total), both against the file's size.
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

std::string const kBase = "urn:ietf:params:xml:ns:netconf:base:1.0";

std::string request(std::string const& filter)
{
    return "<get-config xmlns=\"" + kBase + "\"><source><running/></source>"
           "<filter type=\"subtree\">" + filter + "</filter></get-config>";
}

/// The root of a running.xml, a list in namespace uri around entries made
/// by entry(i) until the file has about size bytes.
template <class Entry>
std::string listFile(std::string const& uri, std::size_t size, Entry entry)
{
    std::string out = "<config xmlns=\"" + kBase + "\">\n  <list xmlns=\"" + uri + "\">\n";
    for (std::size_t i = 0; out.size() < size; ++i) {
        out += entry(i);
    }
    return out + "  </list>\n</config>\n";
}

/// Users as in the examples, root, fred and barney among them.
std::string usersFile(std::size_t size)
{
    std::string out = "<config xmlns=\"" + kBase + "\">\n"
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

std::string attributesFile(std::size_t size)
{
    return listFile("urn:ex:attributes", size, [](std::size_t i) {
        std::string e = "    <e id=\"" + std::to_string(i) + "\"";
        for (int a = 0; a < 31; ++a) {
            e += " a" + std::to_string(a) + "=\"" + std::to_string(a) + "\"";
        }
        return e + "/>\n";
    });
}

std::string namespacesFile(std::size_t size)
{
    std::string const long_uri = "urn:ex:" + std::string(193, 'u') + ":";
    return listFile("urn:ex:namespaces", size, [&](std::size_t i) {
        std::string n = std::to_string(i);
        return "    <x:e xmlns:x=\"" + long_uri + "x" + n + "\" xmlns:y=\"" + long_uri + "y" + n +
               "\"><x:v y:a=\"1\">" + n + "</x:v></x:e>\n";
    });
}

std::string longNamesFile(std::size_t size)
{
    return listFile("urn:ex:names", size, [](std::size_t i) {
        std::string name = std::string(4000, 'n') + std::to_string(i % 1000);
        return "    <" + name + ">" + std::to_string(i) + "</" + name + ">\n";
    });
}

std::string deepFile(std::size_t size)
{
    std::string chain;
    for (int level = 0; level < 1000; ++level) {
        chain += "<d>";
    }
    chain += "x";
    for (int level = 0; level < 1000; ++level) {
        chain += "</d>";
    }
    return listFile("urn:ex:deep", size, [&](std::size_t) { return "    " + chain + "\n"; });
}

struct Shape {
    char const* name;
    std::string (*file)(std::size_t);
    std::string filter; ///< inside <filter type="subtree">
};

std::vector<Shape> const& shapes()
{
    static std::vector<Shape> const table = {
        {"users", usersFile,
         "<top xmlns=\"http://example.com/schema/1.2/config\"><users>"
         "<user><name>root</name><company-info/></user>"
         "<user><name>fred</name><company-info><id/></company-info></user>"
         "<user><name>barney</name><type>superuser</type><company-info><dept/></company-info>"
         "</user></users></top>"},
        {"attributes", attributesFile, "<list xmlns=\"urn:ex:attributes\"><e id=\"7\"/></list>"},
        {"namespaces", namespacesFile, "<list xmlns=\"urn:ex:namespaces\"/>"},
        {"names", longNamesFile,
         "<list xmlns=\"urn:ex:names\"><" + std::string(4000, 'n') + "7/></list>"},
        {"deep", deepFile, "<list xmlns=\"urn:ex:deep\"/>"},
    };
    return table;
}

Shape const& shapeOf(std::int64_t index) { return shapes().at(static_cast<std::size_t>(index)); }

/// A data store over a temporary directory holding one running.xml.
struct Store {
    fs::path dir;
    std::string content;
    std::unique_ptr<RefHost::FileDataStore> store;

    Store(Shape const& shape, std::size_t size) : content(shape.file(size))
    {
        char pattern[] = "/tmp/read-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        std::ofstream(dir / "running.xml", std::ios::binary) << content;
        store = std::make_unique<RefHost::FileDataStore>(dir.string());
    }
    ~Store() { fs::remove_all(dir); }
};

Store& storeOf(std::int64_t shape, std::int64_t size)
{
    static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<Store>> stores;
    auto& slot = stores[{shape, size}];
    if (!slot) {
        slot = std::make_unique<Store>(shapeOf(shape), static_cast<std::size_t>(size));
    }
    return *slot;
}

std::optional<RefHost::SubtreeFilter> filterOf(std::int64_t shape, bool filtered)
{
    if (!filtered) {
        return std::nullopt;
    }
    return RefHost::parseReadRequest(request(shapeOf(shape).filter), true).filter;
}

void floorExpat(benchmark::State& state, std::int64_t shape, std::int64_t size)
{
    Store& store = storeOf(shape, size);
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreateNS("UTF-8", '\n');
        auto status = XML_Parse(parser, store.content.data(),
                                static_cast<int>(store.content.size()), XML_TRUE);
        benchmark::DoNotOptimize(status);
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store.content.size()));
}

void readData(benchmark::State& state, std::int64_t shape, std::int64_t size, bool filtered)
{
    Store& store = storeOf(shape, size);
    std::optional<RefHost::SubtreeFilter> filter = filterOf(shape, filtered);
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

void readAll(benchmark::State& state, std::int64_t shape, std::int64_t size)
{
    readData(state, shape, size, false);
}
void readFiltered(benchmark::State& state, std::int64_t shape, std::int64_t size)
{
    readData(state, shape, size, true);
}

constexpr std::int64_t kMiB = 1024 * 1024;

/// (shape, size) of every run: users at two sizes, the other shapes at one.
std::vector<std::pair<std::int64_t, std::int64_t>> const& runs()
{
    static std::vector<std::pair<std::int64_t, std::int64_t>> const table = {
        {0, kMiB}, {0, 64 * kMiB}, {1, 16 * kMiB}, {2, 16 * kMiB}, {3, 16 * kMiB}, {4, 16 * kMiB}};
    return table;
}

std::string runName(char const* what, std::pair<std::int64_t, std::int64_t> run)
{
    return std::string(what) + "/" + shapeOf(run.first).name + "/" + std::to_string(run.second);
}

void registerRuns()
{
    for (auto const& run : runs()) {
        for (auto const& [what, function] :
             {std::pair{"floor/expat", floorExpat}, std::pair{"read/all", readAll},
              std::pair{"read/filter", readFiltered}}) {
            benchmark::RegisterBenchmark(runName(what, run).c_str(), function, run.first,
                                         run.second)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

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
    std::printf("\n%-24s %9s %10s %9s %11s %9s %9s\n", "read", "file_MiB", "output_MiB",
                "peak_MiB", "peak/file", "charged", "chg/file");
    for (auto const& run : runs()) {
        Store& store = storeOf(run.first, run.second);
        for (bool filtered : {false, true}) {
            std::optional<RefHost::SubtreeFilter> filter = filterOf(run.first, filtered);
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
            std::string const name =
                std::string(filtered ? "filter/" : "all/") + shapeOf(run.first).name;
            std::printf("%-24s %9.1f %10.2f %9.1f %11.2f %9.1f %9.2f\n", name.c_str(),
                        file / kMiB, static_cast<double>(output) / kMiB,
                        static_cast<double>(use.peakBytes) / kMiB,
                        static_cast<double>(use.peakBytes) / file,
                        static_cast<double>(charged) / kMiB, static_cast<double>(charged) / file);
        }
    }
}

void printRatios(std::map<std::string, double> const& times)
{
    std::printf("\n%-36s %12s %10s\n", "read", "cpu_ms", "x expat");
    for (auto const& run : runs()) {
        auto floor = times.find(runName("floor/expat", run));
        for (char const* read : {"read/all", "read/filter"}) {
            auto found = times.find(runName(read, run));
            if (found == times.end() || floor == times.end()) {
                continue;
            }
            std::printf("%-36s %12.2f %10.2f\n", found->first.c_str(), found->second,
                        found->second / floor->second);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    registerRuns();
    benchmark::Initialize(&argc, argv);
    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter.times);
    printMemory();
    benchmark::Shutdown();
    return 0;
}
