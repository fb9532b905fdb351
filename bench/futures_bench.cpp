// What a request costs a task, on one core, with the Futures language:
//
// - futures_leaves: the seed spawns a batch of tasks that only compute and
//   end, then waits for each future.  The tasks run on the core's task slave
//   and never become slaves.
// - futures_waiting_tasks: the seed spawns a batch of tasks that each spawn a
//   leaf and wait for its future.  A task's first request (its spawn) turns
//   it into a slave of its own, with a stack.
//
// Items are tasks: a waiting task and its leaf count as two.
#include <benchmark/benchmark.h>
#include "langlets/Futures/Futures.h"
#include "support/run_in_process.h"

namespace {

constexpr int kBatch = 512;

void *leaf(void *arg, SlaveVP *) { return arg; }

void *spawnAndWait(void *arg, SlaveVP *self) { return Fut__wait(Fut__spawn(&leaf, arg, self), self); }

template <FutFn task, int kTasksEach>
void batchSeed(void *data, SlaveVP *seed) {
    benchmark::State &state = kivbench::stateOf(data);
    Fut__start(seed);
    FutFuture *futures[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) futures[i] = Fut__spawn(task, nullptr, seed);
        for (int i = 0; i < kBatch; ++i) Fut__wait(futures[i], seed);
    }
    state.SetItemsProcessed(state.iterations() * kBatch * kTasksEach);
    Kiv__end_seedVP(seed);
}

void futures_leaves(benchmark::State &state) { kivbench::runInProcess(&batchSeed<&leaf, 1>, state); }
void futures_waiting_tasks(benchmark::State &state) { kivbench::runInProcess(&batchSeed<&spawnAndWait, 2>, state); }

BENCHMARK(futures_leaves);
BENCHMARK(futures_waiting_tasks);

} // namespace

BENCHMARK_MAIN();
