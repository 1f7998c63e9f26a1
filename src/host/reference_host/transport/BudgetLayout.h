// How the daemon's memory budget is laid out among the lane, the sessions
// and the users, and what a message costs in it.
#ifndef REFHOST_BUDGET_LAYOUT_H
#define REFHOST_BUDGET_LAYOUT_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace RefHost {

/// One read of a session; its decoder may hold up to two of them beside a
/// message.
inline constexpr std::size_t kSessionReadSize = 64 * 1024;

/// Milliseconds that bytes may take at rate bytes a second (zero: no
/// limit), at most a month; the arithmetic is 64-bit on every target.
std::chrono::milliseconds timeAtRate(std::uint64_t bytes, std::uint64_t rate);

/// What a session holds at most while it receives a message of size bytes
/// (twice them while a buffer grows, bytes of the next message read with
/// them).
std::size_t receiveCost(std::size_t size);

/// What the parse and answer of a message of size bytes may take in the
/// lane (the parser's own bound, parserMemoryLimit(), and the message).
std::size_t laneCost(std::size_t size);

/// How the daemon splits a budget (see MessageBudget), for messages of up
/// to maxMessageSize bytes and sessions at once.
struct BudgetLayout {
    std::size_t total = 0;
    std::size_t lane = 0;
    std::size_t floor = 0;
    std::size_t sessions = 0;
    std::size_t userShare = 0;
    std::size_t maxMessageSize = 0; ///< lowered to what the budget holds
};

/// The floor of a session (what a small request, its reply and a hello
/// need), and the part of the rest that one user may hold.
inline constexpr std::size_t kSessionFloor = 512 * 1024;
inline constexpr std::size_t kUserShareDivisor = 4;

/// The lane for the costliest message allowed, a floor for every session
/// and a quarter of the rest per user; a message whose receiving does not
/// fit a user's floor and share, or whose parse does not fit the lane, is
/// not allowed: maxMessageSize is lowered to the largest that fits.
BudgetLayout layOutBudget(std::size_t total, std::size_t sessions, std::size_t maxMessageSize);

} // namespace RefHost

#endif
