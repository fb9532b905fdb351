// Internal: the counts behind kivstats.h, and the switch that the time
// readings of the statistics and the trace sit behind.
//
// Every thread counts into a record in its own thread-local storage: an add
// on the thread pointer, on a line no other thread writes.  A core
// controller's record is read by others through the core's entry in the
// table (Kiv__stats.cpp), and copied there when the core ends; threads
// outside the cores count with atomic adds into one shared record.
// Readers load each count whole at any moment; the owner's add is a plain
// one, since an aligned word that one thread writes is never seen torn on
// x86-64 (ThreadSanitizer builds make it an atomic store, so that the tool
// sees what the hardware guarantees).
#ifndef KIV__STATS_H
#define KIV__STATS_H

#include <atomic>
#include <cstdint>
#include <x86intrin.h>
#include "Kiv__include/kivstats.h"

extern __thread KivStats kivStatsHere __attribute__((tls_model("initial-exec")));
// Set on a core controller's thread from its start to its end.
extern __thread bool kivStatsOnCore __attribute__((tls_model("initial-exec")));

// What is measured besides the counts; 0, the usual case, costs each hook
// one predictable branch.
enum : uint8_t { KIV_OBSERVE_TIMED = 1, KIV_OBSERVE_TRACE = 2 };
extern uint8_t kivObserving __attribute__((visibility("hidden")));

inline bool kiv_observing(uint8_t what) { return __builtin_expect((kivObserving & what) != 0, 0); }

// The time-stamp counter: the cheapest clock there is; converted to
// nanoseconds against the monotonic clock over the runtime's life.
inline uint64_t kiv_ticks() { return __rdtsc(); }

using KivStatField = uint64 KivStats::*;

inline void kiv_stat_bump(uint64 &count, uint64 n) {
#if defined(__SANITIZE_THREAD__)
    std::atomic_ref<uint64>(count).store(count + n, std::memory_order_relaxed);
#else
    count += n;
#endif
}

// For counts made only inside a core's master or loop.  A thread that runs
// a master without being a core (a test driving masterFunction) counts
// into a record nobody reads.
inline void kiv_stat_add(KivStatField field, uint64 n = 1) { kiv_stat_bump(kivStatsHere.*field, n); }

static_assert((KIV_STATS_REQUEST_KINDS & (KIV_STATS_REQUEST_KINDS - 1)) == 0, "a kind is masked into the room");
inline void kiv_stat_request(int32 kind) { kiv_stat_bump(kivStatsHere.requests[kind & (KIV_STATS_REQUEST_KINDS - 1)], 1); }

// For counts that application threads make too.
void kiv_stat_add_outside(uint64 *field, uint64 n);
inline void kiv_stat_add_any(uint64 &fieldHere, uint64 n = 1) {
    if (__builtin_expect(kivStatsOnCore, 1))
        kiv_stat_bump(fieldHere, n);
    else
        kiv_stat_add_outside(&fieldHere, n);
}
inline void kiv_stat_add_any(KivStatField field, uint64 n = 1) { kiv_stat_add_any(kivStatsHere.*field, n); }

// The time fields hold ticks until they are read (Kiv__give_stats).

// Declared just before a spin lock is taken: when the lock is held by
// another, the wait is counted, and timed with KIV_STATS=1 until the end of
// the object's scope.
class KivLockWait {
public:
    KivLockWait(int32 &word, int kind) : kind_(kind) {
        if (__builtin_expect(std::atomic_ref<int32>(word).load(std::memory_order_relaxed) == 0, 1)) return;
        kiv_stat_add_any(kivStatsHere.lockWaits[kind_]);
        if (kiv_observing(KIV_OBSERVE_TIMED)) from_ = kiv_ticks();
    }
    ~KivLockWait() {
        if (from_ != 0) kiv_stat_add_any(kivStatsHere.lockWaitNs[kind_], kiv_ticks() - from_);
    }
    KivLockWait(const KivLockWait &) = delete;
    KivLockWait &operator=(const KivLockWait &) = delete;

private:
    int kind_;
    uint64_t from_ = 0;
};

// Around each hold of the global lock by the runtime's scopes.
extern __thread uint64_t kivGlobalLockFrom __attribute__((tls_model("initial-exec")));
void kiv_global_lock_released_timed();
inline void kiv_observe_global_lock_taken() {
    if (kiv_observing(KIV_OBSERVE_TIMED)) kivGlobalLockFrom = kiv_ticks();
}
inline void kiv_observe_global_lock_released() {
    if (kiv_observing(KIV_OBSERVE_TIMED)) kiv_global_lock_released_timed();
}

// The table of cores' records, made by the start, and given back at the end
// of the shutdown, after the table has been printed (with KIV_STATS=1).
void kiv_stats_start(int32 numCores, bool timed);
void kiv_stats_end_of_shutdown();
// On a core controller's thread, at its start and just before it ends.
void kiv_stats_core_starts(int32 core);
void kiv_stats_core_ends(int32 core);
// "task create", "language"...; "none" for a suspension without a request.
const char *kiv_request_kind_name(int kind);
// Whether KIV_STATS asks for the time figures and the print-out.
bool kiv_stats_wanted();

#endif
