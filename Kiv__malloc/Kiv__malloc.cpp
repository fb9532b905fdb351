// The allocator library: a thin layer over the platform allocator, which is
// already thread safe and gives 16-byte alignment on x86-64.  Kept separate so
// that an application can swap in its own allocator of the same family.
#include <cstddef>
#include <cstdlib>
#include "Kiv__memory.h"

static_assert(alignof(std::max_align_t) >= 16, "slave stacks and records need 16-byte blocks");

extern "C" KIV_API void *Kiv_int__malloc(size_t size) { return std::malloc(size); }

extern "C" KIV_API void Kiv_int__free(void *ptr) { std::free(ptr); }
