// Counts heap use of the whole process: malloc, calloc, realloc, the aligned
// allocators and free are replaced in the benchmark binary (forwarding to
// glibc's own), and so are the global operator new and delete. Shared
// libraries and the dlopen'ed extension bind to these definitions at run
// time, so their allocations are counted too (see countsModuleAllocations).
//
// Counting is off until a Window is opened; while it is off the cost is one
// relaxed load per call.
#ifndef NCX_BENCH_COUNTING_ALLOCATOR_H
#define NCX_BENCH_COUNTING_ALLOCATOR_H

#include <cstdint>

namespace ncx::bench {

/// What happened on the heap between the start and the end of a window.
struct HeapUse {
    std::uint64_t mallocs = 0;   ///< every block handed out (malloc, calloc, realloc, aligned, new)
    std::uint64_t frees = 0;     ///< every block given back
    std::uint64_t news = 0;      ///< calls of a global operator new (also in mallocs)
    std::uint64_t bytes = 0;     ///< usable bytes of the blocks handed out
    std::int64_t netBytes = 0;   ///< usable bytes handed out minus those given back
    std::int64_t peakBytes = 0;  ///< the highest netBytes reached in the window
};

/// Counts from its construction; take() reads the counts so far. Windows do
/// not nest.
class Window {
public:
    Window();
    ~Window();
    Window(Window const&) = delete;
    Window& operator=(Window const&) = delete;

    HeapUse take() const;

private:
    HeapUse _start;
};

/// True when the global operator new and malloc that the dynamic linker
/// hands to a library loaded later (the dlopen'ed extension leaves both
/// undefined and binds them at load time, global scope first) are the
/// counting ones of this binary.
bool countsModuleAllocations();

} // namespace ncx::bench

#endif
