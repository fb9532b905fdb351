// Slave create -> run -> end, one at a time: the seed asks the test language
// for a slave whose birth function ends it at once; the language takes it
// from the runtime's recycle queue, so after the first one no slave or stack
// is allocated.  Beside Boost.Fiber create + join (its default stack, and a
// pool of 32 KiB stacks like the runtime's) and pthread_create + join.
#include <benchmark/benchmark.h>
#include <boost/fiber/all.hpp>
#include <pthread.h>
#include "testlang.h"
#include "support/ratio_report.h"
#include "support/run_in_process.h"

namespace {

void endAtOnce(void *, SlaveVP *self) { testlang_end_slave(self); }

// The new slave is queued before its creator, so it runs and ends before the
// creator's call returns.
void slaveSeed(void *data, SlaveVP *seed) {
    benchmark::State &state = kivbench::stateOf(data);
    testlang_start(seed);
    for (auto _ : state) testlang_create_slave(&endAtOnce, nullptr, seed);
    Kiv__end_seedVP(seed);
}

void kivSlaves(benchmark::State &state) { kivbench::runInProcess(&slaveSeed, state); }

void boostFiberCreateJoin(benchmark::State &state) {
    for (auto _ : state) {
        boost::fibers::fiber f([] {});
        f.join();
    }
}

void boostFiberPooledCreateJoin(benchmark::State &state) {
    boost::fibers::pooled_fixedsize_stack stacks(32768);
    for (auto _ : state) {
        boost::fibers::fiber f(std::allocator_arg, stacks, [] {});
        f.join();
    }
}

void *nothing(void *) { return nullptr; }

void pthreadCreateJoin(benchmark::State &state) {
    for (auto _ : state) {
        pthread_t t;
        pthread_create(&t, nullptr, &nothing, nullptr);
        pthread_join(t, nullptr);
    }
}

} // namespace

int main(int argc, char **argv) {
    return kivbench::run(argc, argv,
                         {
                             {"slave_create_end", "create + run + end one", &kivSlaves,
                              {{"boost_fiber", &boostFiberCreateJoin, 0.15},
                               {"boost_fiber_pooled", &boostFiberPooledCreateJoin, 0},
                               {"pthread", &pthreadCreateJoin, 0}}},
                         });
}
