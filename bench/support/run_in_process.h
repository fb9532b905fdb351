// Runs a benchmark's loop inside a Kiv process: a fresh runtime, one process
// whose seed slave runs the benchmark::State loop on the core controller's
// thread, the application thread waiting for the process, and the runtime
// shut down again.  No core controller is left spinning while the peers run.
#ifndef KIV_BENCH_RUN_IN_PROCESS_H
#define KIV_BENCH_RUN_IN_PROCESS_H

#include <benchmark/benchmark.h>
#include <sched.h>
#include "Kiv.h"

namespace kivbench {

// seed(&state, seedSlave) runs the whole State loop and ends the process
// (Kiv__end_seedVP); the timer is started and stopped by the loop itself, on
// the core controller's thread, so start-up and shutdown are not timed.
//
// The core controller pins itself to the first processor it may run on, so
// on a shared machine every Kiv program not told otherwise lands on
// processor 0.  It inherits its allowed set from the thread that starts it:
// here, the processor that the scheduler gave the benchmark thread.
inline void runInProcess(BirthFnPtr seed, benchmark::State &state) {
    cpu_set_t allowed, here;
    sched_getaffinity(0, sizeof allowed, &allowed);
    CPU_ZERO(&here);
    CPU_SET(sched_getcpu(), &here);
    sched_setaffinity(0, sizeof here, &here);
    Kiv__start();
    sched_setaffinity(0, sizeof allowed, &allowed);
    KivProcess *process = Kiv__create_process(seed, &state);
    Kiv__wait_for_process_to_end(process);
    Kiv__shutdown();
}

inline benchmark::State &stateOf(void *data) { return *static_cast<benchmark::State *>(data); }

} // namespace kivbench

#endif
