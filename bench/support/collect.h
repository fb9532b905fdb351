// Instruction counts of a measured loop alone.  Run one case under
//   valgrind --tool=callgrind --collect-atstart=no PROGRAM
//     --benchmark_filter=CASE/SIDE --benchmark_repetitions=1 --benchmark_min_time=0.01
// (one command line)
// and divide the collected instructions by the iterations that the program
// prints at its end.  Outside valgrind the brackets cost a few instructions
// per run of a loop, never per iteration.
#ifndef KIV_BENCH_COLLECT_H
#define KIV_BENCH_COLLECT_H

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

namespace kivbench {

inline long long collectedIterations = 0;

// Declare just before the State loop: collection is on from here to the end
// of the enclosing block, which should end with the loop.
class Collected {
  public:
    explicit Collected(benchmark::State &state) : state_(state) { CALLGRIND_TOGGLE_COLLECT; }
    ~Collected() {
        CALLGRIND_TOGGLE_COLLECT;
        collectedIterations += state_.iterations();
    }
    Collected(const Collected &) = delete;
    Collected &operator=(const Collected &) = delete;

  private:
    benchmark::State &state_;
};

} // namespace kivbench

#endif
