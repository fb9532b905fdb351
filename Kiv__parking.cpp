// Resting cores: a futex word that every wake-up changes, and the number of
// cores asleep on it.  A core announces that it rests before it looks for
// work one last time, and a waker makes its work visible before it looks
// for resting cores; with a full barrier on both sides, either the core sees
// the work or the waker sees the core.  A core rests no longer than until
// the earliest sleeping slave is due: whoever files a sleeper is awake, and
// reads the earliest due time again before it rests itself.
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "Kiv__parking.h"
#include "Kiv__core_state.h"
#include "Kiv__atomics.h"
#include "Kiv__trace.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_io.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_timers.h"

static long futex(int32 *word, int op, int32 value, const timespec *timeout = nullptr) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// A locked instruction on the stack: a full barrier that costs less than
// mfence on the processors this runs on.
static inline void full_barrier() {
    int32 dummy = 0;
    __atomic_fetch_add(&dummy, 0, __ATOMIC_SEQ_CST);
    __asm__ __volatile__("" ::: "memory");
}

void kiv_wake_resting_cores(int32 howMany) {
    TopEnv *env = _KivTopEnv;
    __atomic_fetch_add(&env->restWord, 1, __ATOMIC_SEQ_CST);
    if (futex(&env->restWord, FUTEX_WAKE_PRIVATE, howMany) < howMany) kiv_io_wake_watcher();
}

static void wake(int32 howMany) {
    full_barrier();
    if (kiv_some_core_rests()) kiv_wake_resting_cores(howMany);
}

void kiv_wake_a_core() { wake(1); }

void kiv_wake_all_cores() { wake(INT_MAX); }

// While I/O is in flight on the ring, one resting core waits on the ring
// instead (KivServ_io.h); a waker that finds too few cores on the futex
// wakes that one.
static void sleep_until_woken_or_due(int32 *word, int32 seen) {
    const uint64_t due = kiv_serv_earliest_due();
    timespec timeout{};
    if (due != UINT64_MAX) {
        const uint64_t now = kiv_serv_now_ns();
        if (now >= due) return;
        const uint64_t left = due - now;
        timeout = timespec{static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
    }
    const timespec *limit = due == UINT64_MAX ? nullptr : &timeout;
    if (!kiv_io_rest_instead(word, seen, limit)) futex(word, FUTEX_WAIT_PRIVATE, seen, limit);
}

void kiv_rest_until_woken(bool (*hasWork)(AnimSlot *slot), AnimSlot *slot) {
    TopEnv *env = _KivTopEnv;
    kiv_observe_rest_begins();
    int32 seen = __atomic_load_n(&env->restWord, __ATOMIC_ACQUIRE);
    __atomic_fetch_add(&env->numCoresResting, 1, __ATOMIC_SEQ_CST);
    KivCoreState *core = kiv_this_core_state();
    kiv_store(core->rests, 1, std::memory_order_relaxed);
    if (!hasWork(slot)) sleep_until_woken_or_due(&env->restWord, seen);
    kiv_store(core->rests, 0, std::memory_order_relaxed);
    __atomic_fetch_sub(&env->numCoresResting, 1, __ATOMIC_SEQ_CST);
    kiv_observe_rest_ends();
}
