// Function and data singletons (one slave runs the body, every other one
// continues after the end call) and isolated functions, in real processes.
//
// The functions that hold a singleton are noipa, so that each exists as one
// copy of code (an inlined or cloned copy would have end calls of its own),
// and keep their bodies in noinline functions, so that nothing computed in a
// body is live after the end call.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "Kiv__structs__int.h"
#include "child_process.h"
#include "kivqueue.h"
#include "services_harness.h"

namespace {

// ---- Function singleton 5 shared by several slaves -----------------------

struct Crowd {
    int waitersWanted = 0; // the body runs until this many others have asked
    // Raised before the start call and includes the runner itself, hence the 1 + waitersWanted in
    // the body's loop: with 2 waiters wanted it ends at 3.
    int asked = 0;
    int bodyRuns = 0;
    std::vector<std::string> log;
};

std::string tag(const char *what, int slaveNum) { return std::string(what) + " " + std::to_string(slaveNum); }

// Yielding lets the other slaves run and ask while the singleton is still open; without it the
// loop could spin with none of them getting a turn.
[[gnu::noinline]] void crowd_body(Crowd *crowd, SlaveVP *slave) {
    crowd->bodyRuns += 1;
    crowd->log.push_back(tag("body", slave->slaveNum));
    while (crowd->asked < 1 + crowd->waitersWanted) testlang_yield(slave);
    crowd->log.push_back("body ends");
}

[[gnu::noinline]] void crowd_after(Crowd *crowd, int mine) { crowd->log.push_back(tag("after", mine)); }

// A slave that gets the singleton runs straight through. For the others the start call returns
// only after the end, at the code behind the end call, so they pass over the body, and whatever
// they use there, such as mine and crowd, must be set before the start.
[[gnu::noipa]] void hold_singleton_5(void *data, SlaveVP *slave) {
    auto *crowd = static_cast<Crowd *>(data);
    const int mine = slave->slaveNum; // kept in this slave's own activation across the skip
    crowd->log.push_back(tag("ask", mine));
    crowd->asked += 1;
    KivServ__start_fn_singleton(5, slave);
    crowd_body(crowd, slave);
    KivServ__end_fn_singleton(5, slave);
    crowd_after(crowd, mine);
    testlang_end_slave(slave);
}

// Index of the first exact match, or -1. A missing "after" entry therefore fails the greater-than
// check below.
long position(const std::vector<std::string> &log, const std::string &entry) {
    auto it = std::find(log.begin(), log.end(), entry);
    return it == log.end() ? -1 : it - log.begin();
}

TEST(FnSingleton, OneOfThreeSlavesRunsTheBodyTheOthersWaitAndContinueAfterTheEnd) {
    struct Run {
        Crowd crowd;
        std::vector<int> firstThree;
        int fourth = -1;
    } run;
    run.crowd.waitersWanted = 2;
    run_process([](void *d, SlaveVP *seed) {
        auto *r = static_cast<Run *>(d);
        testlang_start(seed);
        for (int i = 0; i < 3; ++i)
            r->firstThree.push_back(testlang_create_slave(&hold_singleton_5, &r->crowd, seed)->slaveNum);
        // All three must be done before the fourth is created, so that its start meets a singleton
        // already ended.
        testlang_wait_for_work_to_end(seed);
        r->crowd.log.push_back("first three ended");
        r->fourth = testlang_create_slave(&hold_singleton_5, &r->crowd, seed)->slaveNum;
        testlang_wait_for_work_to_end(seed);
        Kiv__end_seedVP(seed);
    }, &run);

    const auto &log = run.crowd.log;
    ASSERT_EQ(run.crowd.bodyRuns, 1);
    const long bodyEnds = position(log, "body ends");
    int runner = -1;
    for (int s : run.firstThree) {
        SCOPED_TRACE(s);
        EXPECT_LT(position(log, tag("ask", s)), bodyEnds) << "asked while the body ran";
        EXPECT_GT(position(log, tag("after", s)), bodyEnds) << "continued only after the body ended";
        EXPECT_EQ(std::count(log.begin(), log.end(), tag("after", s)), 1);
        // Which slave runs the body depends on scheduling, so the test asks only that it is one of
        // these three.
        if (position(log, tag("body", s)) >= 0) runner = s;
    }
    EXPECT_NE(runner, -1);
    EXPECT_GT(position(log, tag("ask", run.fourth)), position(log, "first three ended"));
    // Nothing else logs while the fourth slave runs, so with no body its two entries are
    // neighbours.
    EXPECT_EQ(position(log, tag("after", run.fourth)), position(log, tag("ask", run.fourth)) + 1)
        << "a start after the end skips at once";
}

// ---- Independence of IDs and of processes --------------------------------

struct Bodies {
    int runs[1000] = {};
    int afters[1000] = {};
};

[[gnu::noinline]] void count_body(Bodies *bodies, int32 id) { bodies->runs[id] += 1; }

// The IDs passed in share this one pair of calls, so a skip lands on the same code whatever the
// ID. runs grows only when the body is run, afters on every pass, run or skipped.
[[gnu::noipa]] void hold_fn_singleton(int32 id, Bodies *bodies, SlaveVP *slave) {
    KivServ__start_fn_singleton(id, slave);
    count_body(bodies, id);
    KivServ__end_fn_singleton(id, slave);
    bodies->afters[id] += 1;
}

// The end call last, where a compiler would otherwise make it a tail call.
[[gnu::noipa]] void hold_with_the_end_last(Bodies *bodies, SlaveVP *slave) {
    // A skipping slave continues behind the end call, where only the return is left, so the caller
    // does the counting in afters[9].
    KivServ__start_fn_singleton(9, slave);
    count_body(bodies, 9);
    KivServ__end_fn_singleton(9, slave);
}

// Each process's seed runs this on its own Bodies. The second round of 5 and 6 finds both finished
// and skips; 0 and 999 are the ends of the ID range.
void hold_5_and_6_twice(void *data, SlaveVP *seed) {
    auto *bodies = static_cast<Bodies *>(data);
    hold_fn_singleton(5, bodies, seed);
    hold_fn_singleton(6, bodies, seed);
    hold_fn_singleton(5, bodies, seed);
    hold_fn_singleton(6, bodies, seed);
    hold_fn_singleton(0, bodies, seed);
    hold_fn_singleton(999, bodies, seed);
    for (int i = 0; i < 2; ++i) {
        hold_with_the_end_last(bodies, seed);
        bodies->afters[9] += 1;
    }
    Kiv__end_seedVP(seed);
}

TEST(FnSingleton, IdsAreIndependentAndEachProcessHasItsOwn) {
    Bodies first, second;
    Kiv__start();
    // Both processes are created before either is waited for. If they shared singletons, a body
    // would run in one of them only and the other's count would stay 0.
    KivProcess *a = Kiv__create_process(&hold_5_and_6_twice, &first);
    KivProcess *b = Kiv__create_process(&hold_5_and_6_twice, &second);
    Kiv__wait_for_process_to_end(a);
    Kiv__wait_for_process_to_end(b);
    Kiv__shutdown();
    for (Bodies *bodies : {&first, &second}) {
        for (int32 id : {5, 6}) {
            EXPECT_EQ(bodies->runs[id], 1) << "singleton " << id;
            EXPECT_EQ(bodies->afters[id], 2) << "singleton " << id;
        }
        EXPECT_EQ(bodies->runs[0], 1);
        EXPECT_EQ(bodies->runs[999], 1);
        EXPECT_EQ(bodies->runs[9], 1);
        EXPECT_EQ(bodies->afters[9], 2);
    }
}

// A second end prints its complaint, goes on after its own call, and leaves
// the end point where the first end put it.
[[gnu::noipa]] void stray_end_of_7(Bodies *bodies, SlaveVP *slave) {
    // The end point of 7 lies in hold_fn_singleton. Were it moved here, the next holder's start
    // would come out behind this call and afters[8] would reach 2.
    KivServ__end_fn_singleton(7, slave);
    bodies->afters[8] += 1;
}

// The first holder runs the body and the last one skips it, giving runs 1 and after-holder 2; the
// stray end between them returns normally and gives after-stray 1.
TEST(FnSingleton, EndingAFinishedSingletonComplainsAndKeepsItsEndPoint) {
    ChildResult r = runInChild([] {
        Bodies bodies;
        run_process([](void *d, SlaveVP *seed) {
            auto *b = static_cast<Bodies *>(d);
            hold_fn_singleton(7, b, seed);
            stray_end_of_7(b, seed);
            hold_fn_singleton(7, b, seed);
            Kiv__end_seedVP(seed);
        }, &bodies);
        std::printf("|runs=%d after-holder=%d after-stray=%d", bodies.runs[7], bodies.afters[7], bodies.afters[8]);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "singleton code ran twice|runs=1 after-holder=2 after-stray=1");
}

TEST(FnSingleton, IdsOutsideTheTableAreRefused) {
    struct Case {
        const char *name;
        void (*call)(SlaveVP *);
        const char *message;
    };
    const Case cases[] = {
        {"start -1", [](SlaveVP *s) { KivServ__start_fn_singleton(-1, s); }, "singleton ID outside 0..999"},
        {"start 1000", [](SlaveVP *s) { KivServ__start_fn_singleton(1000, s); }, "singleton ID outside 0..999"},
        {"end 1000", [](SlaveVP *s) { KivServ__end_fn_singleton(1000, s); }, "singleton ID outside 0..999"},
        {"end data never started",
         [](SlaveVP *s) {
             KivServSingleton *never = nullptr;
             KivServ__end_data_singleton(&never, s);
         },
         "data singleton ended but never started"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = runInChild([&] {
            run_process([](void *d, SlaveVP *seed) {
                // A refused call does not come back: it prints its message and ends the child with
                // status 1, which is why each case has a child of its own.
                static_cast<const Case *>(d)->call(seed);
                Kiv__end_seedVP(seed);
            }, const_cast<Case *>(&c));
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.message);
    }
}

// ---- Data singleton ------------------------------------------------------

struct Once {
    KivServSingleton *record = nullptr;
    bool recordMadeByFirstStart = false;
    int bodyRuns = 0;
    int asked = 0;
    int afters = 0;
    bool fastPathAnsweredByNoHandler = false;
};

[[gnu::noinline]] void once_body(Once *once, SlaveVP *slave) {
    once->bodyRuns += 1;
    // Read inside the body, so it shows that the start call, not the end call, made the record.
    once->recordMadeByFirstStart = once->record != nullptr;
    while (once->asked < 2) testlang_yield(slave); // the other slave queues meanwhile
}

[[gnu::noipa]] void use_once(Once *once, SlaveVP *slave) {
    once->asked += 1;
    KivServ__start_data_singleton(&once->record, slave);
    once_body(once, slave);
    KivServ__end_data_singleton(&once->record, slave);
    once->afters += 1;
}

TEST(DataSingleton, RecordIsMadeOnFirstStartAndAFinishedOneIsSkippedWithoutARequest) {
    Once once;
    run_process([](void *d, SlaveVP *seed) {
        auto *o = static_cast<Once *>(d);
        testlang_start(seed);
        run_slaves([](void *d2, SlaveVP *s) {
            use_once(static_cast<Once *>(d2), s);
            testlang_end_slave(s);
        }, o, 2, seed);
        // Every handler answers in dataRetFromReq; the fast path leaves it alone.
        static int untouched;
        // A marker address no handler would store: if it is still there after use_once, no request
        // was answered in between.
        seed->dataRetFromReq = &untouched;
        use_once(o, seed);
        o->fastPathAnsweredByNoHandler = seed->dataRetFromReq == &untouched;
        Kiv__end_seedVP(seed);
    }, &once);

    ASSERT_NE(once.record, nullptr);
    EXPECT_TRUE(once.recordMadeByFirstStart);
    EXPECT_EQ(once.bodyRuns, 1);
    EXPECT_EQ(once.afters, 3);
    EXPECT_EQ(once.record->hasBeenStarted, 1);
    EXPECT_EQ(once.record->hasFinished, 1);
    EXPECT_NE(once.record->endInstrAddr, nullptr);
    EXPECT_TRUE(once.fastPathAnsweredByNoHandler);
    // The record is the application's to free.
    if (once.record->waitQ != nullptr) freePrivQ(once.record->waitQ);
    // The queue goes first, since the pointer to it is read from the record.
    Kiv_int__free(once.record);
}

// ---- Isolated functions --------------------------------------------------

struct Tally {
    long count = 0;
    // Starts true and is only ever cleared, so one call outside the lock is enough to fail the
    // test.
    bool alwaysUnderMasterLock = true;
};

void bump(void *data) {
    auto *tally = static_cast<Tally *>(data);
    if (_KivTopEnv->masterLock != 1) tally->alwaysUnderMasterLock = false;
    tally->count += 1; // a plain increment: only isolation keeps it whole
}

TEST(IsolatedFunction, IncrementsFromManySlavesAllCountAndRunUnderTheMasterLock) {
    constexpr int slaves = 16, callsEach = 200;
    Tally tally;
    run_process([](void *d, SlaveVP *seed) {
        testlang_start(seed);
        run_slaves([](void *d2, SlaveVP *s) {
            for (int i = 0; i < callsEach; ++i) {
                KivServ__animate_short_fn_in_isolation(&bump, d2, s);
                // Over 200 calls a slave yields at 0, 7 and so on up to 196, 29 times in all, so
                // the calls of the 16 slaves mix. The expected total is 16 * 200 = 3200.
                if (i % 7 == 0) testlang_yield(s); // interleave the slaves
            }
            testlang_end_slave(s);
        }, d, slaves, seed);
        Kiv__end_seedVP(seed);
    }, &tally);
    EXPECT_EQ(tally.count, slaves * callsEach);
    EXPECT_TRUE(tally.alwaysUnderMasterLock);
}

} // namespace
