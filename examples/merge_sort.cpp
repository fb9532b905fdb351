// kiv_merge_sort: the merge sort of pipes_forkjoin.cpp written on the C++
// layer (kiv.hpp, Pipes.hpp): lambdas as tasks, the sorted copy handed back
// as the process's value, and a refused input carried out as an exception.
//
// Each task sorts a stretch of the array: short stretches directly, longer
// ones by spawning a task for each half, joining both and merging them.  The
// program checks the result against std::sort and exits 0 when they agree.
//
//   kiv_merge_sort [cores]      (default 1; 0: one per processor)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>
#include <kiv/kiv.hpp>
#include <kiv/langlets/Pipes.hpp>

namespace {

constexpr std::size_t kDirect = 1024; // shorter stretches are sorted in place

void sort_stretch(std::vector<int> &data, std::size_t lo, std::size_t hi, SlaveVP *self) {
    if (hi - lo <= kDirect) {
        std::sort(data.begin() + lo, data.begin() + hi);
        return;
    }
    std::size_t mid = lo + (hi - lo) / 2;
    // The lambdas capture the frame, which stays put while this task waits
    // in the join.
    kiv::pipes::spawn([&](SlaveVP *s) { sort_stretch(data, lo, mid, s); }, self);
    kiv::pipes::spawn([&](SlaveVP *s) { sort_stretch(data, mid, hi, s); }, self);
    kiv::pipes::join(self);
    std::inplace_merge(data.begin() + lo, data.begin() + mid, data.begin() + hi);
}

std::vector<int> merge_sort(std::vector<int> data, SlaveVP *self) {
    if (data.empty()) throw std::invalid_argument("nothing to sort");
    kiv::pipes::start(self);
    sort_stretch(data, 0, data.size(), self);
    kiv::pipes::end(self);
    return data;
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

    kiv::runtime runtime(cores);
    int used = 0;
    auto sorted = runtime.create_process([&](SlaveVP *self) {
        used = Kiv_SS__give_num_cores();
        return merge_sort(data, self);
    });
    auto refused = runtime.create_process([](SlaveVP *self) { return merge_sort({}, self); });
    bool ok = sorted.get() == expected;
    try {
        refused.get();
        ok = false;
    } catch (const std::invalid_argument &e) {
        std::printf("an empty input is refused: %s\n", e.what());
    }
    std::printf("merge sort of %zu numbers on %d cores, halved down to stretches of %zu: %s\n", data.size(),
                used, kDirect, ok ? "sorted, same as std::sort" : "WRONG");
    return ok ? 0 : 1;
}
