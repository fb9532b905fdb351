// The C++ layer (Pipes.hpp) beside the C interface it wraps, on one core, in
// the same run: each case's first side goes through the layer, its peer does
// the same work through Pipes.h with a C function.
//
// - spawn_join: batches of tasks that each add one to a counter, spawned by
//   the seed and joined.  The lambda captures the counter by reference, one
//   pointer, so it travels in the task's argument word (target 1.1x).
// - spawn_join_boxed: the same with a lambda of three references, which the
//   layer moves to the heap and frees after the run (no target: the figure
//   shows what the allocation costs).
// - channel_round_trip: the seed and a slave bounce an int over two channels,
//   channel<int> against PipesChannel with the int's address (target 1.1x).
#include <benchmark/benchmark.h>
#include "langlets/Pipes/Pipes.hpp"
#include "support/ratio_report.h"
#include "support/run_in_process.h"

namespace {

constexpr int kBatch = 1000;

// ---- spawn and join ---------------------------------------------------------------

void addOne(void *counter, SlaveVP *) { ++*static_cast<long *>(counter); }

struct Counters {
    long a = 0, b = 0, c = 0;
};

void addToAll(void *counters, SlaveVP *) {
    auto *all = static_cast<Counters *>(counters);
    ++all->a;
    ++all->b;
    ++all->c;
}

template <typename Spawn>
void spawnJoinLoop(benchmark::State &state, SlaveVP *self, Spawn spawn) {
    Pipes__start(self);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) spawn();
        Pipes__join(self);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    Pipes__end(self);
    Kiv__end_seedVP(self);
}

void lambdaSeed(void *data, SlaveVP *self) {
    long counter = 0;
    spawnJoinLoop(kivbench::stateOf(data), self, [&] { kiv::pipes::spawn([&counter] { ++counter; }, self); });
    benchmark::DoNotOptimize(counter);
}

void cSeed(void *data, SlaveVP *self) {
    long counter = 0;
    spawnJoinLoop(kivbench::stateOf(data), self, [&] { Pipes__spawn(&addOne, &counter, self); });
    benchmark::DoNotOptimize(counter);
}

void boxedLambdaSeed(void *data, SlaveVP *self) {
    long a = 0, b = 0, c = 0;
    spawnJoinLoop(kivbench::stateOf(data), self, [&] {
        kiv::pipes::spawn([&a, &b, &c] {
            ++a;
            ++b;
            ++c;
        }, self);
    });
    benchmark::DoNotOptimize(a + b + c);
}

void boxedCSeed(void *data, SlaveVP *self) {
    Counters counters;
    spawnJoinLoop(kivbench::stateOf(data), self, [&] { Pipes__spawn(&addToAll, &counters, self); });
    benchmark::DoNotOptimize(counters);
}

// ---- channels --------------------------------------------------------------------------

struct CPair {
    PipesChannel *there, *back;
};

void cPong(void *arg, SlaveVP *self) {
    auto *pair = static_cast<CPair *>(arg);
    for (;;) {
        int *ball = static_cast<int *>(Pipes__receive(pair->there, self));
        if (*ball < 0) return;
        Pipes__send(pair->back, ball, self);
    }
}

void cChannelSeed(void *data, SlaveVP *self) {
    benchmark::State &state = kivbench::stateOf(data);
    Pipes__start(self);
    CPair pair{Pipes__make_channel(self), Pipes__make_channel(self)};
    Pipes__create_slave(&cPong, &pair, self);
    int ball = 0;
    for (auto _ : state) {
        Pipes__send(pair.there, &ball, self);
        benchmark::DoNotOptimize(Pipes__receive(pair.back, self));
    }
    ball = -1;
    Pipes__send(pair.there, &ball, self);
    Pipes__end(self);
    Kiv__end_seedVP(self);
}

void lambdaChannelSeed(void *data, SlaveVP *self) {
    benchmark::State &state = kivbench::stateOf(data);
    kiv::pipes::start(self);
    kiv::pipes::channel<int> there(self), back(self);
    // Two channels are wider than a pointer: this callable is boxed, once;
    // every round trip carries its int inside the message word.
    kiv::pipes::create_slave([there, back](SlaveVP *s) mutable {
        for (int ball; (ball = there.receive(s)) >= 0;) back.send(ball, s);
    }, self);
    for (auto _ : state) {
        there.send(1, self);
        benchmark::DoNotOptimize(back.receive(self));
    }
    there.send(-1, self);
    kiv::pipes::end(self);
    Kiv__end_seedVP(self);
}

void run(BirthFnPtr seed, benchmark::State &state) { kivbench::runInProcess(seed, state); }

void lambdaTasks(benchmark::State &state) { run(&lambdaSeed, state); }
void cTasks(benchmark::State &state) { run(&cSeed, state); }
void boxedLambdaTasks(benchmark::State &state) { run(&boxedLambdaSeed, state); }
void boxedCTasks(benchmark::State &state) { run(&boxedCSeed, state); }
void lambdaChannel(benchmark::State &state) { run(&lambdaChannelSeed, state); }
void cChannel(benchmark::State &state) { run(&cChannelSeed, state); }

} // namespace

int main(int argc, char **argv) {
    return kivbench::run(argc, argv,
                         {
                             {"spawn_join", "1000 tasks", &lambdaTasks, {{"c_function", &cTasks, 1.1}}, "lambda"},
                             {"spawn_join_boxed", "1000 tasks", &boxedLambdaTasks, {{"c_function", &boxedCTasks, 0}},
                              "lambda"},
                             {"channel_round_trip", "round trip", &lambdaChannel, {{"c_channel", &cChannel, 1.1}},
                              "typed_channel"},
                         });
}
