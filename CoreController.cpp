// The core controller: one OS thread per core that takes the master lock,
// runs the animation master for its slot, releases the lock and switches
// into the slave the master left in the slot.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__fatal.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"
#include "Kiv__core_state.h"
#include "Kiv__parking.h"
#include "Kiv__lanes.h"
#include "Kiv__requests_here.h"
#include <ctime>
#include "Kiv__fault_handler.h"
#include "Kiv__trace.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_io.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_timers.h"

void kiv_busy_wait(uint32_t iterations);

extern "C" KIV_API void doBackoff_for_TooLongWithNoWork(int32 numRepsWithNoWork, uint32 *seed1,
                                                        uint32 *seed2) {
    uint32_t window = static_cast<uint32_t>(numRepsWithNoWork) * static_cast<uint32_t>(numRepsWithNoWork) *
                      static_cast<uint32_t>(_KivTopEnv->num_cores);
    kiv_busy_wait(randomNumber(seed1, seed2) % window);
}

extern "C" KIV_API void doBackoff_for_TooLongToGetLock(int32 numTriesToGetLock, uint32 *seed1,
                                                       uint32 *seed2) {
    kiv_busy_wait(randomNumber(seed1, seed2) % (static_cast<uint32_t>(numTriesToGetLock) * 100u));
}

extern "C" KIV_API void *terminateCoreCtlr(SlaveVP *) { pthread_exit(nullptr); }

// Pins the calling thread to the coreNum-th processor it may run on, so that
// the runtime works under taskset and cgroup limits.
static void pin_to_core(unsigned int coreNum) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    bool pinned = false;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        unsigned int wanted = coreNum % static_cast<unsigned int>(CPU_COUNT(&allowed));
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed) || wanted-- != 0) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
            break;
        }
    }
    if (!pinned) kiv_fatal("\n pinning thd to core failed \n");
}

// Seen in top -H, gdb's thread list and profilers' thread columns.
static void name_thread(unsigned int coreNum) {
    char name[16];
    std::snprintf(name, sizeof name, "kiv-core-%u", coreNum);
    pthread_setname_np(pthread_self(), name);
}

static void wait_for_first_process() {
    pthread_mutex_lock(&suspendLock);
    while (_KivTopEnv->firstProcessReady == 0) pthread_cond_wait(&suspendCond, &suspendLock);
    pthread_mutex_unlock(&suspendLock);
}

// Whether a resting core has anything to do: a shutdown, or ready work
// somewhere.  Read without locks, after the core has announced its rest.
// The scan is a pass of its own: the records it reads are not given back
// before it ends.
static bool work_for_resting_core(AnimSlot *) {
    TopEnv *env = _KivTopEnv;
    KivCoreState *core = kiv_this_core_state();
    if (kiv_load(core->shutdownSlave, std::memory_order_acquire) != nullptr) return true;
    kiv_master_pass_begins(core);
    bool found = false;
    const int32 num = kiv_load(env->numProcesses);
    for (int32 i = 0; i < num && !found; ++i) {
        KivProcess *process = kiv_load(env->processes[i], std::memory_order_acquire);
        found = process != nullptr && (kiv_load(process->numEnvsWithWork) != 0 || kiv_lanes_have_work(process));
    }
    kiv_master_pass_ends(core);
    return found;
}

// A shutdown slave placed for this core takes the slot at the start of a
// pass, so that the master meets it; the slave that last ran is not taken up.
static void take_shutdown_slave(AnimSlot *animSlot) {
    SlaveVP *shutdownSlave = kiv_load(kiv_this_core_state()->shutdownSlave, std::memory_order_acquire);
    if (shutdownSlave == nullptr) return;
    // Nobody takes the last slave up now: it has left its stack all the same.
    kiv_note_slave_left_stack(kiv_load(animSlot->slaveAssignedToSlot, std::memory_order_acquire));
    kiv_store(animSlot->slaveAssignedToSlot, shutdownSlave, std::memory_order_release);
    kiv_store(animSlot->workIsDone, 1);
    animSlot->needsWorkAssigned = 0;
}

static int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// How long a core looks for work before it rests: long enough that work
// which comes back within a few requests finds it awake, short enough that
// an idle runtime costs nothing to speak of.  Waking a resting core takes
// 70-95 us here: at 50 us, the cores of an 8-core fan-out rested between its
// rounds (a seed joining 8 spawners and making 8 more) some 3 times a round,
// and were woken one after another while a few cores started every spawner.
constexpr int64_t kSpinBeforeRestNs = 200000;

// Between two looks for work that found none, a pause that doubles up to
// about a microsecond: every look reads the other cores' lanes, and looks in
// a tight loop would keep taking those lines from the cores writing them.
constexpr uint32_t kMaxIdlePauses = 32;

static void pause_before_next_look(uint32_t &pauses) {
    for (uint32_t i = 0; i < pauses; ++i) __builtin_ia32_pause();
    if (pauses < kMaxIdlePauses) pauses *= 2;
}

// A core without work for this long gives its processor, between looks, to
// any other thread that waits for it there: the application's threads share
// the processors with the cores (one that made processes while every core
// ran or looked for work was held back for a millisecond at a time, once in
// a few rounds of one process per core on 8 processors).  With no other
// thread the yield returns at once; sooner, it slowed the looks of cores
// between a fan-out's rounds.
constexpr int64_t kYieldAfterNs = 20000;

// The loop of both controllers.  Inlined into each, so that the switch sits
// in the controller's own frame (the sequential controller's end relies on
// it).  Returns only for the sequential controller, once it has been without
// work for long enough.  The master takes the locks it needs itself.
template <bool sequential>
[[gnu::always_inline]] inline void *animate_slot(AnimSlot *animSlot, uint32 seed1, uint32 seed2) {
    int32 numRepetitionsWithNoWork = 0;
    int64_t idleSince = 0;
    uint32_t idlePauses = 1;
    for (;;) {
        if constexpr (!sequential) take_shutdown_slave(animSlot);
        kiv_serv_serve_timers();
        kiv_io_serve_completions();
        bool32 foundWork = masterFunction(animSlot);
        kiv_io_submit_owed(foundWork);
        kiv_observe_pass_ended(animSlot, foundWork);
        if (foundWork) {
            numRepetitionsWithNoWork = 0;
            idleSince = 0;
            idlePauses = 1;
        } else if constexpr (sequential) {
            numRepetitionsWithNoWork += 1;
            if (numRepetitionsWithNoWork > 2)
                doBackoff_for_TooLongWithNoWork(numRepetitionsWithNoWork, &seed1, &seed2);
            // A sleeper due later is work still to come.
            if (numRepetitionsWithNoWork > 10 && kiv_serv_earliest_due() == UINT64_MAX) return nullptr;
        } else {
            pause_before_next_look(idlePauses);
            int64_t now = now_ns();
            if (idleSince == 0) {
                idleSince = now;
            } else if (now - idleSince > kSpinBeforeRestNs) {
                kiv_rest_until_woken(&work_for_resting_core, animSlot);
                idleSince = 0;
                idlePauses = 1;
            } else if (now - idleSince > kYieldAfterNs) {
                sched_yield();
            }
        }
        // A slave that handed its slot over left the next one placed in it:
        // no master pass is due (the hand-overs are bounded, as refills).
        do {
            SlaveVP *next = kiv_load(animSlot->slaveAssignedToSlot, std::memory_order_acquire);
            kiv_wait_until_slave_left_stack(next);
            kiv_switch_into_slave(next);
            kiv_observe_slave_back();
        } while (kiv_note_handed_over_slave(kiv_this_core_state()));
    }
}

__thread int32 kivThisCore __attribute__((tls_model("initial-exec"))) = 0;
__thread KivCoreState *kivThisCoreState __attribute__((tls_model("initial-exec"))) = nullptr;

static uint32 draw_seed() { return static_cast<uint32>(std::rand() % 1000); }

extern "C" KIV_API void *coreController(void *paramsIn) {
    kiv_catch_slave_faults_on_this_thread();
    uint32 seed1 = draw_seed();
    uint32 seed2 = draw_seed();
    unsigned int coreNum = static_cast<ThdParams *>(paramsIn)->coreNum;
    recordCoreCtlrReturnLabelAddr(&_KivTopEnv->coreCtlrReturnPt);
    // Start-up placed the idle slave; a shutdown slave placed before this
    // thread got here must stay in place.
    AnimSlot *animSlot = _KivTopEnv->allAnimSlots[coreNum];
    kiv_set_this_core(static_cast<int32>(coreNum));
    kivThisCoreState = kiv_core_state(static_cast<int32>(coreNum));
    kiv_observe_core_starts(static_cast<int32>(coreNum));
    name_thread(coreNum);
    pin_to_core(coreNum);
    wait_for_first_process();
    return animate_slot<false>(animSlot, seed1, seed2);
}

// Called from coreCtlr_Seq (Kiv__primitives_asm.S), which saves every
// callee-saved register so that asmTerminateCoreCtlrSeq can return from it.
extern "C" void *Kiv_int__coreCtlr_Seq_loop() {
    uint32 seed1 = draw_seed();
    uint32 seed2 = draw_seed();
    recordCoreCtlrReturnLabelAddr(&_KivTopEnv->coreCtlrReturnPt);
    AnimSlot *animSlot = _KivTopEnv->allAnimSlots[0];
    kiv_set_this_core(0);
    SlaveVP *idle = _KivTopEnv->idleSlv[0];
    Kiv_int__put_slave_into_slot(idle, animSlot);
    animSlot->needsWorkAssigned = 1;
    return animate_slot<true>(animSlot, seed1, seed2);
}

extern "C" KIV_API void endOSThreadFn(void *, SlaveVP *animatingSlv) {
    asmTerminateCoreCtlrSeq(animatingSlv);
}
