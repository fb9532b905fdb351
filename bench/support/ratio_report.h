// Runs a benchmark program's cases, each as CASE/kiv beside CASE/PEER for one
// or more peers, and prints after the run the time of kiv over each peer's.
// (A case that compares two forms of kiv names its first side otherwise.)
//
// The machine is shared and noisy, so unless the command line says otherwise
// every case is repeated and the repetitions of all cases are interleaved in
// random order; a ratio compares the medians, which a burst of load on one
// side moves far less than a mean.
#ifndef KIV_BENCH_RATIO_REPORT_H
#define KIV_BENCH_RATIO_REPORT_H

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace kivbench {

using Fn = void (*)(benchmark::State &);

struct Peer {
    const char *name;
    Fn fn;
    double target; // kiv / peer must be at most this; 0 when there is no target
};

struct Case {
    const char *name;
    const char *unit; // what one iteration is, for the ratio table
    Fn kiv;
    std::vector<Peer> peers;
    const char *side = "kiv"; // the name under which kiv runs: CASE/side
};

// Registers the cases (with real time, in nanoseconds), runs them and prints
// the ratio table.  Returns the program's exit status: 1 for a bad command
// line, otherwise 0 (a missed target is reported, not an error).
int run(int argc, char **argv, const std::vector<Case> &cases);

} // namespace kivbench

#endif
