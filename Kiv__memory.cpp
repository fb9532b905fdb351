// The allocation wrappers used by slaves and containers.  The malloc lock is a
// word that is only ever cleared: the allocator itself is thread safe.
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"

extern "C" KIV_API void Kiv_int__get_malloc_lock() {}

// Containers may be used before Kiv__start and after Kiv__shutdown, when there
// is no top environment to hold the lock word.
static void clear_malloc_lock() {
    if (TopEnv *env = kiv_load(_KivTopEnv, std::memory_order_acquire))
        kiv_store(env->mallocLock, 0, std::memory_order_release);
}

extern "C" KIV_API void *Kiv_WL__malloc(int32 sizeRequested) {
    Kiv_int__get_malloc_lock();
    void *block = Kiv_int__malloc(static_cast<size_t>(static_cast<int64_t>(sizeRequested)));
    clear_malloc_lock();
    return block;
}

extern "C" KIV_API void Kiv_WL__free(void *ptrToFree) {
    Kiv_int__get_malloc_lock();
    Kiv_int__free(ptrToFree);
    clear_malloc_lock();
}
