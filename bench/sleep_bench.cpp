// Sleeping slaves on 2 cores: 10,000 slaves each sleep 10 ms, and an
// iteration lasts from the creation of the first until all have woken and
// ended (Kiv__wait_for_process_to_end).  Beside Boost.Fiber on 2 threads that
// share one ready queue, whose 10,000 fibers each this_fiber::sleep_for 10 ms.
// Kiv's must stay within 2 x 10 ms; the Kiv rows also show the longest any
// one sleeper slept (longest_sleep_ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Kiv.h"
#include "langlets/KivServ__wrapper_library.h"
#include "testlang.h"
#include "support/cores.h"
#include "support/ratio_report.h"
#include "support/shared_fibers.h"

namespace {

constexpr int kSleepers = 10000;
constexpr uint64 kSleepUs = 10000;

int cores = 2; // set by main to what the processors allow

// The longest any sleeper of an iteration slept: the bound holds for each
// sleeper from its own sleep, whatever the making of the 10,000 costs.
std::atomic<int64_t> longestSleepNs{0};

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void sleepAndEnd(void *, SlaveVP *slave) {
    const int64_t start = nowNs();
    KivServ__sleep_for(kSleepUs, slave);
    const int64_t slept = nowNs() - start;
    for (int64_t longest = longestSleepNs; slept > longest && !longestSleepNs.compare_exchange_weak(longest, slept);) {
    }
    testlang_end_slave(slave);
}

void makeSleepers(void *, SlaveVP *seed) {
    testlang_start(seed);
    for (int i = 0; i < kSleepers; ++i) testlang_create_slave(&sleepAndEnd, nullptr, seed);
    Kiv__end_seedVP(seed);
}

void sleepersKiv(benchmark::State &state) {
    Kiv__start_with_num_cores(cores);
    longestSleepNs = 0;
    for (auto _ : state) Kiv__wait_for_process_to_end(Kiv__create_process(&makeSleepers, nullptr));
    Kiv__shutdown();
    state.counters["longest_sleep_ms"] = double(longestSleepNs.load()) / 1e6;
}

void sleepersFibers(benchmark::State &state) {
    kivbench::withSharedFiberThreads(cores, [&] {
        std::vector<boost::fibers::fiber> fibers;
        fibers.reserve(kSleepers);
        for (auto _ : state) {
            for (int i = 0; i < kSleepers; ++i)
                fibers.emplace_back([] { boost::this_fiber::sleep_for(std::chrono::microseconds(kSleepUs)); });
            for (auto &f : fibers) f.join();
            fibers.clear();
        }
    });
}

} // namespace

int main(int argc, char **argv) {
    cores = kivbench::keepToQuietProcessors(2);
    if (cores < 2) std::printf("only %d processor: the runtime runs on %d core\n", cores, cores);
    const std::string name = kivbench::onCores("sleepers_10k_10ms", cores);
    return kivbench::run(argc, argv,
                         {
                             {.name = name.c_str(),
                              .unit = "10,000 slaves sleeping 10 ms",
                              .kiv = &sleepersKiv,
                              .peers = {{"boost_fiber_shared", &sleepersFibers, 0}},
                              .bound = 20e6},
                         });
}
