// The allocator library.  The runtime makes and gives back small records all
// the time (a meta task per task, language data, request records), often many
// alive at once, so small blocks are kept for reuse in free lists of the
// thread that gives them back; everything else goes to the platform
// allocator, which is thread safe and gives 16-byte alignment on x86-64.
//
// Every block has a 16-byte header in front of it with its size class (0:
// not a small block), so blocks stay 16-aligned and a block may be given
// back on any thread: it goes onto that thread's list of its class.  Small
// blocks of 32 bytes or more have cache lines of their own (smallBlock).  A
// list holds at most kCachedBytesPerClass, or kCachedBlocksPerClass blocks
// of the sizes made in batches (more for a thread whose own cycle needs it,
// see kMaxCachedBytesPerClass); beyond that its blocks move in
// batches to a central list of the class, where empty lists of other
// threads take them from.  When a thread ends, its blocks go back to the
// platform allocator.
//
// Under Valgrind's memcheck and in sanitizer builds every call goes straight
// to the platform allocator, without headers, so that their checks of each
// block stay exact.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <valgrind/memcheck.h>
#include "Kiv__memory.h"

static_assert(alignof(std::max_align_t) >= 16, "slave stacks and records need 16-byte blocks");

namespace {

constexpr size_t kGrain = 16;
constexpr unsigned kNumClasses = 32; // class k holds blocks of k * 16 bytes, k = 1 .. 32
constexpr size_t kMaxSmall = kGrain * kNumClasses;
constexpr size_t kCachedBytesPerClass = 128 * 1024;
// And, for blocks of up to kBatchedBytes, at least kCachedBlocksPerClass:
// records that size are made in batches of a thousand (a Pipes task's
// record takes 160 bytes; 128 KiB holds 819).  The lists grew to a
// spawner's batch of 1024 (below), yet the 8-core fan-out ran 10-20 %
// slower, every round, in runs alternating with a first bound that held
// it.  A bound of 192 KiB for every size did the same for the fan-out, but
// held more in threads that only give back larger blocks (a runtime serving
// processes in turn plateaued 3-4.5 MiB above its size after the warm-up,
// against 2 MiB).
constexpr uint32_t kCachedBlocksPerClass = 1280;
constexpr size_t kBatchedBytes = 160;
// A list that has overflowed and then run dry holds less than its thread's
// own cycle of making and giving back (a fan-out's larger batches): the
// blocks it handed over came back from the central list as another
// thread's, cold.  Such a list grows by a batch each time, up to
// kMaxCachedBytesPerClass.  A thread that only gives back, or only takes,
// keeps the first bound.
constexpr size_t kMaxCachedBytesPerClass = 1024 * 1024;
static_assert(kCachedBlocksPerClass * kBatchedBytes <= kMaxCachedBytesPerClass, "the growth starts above the first bound");

constexpr uint32_t firstBound(uint32_t k) {
    const auto blocks = static_cast<uint32_t>(kCachedBytesPerClass / (k * kGrain));
    return k * kGrain <= kBatchedBytes && blocks < kCachedBlocksPerClass ? kCachedBlocksPerClass : blocks;
}

struct alignas(16) Header {
    uint32_t sizeClass;
};
static_assert(sizeof(Header) == 16, "the header keeps the block 16-aligned");

struct FreeBlock {
    FreeBlock *next;
    FreeBlock *nextBatch; // in the first block of a batch on a central list
};

// Blocks made on one thread and given back on another (a task made by its
// spawner, ended by a thief) would fill the one thread's list and empty the
// other's, and every block would go through the platform allocator's locks.
// A list that is full hands a batch of its blocks to its class's central
// list instead, and an empty one takes a batch from there first.
constexpr uint32_t kBatch = 64;

struct alignas(64) Central {
    std::atomic<bool> held{false};
    std::atomic<FreeBlock *> batches{nullptr}; // looked at without the lock before taking it
};
Central central[kNumClasses + 1];

void lockCentral(Central &c) {
    while (c.held.exchange(true, std::memory_order_acquire))
        while (c.held.load(std::memory_order_relaxed)) __builtin_ia32_pause();
}

struct ThreadCache {
    FreeBlock *head[kNumClasses + 1];
    uint32_t room[kNumClasses + 1];     // blocks the list may still take
    uint32_t grownBy[kNumClasses + 1];  // blocks beyond the first bound
    bool overflowed[kNumClasses + 1];   // since the list last ran dry
};

enum Mode : int { kUndecided, kPlain, kCached };
std::atomic<int> mode{kUndecided};

// One load from the thread pointer: the default model of a shared library
// would call __tls_get_addr on every use.  gone marks a thread whose cache
// was already given back at its end.
[[gnu::tls_model("initial-exec")]] thread_local ThreadCache *cacheHere = nullptr;
ThreadCache *const gone = reinterpret_cast<ThreadCache *>(alignof(ThreadCache));

pthread_key_t cacheKey;
pthread_once_t cacheKeyOnce = PTHREAD_ONCE_INIT;
bool cacheKeyMade = false;

// g++ names the sanitizers with macros, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_SANITIZED_BUILD 1
#endif
#endif

Mode decide() {
#if defined(KIV_SANITIZED_BUILD)
    // The sanitizers watch every block through the platform allocator.
    Mode m = kPlain;
#else
    // Memcheck answers this request with 1; natively, and under the other
    // tools, it gives 0.
    char probe = 0, bits;
    Mode m = VALGRIND_GET_VBITS(&probe, &bits, 1) == 1 ? kPlain : kCached;
#endif
    int expected = kUndecided;
    mode.compare_exchange_strong(expected, m, std::memory_order_relaxed);
    return static_cast<Mode>(mode.load(std::memory_order_relaxed));
}

void *withHeader(size_t bytes, uint32_t sizeClass) {
    auto *h = static_cast<Header *>(std::malloc(sizeof(Header) + bytes));
    if (h == nullptr) return nullptr;
    h->sizeClass = sizeClass;
    return h + 1;
}

// A small block of 32 bytes or more starts a run of whole cache lines that
// no other block shares: records made on one thread are written on others
// (a task's record by the core that runs it, a channel by both partners),
// and two neighbours on one line would make cores that never share a
// record wait on each other.  The header stays at the run's start, so the
// platform allocator gets back what it gave.
constexpr size_t kLine = 64;
constexpr uint32_t kFirstLineClass = 2;

void *smallBlock(uint32_t sizeClass) {
    const size_t bytes = sizeof(Header) + sizeClass * kGrain;
    if (sizeClass < kFirstLineClass) return withHeader(sizeClass * kGrain, sizeClass);
    auto *h = static_cast<Header *>(std::aligned_alloc(kLine, (bytes + kLine - 1) & ~(kLine - 1)));
    if (h == nullptr) return nullptr;
    h->sizeClass = sizeClass;
    return h + 1;
}

void giveBackCache(void *cache) {
    auto *c = static_cast<ThreadCache *>(cache);
    for (unsigned k = 1; k <= kNumClasses; ++k) {
        for (FreeBlock *b = c->head[k], *next; b != nullptr; b = next) {
            next = b->next;
            std::free(reinterpret_cast<Header *>(b) - 1);
        }
    }
    std::free(c);
    cacheHere = gone;
}

void makeCacheKey() { cacheKeyMade = pthread_key_create(&cacheKey, &giveBackCache) == 0; }

// The calling thread's cache, made on its first give-back of a small block;
// null when none can be had.
ThreadCache *makeCache() {
    pthread_once(&cacheKeyOnce, &makeCacheKey);
    if (!cacheKeyMade) return nullptr;
    auto *c = static_cast<ThreadCache *>(std::malloc(sizeof(ThreadCache)));
    if (c == nullptr) return nullptr;
    for (unsigned k = 0; k <= kNumClasses; ++k) {
        c->head[k] = nullptr;
        c->room[k] = k == 0 ? 0 : firstBound(k);
        c->grownBy[k] = 0;
        c->overflowed[k] = false;
    }
    if (pthread_setspecific(cacheKey, c) != 0) {
        std::free(c);
        return nullptr;
    }
    cacheHere = c;
    return c;
}

// Whether the thread has a cache: null and gone lie below any cache's address.
bool usable(ThreadCache *c) { return reinterpret_cast<uintptr_t>(c) > reinterpret_cast<uintptr_t>(gone); }

// The first kBatch blocks of the thread's full list go to the central list.
void handOverBatch(ThreadCache *c, uint32_t k) {
    FreeBlock *first = c->head[k];
    FreeBlock *last = first;
    for (uint32_t i = 1; i < kBatch; ++i) last = last->next;
    c->head[k] = last->next;
    last->next = nullptr;
    c->room[k] += kBatch;
    c->overflowed[k] = true;
    Central &central_k = central[k];
    lockCentral(central_k);
    first->nextBatch = central_k.batches.load(std::memory_order_relaxed);
    central_k.batches.store(first, std::memory_order_relaxed);
    central_k.held.store(false, std::memory_order_release);
}

// A batch from the central list into the thread's empty list, if there is one.
bool takeBatch(ThreadCache *c, uint32_t k) {
    Central &central_k = central[k];
    if (central_k.batches.load(std::memory_order_relaxed) == nullptr) return false; // a stale look costs one trip to the platform
    lockCentral(central_k);
    FreeBlock *batch = central_k.batches.load(std::memory_order_relaxed);
    if (batch != nullptr) central_k.batches.store(batch->nextBatch, std::memory_order_relaxed);
    central_k.held.store(false, std::memory_order_release);
    if (batch == nullptr) return false;
    c->head[k] = batch;
    c->room[k] -= kBatch;
    return true;
}

// The class's list has run dry: see kMaxCachedBytesPerClass.
void growIfCycling(ThreadCache *c, uint32_t k) {
    if (!c->overflowed[k]) return;
    c->overflowed[k] = false;
    const uint32_t most = static_cast<uint32_t>(kMaxCachedBytesPerClass / (k * kGrain)) - firstBound(k);
    if (c->grownBy[k] + kBatch > most) return;
    c->grownBy[k] += kBatch;
    c->room[k] += kBatch;
}

[[gnu::noinline]] void *mallocSlowly(size_t size) {
    Mode m = static_cast<Mode>(mode.load(std::memory_order_relaxed));
    if (m == kUndecided) m = decide();
    if (m == kPlain) return std::malloc(size);
    if (size <= kMaxSmall) {
        uint32_t k = size == 0 ? 1 : static_cast<uint32_t>((size + kGrain - 1) / kGrain);
        ThreadCache *c = cacheHere;
        if (usable(c) && c->head[k] == nullptr) {
            growIfCycling(c, k);
            if (takeBatch(c, k)) {
                FreeBlock *b = c->head[k];
                c->head[k] = b->next;
                c->room[k] += 1;
                return b;
            }
        }
        return smallBlock(k);
    }
    return withHeader(size, 0);
}

[[gnu::noinline]] void freeSlowly(void *ptr) {
    if (ptr == nullptr) return;
    // A block exists, so the mode was decided before it was made.
    if (mode.load(std::memory_order_relaxed) == kPlain) {
        std::free(ptr);
        return;
    }
    Header *h = static_cast<Header *>(ptr) - 1;
    const uint32_t k = h->sizeClass;
    if (k != 0) {
        ThreadCache *c = cacheHere;
        if (c == nullptr) c = makeCache();
        if (usable(c)) {
            if (c->room[k] == 0) handOverBatch(c, k);
            auto *b = static_cast<FreeBlock *>(ptr);
            b->next = c->head[k];
            c->head[k] = b;
            c->room[k] -= 1;
            return;
        }
    }
    std::free(h);
}

} // namespace

// The common cases first, with no call: a small block from a non-empty list,
// a small block onto a list with room.
extern "C" KIV_API void *Kiv_int__malloc(size_t size) {
    ThreadCache *c = cacheHere;
    // A thread has a cache only in the cached mode.
    if (size - 1 < kMaxSmall && usable(c)) {
        const auto k = static_cast<uint32_t>((size + kGrain - 1) / kGrain);
        if (FreeBlock *b = c->head[k]) {
            c->head[k] = b->next;
            c->room[k] += 1;
            return b;
        }
    }
    return mallocSlowly(size);
}

extern "C" KIV_API void Kiv_int__free(void *ptr) {
    ThreadCache *c = cacheHere;
    if (ptr != nullptr && usable(c)) {
        const uint32_t k = (static_cast<Header *>(ptr) - 1)->sizeClass;
        if (k != 0 && c->room[k] != 0) {
            auto *b = static_cast<FreeBlock *>(ptr);
            b->next = c->head[k];
            c->head[k] = b;
            c->room[k] -= 1;
            return;
        }
    }
    freeSlowly(ptr);
}
