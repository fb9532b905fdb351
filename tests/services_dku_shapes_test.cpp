// Trees of DKU pieces of every kind (leaves, children performed again by
// their kernels, children run whole, several levels, kernels that wait for
// their own piece), on 1, 2 and 4 cores, with and without an undivider.
//
// Every wait is checked against the shape: all kernels below the waited
// piece have ended, every child was folded in exactly once, the sum is
// right.  Right after each wait the waiter frees the pieces below, and a
// process runs several rounds, so a runtime that touches a piece after the
// wait fails under ASan, or miscounts the next round's piece at the same
// address.  Each case runs in a child process, so a hang fails in time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "Kiv.h"
#include "child_process.h"
#include "langlets/KivServ__wrapper_library.h"

namespace {

// How a piece is performed: cut into children (0: run whole); a child with
// no cut is a leaf, whose kernel does the work itself.
struct Cut {
    int children;
    bool kernelWaits = false; // the kernel waits for its piece before it ends
};

struct Shape {
    const char *name;
    std::map<std::string, Cut> cuts; // by piece name: R, its children R0, R1, ..., theirs R00, ...
    bool flagDividedPieces;          // set wasRecursivelyDivided on every divided piece
};

void PrintTo(const Shape &shape, std::ostream *os) { *os << shape.name; }

constexpr int kRounds = 25;
constexpr int kRootSize = 1000;

struct ShapeRun;

struct Node {
    Node(ShapeRun *r, std::string n, Node *p, int l, int h, const Cut *c)
        : run(r), name(std::move(n)), parent(p), lo(l), hi(h), cut(c) {}
    ShapeRun *run;
    std::string name;
    Node *parent;
    int lo, hi;
    const Cut *cut;                 // null for a leaf
    DKUPiece *piece = nullptr;
    long sum = 0;                   // worked out by a leaf or a serial kernel, or folded in
    std::atomic<int> endsBelow{0};  // kernel and serial-kernel ends sent below this piece
    int folds = 0;                  // times the undivider folded this piece into its parent
    bool belowFreed = false;
    std::vector<std::unique_ptr<Node>> kids;
};

struct ShapeRun {
    const Shape *shape = nullptr;
    bool withUndivider = false;
    std::atomic<int> undividersInside{0};
    std::mutex failuresLock; // kernels on several cores may fail at once
    std::string failures;

    const Cut *cut_of(const std::string &name) const {
        auto it = shape->cuts.find(name);
        return it == shape->cuts.end() ? nullptr : &it->second;
    }
    // Ends of kernels and serial kernels that a wait on this piece must see.
    int expected_ends_below(const std::string &name) const {
        const Cut *cut = cut_of(name);
        if (cut->children == 0) return 1;
        int ends = 0;
        for (int i = 0; i < cut->children; ++i) {
            const std::string kid = name + std::to_string(i);
            ends += 1 + (cut_of(kid) ? expected_ends_below(kid) : 0);
        }
        return ends;
    }
    void fail(const std::string &what) {
        std::lock_guard<std::mutex> hold(failuresLock);
        failures += what + "\n";
    }
};

Node *node_of(DKUPiece *piece) { return static_cast<Node *>(piece->payload); }

long sum_of_range(int lo, int hi) {
    long s = 0;
    for (int i = lo; i < hi; ++i) s += i;
    return s;
}

// Without an undivider nothing folds: the leaves and serial kernels hold the sum.
long sum_of_work_below(const Node &n) {
    if (n.kids.empty()) return n.sum;
    long s = 0;
    for (const auto &kid : n.kids) s += sum_of_work_below(*kid);
    return s;
}

void linger() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
}

void count_end_from(Node *n) {
    for (; n != nullptr; n = n->parent) n->endsBelow += 1;
}

void check_complete_and_free_below(Node &n) {
    ShapeRun &run = *n.run;
    const int ends = n.endsBelow.load();
    if (ends != run.expected_ends_below(n.name))
        run.fail(n.name + ": wait returned after " + std::to_string(ends) + " of " +
                 std::to_string(run.expected_ends_below(n.name)) + " kernel ends");
    if (n.piece->numUnfinishedChildren != 0) run.fail(n.name + ": unfinished children after the wait");
    for (const auto &kid : n.kids)
        if (kid->folds != (run.withUndivider ? 1 : 0))
            run.fail(kid->name + ": folded " + std::to_string(kid->folds) + " times");
    const long sum = run.withUndivider || n.kids.empty() ? n.sum : sum_of_work_below(n);
    if (sum != sum_of_range(n.lo, n.hi)) run.fail(n.name + ": wrong sum " + std::to_string(sum));
    // From here on the pieces below are gone, as an application may do.
    for (const auto &kid : n.kids) {
        if (kid->cut != nullptr && !kid->belowFreed) check_complete_and_free_below(*kid);
        Kiv_WL__free(kid->piece);
    }
    if (!n.kids.empty()) Kiv_WL__free(n.piece->children);
    n.belowFreed = true;
}

void wait_for(Node &n, SlaveVP *slave) {
    KivServ__DKU_wait_for_result_to_be_complete(n.piece, slave);
    check_complete_and_free_below(n);
}

DKUPiece *make_root(void *data, DKUInstance *instance) {
    DKUPiece *piece = KivServ__DKU_make_empty_DKU_piece();
    piece->payload = data;
    piece->dkuInstance = instance;
    return piece;
}

void divide(DKUPiece *piece) {
    Node *n = node_of(piece);
    const int count = n->cut->children;
    piece->numChildren = count;
    if (count == 0) return;
    piece->wasRecursivelyDivided = n->run->shape->flagDividedPieces;
    piece->children = static_cast<DKUPiece **>(Kiv_WL__malloc(count * static_cast<int32>(sizeof(DKUPiece *))));
    const int step = (n->hi - n->lo + count - 1) / count;
    for (int i = 0; i < count; ++i) {
        const std::string name = n->name + std::to_string(i);
        const int lo = std::min(n->hi, n->lo + i * step);
        n->kids.push_back(std::make_unique<Node>(n->run, name, n, lo, std::min(n->hi, lo + step), n->run->cut_of(name)));
        Node *kid = n->kids.back().get();
        kid->piece = KivServ__DKU_make_child_piece_from(piece);
        kid->piece->payload = kid;
        piece->children[i] = kid->piece;
    }
}

void kernel(void *data, SlaveVP *slave) {
    auto *piece = static_cast<DKUPiece *>(data);
    Node *n = node_of(piece);
    if (n->cut == nullptr) {
        n->sum = sum_of_range(n->lo, n->hi);
    } else {
        KivServ__DKU_perform_work_on(piece, slave);
        if (n->cut->kernelWaits) wait_for(*n, slave);
        else linger(); // on several cores the children mostly finish first
    }
    count_end_from(n->parent);
    KivServ__DKU_end_kernel(piece, slave);
}

void serial_kernel(void *data, SlaveVP *slave) {
    auto *n = static_cast<Node *>(data);
    n->sum = sum_of_range(n->lo, n->hi);
    count_end_from(n);
    KivServ__DKU_end_serial_kernel(slave);
}

void undivide(DKUPiece *child) {
    Node *n = node_of(child);
    ShapeRun &run = *n->run;
    if (run.undividersInside.fetch_add(1) != 0) run.fail("two undividers at once");
    for (const auto &kid : n->kids)
        if (kid->folds != 1) run.fail(n->name + ": folded before " + kid->name);
    n->folds += 1;
    n->parent->sum += n->sum;
    run.undividersInside -= 1;
}

void seed(void *data, SlaveVP *slave) {
    auto *run = static_cast<ShapeRun *>(data);
    DKUInstance *instance = KivServ__DKU_make_empty_DKU_instance(slave);
    KivServ__DKU_set_root_piece_maker(instance, &make_root, slave);
    KivServ__DKU_set_divider(instance, &divide, slave);
    KivServ__DKU_set_kernel(instance, &kernel, slave);
    KivServ__DKU_set_serial_kernel(instance, &serial_kernel, slave);
    if (run->withUndivider) KivServ__DKU_set_undivider(instance, &undivide, slave);
    for (int round = 0; round < kRounds; ++round) {
        Node root(run, "R", nullptr, 0, kRootSize, run->cut_of("R"));
        root.piece = KivServ__DKU_make_root_piece(instance, &root, slave);
        KivServ__DKU_perform_work_on(root.piece, slave);
        wait_for(root, slave);
        Kiv_WL__free(root.piece);
    }
    Kiv_WL__free(instance);
    Kiv__end_seedVP(slave);
}

const Shape kShapes[] = {
    {"FiveLeaves", {{"R", {5}}}, false},
    {"RootRunWhole", {{"R", {0}}}, false},
    {"MixedChildren", {{"R", {3}}, {"R0", {3}}, {"R2", {0}}}, true},
    {"MixedChildrenUnflagged", {{"R", {3}}, {"R0", {3}}, {"R2", {0}}}, false},
    {"ThreeLevels", {{"R", {2}}, {"R0", {3}}, {"R00", {2}}, {"R02", {0}}, {"R1", {0}}}, true},
    {"SerialChildren", {{"R", {3}}, {"R0", {0}}, {"R1", {0}}, {"R2", {0}}}, true},
    {"KernelsWaitForTheirPieces",
     {{"R", {3}}, {"R0", {2, true}}, {"R00", {2, true}}, {"R01", {2}}, {"R2", {0, true}}},
     true},
};

using Case = std::tuple<Shape, int, bool>; // shape, cores, with an undivider

class DkuShapes : public ::testing::TestWithParam<Case> {};

TEST_P(DkuShapes, EveryWaitSeesItsWholeSubtreeEndedAndTheRuntimeLeavesFreedPiecesAlone) {
    const auto &[shape, cores, withUndivider] = GetParam();
    ChildResult r = runInChild([&] {
        ShapeRun run;
        run.shape = &shape;
        run.withUndivider = withUndivider;
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process(&seed, &run));
        Kiv__shutdown();
        std::fputs(run.failures.c_str(), stdout);
    }, 60);
    EXPECT_TRUE(r.exited) << "hung or crashed";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, DkuShapes,
                         ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::Values(1, 2, 4),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "cores" +
                                    (std::get<2>(info.param) ? "_undivider" : "_noUndivider");
                         });

} // namespace
