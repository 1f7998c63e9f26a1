// Shared set-up of the extension tests: a fresh dlopen'ed extension, the
// recording fake host and a capture sink for the log, trace and audit records
// that also puts them into the host's timeline.
#ifndef NCX_TEST_EXTENSION_FIXTURE_H
#define NCX_TEST_EXTENSION_FIXTURE_H

#include "FakeHost.h"

#include <KelLogSink.h>
#include <host/KelCommon.h>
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

    /// The trace_printf records as "function:kind:text", in order.
    std::vector<std::string> traceLines() const
    {
        std::vector<std::string> result;
        for (Kel::LogRecord const& record : sink->records()) {
            if (record.kind == Kel::LogRecord::Kind::Trace) {
                result.push_back(record.function + ":" + std::to_string(record.traceKind) + ":" +
                                 record.text);
            }
        }
        return result;
    }

    /// Every trace and error record goes on to the trace service right after
    /// it is written: same text, same place, level 14 for a trace and 3 for
    /// an error record, on the netconf trace handle. Nothing else reaches the
    /// trace service.
    void expectTraceServiceCopies() const
    {
        std::vector<Kel::LogRecord> const records = sink->records();
        for (std::size_t i = 0; i < records.size(); ++i) {
            Kel::LogRecord const& record = records[i];
            if (record.kind == Kel::LogRecord::Kind::TraceV2) {
                EXPECT_EQ(record.handle.subsystemId, Kel::Trace::Netconf.subsystemId)
                    << record.function << ": " << record.text;
                EXPECT_EQ(record.handle.context, Kel::Trace::Netconf.context)
                    << record.function << ": " << record.text;
                bool const follows =
                    i > 0 && (records[i - 1].kind == Kel::LogRecord::Kind::Trace ||
                              records[i - 1].kind == Kel::LogRecord::Kind::Log);
                EXPECT_TRUE(follows) << "trace service record of its own: " << record.text;
                continue;
            }
            if (record.kind != Kel::LogRecord::Kind::Trace &&
                record.kind != Kel::LogRecord::Kind::Log) {
                continue;
            }
            ASSERT_LT(i + 1, records.size()) << "no trace service copy of " << record.text;
            Kel::LogRecord const& copy = records[i + 1];
            EXPECT_EQ(copy.kind, Kel::LogRecord::Kind::TraceV2) << record.text;
            EXPECT_EQ(copy.traceLevel, record.kind == Kel::LogRecord::Kind::Trace ? 14 : 3)
                << record.text;
            EXPECT_EQ(copy.text, record.text);
            EXPECT_EQ(copy.function, record.function);
            if (record.kind == Kel::LogRecord::Kind::Trace) {
                EXPECT_EQ(copy.file, record.file);
                EXPECT_EQ(copy.line, record.line);
            }
        }
    }

    /// Service calls as short texts: "isAuthorized <action>",
    /// "copyConfig <requester> <source> <target>", "deleteConfig <requester> <target>".
    std::vector<std::string> serviceCalls() const
    {
        std::vector<std::string> result;
        for (HostCall const& call : host.calls()) {
            if (!serviceCall(call).empty()) {
                result.push_back(serviceCall(call));
            }
        }
        return result;
    }

    /// Service calls as serviceCalls() shows them and the audit records as
    /// "audit <text>", in the one order the host saw them.
    std::vector<std::string> callsAndAudit() const
    {
        std::vector<std::string> result;
        for (TimelineEntry const& entry : host.timeline()) {
            if (entry.isCall && !serviceCall(entry.call).empty()) {
                result.push_back(serviceCall(entry.call));
            } else if (!entry.isCall && entry.record.kind == Kel::LogRecord::Kind::Audit) {
                result.push_back("audit " + entry.record.text);
            }
        }
        return result;
    }

    /// One service call as a short text; empty for the other host calls.
    static std::string serviceCall(HostCall const& call)
    {
        if (call.what == "isAuthorized") {
            return call.what + " " + call.text;
        }
        if (call.what == "copyConfig") {
            return call.what + " " + call.requester + " " + std::to_string(call.source) + " " +
                   std::to_string(call.target);
        }
        if (call.what == "deleteConfig") {
            return call.what + " " + call.requester + " " + std::to_string(call.target);
        }
        return std::string();
    }

    FakeHost host;
    std::shared_ptr<Kel::CaptureSink> sink = host.recordSink();
    std::unique_ptr<LoadedExtension> extension;
};

} // namespace ncx::test

#endif
