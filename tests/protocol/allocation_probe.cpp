#include "allocation_probe.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool probing = false;
thread_local std::size_t largest_request = 0;

void* allocate(std::size_t size) {
    if (probing && size > largest_request) largest_request = size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Replacements for the whole test program; the aligned and nothrow forms keep their
// library definitions, which the decoder does not reach.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tarnwick::test {

AllocationProbe::AllocationProbe() {
    largest_request = 0;
    probing = true;
}

AllocationProbe::~AllocationProbe() { probing = false; }

std::size_t AllocationProbe::largest() const { return largest_request; }

}  // namespace tarnwick::test
