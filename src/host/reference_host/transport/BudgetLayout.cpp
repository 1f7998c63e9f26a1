// How the memory budget is laid out, and what a message costs in it.
#include "transport/BudgetLayout.h"

#include "protocol/RpcMessage.h"

#include <algorithm>
#include <cstdint>

namespace RefHost {

namespace {
/// One read; the decoder may hold up to two of them beside a message.
constexpr std::size_t kReadSize = kSessionReadSize;
} // namespace

std::chrono::milliseconds timeAtRate(std::uint64_t bytes, std::uint64_t rate)
{
    if (rate == 0) {
        return std::chrono::milliseconds(0);
    }
    // 64-bit on every target: bytes * 1000 stays below 2^64 for any rate
    // under the cap, which is far past any limit.
    std::uint64_t const most = 30ull * 24 * 3600 * 1000; // a month
    std::uint64_t ms = bytes / rate >= most / 1000 ? most : bytes * 1000 / rate;
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

std::size_t receiveCost(std::size_t size)
{
    // At most the message and two reads, twice while a buffer grows.
    return size > SIZE_MAX / 4 - 2 * kReadSize ? SIZE_MAX : 4 * (size + 2 * kReadSize);
}

std::size_t laneCost(std::size_t size)
{
    std::size_t parser = parserMemoryLimit(size);
    return parser > SIZE_MAX - size ? SIZE_MAX : size + parser;
}

BudgetLayout layOutBudget(std::size_t total, std::size_t sessions, std::size_t maxMessageSize)
{
    auto layout = [&](std::size_t limit) {
        BudgetLayout out;
        out.total = total;
        out.sessions = sessions;
        out.maxMessageSize = limit;
        out.lane = laneCost(limit);
        std::size_t left = out.lane < total ? total - out.lane : 0;
        // A floor of its own for every session, and at most half of what
        // is left for all of them: the rest is shared.
        out.floor = sessions == 0 ? 0 : std::min(kSessionFloor, left / 2 / sessions);
        std::size_t extra = left - out.floor * sessions;
        out.userShare = extra / kUserShareDivisor;
        return out;
    };
    auto fits = [&](BudgetLayout const& candidate) {
        return candidate.lane <= total &&
               receiveCost(candidate.maxMessageSize) <= candidate.floor + candidate.userShare;
    };
    if (fits(layout(maxMessageSize))) {
        return layout(maxMessageSize);
    }
    std::size_t low = 0;
    std::size_t high = maxMessageSize;
    while (low + 1 < high) {
        std::size_t middle = low + (high - low) / 2;
        (fits(layout(middle)) ? low : high) = middle;
    }
    return layout(low);
}

} // namespace RefHost
