// The live heap of the process as glibc's allocator counts it: the bytes of
// every block in use, in all arenas, those served from the arenas' heaps
// (uordblks) and those mapped on their own (hblkhd: large blocks, below the
// allocator's moving threshold or not). Deterministic for a given sequence of
// allocations on one thread, so a test may assert on it.
//
// Under AddressSanitizer (and the other sanitizers that replace malloc) the
// figures are not glibc's: liveHeapMeasurable() is false there.
#ifndef NCX_TEST_LIVE_HEAP_H
#define NCX_TEST_LIVE_HEAP_H

#include <malloc.h>

#include <cstddef>
#include <cstdint>

namespace ncx::test {

inline constexpr bool liveHeapMeasurable()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

/// Bytes of the blocks in use now.
inline std::int64_t liveHeapBytes()
{
    struct mallinfo2 const info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks) + static_cast<std::int64_t>(info.hblkhd);
}

} // namespace ncx::test

#endif
