// A table of seeds that each end the program with a message: each runs as the
// one process of a runtime in a child, which must exit with status 1 after
// printing exactly the message.
#ifndef KIV_TESTS_FATAL_SEEDS_H
#define KIV_TESTS_FATAL_SEEDS_H

#include <ostream>
#include <string>
#include <gtest/gtest.h>
#include "Kiv.h"

struct FatalSeed {
    const char *name;
    BirthFnPtr seed; // the seed of the one process: slave 0
    std::string message;
};

inline void PrintTo(const FatalSeed &f, std::ostream *os) { *os << f.name; }

// cores 0: as many as Kiv__start gives.
void expect_fatal_seed(const FatalSeed &f, int cores = 0);

inline std::string fatal_seed_name(const ::testing::TestParamInfo<FatalSeed> &info) { return info.param.name; }

#endif
