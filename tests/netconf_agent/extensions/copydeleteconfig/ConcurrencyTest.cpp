// Many agent threads at once: requests are served one at a time (the data
// store never sees two calls in progress), every request gets exactly its own
// reply, and the agent may ask for the descriptor again meanwhile.
#include "ExtensionFixture.h"

#include <atomic>
#include <thread>

namespace ncx::test {
namespace {

std::string const kBase = "urn:ietf:params:xml:ns:netconf:base:1.0";

struct Kind {
    std::string text;
    std::string expected; // "ok" or the error tag
};

std::vector<Kind> const kinds = {
    {"<copy-config xmlns=\"" + kBase + "\"><target><startup/></target><source><running/></source></copy-config>", "ok"},
    {"<delete-config xmlns=\"" + kBase + "\"><target><startup/></target></delete-config>", "ok"},
    {"<copy-config xmlns=\"" + kBase + "\"><target><running/></target><source><running/></source></copy-config>", "invalid-value"},
    {"<copy-config><target>", "bad-element"},
    {"<delete-config xmlns=\"" + kBase + "\"><target><running/></target></delete-config>", "unknown-element"},
};

using Concurrency = ExtensionTest;

TEST_F(Concurrency, RequestsAreSerialisedAndEachGetsItsOwnReply)
{
    KelNetconfExtensionsApi_1* api = ready();
    host.dataStoreDelay = std::chrono::microseconds(200);
    constexpr int kThreads = 8;
    constexpr int kRequests = 150;
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};

    // The agent asks for the descriptor again while requests run.
    std::thread descriptorCaller([&] {
        while (!stop.load()) {
            KelNEMValue_1* descriptor = nullptr;
            if (api->getKelNemValues(&descriptor) != 0) {
                wrong.fetch_add(1);
            }
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                Kind const& kind = kinds[static_cast<std::size_t>(t + i) % kinds.size()];
                FakeRequest request("user", t);
                int const result = api->execute(kind.text.c_str(), request.context());
                if (result != 0 || request.replies().size() != 1) {
                    wrong.fetch_add(1);
                    continue;
                }
                std::string const& reply = request.replies()[0];
                bool const right = kind.expected == "ok"
                                       ? reply == "<ok/>\n"
                                       : parseRpcError(reply).tag == kind.expected;
                if (!right) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    stop.store(true);
    descriptorCaller.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(host.overlaps(), 0) << "two data store calls were in progress at once";
    int dataStoreCalls = 0;
    for (HostCall const& call : host.calls()) {
        dataStoreCalls += call.what == "copyConfig" || call.what == "deleteConfig";
    }
    EXPECT_EQ(dataStoreCalls, kThreads * kRequests * 2 / 5);
}

// The agent asks for the descriptor again and again while requests run, and
// the portal's lookups now fail, now succeed, writing null on failure or
// leaving the out-parameter alone. Every request reads both interfaces once:
// it is answered either by the data store or with the error of the interface
// that was missing when it started, never with a crash or a second reply.
TEST_F(Concurrency, LookupsFailingWhileRequestsRun)
{
    KelNetconfExtensionsApi_1* api = ready();
    host.dataStoreDelay = std::chrono::microseconds(50);
    constexpr int kThreads = 6;
    constexpr int kRequests = 150;
    std::atomic<int> wrong{0};
    std::atomic<int> ok{0};
    std::atomic<bool> stop{false};

    // Only this thread calls the portal, so only it reads the lookup settings.
    std::thread descriptorCaller([&] {
        int32_t const results[][2] = {{-1, 0}, {0, -1}, {-1, -1}, {0, 0}};
        for (unsigned round = 0; !stop.load(); ++round) {
            host.securityLookup = results[round % 4][0];
            host.dataStoreLookup = results[round % 4][1];
            host.lookupFailureLeavesOut = (round / 4) % 2 == 1;
            KelNEMValue_1* descriptor = nullptr;
            api->getKelNemValues(&descriptor);
            std::this_thread::yield();
        }
    });

    std::string const text = kinds[0].text;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                FakeRequest request("user", t);
                int const result = api->execute(text.c_str(), request.context());
                if (result != 0 || request.replies().size() != 1) {
                    wrong.fetch_add(1);
                    continue;
                }
                std::string const& reply = request.replies()[0];
                if (reply == "<ok/>\n") {
                    ok.fetch_add(1);
                    continue;
                }
                std::string const tag = parseRpcError(reply).tag;
                if (tag != "operation-failed" && tag != "operation-not-supported") {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    stop.store(true);
    descriptorCaller.join();

    EXPECT_EQ(wrong.load(), 0);
    int copies = 0;
    for (HostCall const& call : host.calls()) {
        copies += call.what == "copyConfig";
    }
    EXPECT_EQ(copies, ok.load()) << "every copy answered <ok/>, every <ok/> from a copy";
}

} // namespace
} // namespace ncx::test
