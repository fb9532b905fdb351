// The numbers of cores that tests of many cores run the runtime on.
#ifndef KIV_TESTS_CORES_H
#define KIV_TESTS_CORES_H

#include <vector>

// The processors this process may run on (its affinity mask), at least 1.
int allowed_processors();

// Of 1, 2, 4 and 8, those from fewest up that the machine has processors
// for; with aboveProcessors, all of them from fewest up, for tests quick
// enough with more cores than processors (the runtime allows that).
std::vector<int> core_counts(int fewest, bool aboveProcessors);

#endif
