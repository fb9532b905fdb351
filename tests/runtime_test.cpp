// The running runtime, end to end through the real core controller: processes,
// their ends and waits, tasks and slaves through a language plug-in, shutdown.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "Kiv__structs__int.h"
#include "child_process.h"
#include "kivqueue.h"
#include "kivstats.h"
#include "testlang.h"

namespace {

// The end-to-end cases hold on any number of cores: each runs on 1, 2 and 4.
class Runtime : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { Kiv__start_with_num_cores(GetParam()); }
    void TearDown() override { Kiv__shutdown(); }
};

INSTANTIATE_TEST_SUITE_P(Cores, Runtime, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return std::to_string(info.param) + "cores"; });

// Cases that look at one core's slot task slave.
class RuntimeOneCore : public ::testing::Test {
protected:
    void SetUp() override { Kiv__start(); }
    void TearDown() override { Kiv__shutdown(); }
};

struct Seen {
    std::atomic<int> tasksRun{0};
    std::atomic<int> slavesRun{0};
    int seedSlaveNum = -1;
    bool continuedAfterEnd = false;
    SlaveVP *lastCreated = nullptr;
};

void end_task_fn(void *data, SlaveVP *slave) {
    static_cast<Seen *>(data)->tasksRun += 1;
    testlang_end_task(slave);
}

void end_slave_fn(void *data, SlaveVP *slave) {
    static_cast<Seen *>(data)->slavesRun += 1;
    testlang_end_slave(slave);
}

TEST(RuntimeLife, ShutdownRightAfterStartEndsEveryCoreController) {
    Kiv__start();
    EXPECT_EQ(Kiv_SS__give_num_cores(), 1);
    AnimSlot *slot = _KivTopEnv->allAnimSlots[0];
    EXPECT_EQ(slot->slaveAssignedToSlot, _KivTopEnv->idleSlv[0]);
    EXPECT_EQ(slot->needsWorkAssigned, 1);
    EXPECT_EQ(slot->workIsDone, 0);
    EXPECT_EQ(_KivTopEnv->metaInfo->appInfo, nullptr);
    Kiv__shutdown();
    EXPECT_EQ(_KivTopEnv, nullptr);
}

TEST(RuntimeLife, StartAndShutdownCanBeRepeatedInOneProgram) {
    for (int i = 0; i < 50; ++i) {
        Kiv__start();
        Seen seen;
        KivProcess *p = Kiv__create_process([](void *d, SlaveVP *s) {
            static_cast<Seen *>(d)->seedSlaveNum = s->slaveNum;
            Kiv__end_seedVP(s);
        }, &seen);
        Kiv__wait_for_process_to_end(p);
        ASSERT_EQ(seen.seedSlaveNum, 0) << "slaves of the application are numbered from 0";
        Kiv__shutdown();
    }
}

TEST_P(Runtime, SeedEndingWithATaskAliveLeavesTheProcessToTheTasksEnd) {
    Seen seen;
    KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
        testlang_start(seed);
        testlang_create_task([](void *d2, SlaveVP *slave) {
            Seen *s = static_cast<Seen *>(d2);
            testlang_yield(slave); // the seed ends while this task still lives
            s->tasksRun += 1;
            testlang_end_task(slave);
        }, d, seed);
        Kiv__end_seedVP(seed);
    }, &seen);
    Kiv__wait_for_process_to_end(p);
    EXPECT_EQ(seen.tasksRun, 1);
    EXPECT_EQ(p->executionIsComplete, 1u);
    EXPECT_EQ(Kiv__give_results_from_process_when_ready(p), nullptr);
}

TEST_P(Runtime, EndFromInsideEndsTheProcessAtOnceWithTasksAlive) {
    Seen seen;
    KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
        TestLangEnv *env = testlang_start(seed);
        env->assignerRefuses = true; // the tasks stay alive, never run
        for (int i = 0; i < 3; ++i) testlang_create_task(&end_task_fn, d, seed);
        Kiv__end_process_from_inside(seed);
        static_cast<Seen *>(d)->continuedAfterEnd = true;
    }, &seen);
    Kiv__wait_for_process_to_end(p);
    Kiv__wait_for_process_to_end(p); // after the end: returns at once
    EXPECT_EQ(seen.tasksRun, 0);
    EXPECT_FALSE(seen.continuedAfterEnd);
    EXPECT_EQ(p->numLiveTasks, 3);
}

TEST_P(Runtime, ResultSetInsideTheProcessIsHandedToTheWaiter) {
    static int answer = 42;
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        seed->processSlaveIsIn->resultToReturn = &answer;
        Kiv__end_seedVP(seed);
    }, nullptr);
    EXPECT_EQ(Kiv__give_results_from_process_when_ready(p), &answer);
}

TEST(RuntimeActivity, AllActivityIsDoneWhenTheLastProcessEndsUnwaitedFor) {
    Kiv__start();
    Kiv__create_process([](void *, SlaveVP *seed) { Kiv__end_seedVP(seed); }, nullptr);
    Kiv__wait_for_all_activity_to_end();
    EXPECT_EQ(_KivTopEnv->allActivityIsDone, 1u);
    Kiv__shutdown();
}

TEST(RuntimeActivity, AParticularWaiterOnTheLastProcessKeepsAllActivityFromBeingReported) {
    Kiv__start();
    std::atomic<bool> release{false};
    KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
        while (!static_cast<std::atomic<bool> *>(d)->load()) Kiv_WL__send_lang_request(nullptr, [](void *, SlaveVP *s, void *env) { Kiv_PI__make_slave_ready(s, env); }, seed, 1);
        Kiv__end_seedVP(seed);
    }, &release);
    std::thread waiter([p] { Kiv__wait_for_process_to_end(p); });
    while (true) { // let the waiter mark the process first
        pthread_mutex_lock(&p->doneLock);
        bool marked = p->hasWaitingToEnd;
        pthread_mutex_unlock(&p->doneLock);
        if (marked) break;
        std::this_thread::yield();
    }
    release = true;
    waiter.join();
    pthread_mutex_lock(&_KivTopEnv->activityDoneLock);
    EXPECT_EQ(_KivTopEnv->allActivityIsDone, 0u);
    pthread_mutex_unlock(&_KivTopEnv->activityDoneLock);
    Kiv__shutdown();
}

TEST_F(RuntimeOneCore, TaskThatWaitsTurnsItsSlotSlaveIntoAFreeTaskSlave) {
    struct Probe {
        SlaveVP *slotSlaveBefore, *slotSlaveAfter;
        VPtype typeAfterYield;
        VPtype typeOfPlainTask;
        SlaveVP *plainTaskSlave;
    } probe{};
    KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
        testlang_start(seed);
        testlang_create_task([](void *d2, SlaveVP *slave) {
            auto *pr = static_cast<Probe *>(d2);
            pr->slotSlaveBefore = _KivTopEnv->slotTaskSlvs[0];
            testlang_yield(slave);
            pr->typeAfterYield = slave->typeOfVP;
            pr->slotSlaveAfter = _KivTopEnv->slotTaskSlvs[0];
            testlang_end_task(slave);
        }, d, seed);
        testlang_wait_for_work_to_end(seed);
        testlang_create_task([](void *d2, SlaveVP *slave) {
            auto *pr = static_cast<Probe *>(d2);
            pr->typeOfPlainTask = slave->typeOfVP;
            pr->plainTaskSlave = slave;
            testlang_end_task(slave);
        }, d, seed);
        testlang_wait_for_work_to_end(seed);
        Kiv__end_seedVP(seed);
    }, &probe);
    Kiv__wait_for_process_to_end(p);
    EXPECT_EQ(probe.typeAfterYield, FreeTaskSlv);
    EXPECT_NE(probe.slotSlaveAfter, probe.slotSlaveBefore);
    EXPECT_EQ(probe.typeOfPlainTask, SlotTaskSlv);
    EXPECT_EQ(probe.plainTaskSlave, probe.slotSlaveAfter);
    EXPECT_EQ(_KivTopEnv->slotTaskSlvs[0], probe.slotSlaveAfter) << "a task that ends keeps its slot slave";
}

TEST_P(Runtime, WaitersForALanguagesWorkAreReleasedWhenItsLastWorkEnds) {
    Seen seen;
    KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < 20; ++i) testlang_create_task(&end_task_fn, d, seed);
        for (int i = 0; i < 5; ++i) testlang_create_slave(&end_slave_fn, d, seed);
        testlang_wait_for_work_to_end(seed);
        Seen *s = static_cast<Seen *>(d);
        EXPECT_EQ(s->tasksRun, 20);
        EXPECT_EQ(s->slavesRun, 5);
        EXPECT_EQ(Kiv_int__give_proto_lang_env_for_slave(seed, TESTLANG_MAGIC)->numLiveWork, 0);
        Kiv__end_seedVP(seed);
    }, &seen);
    Kiv__wait_for_process_to_end(p);
    EXPECT_EQ(seen.tasksRun, 20);
    EXPECT_EQ(p->numLiveTasks, 0);
    EXPECT_EQ(p->numLiveGenericSlvs, 0);
}

// Half of these slaves end holding a record: its freer runs exactly once,
// before the wait for the language's work returns, and every slave goes back
// to the recycle queue for the next ones (the queue stays short).
std::atomic<int> recordsFreed{0};
void counting_record_freer(void *) { recordsFreed += 1; }

void end_slave_holding_record_fn(void *data, SlaveVP *slave) {
    if (data != nullptr) Kiv_PI__create_lang_data_in_slave(16, &counting_record_freer, slave, 12);
    testlang_end_slave(slave);
}

TEST_P(Runtime, SlavesEndingWithOrWithoutRecordsHaveThemFreedOnceAndAreReused) {
    recordsFreed = 0;
    static constexpr int kSlaves = 4000;
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        static int holds;
        for (int i = 0; i < kSlaves; ++i) {
            testlang_create_slave(&end_slave_holding_record_fn, i % 2 == 0 ? &holds : nullptr, seed);
            if (i % 64 == 63) testlang_wait_for_work_to_end(seed);
        }
        testlang_wait_for_work_to_end(seed);
        EXPECT_EQ(recordsFreed, kSlaves / 2);
        EXPECT_LE(numInPrivQ(_KivTopEnv->slaveRecycleQ), 80);
        KivStatsSummary stats;
        Kiv__give_stats(&stats, nullptr, 0);
        EXPECT_LE(stats.total.slavesMadeNew, 200u) << "ended slaves are made new instead of reused";
        Kiv__end_seedVP(seed);
    }, nullptr);
    Kiv__wait_for_process_to_end(p);
    EXPECT_EQ(recordsFreed, kSlaves / 2);
}

TEST_P(Runtime, SeedCountsAsLiveWorkOfTheServicesLanguage) {
    struct Counts {
        int32 servicesLive = -1;
        int32 servicesLiveAfterSlaveEnded = -1;
    } counts;
    KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
        auto *c = static_cast<Counts *>(d);
        c->servicesLive = Kiv_int__give_proto_lang_env_for_slave(seed, 1)->numLiveWork;
        testlang_start(seed);
        testlang_create_slave([](void *, SlaveVP *s) { testlang_end_slave(s); }, nullptr, seed);
        testlang_wait_for_work_to_end(seed);
        c->servicesLiveAfterSlaveEnded = Kiv_int__give_proto_lang_env_for_slave(seed, 1)->numLiveWork;
        Kiv__end_seedVP(seed);
    }, &counts);
    Kiv__wait_for_process_to_end(p);
    EXPECT_EQ(counts.servicesLive, 1);
    EXPECT_EQ(counts.servicesLiveAfterSlaveEnded, 1);
}

// The seed is the services language's one live slave here: a slave of
// another language that waits for the services language's work is released
// by the seed's end.
TEST_P(Runtime, WaitForTheServicesLanguagesWorkEndsWithTheSeed) {
    static std::atomic<bool> waiting{false};
    static std::atomic<bool> released{false};
    waiting = false;
    released = false;
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        testlang_create_slave([](void *, SlaveVP *self) {
            Kiv_WL__send_lang_request(nullptr, [](void *, SlaveVP *s, void *servicesEnv) {
                Kiv_PI__handle_wait_for_langlets_work_to_end(s, servicesEnv);
                waiting = true;
            }, self, 1);
            released = true;
            testlang_end_slave(self);
        }, nullptr, seed);
        while (!waiting) testlang_yield(seed);
        EXPECT_FALSE(released);
        Kiv__end_seedVP(seed);
    }, nullptr);
    Kiv__wait_for_process_to_end(p);
    EXPECT_TRUE(released);
}

TEST_P(Runtime, ProcessEndedFromInsideWhileItsSlavesRunOnOtherCoresLosesNoSlave) {
    constexpr int kBusySlaves = 12;
    static std::atomic<int> started{0};
    started = 0;
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < kBusySlaves; ++i)
            testlang_create_slave([](void *, SlaveVP *self) {
                started += 1;
                for (;;) testlang_yield(self); // ends only with its process
            }, nullptr, seed);
        while (started < kBusySlaves) testlang_yield(seed);
        Kiv__end_process_from_inside(seed);
    }, nullptr);
    Kiv__wait_for_process_to_end(p);
    // Every busy slave comes back to the recycle queue: from the language's
    // ready queue at once, from other cores' slots at their next suspend.
    int recycled = 0;
    for (int tries = 0; tries < 10000 && recycled < kBusySlaves + 1; ++tries) {
        Kiv_int__get_master_lock();
        recycled = numInPrivQ(_KivTopEnv->slaveRecycleQ);
        __atomic_store_n(&_KivTopEnv->masterLock, 0, __ATOMIC_RELEASE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(recycled, kBusySlaves + 1) << "the seed and every busy slave";
    // The runtime goes on serving new processes.
    Seen seen;
    KivProcess *next = Kiv__create_process([](void *d, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < 50; ++i) testlang_create_task(&end_task_fn, d, seed);
        Kiv__end_seedVP(seed);
    }, &seen);
    Kiv__wait_for_process_to_end(next);
    EXPECT_EQ(seen.tasksRun, 50);
}

// The last task to end may run on any core; on several cores some process
// here ends with a task on a core other than the one its seed last ran on.
TEST_P(Runtime, ProcessEndsWithItsLastTaskWhereverThatTaskRan) {
    struct Cores {
        std::atomic<int> ran{0};
        std::atomic<int> lastTaskCore{-1};
        int seedCore = -1;
    };
    bool endedElsewhere = false;
    for (int attempt = 0; attempt < 50 && !endedElsewhere; ++attempt) {
        Cores cores;
        KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
            testlang_start(seed);
            for (int i = 0; i < 32; ++i)
                testlang_create_task([](void *d2, SlaveVP *slave) {
                    auto *c = static_cast<Cores *>(d2);
                    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    c->lastTaskCore = slave->coreAnimatedBy;
                    c->ran += 1;
                    testlang_end_task(slave);
                }, d, seed);
            static_cast<Cores *>(d)->seedCore = seed->coreAnimatedBy;
            Kiv__end_seedVP(seed); // the tasks end the process
        }, &cores);
        Kiv__wait_for_process_to_end(p);
        ASSERT_EQ(cores.ran, 32);
        ASSERT_EQ(p->numLiveTasks, 0);
        endedElsewhere = cores.lastTaskCore != cores.seedCore;
        if (GetParam() == 1) break;
    }
    if (GetParam() > 1) {
        EXPECT_TRUE(endedElsewhere) << "no process ended with its last task on another core";
    }
}

// The shutdown writes every slot from the application thread while each
// core runs a busy slave; every core still meets its shutdown slave.
TEST_P(Runtime, ShutdownWhileEveryCoreRunsABusySlaveReturns) {
    static std::atomic<int> started{0};
    started = 0;
    Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < 8; ++i)
            testlang_create_slave([](void *, SlaveVP *self) {
                started += 1;
                for (;;) testlang_yield(self);
            }, nullptr, seed);
        for (;;) testlang_yield(seed);
    }, nullptr);
    while (started < 8) std::this_thread::yield();
    // TearDown shuts down with the process still running: it is abandoned.
}

// ---- shutdown while application threads wait ---------------------------------------------

namespace waits {

void endless_seed(void *, SlaveVP *seed) {
    testlang_start(seed);
    for (;;) testlang_yield(seed);
}

enum Wait { ForTheEnd, ForTheResult, ForAllActivity };

// What the thread's wait returned, as text: "end", "null" or "result".
std::string wait_once(Wait wait, KivProcess *p) {
    switch (wait) {
    case ForTheEnd: Kiv__wait_for_process_to_end(p); return "end";
    case ForTheResult: return Kiv__give_results_from_process_when_ready(p) == nullptr ? "null" : "result";
    case ForAllActivity: Kiv__wait_for_all_activity_to_end(); return "end";
    }
    return "";
}

struct Waiters {
    const char *name;
    std::vector<Wait> waits; // one application thread each, all on one live process
    const char *returned;    // what the threads' waits returned, in thread order
};

const Waiters kWaiters[] = {
    {"OneForTheEnd", {ForTheEnd}, "end "},
    {"OneForTheResult", {ForTheResult}, "null "},
    {"OneForAllActivity", {ForAllActivity}, "end "},
    {"ThreeOnOneProcessAndAllActivity", {ForTheEnd, ForTheResult, ForTheEnd, ForAllActivity}, "end null end end "},
};

void PrintTo(const Waiters &w, std::ostream *os) { *os << w.name; }

class ShutdownWithWaiters : public ::testing::TestWithParam<std::tuple<Waiters, int>> {};

INSTANTIATE_TEST_SUITE_P(Runtime, ShutdownWithWaiters,
                         ::testing::Combine(::testing::ValuesIn(kWaiters), ::testing::Values(1, 4)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "cores";
                         });

// The shutdown lets every waiting thread go before it gives the records
// back: each wait returns (a result wait with null), the shutdown returns,
// and no thread touches a freed record (the address-sanitizer build checks).
TEST_P(ShutdownWithWaiters, EveryWaitReturnsAndTheShutdownReturns) {
    const Waiters &w = std::get<0>(GetParam());
    const int cores = std::get<1>(GetParam());
    ChildResult r = runInChild([&w, cores] {
        Kiv__start_with_num_cores(cores);
        KivProcess *p = Kiv__create_process(&endless_seed, nullptr);
        std::vector<std::string> returned(w.waits.size());
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < w.waits.size(); ++i)
            threads.emplace_back([&, i] {
                started += 1;
                returned[i] = wait_once(w.waits[i], p);
            });
        while (started < static_cast<int>(threads.size())) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let them block in their waits
        Kiv__shutdown();
        for (auto &t : threads) t.join();
        for (const std::string &s : returned) std::printf("%s ", s.c_str());
    }, 20);
    EXPECT_TRUE(r.exited) << "the shutdown or a wait hung, or the program crashed";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, w.returned);
}

} // namespace waits

// ---- giving back the record of an ended process -------------------------------------------

TEST_P(Runtime, AnEndedProcessWaitedForLaterReturnsAtOnceAndCanBeFreed) {
    static int answer = 7;
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        seed->processSlaveIsIn->resultToReturn = &answer;
        Kiv__end_seedVP(seed);
    }, nullptr);
    while (true) { // ended before anyone waits
        pthread_mutex_lock(&p->doneLock);
        bool ended = p->executionIsComplete == 1;
        pthread_mutex_unlock(&p->doneLock);
        if (ended) break;
        std::this_thread::yield();
    }
    Kiv__wait_for_process_to_end(p);
    EXPECT_EQ(Kiv__give_results_from_process_when_ready(p), &answer);
    EXPECT_EQ(Kiv__give_results_from_process_when_ready(p), &answer);
    Kiv__free_process(p);
}

// Slaves of a process ended from inside run on while other cores' masters
// take them up; the application frees the record at once, and those masters
// must not read it (the address-sanitizer build checks).
TEST_P(Runtime, ProcessFreedWhileItsSlavesStillRunOnOtherCores) {
    constexpr int kBusySlaves = 6;
    static std::atomic<int> started{0};
    for (int round = 0; round < 20; ++round) {
        started = 0;
        KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
            testlang_start(seed);
            for (int i = 0; i < kBusySlaves; ++i)
                testlang_create_slave([](void *, SlaveVP *self) {
                    started += 1;
                    for (;;) testlang_yield(self);
                }, nullptr, seed);
            while (started < kBusySlaves) testlang_yield(seed);
            Kiv__end_process_from_inside(seed);
        }, nullptr);
        Kiv__wait_for_process_to_end(p);
        Kiv__free_process(p);
    }
    Seen seen;
    KivProcess *next = Kiv__create_process([](void *d, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < 20; ++i) testlang_create_task(&end_task_fn, d, seed);
        Kiv__end_seedVP(seed);
    }, &seen);
    Kiv__wait_for_process_to_end(next);
    EXPECT_EQ(seen.tasksRun, 20);
}

} // namespace
