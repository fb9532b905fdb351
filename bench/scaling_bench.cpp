// Kiv on 1, 2, 4 and 8 cores (Kiv__start_with_num_cores) beside oneTBB and
// OpenMP with as many threads:
//
// - matrix_product: the demo's computation, C = A x B for 512 x 512 doubles,
//   by the divider/kernel/undivider pattern of the services language (the
//   divider cuts C into the suggested 3 x cores bands of rows, one kernel
//   per band, the undivider counts the bands in); tbb::parallel_for over the
//   rows in an arena of N threads; an OpenMP parallel loop over the rows.
// - dku_coarse: 48 kernels of about 1 ms of arithmetic each, by the same
//   pattern; tbb::parallel_for and an OpenMP loop over the 48, one at a time.
// - request_contention: 64 Ki requests per iteration, spread over N slaves
//   of one process on N cores that each yield in a loop, all through the one
//   master lock; beside Boost.Fiber's yield with N threads sharing one ready
//   queue (algo::shared_work).
// - request_processes: the same requests from N processes of one seed each,
//   so that the cores share only the master lock and the process table.
// - task_contention: 64 Ki empty tasks per iteration, created by N slaves
//   on N cores (1024 at a time, then waited for); beside N oneTBB task
//   groups doing the same in an arena of N threads.
//
// Each case prints its time per iteration; the tables at the end give the
// speed-ups (time on 1 core over time on N) and the throughputs; the three
// contended cases must reach 1.8 times their 1-core throughput on 2 cores
// and twice it on 4.
//
// The process is kept to the 8 processors that were least busy when it
// started (support/cores.h); core counts beyond the processors it has are
// skipped.
#include <benchmark/benchmark.h>
#include <boost/fiber/all.hpp>
#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <immintrin.h>
#include <mutex>
#include <string>
#include <vector>

#include "testlang.h"
#include "langlets/KivServ__wrapper_library.h"
#include "support/cores.h"
#include "support/ratio_report.h"
#include "support/shared_fibers.h"
#include "support/tbb_arena.h"

namespace {

// ---- the matrix product -----------------------------------------------------

constexpr int kN = 512;

struct Matrices {
    std::vector<double> A, Bt, C, reference;
    Matrices() : A(kN * kN), Bt(kN * kN), C(kN * kN), reference(kN * kN) {
        for (int i = 0; i < kN * kN; ++i) {
            A[i] = (i % 17) * 0.25 - 2.0;
            Bt[i] = (i % 13) * 0.5 - 3.0;
        }
        multiplyRows(0, kN, reference.data());
    }
    // Rows [row0, row1) of C = A x B, with B given transposed: the one kernel
    // of every side.
    void multiplyRows(int row0, int row1, double *into) const {
        for (int i = row0; i < row1; ++i)
            for (int j = 0; j < kN; ++j) {
                double sum = 0.0;
                for (int k = 0; k < kN; ++k) sum += A[i * kN + k] * Bt[j * kN + k];
                into[i * kN + j] = sum;
            }
    }
    void clear() { std::fill(C.begin(), C.end(), 0.0); }
    bool right() const { return C == reference; }
};

Matrices &matrices() {
    static Matrices m;
    return m;
}

struct Band {
    int row0, row1;
};

struct ProductRun {
    benchmark::State *state;
    int bandsDone = 0; // counted by the undivider, inside the master
};

DKUPiece *productRoot(void *data, DKUInstance *instance) {
    DKUPiece *root = KivServ__DKU_make_empty_DKU_piece();
    root->payload = data;
    root->dkuInstance = instance;
    return root;
}

// With the master lock released: the suggested number of bands of rows.
void cutIntoBands(DKUPiece *piece) {
    const int bands = std::min(piece->numChildren, kN);
    piece->children = static_cast<DKUPiece **>(Kiv_WL__malloc(bands * static_cast<int32>(sizeof(DKUPiece *))));
    for (int b = 0; b < bands; ++b) {
        auto *band = static_cast<Band *>(Kiv_WL__malloc(sizeof(Band)));
        *band = Band{kN * b / bands, kN * (b + 1) / bands};
        DKUPiece *child = KivServ__DKU_make_child_piece_from(piece);
        child->payload = band;
        piece->children[b] = child;
    }
    piece->numChildren = bands;
}

void bandKernel(void *data, SlaveVP *slave) {
    auto *piece = static_cast<DKUPiece *>(data);
    auto *band = static_cast<Band *>(piece->payload);
    matrices().multiplyRows(band->row0, band->row1, matrices().C.data());
    KivServ__DKU_end_kernel(piece, slave);
}

void wholeKernel(void *, SlaveVP *slave) {
    matrices().multiplyRows(0, kN, matrices().C.data());
    KivServ__DKU_end_serial_kernel(slave);
}

void countBand(DKUPiece *child) { static_cast<ProductRun *>(child->parent->payload)->bandsDone += 1; }

void freePieces(DKUPiece *root) {
    for (int b = 0; b < root->numChildren; ++b) {
        Kiv_WL__free(root->children[b]->payload);
        Kiv_WL__free(root->children[b]);
    }
    if (root->numChildren > 0) Kiv_WL__free(root->children);
    Kiv_WL__free(root);
}

DKUInstance *makeInstance(DKUDivider divider, DKUKernel kernel, DKUSerialKernel serial, DKUUndivider undivider,
                          SlaveVP *slave) {
    DKUInstance *instance = KivServ__DKU_make_empty_DKU_instance(slave);
    KivServ__DKU_set_root_piece_maker(instance, &productRoot, slave);
    KivServ__DKU_set_divider(instance, divider, slave);
    KivServ__DKU_set_kernel(instance, kernel, slave);
    KivServ__DKU_set_serial_kernel(instance, serial, slave);
    KivServ__DKU_set_undivider(instance, undivider, slave);
    return instance;
}

// One DKU run of the instance per iteration, waited for by the seed.
void dkuSeed(void *data, SlaveVP *seed, DKUInstance *instance) {
    auto *run = static_cast<ProductRun *>(data);
    for (auto _ : *run->state) {
        DKUPiece *root = KivServ__DKU_make_root_piece(instance, run, seed);
        KivServ__DKU_perform_work_on(root, seed);
        KivServ__DKU_wait_for_result_to_be_complete(root, seed);
        freePieces(root);
    }
    Kiv_WL__free(instance);
    Kiv__end_seedVP(seed);
}

void productSeed(void *data, SlaveVP *seed) {
    dkuSeed(data, seed, makeInstance(&cutIntoBands, &bandKernel, &wholeKernel, &countBand, seed));
}

void checkProduct(benchmark::State &state) {
    if (!matrices().right()) state.SkipWithError("wrong product");
}

template <int n>
void productKiv(benchmark::State &state) {
    matrices().clear();
    ProductRun run{&state};
    kivbench::runOnCores(n, &productSeed, &run);
    checkProduct(state);
}

template <int n>
void productTbb(benchmark::State &state) {
    matrices().clear();
    kivbench::inTbbArena(n, [&] {
        for (auto _ : state)
            tbb::parallel_for(tbb::blocked_range<int>(0, kN), [](const tbb::blocked_range<int> &rows) {
                matrices().multiplyRows(rows.begin(), rows.end(), matrices().C.data());
            });
    });
    checkProduct(state);
}

template <int n>
void productOpenmp(benchmark::State &state) {
    matrices().clear();
    for (auto _ : state) {
#pragma omp parallel for num_threads(n) schedule(static)
        for (int i = 0; i < kN; ++i) matrices().multiplyRows(i, i + 1, matrices().C.data());
    }
    checkProduct(state);
}

// ---- coarse kernels ---------------------------------------------------------

constexpr int kCoarseKernels = 48;

// A chain of dependent floating-point steps: the same arithmetic on every
// side, which neither the compiler nor the processor can shorten.
[[gnu::noinline]] double burn(long steps, double x) {
    for (long i = 0; i < steps; ++i) x = x * 0.999999 + 1e-7;
    return x;
}

// Steps for about 1 ms on this machine, measured once (the fastest of a few
// tries, since other programs may run meanwhile).
long stepsPerMs() {
    static const long steps = [] {
        constexpr long kTry = 1 << 20;
        double best = 1e9;
        for (int i = 0; i < 15; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(burn(kTry, 1.0));
            best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        return static_cast<long>(kTry / best);
    }();
    return steps;
}

std::atomic<double> coarseSink{0};

void oneCoarseKernel() { coarseSink.store(burn(stepsPerMs(), 1.0), std::memory_order_relaxed); }

// Always 48 kernels, whatever the suggestion.
void cutIntoCoarseKernels(DKUPiece *piece) {
    piece->children =
        static_cast<DKUPiece **>(Kiv_WL__malloc(kCoarseKernels * static_cast<int32>(sizeof(DKUPiece *))));
    for (int k = 0; k < kCoarseKernels; ++k) {
        piece->children[k] = KivServ__DKU_make_child_piece_from(piece);
    }
    piece->numChildren = kCoarseKernels;
}

void coarseKernel(void *data, SlaveVP *slave) {
    oneCoarseKernel();
    KivServ__DKU_end_kernel(static_cast<DKUPiece *>(data), slave);
}

void coarseSeed(void *data, SlaveVP *seed) {
    dkuSeed(data, seed, makeInstance(&cutIntoCoarseKernels, &coarseKernel, &wholeKernel, &countBand, seed));
}

template <int n>
void coarseKiv(benchmark::State &state) {
    stepsPerMs();
    ProductRun run{&state};
    kivbench::runOnCores(n, &coarseSeed, &run);
}

template <int n>
void coarseTbb(benchmark::State &state) {
    stepsPerMs();
    kivbench::inTbbArena(n, [&] {
        for (auto _ : state)
            tbb::parallel_for(0, kCoarseKernels, [](int) { oneCoarseKernel(); }, tbb::simple_partitioner());
    });
}

template <int n>
void coarseOpenmp(benchmark::State &state) {
    stepsPerMs();
    for (auto _ : state) {
#pragma omp parallel for num_threads(n) schedule(dynamic, 1)
        for (int k = 0; k < kCoarseKernels; ++k) oneCoarseKernel();
    }
}

// ---- many cores through the master lock -------------------------------------

constexpr int kContendedWork = 1 << 16;

struct Contention {
    benchmark::State *state;
    int slaves;
};

void yieldInALoop(void *data, SlaveVP *self) {
    const long times = reinterpret_cast<long>(data);
    for (long i = 0; i < times; ++i) testlang_yield(self);
    testlang_end_slave(self);
}

// The seed makes the slaves and waits for them; its own core runs slaves
// too while it waits.
void requestContentionSeed(void *data, SlaveVP *seed) {
    auto *c = static_cast<Contention *>(data);
    testlang_start(seed);
    for (auto _ : *c->state) {
        for (int s = 0; s < c->slaves; ++s)
            testlang_create_slave(&yieldInALoop, reinterpret_cast<void *>(long{kContendedWork / c->slaves}), seed);
        testlang_wait_for_work_to_end(seed);
    }
    Kiv__end_seedVP(seed);
}

template <int n>
void requestContentionKiv(benchmark::State &state) {
    Contention c{&state, n};
    kivbench::runOnCores(n, &requestContentionSeed, &c);
}

// The same requests from n processes, one seed each: every core's master
// then finds its slave's language, queue and counts in a process of its own,
// and the cores share only the master lock and the process table.  The
// processes live for the whole run; each round starts when the benchmark
// thread raises the round number, and the last seed to finish its share
// wakes the benchmark thread.
struct Rounds {
    std::atomic<int> round{0}; // -1: no more rounds
    std::atomic<int> running{0};
    std::mutex lock;
    std::condition_variable allDone;
    int requestsPerSeed = 0;
};

void yieldingSeed(void *data, SlaveVP *seed) {
    auto *r = static_cast<Rounds *>(data);
    testlang_start(seed);
    for (int seen = 0;;) {
        int now;
        while ((now = r->round.load(std::memory_order_acquire)) == seen) _mm_pause();
        if (now < 0) break;
        seen = now;
        for (int i = 0; i < r->requestsPerSeed; ++i) testlang_yield(seed);
        if (r->running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> hold(r->lock);
            r->allDone.notify_one();
        }
    }
    Kiv__end_seedVP(seed);
}

template <int n>
void requestProcessesKiv(benchmark::State &state) {
    Rounds r;
    r.requestsPerSeed = kContendedWork / n;
    Kiv__start_with_num_cores(n);
    std::vector<KivProcess *> processes;
    for (int p = 0; p < n; ++p) processes.push_back(Kiv__create_process(&yieldingSeed, &r));
    for (auto _ : state) {
        std::unique_lock<std::mutex> hold(r.lock);
        r.running.store(n, std::memory_order_relaxed);
        r.round.fetch_add(1, std::memory_order_release);
        r.allDone.wait(hold, [&] { return r.running.load(std::memory_order_acquire) == 0; });
    }
    r.round.store(-1, std::memory_order_release);
    for (KivProcess *p : processes) Kiv__wait_for_process_to_end(p);
    Kiv__shutdown();
}

// n threads share one ready queue; the benchmark thread's main fiber waits
// for the yielding fibers.
template <int n>
void requestContentionFibers(benchmark::State &state) {
    kivbench::withSharedFiberThreads(n, [&] {
        for (auto _ : state) {
            std::vector<boost::fibers::fiber> fibers;
            for (int f = 0; f < n; ++f)
                fibers.emplace_back([] {
                    for (int i = 0; i < kContendedWork / n; ++i) boost::this_fiber::yield();
                });
            for (auto &f : fibers) f.join();
        }
    });
}

constexpr int kTaskBatch = 1024;

void endAtOnce(void *, SlaveVP *slotSlave) { testlang_end_task(slotSlave); }

void createTasks(void *data, SlaveVP *self) {
    const long tasks = reinterpret_cast<long>(data);
    for (long i = 0; i < tasks; ++i) testlang_create_task(&endAtOnce, nullptr, self);
    testlang_end_slave(self);
}

// Each creator makes its share of a batch, the seed waits for the batch.
void taskContentionSeed(void *data, SlaveVP *seed) {
    auto *c = static_cast<Contention *>(data);
    testlang_start(seed);
    for (auto _ : *c->state) {
        for (int batch = 0; batch < kContendedWork / kTaskBatch; ++batch) {
            for (int s = 0; s < c->slaves; ++s)
                testlang_create_slave(&createTasks, reinterpret_cast<void *>(long{kTaskBatch / c->slaves}), seed);
            testlang_wait_for_work_to_end(seed);
        }
    }
    Kiv__end_seedVP(seed);
}

template <int n>
void taskContentionKiv(benchmark::State &state) {
    Contention c{&state, n};
    kivbench::runOnCores(n, &taskContentionSeed, &c);
}

template <int n>
void taskContentionTbb(benchmark::State &state) {
    kivbench::inTbbArena(n, [&] {
        for (auto _ : state)
            for (int batch = 0; batch < kContendedWork / kTaskBatch; ++batch)
                tbb::parallel_for(
                    0, n,
                    [](int) {
                        tbb::task_group group;
                        for (int i = 0; i < kTaskBatch / n; ++i) group.run([] {});
                        group.wait();
                    },
                    tbb::simple_partitioner());
    });
}

// ---- the cases -------------------------------------------------------------

template <int n>
void addCases(std::vector<kivbench::Case> &cases, std::deque<std::string> &names) {
    auto name = [&](const char *base) {
        names.push_back(kivbench::onCores(base, n));
        return names.back().c_str();
    };
    cases.push_back({name("matrix_product"), "one 512 x 512 product", &productKiv<n>,
                     {{"tbb", &productTbb<n>, 0}, {"openmp", &productOpenmp<n>, 0}}, "kiv", 0.2});
    cases.push_back({name("dku_coarse"), "48 kernels of ~1 ms", &coarseKiv<n>,
                     {{"tbb", &coarseTbb<n>, 0}, {"openmp", &coarseOpenmp<n>, 0}}, "kiv", 0.2});
    cases.push_back({name("request_contention"), "64 Ki requests", &requestContentionKiv<n>,
                     {{"boost_fiber_shared", &requestContentionFibers<n>, 0}}, "kiv", 0.2});
    cases.push_back({name("request_processes"), "64 Ki requests", &requestProcessesKiv<n>,
                     {{"boost_fiber_shared", &requestContentionFibers<n>, 0}}, "kiv", 0.2});
    cases.push_back({name("task_contention"), "64 Ki tasks", &taskContentionKiv<n>,
                     {{"tbb", &taskContentionTbb<n>, 0}}, "kiv", 0.2});
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<int> cores = kivbench::coreCountsWithin({1, 2, 4, 8}, kivbench::keepToQuietProcessors(8));
    std::deque<std::string> names; // the case names the cases point into
    std::vector<kivbench::Case> cases;
    kivbench::forEachCoreCount(cores, [&](auto n) { addCases<decltype(n)::value>(cases, names); });
    kivbench::Derived derived;
    const std::vector<kivbench::Target> scaling = {{2, 1.8}, {4, 2.0}};
    derived.scalings.push_back({"matrix_product", cores, {"tbb", "openmp"}});
    derived.scalings.push_back({"dku_coarse", cores, {"tbb", "openmp"}, 8, "tbb", 0.9});
    derived.throughputs.push_back({"request_contention", "request", kContendedWork, cores, {"boost_fiber_shared"}, {}, scaling});
    derived.throughputs.push_back({"request_processes", "request", kContendedWork, cores, {"boost_fiber_shared"}, {}, scaling});
    derived.throughputs.push_back({"task_contention", "task", kContendedWork, cores, {"tbb"}, {}, scaling});
    return kivbench::run(argc, argv, cases, derived);
}
