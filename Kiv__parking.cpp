// Resting cores: a futex word that every wake-up changes, and the number of
// cores asleep on it.  A core announces that it rests before it looks for
// work one last time, and a waker makes its work visible before it looks
// for resting cores; with a full barrier on both sides, either the core sees
// the work or the waker sees the core.
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "Kiv__parking.h"
#include "Kiv__atomics.h"
#include "Kiv__trace.h"

static long futex(int32 *word, int op, int32 value) {
    return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

// A locked instruction on the stack: a full barrier that costs less than
// mfence on the processors this runs on.
static inline void full_barrier() {
    int32 dummy = 0;
    __atomic_fetch_add(&dummy, 0, __ATOMIC_SEQ_CST);
    __asm__ __volatile__("" ::: "memory");
}

static void wake(int32 howMany) {
    TopEnv *env = _KivTopEnv;
    full_barrier();
    if (kiv_load(env->numCoresResting) == 0) return;
    __atomic_fetch_add(&env->restWord, 1, __ATOMIC_SEQ_CST);
    futex(&env->restWord, FUTEX_WAKE_PRIVATE, howMany);
}

void kiv_wake_a_core() { wake(1); }

void kiv_wake_all_cores() { wake(INT_MAX); }

void kiv_rest_until_woken(bool (*hasWork)(AnimSlot *slot), AnimSlot *slot) {
    TopEnv *env = _KivTopEnv;
    kiv_observe_rest_begins();
    int32 seen = __atomic_load_n(&env->restWord, __ATOMIC_ACQUIRE);
    __atomic_fetch_add(&env->numCoresResting, 1, __ATOMIC_SEQ_CST);
    if (!hasWork(slot)) futex(&env->restWord, FUTEX_WAIT_PRIVATE, seen);
    __atomic_fetch_sub(&env->numCoresResting, 1, __ATOMIC_SEQ_CST);
    kiv_observe_rest_ends();
}
