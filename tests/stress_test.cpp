// The runtime under load: 64 processes made at once by 8 application threads,
// a long run of tasks on one slot slave, a million DKU kernels in one
// process, ten thousand slaves alive at once, a thousand start-shutdown
// cycles, and mutual exclusion checked while four cores contend.  Work is
// made through Pipes and the services language, or the test language where a
// case needs to steer the master.  Each case prints its figures; they are
// scaled down in sanitizer builds unless the fault a case looks for only
// shows past them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>
#include <unistd.h>
#include <gtest/gtest.h>
#include "Kiv__atomics.h"
#include "Pipes.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "kivqueue.h"
#include "testlang.h"
#include "sanitized.h"

namespace {

// Resident memory says nothing under a sanitizer, which holds freed blocks
// back and maps shadow memory of its own; leaks are the leak checker's there.
constexpr bool kBoundsResidentMemory = !kSanitized;

constexpr int kCores = 4;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
    std::fclose(f);
    return kib;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs f inside the animation master, under the master lock, as an isolated
// function of the calling slave.
void call_function(void *f) { (*static_cast<std::function<void()> *>(f))(); }
void in_master(SlaveVP *slave, std::function<void()> f) {
    KivServ__animate_short_fn_in_isolation(&call_function, &f, slave);
}

// Reads a master-guarded value from an application thread.
template <typename F>
auto under_master_lock(F f) {
    Kiv_int__get_master_lock();
    auto value = f();
    kiv_unlock(_KivTopEnv->masterLock);
    return value;
}

// Slaves held in a queue, walked without changing it (under the master lock).
std::vector<SlaveVP *> queued(PrivQueueStruc *q) {
    std::vector<SlaveVP *> slaves;
    if (q == nullptr) return slaves;
    for (int32 n = numInPrivQ(q); n > 0; --n) {
        slaves.push_back(static_cast<SlaveVP *>(readPrivQ(q)));
        writePrivQ(slaves.back(), q);
    }
    return slaves;
}

KivServLangEnv *services_env(SlaveVP *slave) {
    return static_cast<KivServLangEnv *>(Kiv_int__give_lang_env_for_slave(slave, 1));
}

// The first index whose run count is not 1, or -1.
template <typename Counts>
long first_not_run_once(const Counts &runs) {
    for (size_t i = 0; i < runs.size(); ++i)
        if (runs[i].load() != 1) return static_cast<long>(i);
    return -1;
}

// A language of no work whose shutdown handler counts: the runtime shuts
// down every language still present when a process ends, so its count is the
// number of times the process ended.
enum { END_WITNESS_MAGIC = 0x454E4457 };

struct EndWitness {
    int *ends;
};

void witness_shutdown(void *langEnv) { *static_cast<EndWitness *>(langEnv)->ends += 1; }

void witness_ends(int *ends, SlaveVP *slave) {
    auto *w = static_cast<EndWitness *>(Kiv_SS__create_lang_env(sizeof(EndWitness), slave, END_WITNESS_MAGIC));
    w->ends = ends;
    Kiv_SS__register_lang_shutdown_handler(&witness_shutdown, slave, END_WITNESS_MAGIC);
}

// ---- one core's slot slave, task after task -------------------------------------------

// A task runs on its core's slot task slave, whose birth frame is laid anew
// for each task; nothing the slave keeps may grow with the number of tasks it
// has run.  (In the ThreadSanitizer build each task's abandoned frames stayed
// on the slave's record of calls, and the sanitizer crashed after some twenty
// thousand tasks.)
constexpr int kTasksInTurn = 100000;

struct InTurn {
    std::atomic<int> ran{0};
    std::atomic<int> onAnotherSlave{0};
    SlaveVP *slotSlave = nullptr;
};

void task_in_turn(void *data, SlaveVP *self) {
    auto *t = static_cast<InTurn *>(data);
    if (self != t->slotSlave) t->onAnotherSlave += 1;
    t->ran += 1;
    testlang_end_task(self);
}

TEST(Stress, OneCoreRunsAHundredThousandTasksOnItsSlotSlave) {
    InTurn turn;
    Kiv__start();
    turn.slotSlave = _KivTopEnv->slotTaskSlvs[0];
    KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < kTasksInTurn; ++i) {
            testlang_create_task(&task_in_turn, d, seed);
            if (i % 1000 == 999) testlang_wait_for_work_to_end(seed);
        }
        Kiv__end_seedVP(seed);
    }, &turn);
    Kiv__wait_for_process_to_end(p);
    Kiv__shutdown();
    EXPECT_EQ(turn.ran, kTasksInTurn);
    EXPECT_EQ(turn.onAnotherSlave, 0) << "a task that never waits runs on the core's slot slave";
}

// ---- 64 processes from 8 application threads ---------------------------------------

constexpr int kAppThreads = 8;
constexpr int kProcsPerThread = 8;
constexpr int kProcs = kAppThreads * kProcsPerThread; // every slot of the process table
constexpr int kSeedTasks = scaled(2000, 300);
constexpr int kPairs = scaled(500, 50);    // producer and consumer slaves on a channel each
constexpr int kSlavesPerProc = 2 * kPairs;
constexpr int kMessages = scaled(8, 4);    // per pair
constexpr int kTasksPerSlave = 2;
constexpr int kKernelsPerProc = scaled(200, 24);
// The seed's tasks, a child task for every fourth of them, and the slaves' tasks.
constexpr int kTasksPerProc = kSeedTasks + kSeedTasks / 4 + kSlavesPerProc * kTasksPerSlave;

// How a process ends: the seed ends Pipes, waits for its kernels and ends;
// the seed ends at once and the process ends with its last task or slave;
// the seed waits for all work and ends the process from inside.
enum EndMode { WaitThenEndSeed, EndSeedAtOnce, WaitThenEndFromInside };

struct ProcRecord;
struct Unit {
    ProcRecord *rec;
    int index;
    PipesChannel *channel = nullptr; // a slave's channel to its partner
};

struct ProcRecord {
    EndMode mode = WaitThenEndSeed;
    std::vector<Unit> taskUnits, slaveUnits, kernelUnits;
    std::vector<std::atomic<int>> taskRuns, slaveRuns, kernelRuns;
    std::atomic<int> seedRuns{0};
    std::atomic<int> messagesOutOfOrder{0};
    std::atomic<int> messagesReceived{0};
    long inTransaction = 0; // guarded by transaction 5 of the process
    long isolated = 0;      // changed only by isolated functions
    int ends = 0;           // counted by the process's end witness
    DKUInstance *dku = nullptr;
    DKUPiece *root = nullptr;
    KivProcess *process = nullptr;
    void *result = nullptr;

    ProcRecord() : taskRuns(kTasksPerProc), slaveRuns(kSlavesPerProc), kernelRuns(kKernelsPerProc) {
        for (int i = 0; i < kTasksPerProc; ++i) taskUnits.push_back({this, i});
        for (int i = 0; i < kSlavesPerProc; ++i) slaveUnits.push_back({this, i});
        for (int i = 0; i < kKernelsPerProc; ++i) kernelUnits.push_back({this, i});
    }
};

std::atomic<int> seedsStarted{0};

void add_isolated(void *rec) { static_cast<ProcRecord *>(rec)->isolated += 1; }

bool task_calls_isolated(int index) { return index % 16 == 1; }

// A Pipes task.  Some wait (their slot slave goes on as a free task slave),
// some fork a child task and join it.
void stress_task(void *data, SlaveVP *self) {
    auto *u = static_cast<Unit *>(data);
    ProcRecord *rec = u->rec;
    rec->taskRuns[u->index].fetch_add(1, std::memory_order_relaxed);
    if (task_calls_isolated(u->index)) KivServ__animate_short_fn_in_isolation(&add_isolated, rec, self);
    if (u->index < kSeedTasks && u->index % 4 == 2) {
        Pipes__spawn(&stress_task, &rec->taskUnits[kSeedTasks + u->index / 4], self);
        Pipes__join(self);
    }
}

// A Pipes slave: even ones send kMessages numbered messages to their odd
// partner, which checks they come in order.  Both make tasks, use
// transaction 5 and an isolated function, and join their tasks.
void stress_slave(void *data, SlaveVP *self) {
    auto *u = static_cast<Unit *>(data);
    ProcRecord *rec = u->rec;
    rec->slaveRuns[u->index].fetch_add(1, std::memory_order_relaxed);
    for (int k = 0; k < kTasksPerSlave; ++k)
        Pipes__spawn(&stress_task,
                     &rec->taskUnits[kSeedTasks + kSeedTasks / 4 + u->index * kTasksPerSlave + k], self);
    for (intptr_t m = 1; m <= kMessages; ++m) {
        if (u->index % 2 == 0) {
            Pipes__send(u->channel, reinterpret_cast<void *>(m), self);
        } else {
            if (reinterpret_cast<intptr_t>(Pipes__receive(u->channel, self)) != m) rec->messagesOutOfOrder += 1;
            rec->messagesReceived += 1;
        }
    }
    KivServ__start_transaction(5, self);
    rec->inTransaction += 1;
    KivServ__animate_short_fn_in_isolation(&add_isolated, rec, self); // suspended inside: others queue
    KivServ__end_transaction(5, self);
    Pipes__join(self);
}

DKUPiece *kernel_root(void *data, DKUInstance *instance) {
    DKUPiece *piece = KivServ__DKU_make_empty_DKU_piece();
    piece->payload = data;
    piece->dkuInstance = instance;
    return piece;
}

void kernel_divider(DKUPiece *piece) {
    auto *rec = static_cast<ProcRecord *>(piece->payload);
    piece->numChildren = kKernelsPerProc;
    piece->children = static_cast<DKUPiece **>(Kiv_WL__malloc(kKernelsPerProc * static_cast<int32>(sizeof(DKUPiece *))));
    for (int i = 0; i < kKernelsPerProc; ++i) {
        piece->children[i] = KivServ__DKU_make_child_piece_from(piece);
        piece->children[i]->payload = &rec->kernelUnits[i];
    }
}

void marking_kernel(void *data, SlaveVP *self) {
    auto *piece = static_cast<DKUPiece *>(data);
    auto *u = static_cast<Unit *>(piece->payload);
    u->rec->kernelRuns[u->index].fetch_add(1, std::memory_order_relaxed);
    KivServ__DKU_end_kernel(piece, self);
}

void free_pieces(DKUPiece *root) {
    for (int i = 0; i < root->numChildren; ++i) Kiv_WL__free(root->children[i]);
    if (root->numChildren > 0) Kiv_WL__free(root->children);
    Kiv_WL__free(root);
}

void stress_seed(void *data, SlaveVP *seed) {
    auto *rec = static_cast<ProcRecord *>(data);
    rec->seedRuns += 1;
    witness_ends(&rec->ends, seed);
    Pipes__start(seed);
    seedsStarted += 1;
    for (int i = 0; i < kSlavesPerProc; i += 2) {
        PipesChannel *channel = Pipes__make_channel(seed); // Pipes frees it when it ends
        rec->slaveUnits[i].channel = rec->slaveUnits[i + 1].channel = channel;
        Pipes__create_slave(&stress_slave, &rec->slaveUnits[i], seed);
        Pipes__create_slave(&stress_slave, &rec->slaveUnits[i + 1], seed);
    }
    for (int i = 0; i < kSeedTasks; ++i) Pipes__spawn(&stress_task, &rec->taskUnits[i], seed);
    rec->dku = KivServ__DKU_make_empty_DKU_instance(seed);
    KivServ__DKU_set_root_piece_maker(rec->dku, &kernel_root, seed);
    KivServ__DKU_set_divider(rec->dku, &kernel_divider, seed);
    KivServ__DKU_set_kernel(rec->dku, &marking_kernel, seed);
    rec->root = KivServ__DKU_make_root_piece(rec->dku, rec, seed);
    KivServ__DKU_perform_work_on(rec->root, seed);
    // Every process is alive together before any ends.
    while (seedsStarted.load() < kProcs) in_master(seed, [] {});
    seed->processSlaveIsIn->resultToReturn = rec;
    if (rec->mode == EndSeedAtOnce) Kiv__end_seedVP(seed);
    if (rec->mode == WaitThenEndSeed) {
        Pipes__end(seed);
        KivServ__DKU_wait_for_result_to_be_complete(rec->root, seed);
        Kiv__end_seedVP(seed);
    }
    Pipes__wait_for_all_work(seed);
    KivServ__DKU_wait_for_result_to_be_complete(rec->root, seed);
    Kiv__end_process_from_inside(seed);
}

TEST(Stress, SixtyFourProcessesFromEightApplicationThreadsRunEveryTaskOnceAndEndOnce) {
    seedsStarted = 0;
    std::vector<ProcRecord> recs(kProcs);
    for (int p = 0; p < kProcs; ++p) recs[p].mode = static_cast<EndMode>(p % 3);
    const auto start = std::chrono::steady_clock::now();
    Kiv__start_with_num_cores(kCores);
    std::latch go(kAppThreads), created(kAppThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kAppThreads; ++t)
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < kProcsPerThread; ++i) {
                ProcRecord &rec = recs[t * kProcsPerThread + i];
                rec.process = Kiv__create_process(&stress_seed, &rec);
            }
            created.arrive_and_wait();
            // Each process has two waiters on two threads: its creator's and
            // the next thread's.
            for (int i = 0; i < kProcsPerThread; ++i) {
                ProcRecord &mine = recs[t * kProcsPerThread + i];
                ProcRecord &next = recs[((t + 1) % kAppThreads) * kProcsPerThread + i];
                Kiv__wait_for_process_to_end(next.process);
                mine.result = Kiv__give_results_from_process_when_ready(mine.process);
            }
        });
    for (auto &t : threads) t.join();
    const double elapsed = ms_since(start);
    EXPECT_EQ(under_master_lock([] { return _KivTopEnv->numProcesses; }), 0);

    // Process records last until the shutdown.
    for (int p = 0; p < kProcs; ++p) {
        ProcRecord &rec = recs[p];
        SCOPED_TRACE("process " + std::to_string(p) + ", end mode " + std::to_string(rec.mode));
        EXPECT_EQ(rec.seedRuns, 1);
        EXPECT_EQ(first_not_run_once(rec.taskRuns), -1) << "a task that did not run exactly once";
        EXPECT_EQ(first_not_run_once(rec.slaveRuns), -1) << "a slave that did not run exactly once";
        EXPECT_EQ(first_not_run_once(rec.kernelRuns), -1) << "a kernel that did not run exactly once";
        EXPECT_EQ(rec.messagesReceived, kPairs * kMessages);
        EXPECT_EQ(rec.messagesOutOfOrder, 0);
        EXPECT_EQ(rec.inTransaction, kSlavesPerProc);
        long isolatedTasks = 0;
        for (int i = 0; i < kTasksPerProc; ++i) isolatedTasks += task_calls_isolated(i);
        EXPECT_EQ(rec.isolated, kSlavesPerProc + isolatedTasks);
        EXPECT_EQ(rec.ends, 1) << "the process ended once";
        EXPECT_EQ(rec.result, &rec);
        EXPECT_EQ(rec.process->executionIsComplete, 1u);
        EXPECT_EQ(rec.process->numLiveTasks, 0);
        EXPECT_EQ(rec.process->numLiveGenericSlvs, rec.mode == WaitThenEndFromInside ? 1 : 0);
        EXPECT_EQ(rec.root->numUnfinishedChildren, 0);
        free_pieces(rec.root);
        Kiv_WL__free(rec.dku);
    }
    Kiv__shutdown();
    std::printf("[stress] %d processes from %d threads on %d cores: %d tasks, %d slaves, %d messages, %d kernels "
                "in %.0f ms; peak resident %ld MiB\n",
                kProcs, kAppThreads, kCores, kProcs * kTasksPerProc, kProcs * kSlavesPerProc,
                kProcs * kPairs * kMessages, kProcs * kKernelsPerProc, elapsed, status_kib("VmHWM") / 1024);
}

// ---- a million DKU kernels in one process --------------------------------------------

constexpr int kRounds = scaled(1000, 100);
constexpr int kChildrenPerRound = 1000;

struct Million {
    std::vector<std::atomic<int>> runs{std::vector<std::atomic<int>>(kChildrenPerRound)};
    std::vector<int> index;
    long folded = 0; // by the undivider, inside the master
    long kernelsRun = 0;
    long badRounds = 0;
    long liveAfterRound = 0; // numLiveTasks or numLiveWork of the services language off after a round
    int maxRecycled = 0;
    long rssAfterWarmUp = 0, rssAtEnd = 0;
    std::mutex slavesLock;
    std::unordered_set<SlaveVP *> kernelSlaves; // every slave record that animated a kernel
    Million() {
        for (int i = 0; i < kChildrenPerRound; ++i) index.push_back(i);
    }
};

DKUPiece *million_root(void *data, DKUInstance *instance) {
    DKUPiece *piece = KivServ__DKU_make_empty_DKU_piece();
    piece->payload = data;
    piece->dkuInstance = instance;
    return piece;
}

void million_divider(DKUPiece *piece) {
    auto *m = static_cast<Million *>(piece->payload);
    piece->numChildren = kChildrenPerRound;
    piece->children =
        static_cast<DKUPiece **>(Kiv_WL__malloc(kChildrenPerRound * static_cast<int32>(sizeof(DKUPiece *))));
    for (int i = 0; i < kChildrenPerRound; ++i) {
        piece->children[i] = KivServ__DKU_make_child_piece_from(piece);
        piece->children[i]->payload = &m->index[i];
        piece->children[i]->undividerInfo = m;
    }
}

void million_undivider(DKUPiece *child) { static_cast<Million *>(child->undividerInfo)->folded += 1; }

void note_kernel_slave(void *) {}

void million_kernel(void *data, SlaveVP *self) {
    auto *piece = static_cast<DKUPiece *>(data);
    auto *m = static_cast<Million *>(piece->undividerInfo);
    const int i = *static_cast<int *>(piece->payload);
    m->runs[i].fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(m->slavesLock);
        m->kernelSlaves.insert(self);
    }
    // One kernel in 50 waits for something: its slot slave goes on as a free
    // task slave, the core takes a recycled one, and the kernel's end
    // recycles the free one.
    if (i % 50 == 0) KivServ__animate_short_fn_in_isolation(&note_kernel_slave, nullptr, self);
    KivServ__DKU_end_kernel(piece, self);
}

void million_seed(void *data, SlaveVP *seed) {
    auto *m = static_cast<Million *>(data);
    DKUInstance *dku = KivServ__DKU_make_empty_DKU_instance(seed);
    KivServ__DKU_set_root_piece_maker(dku, &million_root, seed);
    KivServ__DKU_set_divider(dku, &million_divider, seed);
    KivServ__DKU_set_kernel(dku, &million_kernel, seed);
    KivServ__DKU_set_undivider(dku, &million_undivider, seed);
    for (int round = 0; round < kRounds; ++round) {
        m->folded = 0;
        DKUPiece *root = KivServ__DKU_make_root_piece(dku, m, seed);
        KivServ__DKU_perform_work_on(root, seed);
        KivServ__DKU_wait_for_result_to_be_complete(root, seed);
        in_master(seed, [m, seed] {
            KivProcess *p = seed->processSlaveIsIn;
            m->liveAfterRound += p->numLiveTasks + (Kiv_int__give_proto_lang_env_for_slave(seed, 1)->numLiveWork - 1);
            m->maxRecycled = std::max(m->maxRecycled, numInPrivQ(_KivTopEnv->slaveRecycleQ));
        });
        bool good = m->folded == kChildrenPerRound;
        for (auto &r : m->runs)
            if (r.exchange(0) != 1) good = false;
        m->badRounds += !good;
        m->kernelsRun += kChildrenPerRound;
        free_pieces(root);
        if (round == 9) m->rssAfterWarmUp = status_kib("VmRSS");
    }
    m->rssAtEnd = status_kib("VmRSS");
    Kiv_WL__free(dku);
    Kiv__end_seedVP(seed);
}

TEST(Stress, AMillionDkuKernelsInOneProcessKeepSlavesAndMemoryBounded) {
    auto *m = new Million;
    const auto start = std::chrono::steady_clock::now();
    Kiv__start_with_num_cores(kCores);
    Kiv__wait_for_process_to_end(Kiv__create_process(&million_seed, m));
    const double elapsed = ms_since(start);
    const int recycledAtEnd = under_master_lock([] { return numInPrivQ(_KivTopEnv->slaveRecycleQ); });
    Kiv__shutdown();
    EXPECT_EQ(m->kernelsRun, static_cast<long>(kRounds) * kChildrenPerRound);
    EXPECT_EQ(m->badRounds, 0) << "rounds where a kernel did not run exactly once or a child was not folded in";
    EXPECT_EQ(m->liveAfterRound, 0) << "every kernel's end counts as the end of a live task";
    // The slot slaves of the four cores, the free task slaves in between and
    // the seed: a few dozen records, however many kernels.
    EXPECT_LE(m->kernelSlaves.size(), 64u);
    EXPECT_LE(m->maxRecycled, 64);
    EXPECT_LE(recycledAtEnd, 64);
    const long growthKib = m->rssAtEnd - m->rssAfterWarmUp;
    if (kBoundsResidentMemory) {
        EXPECT_LT(growthKib, 16 * 1024) << "resident memory grew by " << growthKib << " KiB after the warm-up";
    }
    std::printf("[stress] %ld DKU kernels in one process on %d cores in %.0f ms; %zu slave records animated them; "
                "recycle queue at most %d; resident %ld KiB after 10 rounds, %ld KiB at the end, peak %ld MiB\n",
                m->kernelsRun, kCores, elapsed, m->kernelSlaves.size(), m->maxRecycled, m->rssAfterWarmUp, m->rssAtEnd,
                status_kib("VmHWM") / 1024);
    delete m;
}

// ---- ten thousand slaves alive at once -------------------------------------------------

#if defined(__SANITIZE_THREAD__)
constexpr int kCrowd = 1000; // the sanitizer keeps at most 8128 threads and fibers, each costly
#else
constexpr int kCrowd = 10000;
#endif

struct Crowd;
struct Member {
    Crowd *crowd;
    int index;
};

// The crowd waits together in one of four places, then is let go.
enum WaitPlace { InATransaction, ForTheServicesLanguagesWork, AtASingleton, OnAPipesChannel };

struct Crowd {
    WaitPlace place;
    std::vector<Member> members;
    std::vector<std::atomic<int>> released{std::vector<std::atomic<int>>(kCrowd)};
    std::atomic<int> asked{0};
    std::atomic<int> inside{0};
    PipesChannel *channel = nullptr;
    std::atomic<int> overlaps{0};
    std::vector<SlaveVP *> queueOrder; // the wait queue as the master held it
    std::vector<SlaveVP *> enterOrder; // guarded by transaction 1
    int waitingSeen = 0;
    int liveSlavesSeen = 0;
    int bodyRuns = 0;
    explicit Crowd(WaitPlace where) : place(where) {
        for (int i = 0; i < kCrowd; ++i) members.push_back({this, i});
    }
};

// Yields until the master holds every member in the queue that where() names.
void until_all_wait(Crowd *c, SlaveVP *seed, std::function<PrivQueueStruc *()> where) {
    for (;;) {
        in_master(seed, [&] {
            c->queueOrder = queued(where());
            c->liveSlavesSeen = seed->processSlaveIsIn->numLiveGenericSlvs;
        });
        if (static_cast<int>(c->queueOrder.size()) == kCrowd) break;
        testlang_yield(seed);
    }
    c->waitingSeen = static_cast<int>(c->queueOrder.size());
}

[[gnu::noipa]] void hold_crowd_singleton(Member *m, SlaveVP *self);

void crowd_at_singleton(void *data, SlaveVP *self) {
    auto *m = static_cast<Member *>(data);
    m->crowd->asked += 1;
    hold_crowd_singleton(m, self);
    testlang_end_slave(self);
}

// Run by the seed alone: the crowd gathers at the singleton meanwhile.
[[gnu::noinline]] void crowd_body(Member *m, SlaveVP *self) {
    Crowd *c = m->crowd;
    c->bodyRuns += 1;
    for (int i = 0; i < kCrowd; ++i) testlang_create_slave(&crowd_at_singleton, &c->members[i], self);
    until_all_wait(c, self, [self] { return services_env(self)->tables->fnSingletons[3].waitQ; });
}

[[gnu::noinline]] void crowd_after(Member *m) {
    if (m->index >= 0) m->crowd->released[m->index] += 1;
}

// One copy of code: every member's start skips to its one end call.
[[gnu::noipa]] void hold_crowd_singleton(Member *m, SlaveVP *self) {
    KivServ__start_fn_singleton(3, self);
    crowd_body(m, self);
    KivServ__end_fn_singleton(3, self);
    crowd_after(m);
}

void crowd_in_transaction(void *data, SlaveVP *self) {
    auto *m = static_cast<Member *>(data);
    Crowd *c = m->crowd;
    c->asked += 1;
    KivServ__start_transaction(1, self);
    if (c->inside.fetch_add(1) != 0) c->overlaps += 1;
    c->enterOrder.push_back(self);
    c->released[m->index] += 1;
    c->inside -= 1;
    KivServ__end_transaction(1, self);
    testlang_end_slave(self);
}

void wait_for_services_work(void *, SlaveVP *self, void *servicesEnv) {
    Kiv_PI__handle_wait_for_langlets_work_to_end(self, servicesEnv);
}

void crowd_waiting_for_work(void *data, SlaveVP *self) {
    auto *m = static_cast<Member *>(data);
    m->crowd->asked += 1;
    // The seed is the services language's one live work: its end lets all go.
    Kiv_WL__send_lang_request(nullptr, &wait_for_services_work, self, 1);
    m->crowd->released[m->index] += 1;
    testlang_end_slave(self);
}

// A Pipes slave that waits for one message; every member gets a different one.
void crowd_on_channel(void *data, SlaveVP *self) {
    auto *m = static_cast<Member *>(data);
    m->crowd->asked += 1;
    auto message = reinterpret_cast<intptr_t>(Pipes__receive(m->crowd->channel, self));
    if (message >= 1 && message <= kCrowd) m->crowd->released[message - 1] += 1;
}

void crowd_seed(void *data, SlaveVP *seed) {
    auto *c = static_cast<Crowd *>(data);
    testlang_start(seed);
    switch (c->place) {
    case InATransaction:
        KivServ__start_transaction(1, seed);
        for (int i = 0; i < kCrowd; ++i) testlang_create_slave(&crowd_in_transaction, &c->members[i], seed);
        until_all_wait(c, seed, [seed] { return services_env(seed)->tables->transactionStrucs[1].waitingVPQ; });
        KivServ__end_transaction(1, seed);
        testlang_wait_for_work_to_end(seed);
        break;
    case ForTheServicesLanguagesWork:
        for (int i = 0; i < kCrowd; ++i) testlang_create_slave(&crowd_waiting_for_work, &c->members[i], seed);
        until_all_wait(c, seed, [seed] {
            return Kiv_int__give_proto_lang_env_for_slave(seed, 1)->waitingForWorkToEndQ;
        });
        break; // the crowd ends the process
    case OnAPipesChannel:
        Pipes__start(seed);
        c->channel = Pipes__make_channel(seed);
        for (int i = 0; i < kCrowd; ++i) Pipes__create_slave(&crowd_on_channel, &c->members[i], seed);
        // Nothing is sent before every member asks, so all are alive at once.
        while (c->asked.load() < kCrowd) in_master(seed, [] {});
        in_master(seed, [c, seed] { c->liveSlavesSeen = seed->processSlaveIsIn->numLiveGenericSlvs; });
        c->waitingSeen = c->asked.load();
        for (intptr_t message = 1; message <= kCrowd; ++message)
            Pipes__send(c->channel, reinterpret_cast<void *>(message), seed);
        Pipes__end(seed);
        break;
    case AtASingleton: {
        Member seedMember{c, -1};
        hold_crowd_singleton(&seedMember, seed);
        testlang_wait_for_work_to_end(seed);
        break;
    }
    }
    Kiv__end_seedVP(seed);
}

struct CrowdCase {
    const char *name;
    WaitPlace place;
};

void PrintTo(const CrowdCase &c, std::ostream *os) { *os << c.name; }

class TenThousandSlaves : public ::testing::TestWithParam<CrowdCase> {};

INSTANTIATE_TEST_SUITE_P(Stress, TenThousandSlaves,
                         ::testing::Values(CrowdCase{"InATransaction", InATransaction},
                                           CrowdCase{"ForTheServicesLanguagesWork", ForTheServicesLanguagesWork},
                                           CrowdCase{"AtASingleton", AtASingleton},
                                           CrowdCase{"OnAPipesChannel", OnAPipesChannel}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TenThousandSlaves, AllWaitTogetherThenEachIsReleasedOnce) {
    auto *c = new Crowd(GetParam().place);
    const long rssBefore = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    Kiv__start_with_num_cores(kCores);
    KivProcess *p = Kiv__create_process(&crowd_seed, c);
    Kiv__wait_for_process_to_end(p);
    const double elapsed = ms_since(start);
    EXPECT_EQ(p->numLiveGenericSlvs, 0);
    Kiv__shutdown();
    EXPECT_EQ(c->waitingSeen, kCrowd) << "every member waited in the queue at one time";
    EXPECT_EQ(c->liveSlavesSeen, kCrowd + 1) << "the members and the seed were alive together";
    EXPECT_EQ(first_not_run_once(c->released), -1) << "a member released other than once";
    if (c->place == InATransaction) {
        EXPECT_EQ(c->overlaps, 0);
        EXPECT_EQ(c->enterOrder, c->queueOrder) << "let in first in first out";
    }
    if (c->place == AtASingleton) {
        EXPECT_EQ(c->bodyRuns, 1);
    }
    std::printf("[stress] %d slaves alive at once on %d cores (%s) in %.0f ms; resident %ld MiB before, peak %ld "
                "MiB\n",
                kCrowd, kCores, GetParam().name, elapsed, rssBefore / 1024, status_kib("VmHWM") / 1024);
    delete c;
}

// ---- a thousand start-shutdown cycles ---------------------------------------------------

constexpr int kCycles = scaled(1000, 150);

// What runs between a start and its shutdown.
enum CycleLoad { NoProcess, TinyProcess, TinyProcessWithATask, ProcessLeftRunning };

struct Cycle {
    std::atomic<int> seedRuns{0};
    std::atomic<int> taskRuns{0};
};

void tiny_seed(void *data, SlaveVP *seed) {
    static_cast<Cycle *>(data)->seedRuns += 1;
    Kiv__end_seedVP(seed);
}

void tiny_seed_with_task(void *data, SlaveVP *seed) {
    static_cast<Cycle *>(data)->seedRuns += 1;
    testlang_start(seed);
    testlang_create_task([](void *d, SlaveVP *s) {
        static_cast<Cycle *>(d)->taskRuns += 1;
        testlang_end_task(s);
    }, data, seed);
    Kiv__end_seedVP(seed); // the task ends the process
}

void endless_seed(void *data, SlaveVP *seed) {
    static_cast<Cycle *>(data)->seedRuns += 1;
    testlang_start(seed);
    for (;;) testlang_yield(seed); // still running at the shutdown
}

TEST(Stress, AThousandStartShutdownCyclesInOneProgram) {
    long rssAfterWarmUp = 0;
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) {
        const auto load = static_cast<CycleLoad>(i % 4);
        const int cores = 1 + (i / 4) % kCores;
        Cycle cycle;
        Kiv__start_with_num_cores(cores);
        bool good = Kiv_SS__give_num_cores() == cores;
        switch (load) {
        case NoProcess: break;
        case TinyProcess: Kiv__wait_for_process_to_end(Kiv__create_process(&tiny_seed, &cycle)); break;
        case TinyProcessWithATask:
            Kiv__wait_for_process_to_end(Kiv__create_process(&tiny_seed_with_task, &cycle));
            good = good && cycle.taskRuns == 1;
            break;
        case ProcessLeftRunning:
            Kiv__create_process(&endless_seed, &cycle);
            while (cycle.seedRuns == 0) std::this_thread::yield();
            break;
        }
        Kiv__shutdown();
        good = good && cycle.seedRuns == (load == NoProcess ? 0 : 1) && _KivTopEnv == nullptr;
        if (!good && failures++ < 5) {
            ADD_FAILURE() << "cycle " << i << " (load " << load << ", " << cores << " cores)";
        }
        if (i == 39) rssAfterWarmUp = status_kib("VmRSS");
    }
    const double elapsed = ms_since(start);
    const long growthKib = status_kib("VmRSS") - rssAfterWarmUp;
    EXPECT_EQ(failures, 0);
    if (kBoundsResidentMemory) {
        EXPECT_LT(growthKib, 8 * 1024) << "each cycle gives back what it took; resident memory grew by "
                                       << growthKib << " KiB";
    }
    std::printf("[stress] %d start-shutdown cycles on 1 to %d cores (%d with a process) in %.0f ms; resident "
                "memory grew by %ld KiB after the first 40\n",
                kCycles, kCores, kCycles * 3 / 4, elapsed, growthKib);
}

// ---- mutual exclusion under load ----------------------------------------------------------

constexpr int kExclProcs = 2;
constexpr int kExclSlaves = scaled(32, 12);
constexpr int kExclRounds = scaled(200, 40);
constexpr int kExclKernels = scaled(400, 60);

// Shared by both processes: isolated functions and undividers run under the
// one master lock, whatever their process.
std::atomic<int> insideMaster{0};
std::atomic<int> masterOverlaps{0};
std::atomic<long> masterEntries{0};

void spin_a_little() {
    for (int i = 0; i < 200; ++i) asm volatile("" ::: "memory");
}

void enter_master_section() {
    if (insideMaster.fetch_add(1) != 0) masterOverlaps += 1;
    masterEntries += 1;
    spin_a_little();
    insideMaster -= 1;
}

struct Exclusion {
    std::atomic<int> inside[3] = {};
    std::atomic<int> overlaps{0};
    long count[3] = {}; // each guarded by its transaction
    std::atomic<int> singletonBodies{0};
    std::atomic<int> afterSingleton{0};
    std::atomic<int> slavesDone{0};
    std::vector<int> kernelIndex;
    Exclusion() {
        for (int i = 0; i < kExclKernels; ++i) kernelIndex.push_back(i);
    }
};

void in_transaction(Exclusion *x, int which, int round, SlaveVP *self) {
    if (x->inside[which].fetch_add(1) != 0) x->overlaps += 1;
    x->count[which] += 1;
    spin_a_little();
    if (round % 4 == 0) testlang_yield(self); // suspended inside: the others queue
    x->inside[which] -= 1;
}

void isolated_section(void *) { enter_master_section(); }

[[gnu::noinline]] void exclusion_singleton_body(Exclusion *x, SlaveVP *self) {
    if (x->singletonBodies.fetch_add(1) != 0) x->overlaps += 1;
    testlang_yield(self); // the others arrive and wait
}

[[gnu::noipa]] void exclusion_singleton(Exclusion *x, SlaveVP *self) {
    KivServ__start_fn_singleton(7, self);
    exclusion_singleton_body(x, self);
    KivServ__end_fn_singleton(7, self);
    x->afterSingleton += 1;
}

void exclusion_slave(void *data, SlaveVP *self) {
    auto *x = static_cast<Exclusion *>(data);
    exclusion_singleton(x, self);
    // IDs rise over a slave's life: 2, then 4, then 6 inside 4.
    for (int round = 0; round < kExclRounds; ++round) {
        KivServ__start_transaction(2, self);
        in_transaction(x, 0, round, self);
        KivServ__end_transaction(2, self);
        KivServ__animate_short_fn_in_isolation(&isolated_section, nullptr, self);
    }
    for (int round = 0; round < kExclRounds; ++round) {
        KivServ__start_transaction(4, self);
        in_transaction(x, 1, round, self);
        if (round == kExclRounds - 1) {
            KivServ__start_transaction(6, self);
            in_transaction(x, 2, round, self);
            KivServ__end_transaction(6, self);
        }
        KivServ__end_transaction(4, self);
    }
    x->slavesDone += 1;
    testlang_end_slave(self);
}

void exclusion_divider(DKUPiece *piece) {
    auto *x = static_cast<Exclusion *>(piece->payload);
    piece->numChildren = kExclKernels;
    piece->children = static_cast<DKUPiece **>(Kiv_WL__malloc(kExclKernels * static_cast<int32>(sizeof(DKUPiece *))));
    for (int i = 0; i < kExclKernels; ++i) {
        piece->children[i] = KivServ__DKU_make_child_piece_from(piece);
        piece->children[i]->payload = &x->kernelIndex[i];
    }
}

void exclusion_kernel(void *data, SlaveVP *self) {
    spin_a_little();
    KivServ__DKU_end_kernel(static_cast<DKUPiece *>(data), self);
}

void exclusion_undivider(DKUPiece *) { enter_master_section(); }

void exclusion_seed(void *data, SlaveVP *seed) {
    auto *x = static_cast<Exclusion *>(data);
    testlang_start(seed);
    for (int i = 0; i < kExclSlaves; ++i) testlang_create_slave(&exclusion_slave, x, seed);
    DKUInstance *dku = KivServ__DKU_make_empty_DKU_instance(seed);
    KivServ__DKU_set_root_piece_maker(dku, &kernel_root, seed);
    KivServ__DKU_set_divider(dku, &exclusion_divider, seed);
    KivServ__DKU_set_kernel(dku, &exclusion_kernel, seed);
    KivServ__DKU_set_undivider(dku, &exclusion_undivider, seed);
    DKUPiece *root = KivServ__DKU_make_root_piece(dku, x, seed);
    KivServ__DKU_perform_work_on(root, seed);
    KivServ__DKU_wait_for_result_to_be_complete(root, seed);
    testlang_wait_for_work_to_end(seed);
    free_pieces(root);
    Kiv_WL__free(dku);
    Kiv__end_seedVP(seed);
}

TEST(Stress, MutualExclusionHoldsWhileFourCoresContend) {
    insideMaster = 0;
    masterOverlaps = 0;
    masterEntries = 0;
    Exclusion xs[kExclProcs];
    const auto start = std::chrono::steady_clock::now();
    Kiv__start_with_num_cores(kCores);
    KivProcess *ps[kExclProcs];
    for (int i = 0; i < kExclProcs; ++i) ps[i] = Kiv__create_process(&exclusion_seed, &xs[i]);
    for (KivProcess *p : ps) Kiv__wait_for_process_to_end(p);
    const double elapsed = ms_since(start);
    Kiv__shutdown();
    EXPECT_EQ(masterOverlaps, 0) << "isolated functions or undividers overlapped";
    EXPECT_EQ(masterEntries, static_cast<long>(kExclProcs) * (kExclSlaves * kExclRounds + kExclKernels));
    for (Exclusion &x : xs) {
        EXPECT_EQ(x.overlaps, 0) << "two slaves inside one transaction or singleton body at once";
        EXPECT_EQ(x.count[0], kExclSlaves * kExclRounds);
        EXPECT_EQ(x.count[1], kExclSlaves * kExclRounds);
        EXPECT_EQ(x.count[2], kExclSlaves);
        EXPECT_EQ(x.singletonBodies, 1);
        EXPECT_EQ(x.afterSingleton, kExclSlaves);
        EXPECT_EQ(x.slavesDone, kExclSlaves);
    }
    std::printf("[stress] mutual exclusion: %d processes x %d slaves on %d cores, %d transactions and %ld master "
                "sections in %.0f ms\n",
                kExclProcs, kExclSlaves, kCores, kExclProcs * kExclSlaves * (2 * kExclRounds + 1),
                masterEntries.load(), elapsed);
}

// ---- a hundred thousand processes in turn ---------------------------------------------------

// Resident memory in KiB, from /proc/self/statm (its second field, in pages).
long resident_kib() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

constexpr int kProcessesInTurn = scaled(100000, 5000);
constexpr int kProcessWarmUp = 2000;
constexpr long kProcessGrowthBoundKib = 4 * 1024;

// A seed that starts a language, has one slave of it run and ends.
void seed_with_one_slave(void *, SlaveVP *seed) {
    testlang_start(seed);
    testlang_create_slave([](void *, SlaveVP *s) { testlang_end_slave(s); }, nullptr, seed);
    seed->processSlaveIsIn->resultToReturn = seed;
    Kiv__end_seedVP(seed);
}

// Every ended process gives back its seed slave to the recycle queue and its
// languages at once, and its record when freed: memory stays flat however
// many processes the runtime has served.  (Each process kept its seed slave,
// some 34 kB, until shutdown.)  The growth is checked as the run goes, so
// that a leak stops it early.
TEST(Stress, AHundredThousandProcessesInTurnKeepResidentMemoryFlat) {
    Kiv__start_with_num_cores(kCores);
    long baseline = 0;
    long growthKib = 0;
    int resultsMissing = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kProcessesInTurn; ++i) {
        KivProcess *p = Kiv__create_process(&seed_with_one_slave, nullptr);
        if (Kiv__give_results_from_process_when_ready(p) == nullptr) resultsMissing += 1;
        Kiv__free_process(p);
        if (i + 1 == kProcessWarmUp) baseline = resident_kib();
        if (kBoundsResidentMemory && i >= kProcessWarmUp && (i + 1) % 5000 == 0) {
            growthKib = resident_kib() - baseline;
            if (growthKib >= kProcessGrowthBoundKib) break;
        }
    }
    const double elapsed = ms_since(start);
    Kiv__shutdown();
    EXPECT_EQ(resultsMissing, 0);
    if (kBoundsResidentMemory) {
        EXPECT_LT(growthKib, kProcessGrowthBoundKib)
            << "resident memory grew by " << growthKib << " KiB after " << kProcessWarmUp << " processes";
    }
    std::printf("[stress] %d processes in turn on %d cores in %.0f ms; resident memory grew by %ld KiB after the "
                "first %d\n",
                kProcessesInTurn, kCores, elapsed, growthKib, kProcessWarmUp);
}

} // namespace
