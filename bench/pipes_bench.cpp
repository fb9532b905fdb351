// Pipes on 1, 2, 4 and 8 cores beside peers with as many threads:
//
// - pipes_fan_out: N Pipes slaves (N = cores), each spawning 1024 empty
//   tasks and joining them, 8 times per iteration; beside oneTBB, a
//   tbb::task_group per spawner in a task_arena of N threads.  Tasks/s.
// - pipes_ping_pong_processes: one process per core, each with one pair of
//   Pipes slaves bouncing a message over two channels; beside N threads
//   each with its own pair of Boost.Fiber fibers under its own scheduler.
// - pipes_ping_pong_pairs: N such pairs in one process; beside N pairs of
//   fibers on N threads that share one ready queue (algo::shared_work).
//
// The fibers bounce their message over boost::fibers::unbuffered_channel,
// whose push returns once a pop has taken the value: the rendezvous of
// Pipes__send and Pipes__receive.  Messages/s count every message sent.
//
// The process is kept to the 8 least busy processors (support/cores.h);
// core counts beyond the processors it has are skipped.
#include <benchmark/benchmark.h>
#include <boost/fiber/all.hpp>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "langlets/Pipes/Pipes.h"
#include "support/cores.h"
#include "support/ratio_report.h"
#include "support/shared_fibers.h"
#include "support/tbb_arena.h"

namespace {

// ---- fan-out ----------------------------------------------------------------

constexpr int kTasksPerJoin = 1024;
constexpr int kJoinsPerSpawner = 8;

void nothing(void *, SlaveVP *) {}

void spawner(void *, SlaveVP *self) {
    for (int join = 0; join < kJoinsPerSpawner; ++join) {
        for (int i = 0; i < kTasksPerJoin; ++i) Pipes__spawn(&nothing, nullptr, self);
        Pipes__join(self);
    }
}

struct Run {
    benchmark::State *state;
    int cores;
};

void fanOutSeed(void *data, SlaveVP *seed) {
    auto *run = static_cast<Run *>(data);
    Pipes__start(seed);
    for (auto _ : *run->state) {
        for (int s = 0; s < run->cores; ++s) Pipes__create_slave(&spawner, nullptr, seed);
        Pipes__join(seed);
    }
    Pipes__end(seed);
    Kiv__end_seedVP(seed);
}

template <int n>
void fanOutKiv(benchmark::State &state) {
    Run run{&state, n};
    kivbench::runOnCores(n, &fanOutSeed, &run);
}

template <int n>
void fanOutTbb(benchmark::State &state) {
    kivbench::inTbbArena(n, [&] {
        for (auto _ : state)
            tbb::parallel_for(
                0, n,
                [](int) {
                    tbb::task_group group;
                    for (int join = 0; join < kJoinsPerSpawner; ++join) {
                        for (int i = 0; i < kTasksPerJoin; ++i) group.run([] {});
                        group.wait();
                    }
                },
                tbb::simple_partitioner());
    });
}

// ---- ping-pong --------------------------------------------------------------

constexpr int kRoundTripsPerPair = 4096;
constexpr int kMessagesPerPair = 2 * kRoundTripsPerPair;

struct Pair {
    PipesChannel *there = nullptr, *back = nullptr;
};

void ping(void *arg, SlaveVP *self) {
    auto *pair = static_cast<Pair *>(arg);
    int ball = 0;
    for (int i = 0; i < kRoundTripsPerPair; ++i) {
        Pipes__send(pair->there, &ball, self);
        Pipes__receive(pair->back, self);
    }
}

void pong(void *arg, SlaveVP *self) {
    auto *pair = static_cast<Pair *>(arg);
    for (int i = 0; i < kRoundTripsPerPair; ++i) Pipes__send(pair->back, Pipes__receive(pair->there, self), self);
}

void startPairs(std::vector<Pair> &pairs, SlaveVP *self) {
    for (Pair &pair : pairs) {
        pair.there = Pipes__make_channel(self);
        pair.back = Pipes__make_channel(self);
    }
}

// Every pair bounces its message kRoundTripsPerPair times, in slaves made
// for it; returns once they have all ended.
void bounceOnce(std::vector<Pair> &pairs, SlaveVP *self) {
    for (Pair &pair : pairs) {
        Pipes__create_slave(&ping, &pair, self);
        Pipes__create_slave(&pong, &pair, self);
    }
    Pipes__join(self);
}

// One process's seed: one pair, once.
void onePairSeed(void *, SlaveVP *seed) {
    Pipes__start(seed);
    std::vector<Pair> pairs(1);
    startPairs(pairs, seed);
    bounceOnce(pairs, seed);
    Pipes__end(seed);
    Kiv__end_seedVP(seed);
}

// Every iteration makes n processes of one pair each and waits for them.
template <int n>
void pingPongProcessesKiv(benchmark::State &state) {
    Kiv__start_with_num_cores(n);
    for (auto _ : state) {
        KivProcess *processes[n];
        for (KivProcess *&p : processes) p = Kiv__create_process(&onePairSeed, nullptr);
        for (KivProcess *p : processes) Kiv__wait_for_process_to_end(p);
    }
    Kiv__shutdown();
}

// One process whose seed keeps n pairs of channels and bounces every pair
// once per iteration.
void pairsSeed(void *data, SlaveVP *seed) {
    auto *run = static_cast<Run *>(data);
    Pipes__start(seed);
    std::vector<Pair> pairs(run->cores);
    startPairs(pairs, seed);
    for (auto _ : *run->state) bounceOnce(pairs, seed);
    Pipes__end(seed);
    Kiv__end_seedVP(seed);
}

template <int n>
void pingPongPairsKiv(benchmark::State &state) {
    Run run{&state, n};
    kivbench::runOnCores(n, &pairsSeed, &run);
}

using Channel = boost::fibers::unbuffered_channel<int *>;

struct FiberPair {
    Channel there, back;
};

// Starts the pair's two fibers on the calling thread; they run wherever its
// scheduler puts them.
void startFiberPair(FiberPair &pair, std::vector<boost::fibers::fiber> &fibers) {
    fibers.emplace_back([&pair] {
        int ball = 0;
        int *returned = nullptr;
        for (int i = 0; i < kRoundTripsPerPair; ++i) {
            pair.there.push(&ball);
            pair.back.pop(returned);
        }
    });
    fibers.emplace_back([&pair] {
        int *received = nullptr;
        for (int i = 0; i < kRoundTripsPerPair; ++i) {
            pair.there.pop(received);
            pair.back.push(received);
        }
    });
}

// A thread per pair, each with the default scheduler of its own: nothing
// shared between pairs, as between Kiv's processes.
template <int n>
void pingPongProcessesFibers(benchmark::State &state) {
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < n; ++t)
            threads.emplace_back([] {
                FiberPair pair;
                std::vector<boost::fibers::fiber> fibers;
                startFiberPair(pair, fibers);
                for (auto &f : fibers) f.join();
            });
        for (auto &t : threads) t.join();
    }
}

template <int n>
void pingPongPairsFibers(benchmark::State &state) {
    kivbench::withSharedFiberThreads(n, [&] {
        std::vector<std::unique_ptr<FiberPair>> pairs;
        for (int p = 0; p < n; ++p) pairs.push_back(std::make_unique<FiberPair>());
        for (auto _ : state) {
            std::vector<boost::fibers::fiber> fibers;
            for (auto &pair : pairs) startFiberPair(*pair, fibers);
            for (auto &f : fibers) f.join();
        }
    });
}

// ---- the cases -------------------------------------------------------------

template <int n>
void addCases(std::vector<kivbench::Case> &cases, std::deque<std::string> &names) {
    auto name = [&](const char *base) {
        names.push_back(kivbench::onCores(base, n));
        return names.back().c_str();
    };
    cases.push_back({name("pipes_fan_out"), "8 x 1024 tasks per core", &fanOutKiv<n>,
                     {{"tbb", &fanOutTbb<n>, 0}}, "kiv", 0.2});
    cases.push_back({name("pipes_ping_pong_processes"), "8 Ki messages per core", &pingPongProcessesKiv<n>,
                     {{"boost_fiber_per_thread", &pingPongProcessesFibers<n>, 0}}, "kiv", 0.2});
    cases.push_back({name("pipes_ping_pong_pairs"), "8 Ki messages per core", &pingPongPairsKiv<n>,
                     {{"boost_fiber_shared", &pingPongPairsFibers<n>, 0}}, "kiv", 0.2});
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<int> cores = kivbench::coreCountsWithin({1, 2, 4, 8}, kivbench::keepToQuietProcessors(8));
    std::deque<std::string> names; // the case names the cases point into
    std::vector<kivbench::Case> cases;
    kivbench::forEachCoreCount(cores, [&](auto n) { addCases<decltype(n)::value>(cases, names); });
    kivbench::Derived derived;
    derived.throughputs.push_back({"pipes_fan_out", "task", kTasksPerJoin * kJoinsPerSpawner, cores, {"tbb"},
                                   {{1, 0.5}, {2, 1.0}, {8, 1.0}}, {{2, 1.8}}, true});
    derived.throughputs.push_back({"pipes_ping_pong_processes", "message", kMessagesPerPair, cores,
                                   {"boost_fiber_per_thread"}, {}, {{2, 1.8}, {8, 5.0}}, true});
    derived.throughputs.push_back({"pipes_ping_pong_pairs", "message", kMessagesPerPair, cores,
                                   {"boost_fiber_shared"}, {}, {{2, 1.8}, {8, 4.0}}, true});
    return kivbench::run(argc, argv, cases, derived);
}
