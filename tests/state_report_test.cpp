// The state report (Kiv__print_state) on a known state, and the stall
// watchdog that prints it when nothing can run any more.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include "raw_runtime.h"
#include "child_process.h"
#include "langlets/KivServ__wrapper_library.h"
#include "testlang.h"

namespace {

// The first half builds a runtime state by hand, with slaves that are created but never run, and
// compares the whole text of Kiv__print_state with it. Slaves appear there under numbers that
// follow the order of creation, so moving a slaveOf call changes the expected text. The second
// half starts real runtimes in child processes with KIV_STALL_REPORT set and checks that the
// watchdog prints its report, stays silent, ends with the shutdown or refuses the setting.
void note_ready(SlaveVP *, void *) {}
bool32 no_assignment(void *, AnimSlot *) { return 0; }

class StateReport : public RawRuntime {
protected:
    // Only `mine` is entered in the process table; `other` exists to show that slaves of a process
    // outside the table are not listed.
    FakeProcess mine, other;
    void SetUp() override {
        RawRuntime::SetUp();
        _KivTopEnv->processes[_KivTopEnv->numProcesses++] = &mine.process;
    }
    void TearDown() override {
        // The table entry points into this fixture, so it is taken out before the base class tears
        // the runtime down.
        _KivTopEnv->numProcesses = 0;
        RawRuntime::TearDown();
    }
    KivLangEnv *lang(int32 magic, int32 live) {
        KivLangEnv *proto = Kiv_int__give_proto_lang_env(Kiv_int__create_lang_env_in_process(8, &mine.process, magic));
        proto->makeSlaveReadyFn = &note_ready;
        proto->workAssigner = &no_assignment;
        // The live count is simply written here, as no work is really created; ready work, by
        // contrast, comes from the queue calls in the test.
        proto->numLiveWork = live;
        return proto;
    }
    SlaveVP *slaveOf(KivProcess *process, VPtype type, KivReqst *req) {
        SlaveVP *slave = makeSlave(&idle_fn, nullptr);
        slave->processSlaveIsIn = process;
        slave->typeOfVP = type;
        // Only the pointer is stored, so the request must live until the report has been printed.
        // The test keeps its requests as locals for that reason.
        slave->request = req;
        return slave;
    }
};

KivReqst request(KivReqstType kind, int32 magic) {
    KivReqst req{};
    req.reqType = kind;
    req.langMagicNumber = magic;
    return req;
}

TEST_F(StateReport, ListsEachLanguageAndEverySlaveThatRunsOrWaitsOldestFirst) {
    lang(1, 1);
    KivLangEnv *seven = lang(7, 4);
    mine.process.numLiveTasks = 2;
    mine.process.numLiveGenericSlvs = 3;
    KivReqst toSeven = request(Language, 7), create = request(TaskCreate, 7), service = request(Service, 1),
             odd = request(ProcessEnd, 0);
    slaveOf(&mine.process, SeedSlv, &toSeven);                                   // 0
    // This one call gives the report its ready slave 1, the ready work of language 7 and the count
    // of one language with ready work.
    Kiv_PI__make_slave_ready(slaveOf(&mine.process, GenericSlv, &create), Kiv_int__give_lang_env(seven)); // 1, ready
    slaveOf(&mine.process, FreeTaskSlv, &service);                                // 2
    SlaveVP *running = slaveOf(&mine.process, SlotTaskSlv, nullptr);              // 3
    Kiv_int__put_slave_into_slot(running, slot());
    // An occupied slot whose work is not done is what makes slave 3 count as running on core 0,
    // although its function never starts.
    slot()->workIsDone = 0;
    Kiv_int__recycle_slaveVP(slaveOf(&mine.process, GenericSlv, &toSeven));     // 4, ended
    slaveOf(&other.process, GenericSlv, &toSeven);                                // 5, not in the table
    slaveOf(&mine.process, GenericSlv, &odd);                                     // 6
    slaveOf(&mine.process, GenericSlv, nullptr);                                  // 7
    slaveOf(&mine.process, SlotTaskSlv, &toSeven);                                // 8, waits for a task

    // The child starts with the state built above, so the report can be printed and collected
    // there.
    ChildResult r = runInChild([] { Kiv__print_state(); });
    EXPECT_EQ(r.out, "processes: 1\n"
                     "process 0: live tasks 2, live slaves 3, languages with ready work 1\n"
                     "  language 0x1: live work 1, ready work 0\n"
                     "  language 0x7: live work 4, ready work 1\n"
                     "  slave 0 (seed) waiting, last request: language request to language 0x7\n"
                     "  slave 1 (generic) ready, last request: create task to language 0x7\n"
                     "  slave 2 (task) waiting, last request: service request to language 0x1\n"
                     "  slave 3 (task) running on core 0\n"
                     "  slave 6 (generic) waiting, last request: request of kind 11 to language 0x0\n"
                     "  slave 7 (generic) waiting, last request: no request\n");
}

TEST(StateReportWithoutRuntime, SaysSo) {
    EXPECT_EQ(runInChild([] { Kiv__print_state(); }).out, "the runtime is not started\n");
}

// ---- the stall watchdog ----------------------------------------------------------------

void forget_requester(void *, SlaveVP *, void *) {}

// The live work of language 1 is the seed itself, which counts as the services language's work;
// language 7 was started by the seed and has none.
const char *const stalledReport = "processes: 1\n"
                                  "process 0: live tasks 0, live slaves 1, languages with ready work 0\n"
                                  "  language 0x1: live work 1, ready work 0\n"
                                  "  language 0x7: live work 0, ready work 0\n"
                                  "  slave 0 (seed) waiting, last request: language request to language 0x7\n";

// The seed's request goes to a handler that never makes it ready again.
void stall(void *, SlaveVP *seed) {
    testlang_start(seed);
    // The request suspends the seed, and since the handler does nothing with it, no later event
    // can make it ready.
    Kiv_WL__send_lang_request(nullptr, &forget_requester, seed, TESTLANG_MAGIC);
}

// Standard output goes to a file while the runtime runs, so that the child
// can wait for the report however slow the machine is, then passes it on.
TEST(StallWatchdog, ReportsAStalledProgramOnceWithTheSlaveAndItsRequest) {
    ChildResult r = runInChild([] {
        setenv("KIV_STALL_REPORT", "0.1", 1);
        // Anything still buffered must go out before the descriptor is switched, or it would end
        // up in the report file.
        std::fflush(stdout);
        const int out = dup(STDOUT_FILENO);
        FILE *report = std::tmpfile();
        dup2(fileno(report), STDOUT_FILENO);
        Kiv__start();
        Kiv__create_process(&stall, nullptr);
        struct stat st {};
        // Checks the file's size every 10 ms and gives up after 20000 ms, so a watchdog that never
        // reports fails the comparison instead of hanging the test.
        for (int waited = 0; waited < 20000 && (fstat(STDOUT_FILENO, &st) != 0 || st.st_size == 0); waited += 10)
            usleep(10 * 1000);
        usleep(500 * 1000); // five times the stall time: no second report
        Kiv__shutdown();
        std::fflush(stdout);
        dup2(out, STDOUT_FILENO);
        // The stream and the redirected standard output share one file offset, which the report
        // has moved to its end; reading has to start again from 0.
        std::rewind(report);
        for (int c; (c = std::fgetc(report)) != EOF;) std::putchar(c);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, stalledReport);
}

TEST(StallWatchdog, SaysNothingWhileWorkRunsOrWhenNothingIsAlive) {
    ChildResult r = runInChild([] {
        setenv("KIV_STALL_REPORT", "0.05", 1);
        // With two cores and a single seed, at least one core has no slave to run at any moment.
        // That alone must not be taken for a stall.
        Kiv__start_with_num_cores(2);
        KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
            testlang_start(seed);
            // Busy for four times the stall time.
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (std::chrono::steady_clock::now() < end) testlang_yield(seed);
            Kiv__end_seedVP(seed);
        }, nullptr);
        Kiv__wait_for_process_to_end(p);
        usleep(300 * 1000); // idle, with nothing alive
        Kiv__shutdown();
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out, "");
}

// Nothing is ready meanwhile, but the sleep and the call end by themselves.
TEST(StallWatchdog, SaysNothingWhileASlaveSleepsOrWaitsForABlockingCall) {
    ChildResult r = runInChild([] {
        setenv("KIV_STALL_REPORT", "0.05", 1);
        Kiv__start_with_num_cores(2);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *, SlaveVP *seed) {
            KivServ__sleep_for(300 * 1000, seed); // six times the stall time
            // Starts only after the sleep is over, so each of the two is on its own the sole
            // reason why nothing is ready.
            KivServ__run_blocking([](void *) -> void * {
                usleep(300 * 1000);
                return nullptr;
            }, nullptr, seed);
            Kiv__end_seedVP(seed);
        }, nullptr));
        Kiv__shutdown();
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out, "");
}

TEST(StallWatchdog, ShutdownEndsItAtOnce) {
    ChildResult r = runInChild([] {
        // A watchdog that slept out its 1000 seconds would hold up the shutdown far beyond the
        // limit of 5 given to runInChild below.
        setenv("KIV_STALL_REPORT", "1000", 1);
        Kiv__start();
        Kiv__shutdown();
        std::printf("shut down");
    }, 5);
    EXPECT_TRUE(r.exited) << "the watchdog kept the shutdown waiting";
    EXPECT_EQ(r.out, "shut down");
}

TEST(StallWatchdog, ASettingThatIsNoPositiveNumberIsFatal) {
    // "0" is the edge of the allowed range, and "1s" begins with a valid number, so the whole text
    // has to be checked, not just its start.
    for (const char *setting : {"soon", "0", "-2", "1s"}) {
        SCOPED_TRACE(setting);
        ChildResult r = runInChild([setting] {
            setenv("KIV_STALL_REPORT", setting, 1);
            Kiv__start();
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("KIV_STALL_REPORT must be a number of seconds above 0, not \"") + setting + "\"\n");
    }
}

} // namespace
