// The processors and core counts of the programs that run Kiv on several
// cores beside peers with as many threads.
#ifndef KIV_BENCH_CORES_H
#define KIV_BENCH_CORES_H

#include <type_traits>
#include <vector>
#include "Kiv.h"

namespace kivbench {

// Keeps the process to the (at most) `most` allowed processors that were
// least busy over a short sample (from /proc/stat), prints them and returns
// how many that is.  Every side then runs on the same processors: Kiv's core
// controllers pin themselves to the first N of them, the peers' threads move
// freely among all of them.
int keepToQuietProcessors(int most);

// Those of the core counts that the processors suffice for; prints a line
// for each count skipped.
std::vector<int> coreCountsWithin(const std::vector<int> &counts, int processors);

// Calls add(std::integral_constant<int, n>()) for each n of cores, so that
// cases can be templates of their number of cores (1, 2, 4 or 8).
template <typename Add>
void forEachCoreCount(const std::vector<int> &cores, Add &&add) {
    for (int n : cores) {
        if (n == 1) add(std::integral_constant<int, 1>());
        if (n == 2) add(std::integral_constant<int, 2>());
        if (n == 4) add(std::integral_constant<int, 4>());
        if (n == 8) add(std::integral_constant<int, 8>());
    }
}

// A fresh runtime on n cores whose one process's seed gets data, waited for
// and shut down.
void runOnCores(int n, BirthFnPtr seed, void *data);

} // namespace kivbench

#endif
