// Waiting for the masters' passes to end.  A master reads the process table
// without a lock, so an ended process's record may still be in use by a pass
// that read the table before the process left it.  The waiter forces a full
// barrier on every thread of the program (membarrier), which makes each
// core's count of passes current, then waits for every pass that was running.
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

void kiv_wait_until_no_master_sees(KivProcess *) {
    TopEnv *env = kiv_load(_KivTopEnv, std::memory_order_acquire);
    // After the shutdown's joins no master runs.
    if (env == nullptr || env->coreStates == nullptr || kiv_load(env->shutdownInitiated) != 0) return;
    // Without the barrier (old kernels, some tools), a pass that had begun
    // but not yet shown it is at most a few instructions from doing so.
    if (!barrierReady || membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) usleep(1000);
    for (int32 c = 0; c <= env->num_cores; ++c) {
        KivCoreState *core = kiv_core_state(c);
        const uint32_t seen = kiv_load(core->passes, std::memory_order_acquire);
        if (seen % 2 == 0) continue;
        while (kiv_load(core->passes, std::memory_order_acquire) == seen) sched_yield();
    }
}
