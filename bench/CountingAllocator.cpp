#include "CountingAllocator.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's own allocator, which the replacements below forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> mallocs{0};
std::atomic<std::uint64_t> frees{0};
std::atomic<std::uint64_t> news{0};
std::atomic<std::uint64_t> bytes{0};
std::atomic<std::int64_t> netBytes{0};
std::atomic<std::int64_t> peakNetBytes{0};

inline void countAllocation(void* block)
{
    if (block != nullptr && counting.load(std::memory_order_relaxed)) {
        std::size_t const size = malloc_usable_size(block);
        mallocs.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(size, std::memory_order_relaxed);
        std::int64_t const net =
            netBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
            static_cast<std::int64_t>(size);
        std::int64_t peak = peakNetBytes.load(std::memory_order_relaxed);
        while (net > peak &&
               !peakNetBytes.compare_exchange_weak(peak, net, std::memory_order_relaxed)) {
        }
    }
}

inline void countRelease(void* block)
{
    if (block != nullptr && counting.load(std::memory_order_relaxed)) {
        frees.fetch_add(1, std::memory_order_relaxed);
        netBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)),
                           std::memory_order_relaxed);
    }
}

inline void* newBlock(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed)) {
        news.fetch_add(1, std::memory_order_relaxed);
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

inline void* newAlignedBlock(std::size_t size, std::align_val_t alignment)
{
    if (counting.load(std::memory_order_relaxed)) {
        news.fetch_add(1, std::memory_order_relaxed);
    }
    void* block = nullptr;
    if (posix_memalign(&block, static_cast<std::size_t>(alignment), size == 0 ? 1 : size) != 0) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

extern "C" {

void* malloc(std::size_t size)
{
    void* block = __libc_malloc(size);
    countAllocation(block);
    return block;
}

void free(void* block)
{
    countRelease(block);
    __libc_free(block);
}

void* calloc(std::size_t count, std::size_t size)
{
    void* block = __libc_calloc(count, size);
    countAllocation(block);
    return block;
}

void* realloc(void* block, std::size_t size)
{
    // realloc(p, 0) frees p in glibc and returns null.
    countRelease(block);
    void* moved = __libc_realloc(block, size);
    if (moved == nullptr && block != nullptr && size != 0) {
        // Failed: the old block is still there.
        countAllocation(block);
        return nullptr;
    }
    countAllocation(moved);
    return moved;
}

void* memalign(std::size_t alignment, std::size_t size)
{
    void* block = __libc_memalign(alignment, size);
    countAllocation(block);
    return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* block = memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    *out = block;
    return 0;
}

void* valloc(std::size_t size)
{
    return memalign(4096, size);
}

} // extern "C"

void* operator new(std::size_t size) { return newBlock(size); }
void* operator new[](std::size_t size) { return newBlock(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
    try {
        return newBlock(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept
{
    try {
        return newBlock(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return newAlignedBlock(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return newAlignedBlock(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept
{
    try {
        return newAlignedBlock(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept
{
    try {
        return newAlignedBlock(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::nothrow_t const&) noexcept { std::free(block); }
void operator delete[](void* block, std::nothrow_t const&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, std::nothrow_t const&) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, std::nothrow_t const&) noexcept
{
    std::free(block);
}

namespace ncx::bench {

namespace {
HeapUse now()
{
    HeapUse use;
    use.mallocs = mallocs.load(std::memory_order_relaxed);
    use.frees = frees.load(std::memory_order_relaxed);
    use.news = news.load(std::memory_order_relaxed);
    use.bytes = bytes.load(std::memory_order_relaxed);
    use.netBytes = netBytes.load(std::memory_order_relaxed);
    return use;
}
} // namespace

Window::Window()
{
    _start = now();
    peakNetBytes.store(_start.netBytes, std::memory_order_relaxed);
    counting.store(true, std::memory_order_relaxed);
}

Window::~Window()
{
    counting.store(false, std::memory_order_relaxed);
}

HeapUse Window::take() const
{
    HeapUse const end = now();
    HeapUse use;
    use.mallocs = end.mallocs - _start.mallocs;
    use.frees = end.frees - _start.frees;
    use.news = end.news - _start.news;
    use.bytes = end.bytes - _start.bytes;
    use.netBytes = end.netBytes - _start.netBytes;
    use.peakBytes = peakNetBytes.load(std::memory_order_relaxed) - _start.netBytes;
    return use;
}

bool countsModuleAllocations()
{
    using OperatorNew = void* (*)(std::size_t);
    using Malloc = void* (*)(std::size_t);
    void* const globalNew = dlsym(RTLD_DEFAULT, "_Znwm");
    void* const globalMalloc = dlsym(RTLD_DEFAULT, "malloc");
    return globalNew == reinterpret_cast<void*>(static_cast<OperatorNew>(&::operator new)) &&
           globalMalloc == reinterpret_cast<void*>(static_cast<Malloc>(&::malloc));
}

} // namespace ncx::bench
