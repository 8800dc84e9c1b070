/*
 * Puts malloc and free behind the global operator new and delete, with a countdown per thread that
 * makes one chosen allocation throw.
 */
#include "allocation_failure.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local long allocationsLeft = -1;
thread_local bool failed = false;

void* allocate(std::size_t size) {
    // The count goes back to -1 before the throw, so code that handles the failure can allocate
    // again: failAllocationAfter(2) lets two calls through and the third throws.
    if (allocationsLeft == 0) {
        allocationsLeft = -1;
        failed = true;
        throw std::bad_alloc();
    }
    if (allocationsLeft > 0) --allocationsLeft;
    // malloc(0) may return null, which would look like exhausted memory.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

namespace velmorra::testkit {

void failAllocationAfter(long succeed) {
    allocationsLeft = succeed;
    failed = false;
}

bool allocationFailed() { return failed; }

}  // namespace velmorra::testkit

// Aligned forms are left to the library: nothing under test asks for them.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
