// The runtime under load.  Every figure is scaled down in sanitizer builds
// unless the fault a case looks for only shows past it.
#include <atomic>
#include <gtest/gtest.h>
#include "Kiv__structs__int.h"
#include "testlang.h"

namespace {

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

} // namespace
