// kiv_forkjoin: a merge sort as a fork-join computation on Pipes tasks.
//
// Each task sorts a stretch of the array: short stretches directly, longer
// ones by spawning a task for each half, joining both and merging them.  The
// halves' state lives in the parent's frame, which stays put while the parent
// waits in the join.  The program checks the result against std::sort of a
// copy and exits 0 when they agree.
//
// spawn() below shows one way for C++ code to pass a lambda as a task: the
// task gets a pointer to the lambda, which lives in the spawning frame until
// the join.
//
//   kiv_forkjoin [cores]      (default 1; 0: one per processor)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>
#include "Kiv.h"
#include "Pipes.h"

namespace {

template <typename F>
void spawn(F &work, SlaveVP *self) {
    Pipes__spawn([](void *arg, SlaveVP *slave) { (*static_cast<F *>(arg))(slave); }, &work, self);
}

constexpr std::size_t kDirect = 1024; // shorter stretches are sorted in place

struct Sort {
    std::vector<int> *data;
    int cores;
};

void sort_stretch(Sort &sort, std::size_t lo, std::size_t hi, SlaveVP *self) {
    auto first = sort.data->begin();
    if (hi - lo <= kDirect) {
        std::sort(first + lo, first + hi);
        return;
    }
    std::size_t mid = lo + (hi - lo) / 2;
    auto left = [&](SlaveVP *s) { sort_stretch(sort, lo, mid, s); };
    auto right = [&](SlaveVP *s) { sort_stretch(sort, mid, hi, s); };
    spawn(left, self);
    spawn(right, self);
    Pipes__join(self);
    std::inplace_merge(first + lo, first + mid, first + hi);
}

void seed(void *data, SlaveVP *self) {
    auto &sort = *static_cast<Sort *>(data);
    sort.cores = Kiv_SS__give_num_cores();
    Pipes__start(self);
    auto all = [&](SlaveVP *s) { sort_stretch(sort, 0, sort.data->size(), s); };
    spawn(all, self);
    Pipes__join(self);
    Pipes__end(self);
    Kiv__end_seedVP(self);
}

} // namespace

int main(int argc, char **argv) {
    int cores = argc > 1 ? std::atoi(argv[1]) : 1;
    std::vector<int> data(100000);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> value(-1000000, 1000000);
    for (int &x : data) x = value(random);
    std::vector<int> expected = data;
    std::sort(expected.begin(), expected.end());

    Sort sort{&data, 0};
    Kiv__start_with_num_cores(cores);
    Kiv__wait_for_process_to_end(Kiv__create_process(seed, &sort));
    Kiv__shutdown();

    bool ok = data == expected;
    std::printf("merge sort of %zu numbers on %d cores, halved down to stretches of %zu: %s\n", data.size(),
                sort.cores, kDirect, ok ? "sorted, same as std::sort" : "WRONG");
    return ok ? 0 : 1;
}
