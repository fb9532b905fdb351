// Running services code for real: a fresh runtime per call with one process,
// and the test language to give a seed further slaves.
#ifndef KIV_TESTS_SERVICES_HARNESS_H
#define KIV_TESTS_SERVICES_HARNESS_H

#include <vector>
#include "Kiv.h"
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "kivqueue.h"
#include "langlets/KivServ__wrapper_library.h"
#include "testlang.h"

// Starts the runtime, runs seed(data, seedSlave) as a process to its end and
// shuts the runtime down.
inline void run_process(BirthFnPtr seed, void *data) {
    Kiv__start();
    Kiv__wait_for_process_to_end(Kiv__create_process(seed, data));
    Kiv__shutdown();
}

// In a seed that has started the test language: creates count slaves running
// fn(data, slave), each ending with testlang_end_slave, and returns once all
// of them have ended.
inline void run_slaves(BirthFnPtr fn, void *data, int count, SlaveVP *seed) {
    for (int i = 0; i < count; ++i) testlang_create_slave(fn, data, seed);
    testlang_wait_for_work_to_end(seed);
}

// The slaves in the runtime's recycle queue, left in place; between a
// process's end and the shutdown.
inline std::vector<SlaveVP *> recycled_slaves() {
    std::vector<SlaveVP *> slaves;
    Kiv_int__get_master_lock();
    PrivQueueStruc *q = _KivTopEnv->slaveRecycleQ;
    for (int32 n = numInPrivQ(q); n > 0; --n) {
        slaves.push_back(static_cast<SlaveVP *>(readPrivQ(q)));
        writePrivQ(slaves.back(), q);
    }
    kiv_unlock(_KivTopEnv->masterLock);
    return slaves;
}

#endif
