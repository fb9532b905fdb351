/*
 * Samples how busy each processor is, binds the calling thread to the least busy ones, and runs a
 * seed in a runtime started for it alone. Threads created later inherit the binding, so
 * keepToQuietProcessors belongs before the start of a runtime or of peer threads. Its result is
 * the number of processors left to use, which coreCountsWithin takes as its limit.
 */
#include "cores.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kivbench {
namespace {

// Busy and total jiffies of every processor, from /proc/stat.
std::vector<std::pair<long long, long long>> processorTimes(int count) {
    std::vector<std::pair<long long, long long>> times(count, {0, 0});
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        int cpu;
        // The line of totals matches too, since %d skips blanks: "cpu  4705 ..." reads as
        // processor 4705, which the range check drops.
        if (std::sscanf(line.c_str(), "cpu%d", &cpu) != 1 || cpu < 0 || cpu >= count) continue;
        std::istringstream fields(line.substr(line.find(' ')));
        long long v, total = 0, idle = 0;
        for (int i = 0; fields >> v; ++i) {
            total += v;
            if (i == 3 || i == 4) idle += v; // idle, iowait
        }
        // For the fields 100 0 50 800 50 this stores {150, 1000}.
        times[cpu] = {total - idle, total};
    }
    return times;
}

} // namespace

int keepToQuietProcessors(int most) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    const int count = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
    // The counters only grow, so the load of the moment is the difference of two samples.
    auto before = processorTimes(count);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto after = processorTimes(count);
    std::vector<std::pair<double, int>> load;
    for (int cpu = 0; cpu < count; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        long long busy = after[cpu].first - before[cpu].first, total = after[cpu].second - before[cpu].second;
        // No ticks between the samples count as a load of 0, which avoids dividing by zero.
        load.push_back({total > 0 ? double(busy) / double(total) : 0.0, cpu});
    }
    // Pairs compare by load first, so equally busy processors are taken from the lowest number up.
    std::stable_sort(load.begin(), load.end());
    if (load.size() > static_cast<size_t>(most)) load.resize(most);
    std::sort(load.begin(), load.end(), [](auto &a, auto &b) { return a.second < b.second; });
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    std::printf("processors used:");
    for (auto &[busy, cpu] : load) {
        CPU_SET(cpu, &chosen);
        std::printf(" %d (%.0f%% busy)", cpu, busy * 100);
    }
    std::printf("\n");
    sched_setaffinity(0, sizeof chosen, &chosen);
    return static_cast<int>(load.size());
}

std::vector<int> coreCountsWithin(const std::vector<int> &counts, int processors) {
    std::vector<int> within;
    for (int n : counts) {
        if (n <= processors)
            within.push_back(n);
        else
            std::printf("skipping the %d-core cases: only %d processors\n", n, processors);
    }
    return within;
}

// Returns only after the process has ended, so data may live on the caller's stack.
void runOnCores(int n, BirthFnPtr seed, void *data) {
    Kiv__start_with_num_cores(n);
    KivProcess *process = Kiv__create_process(seed, data);
    Kiv__wait_for_process_to_end(process);
    Kiv__shutdown();
}

} // namespace kivbench
