// oneTBB with exactly n threads: the peer of Kiv on n cores.
#ifndef KIV_BENCH_TBB_ARENA_H
#define KIV_BENCH_TBB_ARENA_H

#include <cstddef>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace kivbench {

template <typename F>
void inTbbArena(int n, F &&body) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(n));
    tbb::task_arena arena(n);
    arena.execute(body);
}

} // namespace kivbench

#endif
