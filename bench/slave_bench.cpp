// Slave create -> run -> end: the seed asks the test language for a batch of
// slaves whose birth function ends them at once, then waits for them to end.
// The language takes each from the runtime's recycle queue, so after the
// first batch no slave or stack is allocated.  Beside Boost.Fiber create +
// join (its default stack, and a pool of 32 KiB stacks like the runtime's)
// and pthread_create + join, in batches of the same size.  Time per slave.
#include <benchmark/benchmark.h>
#include <boost/fiber/all.hpp>
#include <pthread.h>
#include "testlang.h"
#include "support/collect.h"
#include "support/ratio_report.h"
#include "support/run_in_process.h"

namespace {

// The creator goes on first (the language resumes it in the services
// language, which the master asks before the test language); the slaves run
// when it waits.
constexpr int kBatch = 64;

void endAtOnce(void *, SlaveVP *self) { testlang_end_slave(self); }

void slaveSeed(void *data, SlaveVP *seed) {
    benchmark::State &state = kivbench::stateOf(data);
    testlang_start(seed);
    {
        kivbench::Collected collected(state);
        while (state.KeepRunningBatch(kBatch)) {
            for (int i = 0; i < kBatch; ++i) testlang_create_slave(&endAtOnce, nullptr, seed);
            testlang_wait_for_work_to_end(seed);
        }
    }
    Kiv__end_seedVP(seed);
}

void kivSlaves(benchmark::State &state) { kivbench::runInProcess(&slaveSeed, state); }

void boostFiberCreateJoin(benchmark::State &state) {
    boost::fibers::fiber fibers[kBatch];
    kivbench::Collected collected(state);
    while (state.KeepRunningBatch(kBatch)) {
        for (auto &f : fibers) f = boost::fibers::fiber([] {});
        for (auto &f : fibers) f.join();
    }
}

void boostFiberPooledCreateJoin(benchmark::State &state) {
    boost::fibers::pooled_fixedsize_stack stacks(32768);
    boost::fibers::fiber fibers[kBatch];
    kivbench::Collected collected(state);
    while (state.KeepRunningBatch(kBatch)) {
        for (auto &f : fibers) f = boost::fibers::fiber(std::allocator_arg, stacks, [] {});
        for (auto &f : fibers) f.join();
    }
}

void *nothing(void *) { return nullptr; }

void pthreadCreateJoin(benchmark::State &state) {
    pthread_t threads[kBatch];
    kivbench::Collected collected(state);
    while (state.KeepRunningBatch(kBatch)) {
        for (auto &t : threads) pthread_create(&t, nullptr, &nothing, nullptr);
        for (auto &t : threads) pthread_join(t, nullptr);
    }
}

} // namespace

int main(int argc, char **argv) {
    return kivbench::run(argc, argv,
                         {
                             {"slave_create_end", "create + run + end one slave", &kivSlaves,
                              {{"boost_fiber", &boostFiberCreateJoin, 0.15},
                               {"boost_fiber_pooled", &boostFiberPooledCreateJoin, 0},
                               {"pthread", &pthreadCreateJoin, 0}}},
                         });
}
