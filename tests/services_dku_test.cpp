// The divider-kernel-undivider pattern: a sum over a range of numbers, cut
// into child ranges by the divider, summed by kernels (or by the serial
// kernel when not cut) and folded back by the undivider.  One core animates
// everything, so the logs below are the exact order of events.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "Kiv__structs__int.h"
#include "child_process.h"
#include "services_harness.h"

namespace {

// Every test hands a Dku to a seed, which builds an instance from the callbacks here, makes the
// root piece, performs it and in most cases waits for it. The callbacks get no test state of their
// own: they reach the Dku through the piece's payload, a Range, and its run pointer. Each step
// appends to one unlocked log, which works because a single core animates everything. Ranges and
// pieces belong to the Dku and live until it is destroyed, so sums and piece fields can still be
// checked after the runtime has shut down.
struct Dku;

// The payload of one piece: the half-open range lo to hi, so neighbouring children share a bound
// without counting a number twice.
struct Range {
    Dku *run;
    std::string name;
    int lo, hi;
    // Set by a kernel that does the work itself or by the serial kernel; for a piece with children
    // it grows by one undivide per child.
    long sum = 0;
};

struct Dku {
    // How the divider cuts a range, by name: the number of children, or 0.
    int (*cut)(const Range &) = [](const Range &r) { return r.name == "R" ? 5 : 0; };
    bool recursiveRoot = false; // the root's children are performed again by their kernels
    bool withUndivider = true;
    // The numChildren the runtime had put into the root before the divider replaced it; -1 until
    // the root is divided.
    int offeredChildren = -1;
    int idealNumWorkUnits = -1;
    std::vector<std::string> log;
    // Held by pointer so that a Range keeps its address when the vector grows; payloads point
    // straight at it.
    std::vector<std::unique_ptr<Range>> ranges;
    // Every piece from make_root and divide is entered here once, and the destructor frees it from
    // here.
    std::vector<DKUPiece *> pieces;
    DKUPiece *root = nullptr;

    Range *range(std::string name, int lo, int hi) {
        ranges.push_back(std::make_unique<Range>(Range{this, std::move(name), lo, hi}));
        return ranges.back().get();
    }
    ~Dku() {
        for (DKUPiece *p : pieces) {
            // divide overwrites numChildren with its own count, so a positive number means it
            // allocated the array. Only the array goes here; the child pieces have entries of
            // their own in the list.
            if (p->numChildren > 0) Kiv_WL__free(p->children);
            Kiv_WL__free(p);
        }
    }
};

Range *range_of(DKUPiece *piece) { return static_cast<Range *>(piece->payload); }
long sum_of(const Range &r) {
    long s = 0;
    for (int i = r.lo; i < r.hi; ++i) s += i;
    return s;
}

DKUPiece *make_root(void *data, DKUInstance *instance) {
    auto *r = static_cast<Range *>(data);
    DKUPiece *piece = KivServ__DKU_make_empty_DKU_piece();
    piece->payload = r;
    piece->dkuInstance = instance;
    r->run->pieces.push_back(piece);
    return piece;
}

void divide(DKUPiece *piece) {
    Range *r = range_of(piece);
    Dku *run = r->run;
    // Must be read before numChildren is overwritten below.
    if (piece->parent == nullptr) run->offeredChildren = piece->numChildren;
    const int n = run->cut(*r);
    run->log.push_back("divide " + r->name + " into " + std::to_string(n));
    piece->numChildren = n;
    // With 0 children no array is allocated, and the runtime runs the piece whole in the serial
    // kernel.
    if (n == 0) return;
    // Only the root gets the flag. In the recursive test R0 is divided without it, so the kernels
    // of R00 to R02 sum their ranges instead of performing them again.
    if (piece->parent == nullptr) piece->wasRecursivelyDivided = run->recursiveRoot;
    piece->children = static_cast<DKUPiece **>(Kiv_WL__malloc(n * static_cast<int32>(sizeof(DKUPiece *))));
    // Rounded up so that n steps cover the whole range; the last child is clipped to hi. For 0 to
    // 100 in 3 parts the step is 102 / 3 = 34, giving 0-34, 34-68 and 68-100.
    const int step = (r->hi - r->lo + n - 1) / n;
    for (int i = 0; i < n; ++i) {
        DKUPiece *child = KivServ__DKU_make_child_piece_from(piece);
        int lo = r->lo + i * step;
        child->payload = run->range(r->name + std::to_string(i), lo, std::min(r->hi, lo + step));
        piece->children[i] = child;
        run->pieces.push_back(child);
    }
}

// Runs for child pieces only, so parent is not null. The parent's flag decides between summing the
// range here and performing the piece again, in which case the sum comes later from folds or from
// the serial kernel.
void kernel(void *data, SlaveVP *slave) {
    auto *piece = static_cast<DKUPiece *>(data);
    Range *r = range_of(piece);
    if (piece->parent->wasRecursivelyDivided) {
        r->run->log.push_back("kernel " + r->name + " performs it");
        // Divides this piece in turn and returns before that work is done. The kernel may end at
        // once: the piece counts as complete only when its own children or serial kernel are.
        KivServ__DKU_perform_work_on(piece, slave);
    } else {
        r->sum = sum_of(*r);
        r->run->log.push_back("kernel " + r->name);
    }
    KivServ__DKU_end_kernel(piece, slave);
}

// Gets the payload itself, not the piece, which is why its end call takes only the slave.
void serial_kernel(void *data, SlaveVP *slave) {
    auto *r = static_cast<Range *>(data);
    r->sum = sum_of(*r);
    r->run->log.push_back("serial " + r->name);
    KivServ__DKU_end_serial_kernel(slave);
}

// Called once the child is complete, so r->sum is final. The child being folded is still in
// numUnfinishedChildren: the first of five folds logs 5 and the last logs 1.
void undivide(DKUPiece *child) {
    Range *r = range_of(child);
    Range *parent = range_of(child->parent);
    parent->sum += r->sum;
    r->run->log.push_back("undivide " + r->name + ", " + parent->name + " waits for " +
                          std::to_string(child->parent->numUnfinishedChildren));
}

DKUInstance *make_instance(const Dku &run, SlaveVP *slave) {
    DKUInstance *instance = KivServ__DKU_make_empty_DKU_instance(slave);
    KivServ__DKU_set_root_piece_maker(instance, &make_root, slave);
    KivServ__DKU_set_divider(instance, &divide, slave);
    KivServ__DKU_set_kernel(instance, &kernel, slave);
    KivServ__DKU_set_serial_kernel(instance, &serial_kernel, slave);
    if (run.withUndivider) KivServ__DKU_set_undivider(instance, &undivide, slave);
    return instance;
}

// The seed sums 0..99: performs the root, waits for it twice (the second
// wait finds it complete) and ends.
void sum_and_wait(void *data, SlaveVP *seed) {
    auto *run = static_cast<Dku *>(data);
    DKUInstance *instance = make_instance(*run, seed);
    run->root = KivServ__DKU_make_root_piece(instance, run->range("R", 0, 100), seed);
    run->idealNumWorkUnits = KivServ__giveIdealNumWorkUnits();
    // Divides the root at once but returns before a kernel has run, so "performed" is logged ahead
    // of "kernel R0".
    KivServ__DKU_perform_work_on(run->root, seed);
    run->log.push_back("performed");
    KivServ__DKU_wait_for_result_to_be_complete(run->root, seed);
    run->log.push_back("waiter resumed");
    KivServ__DKU_wait_for_result_to_be_complete(run->root, seed);
    run->log.push_back("second wait returned");
    // The instance is freed only after the waits, when no piece needs its callbacks any more.
    Kiv_WL__free(instance);
    Kiv__end_seedVP(seed);
}

using Log = std::vector<std::string>;

TEST(Dku, FiveChildrenRunInChildOrderAndTheWaiterResumesAfterTheFifthFold) {
    Dku run;
    run_process(&sum_and_wait, &run);
    EXPECT_EQ(run.log, (Log{"divide R into 5", "performed",
                            "kernel R0", "undivide R0, R waits for 5", "kernel R1", "undivide R1, R waits for 4",
                            "kernel R2", "undivide R2, R waits for 3", "kernel R3", "undivide R3, R waits for 2",
                            "kernel R4", "undivide R4, R waits for 1", "waiter resumed", "second wait returned"}));
    EXPECT_EQ(range_of(run.root)->sum, 4950);
    EXPECT_EQ(run.offeredChildren, 3) << "3 x num_cores, on one core";
    EXPECT_EQ(run.offeredChildren, run.idealNumWorkUnits);
    EXPECT_EQ(run.root->numUnfinishedChildren, 0);
    // The finished wait must leave no waiter registered on the piece.
    EXPECT_EQ(run.root->waitingVP, nullptr);
}

// The root has no children here, so nothing is folded: the serial kernel writes 4950 straight into
// R's own sum.
TEST(Dku, AnUndividedPieceRunsOneSerialKernelOnItsPayloadAndIsWaitedFor) {
    Dku run;
    run.cut = [](const Range &) { return 0; };
    run_process(&sum_and_wait, &run);
    EXPECT_EQ(run.log, (Log{"divide R into 0", "performed", "serial R", "waiter resumed", "second wait returned"}));
    EXPECT_EQ(range_of(run.root)->sum, 4950);
}

// R's sum is not checked, since only undivide would add to it; the log shows that completion does
// not depend on a fold.
TEST(Dku, WithoutUndividerPiecesCompleteAllTheSame) {
    Dku run;
    run.withUndivider = false;
    run.cut = [](const Range &r) { return r.name == "R" ? 3 : 0; };
    run_process(&sum_and_wait, &run);
    EXPECT_EQ(run.log, (Log{"divide R into 3", "performed", "kernel R0", "kernel R1", "kernel R2", "waiter resumed",
                            "second wait returned"}));
}

TEST(Dku, ChildrenOfARecursivelyDividedPieceCompleteWithTheirOwnWork) {
    // R is cut into R0 (cut again into 3) and R1 (run whole); their kernels
    // perform them again.
    Dku run;
    run.recursiveRoot = true;
    // R0 is 0-50 with a step of 17, so its children give 136 + 425 + 664 = 1225; R1 gives 3725,
    // together 4950. R0 is folded into R right after its third child is folded into R0.
    run.cut = [](const Range &r) { return r.name == "R" ? 2 : r.name == "R0" ? 3 : 0; };
    run_process(&sum_and_wait, &run);
    EXPECT_EQ(run.log, (Log{"divide R into 2", "performed",
                            "kernel R0 performs it", "divide R0 into 3",
                            "kernel R1 performs it", "divide R1 into 0",
                            "kernel R00", "undivide R00, R0 waits for 3",
                            "kernel R01", "undivide R01, R0 waits for 2",
                            "kernel R02", "undivide R02, R0 waits for 1", "undivide R0, R waits for 2",
                            "serial R1", "undivide R1, R waits for 1",
                            "waiter resumed", "second wait returned"}));
    EXPECT_EQ(range_of(run.root)->sum, 4950);
    EXPECT_EQ(run.root->numUnfinishedChildren, 0) << "each child counted once";
}

TEST(Dku, KernelEndsCountAsTaskEndsSoTheProcessEndsWithTheLastKernel) {
    ChildResult r = runInChild([] {
        Dku run;
        Kiv__start();
        // The lambda captures nothing because it must convert to a plain function pointer; the Dku
        // travels through the data pointer.
        KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *run = static_cast<Dku *>(d);
            DKUInstance *instance = make_instance(*run, seed);
            run->root = KivServ__DKU_make_root_piece(instance, run->range("R", 0, 100), seed);
            KivServ__DKU_perform_work_on(run->root, seed);
            Kiv__end_seedVP(seed); // without waiting: the kernels keep the process alive
        }, &run);
        Kiv__wait_for_process_to_end(p);
        // The process is read after it has ended but before the shutdown.
        std::printf("sum=%ld live tasks=%d", range_of(run.root)->sum, p->numLiveTasks);
        Kiv__shutdown();
    }, 20);
    EXPECT_TRUE(r.exited) << "the process must end once its kernels have";
    EXPECT_EQ(r.out, "sum=4950 live tasks=0");
}

TEST(Dku, ASecondWaiterOnOnePieceIsRefused) {
    ChildResult r = runInChild([] {
        Dku run;
        run.cut = [](const Range &) { return 1; };
        run_process([](void *d, SlaveVP *seed) {
            auto *run = static_cast<Dku *>(d);
            testlang_start(seed);
            DKUInstance *instance = make_instance(*run, seed);
            // Replaces the kernel that make_instance set, so that the root stays incomplete and
            // both waits meet on it.
            KivServ__DKU_set_kernel(instance, [](void *, SlaveVP *s) {
                // Yielding lets the seed and the second waiter run on the one core.
                for (;;) testlang_yield(s); // never completes
            }, seed);
            run->root = KivServ__DKU_make_root_piece(instance, run->range("R", 0, 1), seed);
            KivServ__DKU_perform_work_on(run->root, seed);
            // Whichever of the two waits comes second must end the program with the message.
            testlang_create_slave([](void *d2, SlaveVP *s) {
                KivServ__DKU_wait_for_result_to_be_complete(static_cast<Dku *>(d2)->root, s);
            }, run, seed);
            KivServ__DKU_wait_for_result_to_be_complete(run->root, seed);
        }, &run);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "DKU piece already has a waiting VP");
}

TEST(Dku, EndCallsOutsideTheirOwnKindOfKernelAreRefused) {
    struct Case {
        const char *name;
        BirthFnPtr seed;
        const char *message;
    };
    const Case cases[] = {
        {"a kernel ends as a serial kernel",
         [](void *d, SlaveVP *seed) {
             auto *run = static_cast<Dku *>(d);
             DKUInstance *instance = make_instance(*run, seed);
             // The cut is the default five, so this runs as the kernel of a child and calls the
             // end meant for serial kernels.
             KivServ__DKU_set_kernel(instance, [](void *, SlaveVP *s) { KivServ__DKU_end_serial_kernel(s); }, seed);
             run->root = KivServ__DKU_make_root_piece(instance, run->range("R", 0, 10), seed);
             KivServ__DKU_perform_work_on(run->root, seed);
             KivServ__DKU_wait_for_result_to_be_complete(run->root, seed);
         },
         "serial kernel end outside a serial kernel"},
        {"the seed ends a kernel",
         [](void *, SlaveVP *seed) { KivServ__DKU_end_kernel(KivServ__DKU_make_empty_DKU_piece(), seed); },
         "register a meta task creator"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal ends the whole program, so each case needs a child process of its own.
        ChildResult r = runInChild([&] {
            Dku run;
            run_process(c.seed, &run);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.message);
    }
}

} // namespace
