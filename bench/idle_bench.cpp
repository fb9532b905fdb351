// The runtime with no work, on 4 cores (or as many processors as there are):
//
// - idle_cpu: the runtime started, one small process run to its end, then
//   the CPU time that the whole program uses over the next second of no work
//   (getrusage(RUSAGE_SELF)), in CPU-seconds per second; beside an idle
//   oneTBB arena of as many threads after one parallel_for.  Kiv's must stay
//   at most 0.02.
// - wake_up: after 20 ms without work, the time from Kiv__create_process of
//   a seed that ends at once to Kiv__wait_for_process_to_end returning, the
//   median of 50 tries; beside a pthread that sleeps in pthread_cond_wait,
//   is woken and answers through a second condition variable.  Kiv's must
//   stay at most 100 us.
//
// Each iteration takes about a second, so each repetition is one iteration;
// the figures are counters of the iteration, not its time.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "Kiv.h"
#include "support/cores.h"
#include "support/ratio_report.h"
#include "support/tbb_arena.h"

namespace {

using Clock = std::chrono::steady_clock;

int cores = 4; // set by main to what the processors allow

void endAtOnce(void *, SlaveVP *seed) { Kiv__end_seedVP(seed); }

// Starts the runtime and runs one small process to its end.
void startAndRunOne() {
    Kiv__start_with_num_cores(cores);
    Kiv__wait_for_process_to_end(Kiv__create_process(&endAtOnce, nullptr));
}

// ---- idle CPU ---------------------------------------------------------------

double cpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The program's CPU-seconds per second over the next second of no work.
double idleCpuPerSecond() {
    const double cpu0 = cpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu1 = cpuSeconds();
    return (cpu1 - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

void setIdleCpu(benchmark::State &state, double sum) {
    state.counters["cpu_per_s"] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
}

void idleCpuKiv(benchmark::State &state) {
    double sum = 0;
    for (auto _ : state) {
        startAndRunOne();
        sum += idleCpuPerSecond();
        Kiv__shutdown();
    }
    setIdleCpu(state, sum);
}

void idleCpuTbb(benchmark::State &state) {
    double sum = 0;
    for (auto _ : state)
        kivbench::inTbbArena(cores, [&] {
            tbb::parallel_for(0, cores * 64, [](int i) { benchmark::DoNotOptimize(i); });
            sum += idleCpuPerSecond();
        });
    setIdleCpu(state, sum);
}

// ---- wake-up ----------------------------------------------------------------

constexpr int kTries = 50;

// The median of kTries of wake(), each after 20 ms without work, in ns.
template <typename Wake>
double medianWakeUp(Wake &&wake) {
    std::vector<double> ns;
    for (int i = 0; i < kTries; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Clock::time_point t0 = Clock::now();
        wake();
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    std::nth_element(ns.begin(), ns.begin() + kTries / 2, ns.end());
    return ns[kTries / 2];
}

void setWakeUp(benchmark::State &state, double sum) {
    state.counters["median_ns"] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
}

void wakeUpKiv(benchmark::State &state) {
    double sum = 0;
    for (auto _ : state) {
        startAndRunOne();
        sum += medianWakeUp([] { Kiv__wait_for_process_to_end(Kiv__create_process(&endAtOnce, nullptr)); });
        Kiv__shutdown();
    }
    setWakeUp(state, sum);
}

// A worker asleep in pthread_cond_wait until asked; it answers through a
// condition variable of its own.
struct Sleeper {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t asked = PTHREAD_COND_INITIALIZER, answered = PTHREAD_COND_INITIALIZER;
    int questions = 0, answers = 0;
    bool stop = false;
};

void *answer(void *arg) {
    auto *s = static_cast<Sleeper *>(arg);
    pthread_mutex_lock(&s->lock);
    for (;;) {
        while (s->answers == s->questions && !s->stop) pthread_cond_wait(&s->asked, &s->lock);
        if (s->stop) break;
        s->answers = s->questions;
        pthread_cond_signal(&s->answered);
    }
    pthread_mutex_unlock(&s->lock);
    return nullptr;
}

void ask(Sleeper &s) {
    pthread_mutex_lock(&s.lock);
    const int question = ++s.questions;
    pthread_cond_signal(&s.asked);
    while (s.answers != question) pthread_cond_wait(&s.answered, &s.lock);
    pthread_mutex_unlock(&s.lock);
}

void wakeUpCondvar(benchmark::State &state) {
    double sum = 0;
    for (auto _ : state) {
        Sleeper s;
        pthread_t worker;
        pthread_create(&worker, nullptr, &answer, &s);
        sum += medianWakeUp([&] { ask(s); });
        pthread_mutex_lock(&s.lock);
        s.stop = true;
        pthread_cond_signal(&s.asked);
        pthread_mutex_unlock(&s.lock);
        pthread_join(worker, nullptr);
    }
    setWakeUp(state, sum);
}

} // namespace

int main(int argc, char **argv) {
    cores = kivbench::keepToQuietProcessors(4);
    if (cores < 4) std::printf("only %d processors: the runtime runs on %d cores\n", cores, cores);
    const std::string idle = kivbench::onCores("idle_cpu", cores), wake = kivbench::onCores("wake_up", cores);
    return kivbench::run(argc, argv,
                         {
                             {.name = idle.c_str(),
                              .unit = "CPU-seconds per second of no work",
                              .kiv = &idleCpuKiv,
                              .peers = {{"tbb_idle_arena", &idleCpuTbb, 0}},
                              .counter = "cpu_per_s",
                              .counterUnit = "CPU-s/s",
                              .bound = 0.02},
                             {.name = wake.c_str(),
                              .unit = "median of 50 wake-ups after 20 ms",
                              .kiv = &wakeUpKiv,
                              .peers = {{"pthread_condvar", &wakeUpCondvar, 0}},
                              .counter = "median_ns",
                              .bound = 100e3},
                         });
}
