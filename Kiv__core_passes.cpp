// Waiting for the masters' passes to end.  A master reads the process table
// without a lock, so an ended process's record may still be in use by a pass
// that read the table before the process left it.  The waiter forces a full
// barrier on every thread of the program (membarrier), which makes each
// core's count of passes current, then waits for every pass that was running.
#include <atomic>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "Kiv__core_state.h"

static bool barrierReady = false;

static long membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0, 0); }

void kiv_prepare_master_pass_barrier() {
    barrierReady = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

// Without the barrier (old kernels, some tools), a pass that had begun but
// not yet shown it is at most a few instructions from doing so.
static void barrier_or_wait() {
    if (!barrierReady || membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) usleep(1000);
}

// Processes that end on several cores at once each asked for a barrier, and
// the kernel makes them one after another under one lock, each interrupting
// every running thread (one process per core on 8 cores: 8 a round).  A
// barrier that begins after a request serves it: the thread that makes one
// serves every request counted before it began, and the others wait for it.
static std::atomic<uint64_t> barriersAsked{0};
static std::atomic<uint64_t> barriersServed{0};
static std::atomic<bool> barrierUnderWay{false};

static void shared_barrier() {
    const uint64_t mine = barriersAsked.fetch_add(1, std::memory_order_acq_rel) + 1;
    while (barriersServed.load(std::memory_order_acquire) < mine) {
        if (barrierUnderWay.exchange(true, std::memory_order_acquire)) {
            sched_yield(); // the maker may share this processor
            continue;
        }
        const uint64_t upTo = barriersAsked.load(std::memory_order_acquire);
        if (barriersServed.load(std::memory_order_acquire) < mine) {
            barrier_or_wait();
            barriersServed.store(upTo, std::memory_order_release);
        }
        barrierUnderWay.store(false, std::memory_order_release);
    }
}

void kiv_wait_until_no_master_sees(KivProcess *) {
    TopEnv *env = kiv_load(_KivTopEnv, std::memory_order_acquire);
    // After the shutdown's joins no master runs.
    if (env == nullptr || env->coreStates == nullptr || kiv_load(env->shutdownInitiated) != 0) return;
    shared_barrier();
    for (int32 c = 0; c <= env->num_cores; ++c) {
        KivCoreState *core = kiv_core_state(c);
        const uint32_t seen = kiv_load(core->passes, std::memory_order_acquire);
        if (seen % 2 == 0) continue;
        while (kiv_load(core->passes, std::memory_order_acquire) == seen) sched_yield();
    }
}
