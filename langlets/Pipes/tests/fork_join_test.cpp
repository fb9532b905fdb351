// Fork-join trees that wait deep, on 1, 2, 4 and 8 cores.  Every node of a
// tree is a Pipes task or slave: it makes its children, joins them and adds
// their sums to its own value; in some families one sibling of each pair
// hands its subtree's sum to the other over a channel instead of giving it
// to the parent.  The root's sum says that no work was lost or counted
// twice, each node's run count that none ran twice, and each join checks
// that all its children had finished when it returned.  Trees run one
// process at a time and several processes at once; a run that never ends
// fails by the watchdog.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "Pipes.h"
#include "cores.h"
#include "sanitized.h"
#include "watched_run.h"

namespace {

constexpr int kMaxFanout = 16;
constexpr int kWatchdogSecs = scaled(60, 240);

struct Shape {
    int fanout;
    int depth; // of the leaves; the root is at depth 0
};

long nodes_in(Shape s) {
    long nodes = 0;
    for (long level = 1, d = 0; d <= s.depth; ++d, level *= s.fanout) nodes += level;
    return nodes;
}

// One tree in one process.  Nodes are numbered as in a heap: the children
// of node i are i*fanout+1 .. i*fanout+fanout; node i's value is i+1.
struct Tree {
    Shape shape;
    std::vector<std::atomic<int>> runs;
    std::atomic<long> lateChildren{0}; // not finished when their parent's join returned
    long rootSum = -1;
    bool rootDone = false;
    explicit Tree(Shape s) : shape(s), runs(nodes_in(s)) {}
};

struct Node {
    Tree *tree = nullptr;
    long id = 0;
    int depth = 0;
    PipesChannel *toSibling = nullptr;   // hands the subtree's sum over instead
    PipesChannel *fromSibling = nullptr; // adds the sibling's sum to its own
    long sum = 0;
    std::atomic<int> done{0};
};

// Tasks and slaves mixed; every third node is a slave.
bool is_slave(long id) { return id % 3 == 2; }
// Even nodes pair their children: child 2k sends to child 2k+1.
bool pairs_children(long id) { return id % 2 == 0; }

void visit(void *arg, SlaveVP *self) {
    auto *n = static_cast<Node *>(arg);
    Tree *t = n->tree;
    t->runs[n->id].fetch_add(1, std::memory_order_relaxed);
    long sum = n->id + 1;
    if (n->depth < t->shape.depth) {
        const int fanout = t->shape.fanout;
        Node children[kMaxFanout]; // this frame waits in the join
        const bool paired = pairs_children(n->id);
        for (int i = 0; i < fanout; ++i) {
            children[i].tree = t;
            children[i].id = n->id * fanout + 1 + i;
            children[i].depth = n->depth + 1;
        }
        for (int i = 0; paired && i + 1 < fanout; i += 2)
            children[i].toSibling = children[i + 1].fromSibling = Pipes__make_channel(self);
        for (int i = 0; i < fanout; ++i)
            (is_slave(children[i].id) ? Pipes__create_slave : Pipes__spawn)(&visit, &children[i], self);
        Pipes__join(self);
        for (int i = 0; i < fanout; ++i) {
            if (children[i].done.load(std::memory_order_acquire) != 1) t->lateChildren += 1;
            sum += children[i].sum;
        }
        for (int i = 0; paired && i + 1 < fanout; i += 2) Pipes__free_channel(children[i].toSibling, self);
    }
    // The value itself travels: the sender's frame may be gone when it is read.
    if (n->fromSibling != nullptr) sum += reinterpret_cast<intptr_t>(Pipes__receive(n->fromSibling, self));
    if (n->toSibling != nullptr) {
        Pipes__send(n->toSibling, reinterpret_cast<void *>(static_cast<intptr_t>(sum)), self);
        sum = 0;
    }
    n->sum = sum;
    n->done.store(1, std::memory_order_release);
}

void tree_seed(void *data, SlaveVP *self) {
    auto *t = static_cast<Tree *>(data);
    Node root;
    root.tree = t;
    Pipes__start(self);
    Pipes__spawn(&visit, &root, self);
    Pipes__join(self);
    t->rootSum = root.sum;
    t->rootDone = root.done.load() == 1;
    Pipes__end(self);
    Kiv__end_seedVP(self);
}

// Runs one process per shape, all at once, on the given cores, and checks
// each tree.  Failures are reported through the watchdog's child.
void run_trees(const std::vector<Shape> &shapes, int cores) {
    std::vector<Tree *> trees;
    for (Shape s : shapes) trees.push_back(new Tree(s));
    const auto start = std::chrono::steady_clock::now();
    Kiv__start_with_num_cores(cores);
    std::vector<KivProcess *> processes;
    for (Tree *t : trees) processes.push_back(Kiv__create_process(&tree_seed, t));
    for (KivProcess *p : processes) Kiv__wait_for_process_to_end(p);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    Kiv__shutdown();
    long allNodes = 0;
    for (Tree *t : trees) {
        const Shape s = t->shape;
        const long nodes = nodes_in(s);
        allNodes += nodes;
        const std::string tree = "tree of fanout " + std::to_string(s.fanout) + ", depth " + std::to_string(s.depth) +
                                 " on " + std::to_string(cores) + " cores: ";
        child_expect(t->rootDone, tree + "the root did not finish");
        child_expect(t->rootSum == nodes * (nodes + 1) / 2,
                     tree + "sum " + std::to_string(t->rootSum) + ", expected " + std::to_string(nodes * (nodes + 1) / 2));
        child_expect(t->lateChildren == 0,
                     tree + std::to_string(t->lateChildren.load()) + " children unfinished when their join returned");
        long wrong = 0;
        for (auto &r : t->runs) wrong += r.load() != 1;
        child_expect(wrong == 0, tree + std::to_string(wrong) + " nodes that did not run exactly once");
        delete t;
    }
    std::fprintf(stderr, "[fork-join] %zu processes, %ld nodes on %d cores in %.0f ms\n", shapes.size(), allNodes, cores,
                 ms);
}

struct TreeCase {
    std::string name;
    std::vector<Shape> shapes; // one process each, run at once
    int cores;
};

void PrintTo(const TreeCase &c, std::ostream *os) { *os << c.name; }

class ForkJoin : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ForkJoin, EveryNodeRunsOnceAndEachJoinWaitsForAllItsChildren) {
    const TreeCase &c = GetParam();
    run_watched([&c] { run_trees(c.shapes, c.cores); }, kWatchdogSecs);
}

std::vector<TreeCase> tree_cases() {
    const std::vector<std::pair<std::string, std::vector<Shape>>> families = {
        {"Binary", {{2, scaled(14, 9)}}},
        {"Wide", {{8, scaled(4, 3)}}},
        {"Widest", {{16, scaled(3, 2)}}},
        {"Chain", {{1, scaled(2000, 300)}}}, // one child per node: every level waits
        {"FourProcesses", {{2, scaled(11, 8)}, {8, scaled(3, 2)}, {3, scaled(7, 5)}, {1, scaled(500, 100)}}},
    };
    std::vector<TreeCase> cases;
    for (int cores : core_counts(1, true))
        for (const auto &[name, shapes] : families)
            cases.push_back({name + "_" + std::to_string(cores) + "cores", shapes, cores});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Trees, ForkJoin, ::testing::ValuesIn(tree_cases()),
                         [](const auto &info) { return info.param.name; });

} // namespace
