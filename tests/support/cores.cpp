/*
 * Counts the processors in the affinity mask and filters a fixed list of core counts by that
 * number.
 */
#include "cores.h"

#include <sched.h>

int allowed_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    const int count = CPU_COUNT(&allowed);
    return count > 0 ? count : 1;
}

std::vector<int> core_counts(int fewest, bool aboveProcessors) {
    const int processors = allowed_processors();
    std::vector<int> counts;
    // With fewest 2 on 4 processors this gives {2, 4}; with fewest 4 on 2 processors it gives an
    // empty list unless aboveProcessors is set.
    for (int cores : {1, 2, 4, 8})
        if (cores >= fewest && (aboveProcessors || cores <= processors)) counts.push_back(cores);
    return counts;
}
