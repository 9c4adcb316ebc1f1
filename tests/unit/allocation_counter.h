// Replaces every global operator new and delete with versions that count the
// allocations made while an AllocationWindow is open. Include it in exactly one
// source file of a test program: it defines the program's allocation functions.
#ifndef USBBRIDGE_TESTS_UNIT_ALLOCATION_COUNTER_H
#define USBBRIDGE_TESTS_UNIT_ALLOCATION_COUNTER_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Routes the replaced forms of operator new through CountedAllocate, which raises a shared counter
// while a shared flag is set; the deletes hand their block to free. An AllocationWindow resets the
// counter and raises the flag, and Count() lowers it and reads the total. Both variables serve all
// threads, so allocations on other threads count too, and opening a second window restarts the
// count of the first.
std::atomic<bool> g_bCounting{false};
std::atomic<long> g_nAllocations{0};

// Returns null on failure, as the nothrow forms need; CountedAllocateOrThrow turns that into
// bad_alloc. The count rises before the attempt, so a failed allocation is counted too.
void* CountedAllocate(std::size_t n, std::size_t nAlign) {
    if (g_bCounting.load(std::memory_order_relaxed))
        g_nAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    // The plain forms pass 0 and so take malloc. Where max_align_t is aligned to 16, a request for
    // 64 goes to posix_memalign.
    if (nAlign <= alignof(std::max_align_t)) {
        // malloc(0) may return null, which the throwing forms would take for exhausted memory, so
        // an empty request gets one byte.
        p = std::malloc(n ? n : 1);
    } else if (posix_memalign(&p, nAlign, n ? n : 1) != 0) {
        p = nullptr;
    }
    return p;
}

void* CountedAllocateOrThrow(std::size_t n, std::size_t nAlign) {
    if (void* p = CountedAllocate(n, nAlign)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return CountedAllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return CountedAllocateOrThrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    return CountedAllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return CountedAllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAllocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return CountedAllocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return CountedAllocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return CountedAllocate(n, static_cast<std::size_t>(a));
}
// free takes blocks from malloc and posix_memalign alike, so the sized and aligned forms can
// ignore their extra arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace usbbridge::testing {

// Counts the allocations made between its construction and Count().
class AllocationWindow {
public:
    AllocationWindow() {
        // Reset before the flag goes up, or an allocation on another thread could be counted and
        // then wiped.
        g_nAllocations = 0;
        g_bCounting = true;
    }
    ~AllocationWindow() { g_bCounting = false; }
    long Count() {
        // Counting stops here, so a repeated call gives the same number unless another window has
        // opened.
        g_bCounting = false;
        return g_nAllocations.load();
    }
};

}  // namespace usbbridge::testing

#endif
