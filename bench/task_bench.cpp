// Task create -> run -> end on one core: batches of empty tasks that end
// themselves, created by the seed through the test language, beside oneTBB
// (a task_group in a one-thread task_arena) and OpenMP tasks in a team of one
// thread, each with the same batches.  Time per task.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include "testlang.h"
#include "support/collect.h"
#include "support/ratio_report.h"
#include "support/run_in_process.h"

namespace {

// Tasks wait in the language's ready queue while the seed creates the batch
// (the assigner prefers ready slaves), then run one after the other while
// the seed waits for them.
constexpr int kBatch = 1000;

void endAtOnce(void *, SlaveVP *slotSlave) { testlang_end_task(slotSlave); }

void taskSeed(void *data, SlaveVP *seed) {
    benchmark::State &state = kivbench::stateOf(data);
    testlang_start(seed);
    {
        kivbench::Collected collected(state);
        while (state.KeepRunningBatch(kBatch)) {
            for (int i = 0; i < kBatch; ++i) testlang_create_task(&endAtOnce, nullptr, seed);
            testlang_wait_for_work_to_end(seed);
        }
    }
    Kiv__end_seedVP(seed);
}

void kivTasks(benchmark::State &state) { kivbench::runInProcess(&taskSeed, state); }

void tbbTasks(benchmark::State &state) {
    tbb::task_arena arena(1);
    arena.execute([&state] {
        tbb::task_group group;
        kivbench::Collected collected(state);
        while (state.KeepRunningBatch(kBatch)) {
            for (int i = 0; i < kBatch; ++i) group.run([] {});
            group.wait();
        }
    });
}

void openmpTasks(benchmark::State &state) {
#pragma omp parallel num_threads(1)
#pragma omp single
    {
        kivbench::Collected collected(state);
        while (state.KeepRunningBatch(kBatch)) {
            for (int i = 0; i < kBatch; ++i) {
#pragma omp task
                benchmark::ClobberMemory();
            }
#pragma omp taskwait
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    return kivbench::run(argc, argv,
                         {
                             {"task_create_run_end", "one empty task", &kivTasks,
                              {{"tbb_task_group", &tbbTasks, 1.0}, {"openmp_task", &openmpTasks, 0}}},
                         });
}
