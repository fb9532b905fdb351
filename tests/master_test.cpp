// The animation master's choices and the handlers' edge cases.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "raw_runtime.h"
#include "child_process.h"
#include "kivqueue.h"
#include "testlang.h"
#include "langlets/KivServ__wrapper_library.h"

namespace {

// ---- picking a process and assigning its work (raw, no threads) ---------------------

struct CountingLang {
    // Counts the times counting_assigner was asked, so a test can tell a refusal from a language
    // that was passed over.
    int assignerCalls = 0;
    bool answer = true;
};

// Places the core's idle slave when it answers yes: an assigner that says
// it placed a unit must have placed one.
bool32 counting_assigner(void *env, AnimSlot *slot) {
    auto *lang = static_cast<CountingLang *>(env);
    lang->assignerCalls += 1;
    // The idle slave stands in for a unit of work, so no task or extra slave has to exist; a
    // refusal leaves the slot as it was.
    if (lang->answer) Kiv_int__put_slave_into_slot(_KivTopEnv->idleSlv[slot->coreSlotIsOn], slot);
    return lang->answer;
}

// Drives the master's functions directly on the test's own thread. The two fake processes are
// members of the fixture, and a test puts them in the runtime's process table with enter() when it
// needs them there.
class Master : public RawRuntime {
protected:
    FakeProcess a, b;
    // Appends without a bounds check. The order of the calls sets the table index: with a entered
    // first and b second, currProcessIdx is 0 for a and 1 for b.
    void enter(KivProcess *p) { _KivTopEnv->processes[_KivTopEnv->numProcesses++] = p; }
    // Gives p a language with readyWork units and counting_assigner as its assigner. The returned
    // record belongs to the language; the counters and the assigner sit in the proto record found
    // from it.
    CountingLang *langWithWork(KivProcess *p, int32 magic, int32 readyWork) {
        auto *lang = static_cast<CountingLang *>(Kiv_int__create_lang_env_in_process(sizeof(CountingLang), p, magic));
        *lang = CountingLang{};
        KivLangEnv *proto = Kiv_int__give_proto_lang_env(lang);
        proto->workAssigner = &counting_assigner;
        proto->numReadyWork = readyWork;
        // numEnvsWithWork counts languages that have work, not units: a language with 2 ready
        // units raises it by 1.
        if (readyWork > 0) p->numEnvsWithWork += 1;
        return lang;
    }
    void TearDown() override {
        // The table points at members of this fixture, so it is emptied before the base class
        // takes the runtime down.
        _KivTopEnv->numProcesses = 0;
        RawRuntime::TearDown();
    }
};

TEST_F(Master, ProcessPickedLastKeepsTheCoresWhileItHasWork) {
    enter(&a.process);
    enter(&b.process);
    a.process.numEnvsWithWork = 1;
    b.process.numEnvsWithWork = 1;
    EXPECT_EQ(pickAProcess(slot()), &a.process);
    // A second pick gives the same process, so cores do not alternate between processes while the
    // last one picked has work.
    EXPECT_EQ(pickAProcess(slot()), &a.process);
    a.process.numEnvsWithWork = 0;
    EXPECT_EQ(pickAProcess(slot()), &b.process);
    EXPECT_EQ(_KivTopEnv->currProcessIdx, 1);
    // The process at index 0 has work again, yet the search starts at currProcessIdx, which is 1,
    // and finds b there first.
    a.process.numEnvsWithWork = 1;
    EXPECT_EQ(pickAProcess(slot()), &b.process) << "the last pick is tried first";
}

TEST_F(Master, SearchWrapsToTheStartOfTheTable) {
    enter(&a.process);
    enter(&b.process);
    // The search starts at b, which has no work, and must pass the end of the table to reach a at
    // index 0.
    _KivTopEnv->currProcessIdx = 1;
    a.process.numEnvsWithWork = 1;
    EXPECT_EQ(pickAProcess(slot()), &a.process);
    EXPECT_EQ(_KivTopEnv->currProcessIdx, 0);
    a.process.numEnvsWithWork = 0;
    EXPECT_EQ(pickAProcess(slot()), nullptr);
    // A search that finds nothing leaves the index where it was, so the next one starts from the
    // same process.
    EXPECT_EQ(_KivTopEnv->currProcessIdx, 0);
}

// Two ready units go 2, 1, 0. The process count stays at 1 after the first assignment and drops
// with the second, when the language has nothing left.
TEST_F(Master, AssignmentTakesOneUnitOffAndTheProcessCountOnlyAtZero) {
    CountingLang *lang = langWithWork(&a.process, 3, 2);
    KivLangEnv *proto = Kiv_int__give_proto_lang_env(lang);
    EXPECT_TRUE(assignWork(&a.process, slot()));
    EXPECT_EQ(proto->numReadyWork, 1);
    EXPECT_EQ(a.process.numEnvsWithWork, 1);
    EXPECT_TRUE(assignWork(&a.process, slot()));
    EXPECT_EQ(proto->numReadyWork, 0);
    EXPECT_EQ(a.process.numEnvsWithWork, 0);
    EXPECT_FALSE(assignWork(&a.process, slot()));
    // The third attempt failed without asking the assigner: with no ready work counted, the
    // language is passed over.
    EXPECT_EQ(lang->assignerCalls, 2);
}

TEST_F(Master, AFirstLanguageAnsweringNoKeepsLaterOnesUnaskedAndCountsUnchanged) {
    CountingLang *first = langWithWork(&a.process, 3, 1);
    CountingLang *second = langWithWork(&a.process, 4, 1);
    // A refusal ends the attempt for this pass; the second language is not tried in its place,
    // although it has a unit ready.
    first->answer = false;
    enter(&a.process);
    slot()->needsWorkAssigned = 1;
    EXPECT_FALSE(masterFunction(slot()));
    EXPECT_EQ(first->assignerCalls, 1);
    EXPECT_EQ(second->assignerCalls, 0);
    EXPECT_EQ(Kiv_int__give_proto_lang_env(first)->numReadyWork, 1);
    EXPECT_EQ(a.process.numEnvsWithWork, 2);
    // With nothing assigned, the slot holds the core's idle slave and its request for work stays
    // raised, so a later pass can try again.
    EXPECT_EQ(slot()->slaveAssignedToSlot, _KivTopEnv->idleSlv[0]);
    EXPECT_EQ(slot()->needsWorkAssigned, 1);
}

TEST_F(Master, IdleSlaveIsTakenUpWithoutLookingAtARequest) {
    SlaveVP *idle = _KivTopEnv->idleSlv[0];
    idle->request = reinterpret_cast<KivReqst *>(0x1); // would crash if read
    // Marks the slot as if its slave had just come back to the master, which would normally mean a
    // request to handle.
    slot()->workIsDone = 1;
    EXPECT_FALSE(masterFunction(slot()));
    EXPECT_EQ(slot()->workIsDone, 0);
    EXPECT_EQ(slot()->needsWorkAssigned, 1);
    // Clears the invalid pointer so that nothing run during teardown can follow it.
    idle->request = nullptr;
}

TEST_F(Master, RecycledSlotSlaveIsTheOldestEndedSlaveWithANewNumber) {
    SlaveVP *s1 = Kiv_int__create_slaveVP_helper(&idle_fn, nullptr);
    SlaveVP *s2 = Kiv_int__create_slaveVP_helper(&idle_fn, nullptr);
    Kiv_int__recycle_slaveVP(s1);
    Kiv_int__recycle_slaveVP(s2);
    // Read after both slaves were created, so it is the number that the next new slave would get;
    // the recycled one must take it in place of its old number.
    int32 next = _KivTopEnv->numSlavesCreated;
    SlaveVP *reused = Kiv_int__get_recycled_slot_slave();
    EXPECT_EQ(reused, s1);
    EXPECT_EQ(reused->slaveNum, next);
    EXPECT_EQ(reused->typeOfVP, SlotTaskSlv);
    EXPECT_EQ(Kiv_int__get_recycled_slot_slave(), s2);
    // Both recycled slaves have been handed out and the queue is empty, so this call has to supply
    // another slave.
    SlaveVP *fresh = Kiv_int__get_recycled_slot_slave();
    EXPECT_NE(fresh, s1);
    EXPECT_NE(fresh, s2);
}

TEST(Generator, MultiplyWithCarryFromSeedsOneAndOne) {
    uint32 s1 = 1, s2 = 1;
    // The seeds become 36969 and 18000, and the result joins them as 36969 * 65536 + 18000 =
    // 2422818384.
    EXPECT_EQ(randomNumber(&s1, &s2), 2422818384u);
    EXPECT_EQ(s1, 36969u);
    EXPECT_EQ(s2, 18000u);
}

// ---- fatal request kinds --------------------------------------------------------------

struct FatalRequest {
    const char *name;
    KivReqstType kind;
    // When true, the request carries a service record of type openFile; when false, its langReq is
    // null, whatever the kind.
    bool serviceOfKindOpenFile;
};

class UnservedRequest : public ::testing::TestWithParam<FatalRequest> {};

TEST_P(UnservedRequest, EndsTheProgramWithNotImplemented) {
    // Static because the process function is a lambda without captures and cannot reach GetParam()
    // itself. It is filled in before the child runs.
    static FatalRequest current;
    current = GetParam();
    ChildResult r = runInChild([] {
        Kiv__start();
        KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
            // The service and the request live on the seed's own stack, which stays in place while
            // the seed is suspended and the master reads them.
            KivServiceReq service{};
            service.reqType = openFile;
            service.requestingSlv = seed;
            KivReqst req{};
            req.reqType = current.kind;
            // Number 1 is the services language, which a process has without starting any language
            // itself.
            req.langMagicNumber = 1;
            req.langReq = current.serviceOfKindOpenFile ? &service : nullptr;
            seed->request = &req;
            Kiv_WL__suspend_slaveVP_and_send_req(seed);
        }, nullptr);
        Kiv__wait_for_process_to_end(p);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Not implemented");
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnservedRequest,
                         ::testing::Values(FatalRequest{"Hardware", Hardware, false},
                                           FatalRequest{"IO", IO, false}, FatalRequest{"OSCall", OSCall, false},
                                           FatalRequest{"ServiceOpenFile", Service, true},
                                           FatalRequest{"ServiceWithoutData", Service, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FatalProcess, A65thLiveProcessEndsTheProgram) {
    ChildResult r = runInChild([] {
        Kiv__start();
        // The loop creates processes 0 to 64; the first 64 fill the table and the last one goes
        // over the limit.
        for (int i = 0; i < 65; ++i)
            Kiv__create_process([](void *, SlaveVP *seed) {
                // Each seed keeps asking to be made ready again and so never ends; otherwise a
                // finished process could free its place and the limit would not be reached.
                for (;;) Kiv_WL__send_lang_request(nullptr, [](void *, SlaveVP *s, void *env) { Kiv_PI__make_slave_ready(s, env); }, seed, 1);
            }, nullptr);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Kiv__create_process: at most 64 processes can be alive at once\n");
}

TEST(FatalProcess, EndSeedFromASlaveThatIsNotTheSeed) {
    ChildResult r = runInChild([] {
        Kiv__start();
        KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
            testlang_start(seed);
            testlang_create_slave([](void *, SlaveVP *s) { Kiv__end_seedVP(s); }, nullptr, seed);
            // The seed keeps yielding so that the other slave gets to run; its bad request is what
            // ends the program.
            for (;;) testlang_yield(seed);
        }, nullptr);
        Kiv__wait_for_process_to_end(p);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Kiv__end_seed called on non-seed slave\n");
}

TEST(FatalProcess, ThrownExceptionPrintsItsWordThenTheMessage) {
    ChildResult r = runInChild([] {
        Kiv__start();
        KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
            Kiv_WL__throw_exception("bad input", seed, nullptr);
        }, nullptr);
        Kiv__wait_for_process_to_end(p);
    });
    EXPECT_EQ(r.status, 1);
    // The word and the message are printed with nothing between them and no newline after.
    EXPECT_EQ(r.out, "exceptionbad input");
}

// ---- the running runtime -------------------------------------------------------------

void end_task(void *, SlaveVP *slave) { testlang_end_task(slave); }

TEST(Handlers, LanguageShutDownWithReadyWorkLeavesOtherProcessesRunning) {
    Kiv__start();
    static int shutdowns = 0;
    // Raised by a seed that may run on another core and polled by the test's thread, hence atomic.
    static std::atomic<bool> firstShutItsLanguage{false};
    shutdowns = 0;
    firstShutItsLanguage = false;
    KivProcess *first = Kiv__create_process([](void *, SlaveVP *seed) {
        TestLangEnv *env = testlang_start(seed);
        env->shutdownCounter = &shutdowns;
        // Set before the task exists, so the task cannot be assigned between its creation and the
        // shutdown of the language.
        env->assignerRefuses = true;
        testlang_create_task(&end_task, nullptr, seed); // ready, never assigned
        testlang_shutdown(seed);
        EXPECT_EQ(seed->processSlaveIsIn->numEnvsWithWork, 0);
        EXPECT_EQ(Kiv_int__give_lang_env_for_slave(seed, TESTLANG_MAGIC), nullptr);
        // The dropped task keeps the process alive with nothing ready: left
        // counted, its ready work would starve the second process.
        firstShutItsLanguage = true;
        Kiv__end_seedVP(seed);
    }, nullptr);
    KivProcess *second = Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < 100; ++i) testlang_create_task(&end_task, nullptr, seed);
        // Returns once the 100 tasks have ended, which needs the cores to keep picking this
        // process although the first one is still in the table.
        testlang_wait_for_work_to_end(seed);
        Kiv__end_seedVP(seed);
    }, nullptr);
    // Waits for the second process alone; a wait for the first would not return, because its
    // dropped task still counts as alive.
    Kiv__wait_for_process_to_end(second);
    // The first process never ends; its seed may still run on another core.
    while (!firstShutItsLanguage) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A plain int can be read here because the seed raised the atomic flag after the shutdown had
    // counted.
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(second->numLiveTasks, 0);
    (void)first; // abandoned: shutdown releases it
    Kiv__shutdown();
}

TEST(Handlers, EndSlaveWithoutAHandlerCountsDownRecyclesAndEndsTheProcess) {
    Kiv__start();
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        // With no handler given, the runtime itself must do all that ending a slave needs. The
        // seed may end before this slave, and the process then lasts until the slave is gone.
        testlang_create_slave([](void *, SlaveVP *s) { Kiv_WL__send_end_slave_req(nullptr, nullptr, s, TESTLANG_MAGIC); }, nullptr, seed);
        Kiv__end_seedVP(seed);
    }, nullptr);
    Kiv__wait_for_process_to_end(p);
    EXPECT_EQ(p->numLiveGenericSlvs, 0);
    EXPECT_GE(numInPrivQ(_KivTopEnv->slaveRecycleQ), 2) << "the slave and the seed";
    Kiv__shutdown();
}

TEST(Handlers, CreatingAndEndingManySlavesKeepsTheRecycleQueueBounded) {
    Kiv__start();
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < 1000000; ++i) {
            testlang_create_slave([](void *, SlaveVP *s) { testlang_end_slave(s); }, nullptr, seed);
            // Waiting after i = 63, 127 and so on keeps at most 64 created slaves alive, so their
            // records can be reused.
            if (i % 64 == 63) testlang_wait_for_work_to_end(seed);
        }
        testlang_wait_for_work_to_end(seed);
        // A million slaves were created, but 64 at a time: the limit of 80 leaves 16 for other
        // records, while a queue that grew with each slave would far exceed it.
        EXPECT_LE(numInPrivQ(_KivTopEnv->slaveRecycleQ), 80);
        Kiv__end_seedVP(seed);
    }, nullptr);
    Kiv__wait_for_process_to_end(p);
    Kiv__shutdown();
}

class ProcessesOnCores : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Cores, ProcessesOnCores, ::testing::Values(1, 4),
                         [](const auto &info) { return std::to_string(info.param) + "cores"; });

// Each thread waits for its process before making the next, so at most 6 processes are alive at
// once, well under the limit of 64.
TEST_P(ProcessesOnCores, ManyProcessesFromSeveralApplicationThreadsAllRunAndEnd) {
    Kiv__start_with_num_cores(GetParam());
    static std::atomic<int> tasksRun{0};
    tasksRun = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 8; ++i) {
                KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
                    testlang_start(seed);
                    for (int k = 0; k < 50; ++k)
                        testlang_create_task([](void *, SlaveVP *s) { tasksRun += 1; testlang_end_task(s); }, nullptr, seed);
                    // The seed does not wait for its tasks. The process ends with the last of
                    // them, so the wait below covers all 50.
                    Kiv__end_seedVP(seed);
                }, nullptr);
                Kiv__wait_for_process_to_end(p);
            }
        });
    for (auto &t : threads) t.join();
    // 6 threads with 8 processes of 50 tasks each make 2400.
    EXPECT_EQ(tasksRun, 6 * 8 * 50);
    EXPECT_EQ(_KivTopEnv->numProcesses, 0);
    Kiv__shutdown();
}

TEST(SequentialController, RunsAProcessToItsEndOnTheCallersThreadAndReturnsWhenIdle) {
    // Sets up the runtime without core threads: the process created below does not run until this
    // thread calls coreCtlr_Seq, so a plain int is enough for ran.
    Kiv_SS__create_topEnv();
    static int ran = 0;
    ran = 0;
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        ran += 1;
        Kiv__end_seedVP(seed);
    }, nullptr);
    coreCtlr_Seq(nullptr);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(p->executionIsComplete, 1u);
    Kiv_SS__cleanup_at_end_of_shutdown();
}

TEST(SequentialController, WaitsForASleeperBeforeItReturns) {
    Kiv_SS__create_topEnv();
    static bool woke = false;
    woke = false;
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        // While the seed sleeps its process has nothing ready; the controller must not take that
        // for idleness and return with woke still false.
        KivServ__sleep_for(20000, seed);
        woke = true;
        Kiv__end_seedVP(seed);
    }, nullptr);
    coreCtlr_Seq(nullptr);
    EXPECT_TRUE(woke);
    EXPECT_EQ(p->executionIsComplete, 1u);
    Kiv_SS__cleanup_at_end_of_shutdown();
}

} // namespace

namespace {

// The shared generator moves as one word: however the threads interleave,
// the pair ends where as many steps taken one after another would leave it.
TEST(SharedGenerator, ConcurrentDrawsNeverTearThePair) {
    Kiv_SS__create_topEnv();
    // A known starting pair, repeated below for the sequential count.
    _KivTopEnv->seed1 = 1;
    _KivTopEnv->seed2 = 1;
    constexpr int kThreads = 8, kDraws = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            // The drawn values are dropped: which thread gets which value varies, but the final
            // pair depends on the number of steps alone.
            for (int i = 0; i < kDraws; ++i) Kiv_int__randomNumber();
        });
    for (auto &t : threads) t.join();
    uint32 s1 = 1, s2 = 1;
    // Takes the same 8 * 20000 = 160000 steps on a private pair. A lost or half-written update
    // among the threads would leave the shared pair elsewhere in the sequence.
    for (int i = 0; i < kThreads * kDraws; ++i) randomNumber(&s1, &s2);
    EXPECT_EQ(_KivTopEnv->seed1, s1);
    EXPECT_EQ(_KivTopEnv->seed2, s2);
    Kiv_SS__cleanup_at_end_of_shutdown();
}

} // namespace
