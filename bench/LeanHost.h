// A lean fake of the host for the benchmark: the portal and the two services
// answer at once (granted, success) and record nothing, and the request
// context only counts its replies. The cost of a request measured through it
// is the extension's, plus the host facade's logging calls that the extension
// makes.
#ifndef NCX_BENCH_LEAN_HOST_H
#define NCX_BENCH_LEAN_HOST_H

#include <host/KelNetconfExtensionsApi.h>
#include <host/TavMgmtSpi.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ncx::bench {

/// One process-wide lean host (the host's records carry no user pointer).
class LeanHost {
public:
    static TavPortalAccessor* accessor();
    /// The component record of the last registration; null before.
    static TavMgmtSpiComponent_2* registered();
};

/// The agent's context of a request: keeps the number of replies, and the
/// text of the last one when asked to (for checks outside the timed loops).
class LeanRequest {
public:
    LeanRequest();
    LeanRequest(LeanRequest const&) = delete;
    LeanRequest& operator=(LeanRequest const&) = delete;

    KelNetconfApiContext_1* context() { return &_context; }

    std::uint64_t replies = 0;
    bool keepText = false;
    std::string lastReply;

private:
    static int sendReply(KelNetconfApiContext_1* context, char const* text);

    KelNetconfApiContext_1 _context;
};

} // namespace ncx::bench

#endif
