// Internal: what the master keeps per core, and the passes of each core's
// master, by which the runtime knows when no master can still be looking at
// a record it is about to give back.
#ifndef KIV__CORE_STATE_H
#define KIV__CORE_STATE_H

#include <cstddef>
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"

// A unit of a language with lanes made ready while a request is handled,
// held back until the handling is over (Kiv__lanes.h).
struct KivHeldUnit {
    KivLangEnv *proto;
    SlaveVP *slave;
    void *task;
    bool countTask; // the task of a create request, counted live at its put
    int32 laneCore; // whose lane takes it; -1: this core's
};
constexpr int kKivMaxHeldUnits = 64;

// A core refills its slot from the process it has just served (in its
// master, or by a task slave going on with its lane's next task), whose
// next unit is likely in its caches, this many times in a row; then it goes
// on round the table, so that a process whose slaves keep asking cannot
// keep the others from every core.  Each turn moves the core to another process
// (and its lock and records to this core): with 16, cores that each served
// a process of their own swapped them so often that four cores did little
// more than one; 256 requests are still a few tens of microseconds.
constexpr int32 kKivMaxRefillsInARow = 256;

// Entries are a multiple of 128 bytes apart, so no two cores' fields share
// a line whatever the table's alignment.
struct KivCoreState {
    int32 processIdx;       // this core's last pick in its round robin over processes
    int32 refillsInARow;    // from the process just served (AnimationMaster.cpp)
    SlaveVP *shutdownSlave; // placed by the shutdown, taken by the core controller
    uint32_t passes;        // odd while the core's master runs
    uint64_t lastStealAt;   // when the core last looked at other cores' lanes (Kiv__lanes.cpp)
    uint64_t lastPutWakeAt; // when a unit put into its lane last woke a resting core (Kiv__lanes.cpp)
    SlaveVP *handedOver;    // left its stack for the lane's next unit; its core controller notes it (Kiv__requests_here.cpp)
    int8 pad1[16];
    // Read and written by the cores that place new slaves, on a line apart
    // from the fields above, which the core writes on every request.
    uint64_t drySince;      // when the core's master first found no work of its own, 0 while it has some (Kiv__lanes.cpp)
    uint64_t chosenAt;      // when a core placing a new slave last chose this one (Kiv__lanes.cpp)
    int32 rests;            // 1 while the core controller rests (Kiv__parking.cpp)
    int8 pad2[44];
    KivHeldUnit held[kKivMaxHeldUnits];
};
static_assert(offsetof(KivCoreState, drySince) == 64 && offsetof(KivCoreState, held) == 128);
static_assert(sizeof(KivCoreState) % 128 == 0);

// One entry per core, and one more for the stall watchdog, whose looks are
// passes too.
inline KivCoreState *kiv_core_state(int32 core) { return &_KivTopEnv->coreStates[core]; }
inline KivCoreState *kiv_watchdog_state() { return kiv_core_state(_KivTopEnv->num_cores); }
// This thread's entry, with no look at the top environment: a core
// controller keeps its own in a thread-local word from its start (the word
// dies with the thread, before its runtime's table); other threads have the
// first core's, as kiv_this_core() says.
extern __thread KivCoreState *kivThisCoreState __attribute__((tls_model("initial-exec")));
inline KivCoreState *kiv_this_core_state() {
    KivCoreState *mine = kivThisCoreState;
    return mine != nullptr ? mine : kiv_core_state(kiv_this_core());
}

// Read by other cores that place new slaves (kiv_lane_of_a_dry_core).
inline bool kiv_core_rests(const KivCoreState *core) { return kiv_load(core->rests, std::memory_order_relaxed) != 0; }
inline void kiv_note_not_dry(KivCoreState *core) {
    if (core->drySince != 0) kiv_store(core->drySince, uint64_t{0}, std::memory_order_relaxed);
}

// Around each pass of a core's master.  Plain stores on the core's own line;
// the waiter below makes them visible with a process-wide barrier.
inline void kiv_master_pass_begins(KivCoreState *core) {
    kiv_store(core->passes, core->passes + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
inline void kiv_master_pass_ends(KivCoreState *core) {
    kiv_store(core->passes, core->passes + 1, std::memory_order_release);
}

// Returns once every master pass that may have found the process (in the
// table it has left, or through one of its slaves) is over.
void kiv_wait_until_no_master_sees(KivProcess *process);
// At start-up: lets the waiter above use the cheap process-wide barrier.
void kiv_prepare_master_pass_barrier();

#endif
