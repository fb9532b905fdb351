// Futures through the running runtime: values handed over whether the wait
// comes before or after the task's end, fork-join trees whose tasks wait
// (and so become slaves), processes side by side each with its own state,
// futures nobody waits for, and the fatal misuses.  On 1, 2 and 4 cores.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include "Futures.h"
#include "fatal_seeds.h"
#include "sanitized.h"

namespace {

void *arg_of(intptr_t v) { return reinterpret_cast<void *>(v); }
intptr_t value_of(void *p) { return reinterpret_cast<intptr_t>(p); }

struct SeedRun {
    intptr_t input = 0;
    intptr_t result = -1;
};

// Runs seed as the seed of `processes` processes at once, each given its own
// SeedRun, on a freshly started runtime with `cores` cores.
void runSeeds(BirthFnPtr seed, SeedRun *runs, int processes, int cores) {
    Kiv__start_with_num_cores(cores);
    KivProcess *started[4];
    for (int i = 0; i < processes; ++i) started[i] = Kiv__create_process(seed, &runs[i]);
    for (int i = 0; i < processes; ++i) Kiv__wait_for_process_to_end(started[i]);
    Kiv__shutdown();
}

void *squareOf(void *arg, SlaveVP *) { return arg_of(value_of(arg) * value_of(arg)); }

// A task that spawns and waits: on the first request it becomes a slave.
void *fib(void *arg, SlaveVP *self) {
    const intptr_t n = value_of(arg);
    if (n < 2) return arg;
    FutFuture *a = Fut__spawn(fib, arg_of(n - 1), self);
    FutFuture *b = Fut__spawn(fib, arg_of(n - 2), self);
    return arg_of(value_of(Fut__wait(b, self)) + value_of(Fut__wait(a, self)));
}

void fibSeed(void *data, SlaveVP *self) {
    auto *run = static_cast<SeedRun *>(data);
    Fut__start(self);
    run->result = value_of(Fut__wait(Fut__spawn(fib, arg_of(run->input), self), self));
    Kiv__end_seedVP(self);
}

class OnCores : public ::testing::TestWithParam<int> {};

// The seed waits for the first future before any task has run (its task
// ends later and hands the value to the waiter) and for the others after
// theirs have ended (the value waits in the future).
TEST_P(OnCores, HandsEveryValueToItsWaiter) {
    constexpr int kTasks = 64;
    SeedRun run;
    runSeeds([](void *data, SlaveVP *self) {
        Fut__start(self);
        FutFuture *futures[kTasks];
        for (int i = 0; i < kTasks; ++i) futures[i] = Fut__spawn(squareOf, arg_of(i), self);
        intptr_t sum = 0;
        for (int i = 0; i < kTasks; ++i) sum += value_of(Fut__wait(futures[i], self)) == i * i;
        static_cast<SeedRun *>(data)->result = sum;
        Kiv__end_seedVP(self);
    }, &run, 1, GetParam());
    EXPECT_EQ(run.result, kTasks);
}

TEST_P(OnCores, ComputesAForkJoinTreeOfWaitingTasks) {
    SeedRun run;
    run.input = scaled(18, 12);
    runSeeds(fibSeed, &run, 1, GetParam());
    EXPECT_EQ(run.result, kSanitized ? 144 : 2584);
}

// Each process has its own environment, queues and futures.
TEST_P(OnCores, KeepsProcessesApart) {
    SeedRun runs[3];
    for (int i = 0; i < 3; ++i) runs[i].input = 10 + i;
    runSeeds(fibSeed, runs, 3, GetParam());
    EXPECT_EQ(runs[0].result, 55);
    EXPECT_EQ(runs[1].result, 89);
    EXPECT_EQ(runs[2].result, 144);
}

// Futures nobody waits for are freed with the language (the leak checker of
// the sanitizer build watches this).
TEST_P(OnCores, EndsWithFuturesNobodyWaitedFor) {
    SeedRun run;
    runSeeds([](void *data, SlaveVP *self) {
        Fut__start(self);
        for (int i = 0; i < 16; ++i) Fut__spawn(squareOf, arg_of(i), self);
        static_cast<SeedRun *>(data)->result = 0;
        Kiv__end_seedVP(self);
    }, &run, 1, GetParam());
    EXPECT_EQ(run.result, 0);
}

INSTANTIATE_TEST_SUITE_P(Cores, OnCores, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return std::to_string(info.param); });

// ---- fatal misuse --------------------------------------------------------------

void *waitOn(void *future, SlaveVP *self) { return Fut__wait(static_cast<FutFuture *>(future), self); }

// On one core the spawner goes on first and tasks run last in, first out:
// the seed waits for the fib task, then the second waiter's task runs.
const FatalSeed misuses[] = {
    {"StartTwice",
     [](void *, SlaveVP *self) {
         Fut__start(self);
         Fut__start(self);
     },
     "Fut__start: the language is already started in this process\n"},
    {"SpawnBeforeStart", [](void *, SlaveVP *self) { Fut__spawn(squareOf, nullptr, self); },
     "language 0x46555455 is not started in this process\n"},
    {"TwoWaitersOfOneFuture",
     [](void *, SlaveVP *self) {
         Fut__start(self);
         FutFuture *f = Fut__spawn(fib, arg_of(5), self);
         Fut__spawn(waitOn, f, self);
         Fut__wait(f, self);
     },
     "Fut__wait: another slave already waits for this future\n"},
};

class Fatal : public ::testing::TestWithParam<FatalSeed> {};

TEST_P(Fatal, PrintsItsMessageAndExitsWithOne) {
    expect_fatal_seed(GetParam(), 1);
}

INSTANTIATE_TEST_SUITE_P(Misuses, Fatal, ::testing::ValuesIn(misuses), &fatal_seed_name);

} // namespace
