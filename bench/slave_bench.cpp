// Slave create -> run -> end: the seed asks the test language for slaves
// whose birth function ends them at once, then waits for them to end.  The
// language takes each from the runtime's recycle queue, so after the first
// round no slave or stack is allocated.  Beside Boost.Fiber create + join
// (its default stack, and a pool of 32 KiB stacks like the runtime's) and
// pthread_create + join.  Time per slave, fiber or thread.
//
// Two shapes, the same on every side: one at a time (create one, wait for
// it), and batches of 64 (create 64, then wait for them all).  They differ
// for the peers: one at a time, the allocator hands Boost.Fiber the stack it
// was just given back; with 64 stacks alive at once the heap grows past its
// trim threshold and its pages are given back and faulted in again for
// every batch.
//
// A third case makes slaves with stacks of their own, as when the recycle
// queue is empty: 256 at a time, on the application thread of a runtime
// started afresh for each batch and with no process, so that no master runs
// meanwhile; the shutdown that frees them is not timed, and after it the
// allocator gives its free memory back, so that every batch's stacks are new
// pages, as a program's are when it first makes that many slaves.  Beside
// Boost.Context's stacks of the same size, with and without a guard page,
// each written to where a first frame would go.
#include <benchmark/benchmark.h>
#include <boost/context/fixedsize_stack.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/fiber/all.hpp>
#include <malloc.h>
#include <pthread.h>
#include "Kiv__structs__int.h"
#include "testlang.h"
#include "support/collect.h"
#include "support/ratio_report.h"
#include "support/run_in_process.h"

namespace {

void endAtOnce(void *, SlaveVP *self) { testlang_end_slave(self); }

// The creator goes on first (the language resumes it in the services
// language, which the master asks before the test language); the slaves run
// when it waits.
template <int batch>
void slaveSeed(void *data, SlaveVP *seed) {
    benchmark::State &state = kivbench::stateOf(data);
    testlang_start(seed);
    {
        kivbench::Collected collected(state);
        while (state.KeepRunningBatch(batch)) {
            for (int i = 0; i < batch; ++i) testlang_create_slave(&endAtOnce, nullptr, seed);
            testlang_wait_for_work_to_end(seed);
        }
    }
    Kiv__end_seedVP(seed);
}

template <int batch>
void kivSlaves(benchmark::State &state) {
    kivbench::runInProcess(&slaveSeed<batch>, state);
}

template <int batch>
void boostFiberCreateJoin(benchmark::State &state) {
    boost::fibers::fiber fibers[batch];
    kivbench::Collected collected(state);
    while (state.KeepRunningBatch(batch)) {
        for (auto &f : fibers) f = boost::fibers::fiber([] {});
        for (auto &f : fibers) f.join();
    }
}

template <int batch>
void boostFiberPooledCreateJoin(benchmark::State &state) {
    boost::fibers::pooled_fixedsize_stack stacks(32768);
    boost::fibers::fiber fibers[batch];
    kivbench::Collected collected(state);
    while (state.KeepRunningBatch(batch)) {
        for (auto &f : fibers) f = boost::fibers::fiber(std::allocator_arg, stacks, [] {});
        for (auto &f : fibers) f.join();
    }
}

void *nothing(void *) { return nullptr; }

template <int batch>
void pthreadCreateJoin(benchmark::State &state) {
    pthread_t threads[batch];
    kivbench::Collected collected(state);
    while (state.KeepRunningBatch(batch)) {
        for (auto &t : threads) pthread_create(&t, nullptr, &nothing, nullptr);
        for (auto &t : threads) pthread_join(t, nullptr);
    }
}

// Slaves made, and stacks taken, in batches that stay alive together; only
// the making is timed.
constexpr int kNewBatch = 256;

void kivNewSlaves(benchmark::State &state) {
    kivbench::Collected collected(state);
    while (state.KeepRunningBatch(kNewBatch)) {
        state.PauseTiming();
        Kiv__start();
        state.ResumeTiming();
        for (int i = 0; i < kNewBatch; ++i) Kiv_int__create_slaveVP_helper(&endAtOnce, nullptr);
        state.PauseTiming();
        Kiv__shutdown();
        malloc_trim(0);
        state.ResumeTiming();
    }
}

template <typename StackAllocator>
void boostStacks(benchmark::State &state) {
    StackAllocator stacks(32768);
    boost::context::stack_context made[kNewBatch];
    kivbench::Collected collected(state);
    while (state.KeepRunningBatch(kNewBatch)) {
        for (auto &stack : made) {
            stack = stacks.allocate();
            static_cast<char *>(stack.sp)[-64] = 1; // the first frame, as a slave's birth frame
        }
        state.PauseTiming();
        for (auto &stack : made) stacks.deallocate(stack);
        malloc_trim(0);
        state.ResumeTiming();
    }
}

template <int batch>
kivbench::Case shape(const char *name) {
    return {name,
            "create + run + end one slave",
            &kivSlaves<batch>,
            {{"boost_fiber", &boostFiberCreateJoin<batch>, 0.15},
             {"boost_fiber_pooled", &boostFiberPooledCreateJoin<batch>, 0},
             {"pthread", &pthreadCreateJoin<batch>, 0}}};
}

} // namespace

int main(int argc, char **argv) {
    return kivbench::run(argc, argv,
                         {shape<1>("slave_create_end_single"), shape<64>("slave_create_end_batch64"),
                          {"slave_new_stack",
                           "make one slave with a new stack",
                           &kivNewSlaves,
                           {{"boost_protected_stack", &boostStacks<boost::context::protected_fixedsize_stack>, 0},
                            {"boost_fixedsize_stack", &boostStacks<boost::context::fixedsize_stack>, 0}}}});
}
