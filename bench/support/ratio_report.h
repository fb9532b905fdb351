// Runs a benchmark program's cases, each as CASE/kiv beside CASE/PEER for one
// or more peers, and prints after the run the time of kiv over each peer's.
// (A case that compares two forms of kiv names its first side otherwise.)
// A case may compare a counter that its sides set instead of their times,
// and may bound kiv's own figure.
// Programs that run a case on several numbers of cores also print speed-ups
// (Scaling) or throughputs (Throughput) computed from the same medians.
//
// The machine is shared and noisy, so unless the command line says otherwise
// every case is repeated and the repetitions of all cases are interleaved in
// random order; a ratio compares the medians, which a burst of load on one
// side moves far less than a mean.
//
// When the environment variable KIV_BENCH_REPORT names a file, every row of
// the tables is also appended to it, one line of tab-separated fields:
//   program, operation, kiv's figure, peer, peer's figure, ratio, target, verdict
// (run-bench.sh prints the rows of all programs as one table at the end).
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
    double minTime = 0;       // seconds per repetition; 0: the library's default
    // The figure compared: the time per iteration, or the median of this
    // counter of state.counters when it is named; a counter is shown in
    // counterUnit, or as a time when counterUnit is null (it then holds ns).
    const char *counter = nullptr;
    const char *counterUnit = nullptr;
    double bound = 0; // kiv's figure must be at most this; 0 when unbounded
};

// A case run on several numbers of cores, as cases named NAME/Ncores (for
// each N in cores): the speed-up of each side on N cores is its time on 1
// core over its time on N, and kiv's speed-up is compared with each peer's.
// Kiv's speed-up on targetCores over the targetPeer's must be at least
// minRatio (no target when targetPeer is null).
struct Scaling {
    const char *name;
    std::vector<int> cores; // the first is the base, normally 1
    std::vector<const char *> peers;
    int targetCores = 0;
    const char *targetPeer = nullptr;
    double minRatio = 0;
};

// A bound on a throughput ratio at a number of cores.
struct Target {
    int cores;
    double minRatio;
};

// A case run on several numbers of cores (cases NAME/Ncores), each iteration
// doing workPerIteration units of work in all (or on each core, when
// perCore): the throughput of each side on N cores beside each peer's (on
// the counts in overPeers, kiv's over the peer's must be at least the ratio
// given); and kiv's throughput on each count of overBase over its own on the
// first number of cores, which must be at least the ratio given.
struct Throughput {
    const char *name;
    const char *unit; // one unit of work, e.g. "request"
    double workPerIteration;
    std::vector<int> cores;
    std::vector<const char *> peers;
    std::vector<Target> overPeers = {};
    std::vector<Target> overBase = {};
    bool perCore = false;
};

struct Derived {
    std::vector<Scaling> scalings;
    std::vector<Throughput> throughputs;
};

// The name of the case NAME on n cores: "NAME/Ncores".
std::string onCores(const char *name, int n);

// Registers the cases (with real time, in nanoseconds), runs them and prints
// the ratio table, then the derived tables.  Returns the program's exit
// status: 1 for a bad command line, otherwise 0 (a missed target is
// reported, not an error).
int run(int argc, char **argv, const std::vector<Case> &cases, const Derived &derived = {});

} // namespace kivbench

#endif
