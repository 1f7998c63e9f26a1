// Fuzz target: the whole request path. One input is one request handed to
// the execute entry of the dlopen'ed extension, with the recording fake host
// behind it.
//
// Input layout: the request text, then optionally a NUL byte and control
// bytes. The agent hands the extension a C string, so the extension never
// sees anything after the first NUL; the bytes after it say how the host's
// services answer this request:
//   byte 0, bit 0  the security-management lookup fails
//           bit 1  the data store lookup fails
//           bit 2  isAuthorized returns a failing code
//           bit 3  isAuthorized answers "not allowed"
//           bit 4  isAuthorized leaves its answer unwritten
//           bit 5  copyConfig fails
//           bit 6  deleteConfig fails
//           bit 7  the logging level is 9 (every trace) instead of 3
//   bytes 1-4      the failing return code (little endian; -1 when absent)
// An input without a NUL is a plain request to a host that grants and
// succeeds, so the seed corpus is readable XML.
//
// What must hold for every input: the call returns 0 with exactly one reply,
// either "<ok/>\n" or a well-formed <rpc-error>; "<ok/>" comes exactly when
// one data store call was made and succeeded; the data store is called only
// after access was granted; and the next request starts afresh.
#include "FuzzCommon.h"

#include "FakeHost.h"

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>
#include <host/KelReturn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using ncx::test::FakeHost;
using ncx::test::FakeRequest;
using ncx::test::HostCall;
using ncx::test::LoadedExtension;

struct Harness {
    Harness()
    {
        Kel::setLogSink(std::make_shared<Kel::DiscardSink>());
        api = extension.start(host);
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

[[noreturn]] void fail(char const* what, std::string const& detail)
{
    std::fprintf(stderr, "fuzz_request: %s\n%s\n", what, detail.c_str());
    std::abort();
}

struct Controls {
    uint8_t flags = 0;
    KelReturnT code = KEL_RETURN_FAILURE;
};

Controls readControls(uint8_t const* data, std::size_t size)
{
    Controls controls;
    if (size == 0) {
        return controls;
    }
    auto const* nul = static_cast<uint8_t const*>(std::memchr(data, 0, size));
    if (nul == nullptr) {
        return controls;
    }
    std::size_t const at = static_cast<std::size_t>(nul - data) + 1;
    if (at < size) {
        controls.flags = data[at];
    }
    if (at + 5 <= size) {
        uint32_t raw = 0;
        for (int i = 3; i >= 0; --i) {
            raw = (raw << 8) | data[at + 1 + static_cast<std::size_t>(i)];
        }
        std::memcpy(&controls.code, &raw, sizeof raw);
        if (controls.code == 0) {
            controls.code = KEL_RETURN_FAILURE; // a "failing" code must fail
        }
    }
    return controls;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    Harness& h = harness();
    FakeHost& host = h.host;
    Controls const controls = readControls(data, size);
    bool const securityMissing = (controls.flags & 0x01) != 0;
    bool const dataStoreMissing = (controls.flags & 0x02) != 0;

    host.securityLookup = securityMissing ? KEL_RETURN_NOT_FOUND : 0;
    host.dataStoreLookup = dataStoreMissing ? TAV_PORTAL_INTERFACE_NOT_SUPPORTED : 0;
    host.authorizeResult = (controls.flags & 0x04) != 0 ? controls.code : 0;
    host.authorizeAnswer = (controls.flags & 0x08) == 0;
    host.authorizeWritesAnswer = (controls.flags & 0x10) == 0;
    host.copyResult = (controls.flags & 0x20) != 0 ? controls.code : 0;
    host.deleteResult = (controls.flags & 0x40) != 0 ? controls.code : 0;
    Kel::LoggingWrapper::instance()->set_level((controls.flags & 0x80) != 0 ? 9 : 3);

    // The agent may ask for the descriptor at any time; this is when the
    // extension (re)acquires the service interfaces.
    KelNEMValue_1* descriptor = nullptr;
    h.api->getKelNemValues(&descriptor);
    if (descriptor == nullptr) {
        fail("no descriptor", "");
    }
    host.clearCalls();

    // The text the agent hands over: a C string.
    std::string const text(reinterpret_cast<char const*>(data), size);
    FakeRequest request;
    int const result = h.api->execute(text.c_str(), request.context());

    std::string const shown = ncx::fuzz::printable(text);
    if (result != 0) {
        fail("execute did not return 0", shown);
    }
    if (request.replies().size() != 1) {
        fail("not exactly one reply", shown);
    }
    std::string const& reply = request.replies().front();

    int authorizations = 0;
    int dataStoreCalls = 0;
    bool dataStoreSucceeded = false;
    for (HostCall const& call : host.calls()) {
        if (call.what == "isAuthorized") {
            ++authorizations;
        } else if (call.what == "copyConfig" || call.what == "deleteConfig") {
            ++dataStoreCalls;
            if (authorizations != 1 || host.authorizeResult != 0 || !host.authorizeAnswer ||
                !host.authorizeWritesAnswer) {
                fail("data store called without access granted", shown);
            }
            dataStoreSucceeded =
                (call.what == "copyConfig" ? host.copyResult : host.deleteResult) == 0;
        }
    }
    if (authorizations > 1 || dataStoreCalls > 1) {
        fail("a service was asked twice", shown);
    }
    if ((securityMissing || dataStoreMissing) && authorizations != 0) {
        fail("a service was asked although an interface is missing", shown);
    }

    if (reply == "<ok/>\n") {
        if (dataStoreCalls != 1 || !dataStoreSucceeded) {
            fail("<ok/> without a successful data store call", shown);
        }
        return 0;
    }
    if (dataStoreSucceeded) {
        fail("a successful data store call was not answered with <ok/>", shown + "\n" + reply);
    }
    try {
        ncx::test::RpcError const error = ncx::test::parseRpcError(reply);
        if (error.tag.empty() || error.severity != "error" ||
            (error.type != "protocol" && error.type != "application")) {
            fail("incomplete rpc-error", reply);
        }
    } catch (std::exception const& e) {
        fail("reply is neither <ok/> nor an rpc-error", reply + "\n" + e.what());
    }
    return 0;
}
