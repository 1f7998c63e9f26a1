// Shared set-up of the extension tests: a fresh dlopen'ed extension, the
// recording fake host and a capture sink for the log, trace and audit records.
#ifndef NCX_TEST_EXTENSION_FIXTURE_H
#define NCX_TEST_EXTENSION_FIXTURE_H

#include "FakeHost.h"

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ncx::test {

class ExtensionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kel::setLogSink(sink);
        Kel::LoggingWrapper::instance()->set_level(3);
        extension = std::make_unique<LoadedExtension>();
    }

    void TearDown() override
    {
        extension.reset();
        Kel::setLogSink(nullptr);
    }

    /// Init, start and the descriptor call, as the middleware and the agent
    /// do before the first request; then forgets what was recorded so far.
    KelNetconfExtensionsApi_1* ready()
    {
        KelNetconfExtensionsApi_1* api = extension->start(host);
        KelNEMValue_1* descriptor = nullptr;
        api->getKelNemValues(&descriptor);
        host.clearCalls();
        sink->clear();
        return api;
    }

    /// Texts of the records of one kind, in order.
    std::vector<std::string> texts(Kel::LogRecord::Kind kind) const
    {
        std::vector<std::string> result;
        for (Kel::LogRecord const& record : sink->records()) {
            if (record.kind == kind) {
                result.push_back(record.text);
            }
        }
        return result;
    }

    std::vector<std::string> errorRecords() const { return texts(Kel::LogRecord::Kind::Log); }

    /// Service calls as short texts: "isAuthorized <action>",
    /// "copyConfig <requester> <source> <target>", "deleteConfig <requester> <target>".
    std::vector<std::string> serviceCalls() const
    {
        std::vector<std::string> result;
        for (HostCall const& call : host.calls()) {
            if (call.what == "isAuthorized") {
                result.push_back(call.what + " " + call.text);
            } else if (call.what == "copyConfig") {
                result.push_back(call.what + " " + call.requester + " " +
                                 std::to_string(call.source) + " " + std::to_string(call.target));
            } else if (call.what == "deleteConfig") {
                result.push_back(call.what + " " + call.requester + " " +
                                 std::to_string(call.target));
            }
        }
        return result;
    }

    std::shared_ptr<Kel::CaptureSink> sink = std::make_shared<Kel::CaptureSink>();
    FakeHost host;
    std::unique_ptr<LoadedExtension> extension;
};

} // namespace ncx::test

#endif
