// The table of the cores' statistics records, the record of the threads
// outside the cores, and reading them all (Kiv__give_stats).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include "Kiv__stats.h"
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__fatal.h"

// Counts per-thread events in thread-local records and sums them on request. The start builds a
// table with one entry per core; a core's thread points its entry at its own record when it begins
// and leaves a copy in the entry when it ends. Threads outside the cores add into one shared
// record instead. A read walks the table, converts the time fields from ticks to nanoseconds, and
// adds the shared record last.
__thread KivStats kivStatsHere __attribute__((tls_model("initial-exec"))) = {};
__thread bool kivStatsOnCore __attribute__((tls_model("initial-exec"))) = false;
__thread uint64_t kivGlobalLockFrom __attribute__((tls_model("initial-exec"))) = 0;
uint8_t kivObserving = 0;

namespace {

// Records are added and copied as plain uint64 words, so every field of KivStats has to be a
// uint64 or an array of them.
constexpr int kWords = sizeof(KivStats) / sizeof(uint64);
static_assert(sizeof(KivStats) % sizeof(uint64) == 0, "a statistics record is a row of uint64s");

// A core's record is its thread's while the thread lives, then the copy
// the thread leaves behind.  The counting itself writes only thread-local
// storage, so the table is read far more than written.
struct CoreEntry {
    KivStats *live;
    KivStats final;
};

CoreEntry *cores = nullptr;
int32 numCores = 0;
KivStats outside = {};
bool timed = false;
uint64_t startTicks = 0;
int64_t startNs = 0;

uint64 *words(KivStats *s) { return reinterpret_cast<uint64 *>(s); }

int64_t monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Word by word, each whole: the owner may be storing meanwhile.
void add_into(KivStats *sum, KivStats *from) {
    for (int w = 0; w < kWords; ++w) words(sum)[w] += kiv_load(words(from)[w]);
}

void copy_into(KivStats *to, KivStats *from) {
    for (int w = 0; w < kWords; ++w) kiv_store(words(to)[w], kiv_load(words(from)[w]));
}

// The time fields, from ticks to nanoseconds, by the ratio of the two
// clocks over the runtime's life so far.
void ticks_to_ns(KivStats *s, uint64_t elapsedTicks, int64_t elapsedNs) {
    // A time field missing from this list would be reported in raw ticks. With 6,000,000 ticks
    // elapsed over 2,000,000 ns, a field of 3,000 ticks becomes 1,000 ns. The product is taken in
    // 128 bits because two large 64-bit factors would overflow, and zero elapsed ticks give 0
    // instead of a division by zero.
    uint64 *times[] = {&s->lockWaitNs[0], &s->lockWaitNs[1], &s->globalLockHoldNs, &s->idleNs, &s->parkedNs};
    for (uint64 *t : times)
        *t = elapsedTicks == 0 ? 0
                               : static_cast<uint64>(static_cast<unsigned __int128>(*t) *
                                                     static_cast<uint64_t>(elapsedNs) / elapsedTicks);
}

} // namespace

bool kiv_stats_wanted() {
    const char *setting = std::getenv("KIV_STATS");
    if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "0") == 0) return false;
    if (std::strcmp(setting, "1") != 0) kiv_fatal("KIV_STATS must be 0 or 1, not \"%s\"\n", setting);
    return true;
}

void kiv_stats_start(int32 cores_, bool timed_) {
    numCores = cores_;
    cores = static_cast<CoreEntry *>(Kiv_int__malloc(sizeof(CoreEntry) * static_cast<size_t>(cores_)));
    for (int32 c = 0; c < cores_; ++c) {
        cores[c].final = KivStats{};
        // Until the core's thread starts, a reader finds this zeroed copy rather than a null
        // pointer.
        cores[c].live = &cores[c].final;
    }
    for (int w = 0; w < kWords; ++w) kiv_store(words(&outside)[w], uint64{0});
    timed = timed_;
    if (timed) kivObserving |= KIV_OBSERVE_TIMED;
    startTicks = kiv_ticks();
    startNs = monotonic_ns();
}

void kiv_stats_end_of_shutdown() {
    if (timed) Kiv__print_stats();
    // Clears the timing bit alone, so a trace bit stays as it was.
    kivObserving &= static_cast<uint8_t>(~KIV_OBSERVE_TIMED);
    Kiv_int__free(cores);
    cores = nullptr;
    numCores = 0;
}

void kiv_stats_core_starts(int32 core) {
    kivStatsOnCore = true;
    kiv_store(cores[core].live, &kivStatsHere, std::memory_order_release);
}

void kiv_stats_core_ends(int32 core) {
    // The copy comes before the release store, so a reader that acquires the new pointer sees the
    // finished counts; the thread's own record goes away with the thread.
    copy_into(&cores[core].final, &kivStatsHere);
    kiv_store(cores[core].live, &cores[core].final, std::memory_order_release);
    kivStatsOnCore = false;
}

// The field must lie in the calling thread's kivStatsHere: its offset there picks the same field
// in the shared record. Several threads may add at once, hence the atomic add.
void kiv_stat_add_outside(uint64 *field, uint64 n) {
    const auto offset = reinterpret_cast<char *>(field) - reinterpret_cast<char *>(&kivStatsHere);
    __atomic_fetch_add(reinterpret_cast<uint64 *>(reinterpret_cast<char *>(&outside) + offset), n, __ATOMIC_RELAXED);
}

void kiv_global_lock_released_timed() {
    if (kivGlobalLockFrom == 0) return; // taken before the switch was on
    kiv_stat_add_any(kivStatsHere.globalLockTakes);
    kiv_stat_add_any(kivStatsHere.globalLockHoldNs, kiv_ticks() - kivGlobalLockFrom);
    // Without this reset, a later hold taken while timing is off could be measured from this old
    // stamp.
    kivGlobalLockFrom = 0;
}

extern "C" KIV_API int32 Kiv__give_stats(KivStatsSummary *summary, KivStats *perCore, int32 maxCores) {
    if (kiv_load(_KivTopEnv, std::memory_order_acquire) == nullptr)
        kiv_fatal("Kiv__give_stats: the runtime is not started\n");
    const uint64_t elapsedTicks = kiv_ticks() - startTicks;
    const int64_t elapsedNs = monotonic_ns() - startNs;
    KivStats total{};
    for (int32 c = 0; c < numCores; ++c) {
        KivStats one{};
        add_into(&one, kiv_load(cores[c].live, std::memory_order_acquire));
        ticks_to_ns(&one, elapsedTicks, elapsedNs);
        // Summed after conversion, so the total matches the per-core figures despite rounding. It
        // covers cores beyond maxCores too.
        add_into(&total, &one);
        if (perCore != nullptr && c < maxCores) perCore[c] = one;
    }
    if (summary != nullptr) {
        summary->numCores = numCores;
        summary->timed = timed;
        summary->elapsedNs = static_cast<uint64>(elapsedNs);
        summary->outside = KivStats{};
        add_into(&summary->outside, &outside);
        ticks_to_ns(&summary->outside, elapsedTicks, elapsedNs);
        add_into(&total, &summary->outside);
        summary->total = total;
    }
    // The full count, even when maxCores was smaller, tells the caller how many entries a complete
    // read needs.
    return numCores;
}
