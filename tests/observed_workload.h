// A workload of known size through the test language, for the statistics
// and trace tests: the seed yields, makes slaves and tasks, some tasks send
// a request before their end, and the seed waits for all of it to end.
#ifndef KIV_TESTS_OBSERVED_WORKLOAD_H
#define KIV_TESTS_OBSERVED_WORKLOAD_H

#include "testlang.h"

struct Workload {
    int yields;       // language requests of the seed
    int slaves;       // slaves made, each ending at once
    int tasks;        // tasks that end at once
    int askingTasks;  // tasks that yield once, and so get a slave of their own, then end
};

inline void workload_end_task(void *, SlaveVP *slave) { testlang_end_task(slave); }

inline void workload_asking_task(void *, SlaveVP *slave) {
    testlang_yield(slave);
    testlang_end_task(slave);
}

inline void workload_end_slave(void *, SlaveVP *slave) { testlang_end_slave(slave); }

inline void workload_seed(void *data, SlaveVP *seed) {
    const Workload &w = *static_cast<Workload *>(data);
    testlang_start(seed);
    for (int i = 0; i < w.yields; ++i) testlang_yield(seed);
    for (int i = 0; i < w.slaves; ++i) testlang_create_slave(&workload_end_slave, nullptr, seed);
    for (int i = 0; i < w.tasks; ++i) testlang_create_task(&workload_end_task, nullptr, seed);
    for (int i = 0; i < w.askingTasks; ++i) testlang_create_task(&workload_asking_task, nullptr, seed);
    testlang_wait_for_work_to_end(seed);
    Kiv__end_seedVP(seed);
}

// Runs the workload as one process and waits for its end.
inline void run_workload(Workload &w) { Kiv__wait_for_process_to_end(Kiv__create_process(&workload_seed, &w)); }

#endif
