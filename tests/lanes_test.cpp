// Where a language with lanes gets its units back: a slave made ready
// where it ran goes into the lane of the core that last ran it, whichever
// core makes it ready, and the language's make-ready callback is handed
// that lane; one made ready on a dry core stays in the caller's lane while
// that is empty; the creator of a slave goes on in its own slot.
#include <atomic>
#include <gtest/gtest.h>
#include <vector>
#include "kivqueue.h"
#include "Kiv.h"
#include "Pipes.h"
#include "testlang.h"

namespace {

std::atomic<SlaveVP *> parked{nullptr};
std::atomic<void *> laneParkedWentInto{nullptr};
int32 coreItRanOn = 0;

bool32 assign_slave(void *lane, AnimSlot *slot) {
    auto *slave = static_cast<SlaveVP *>(readPrivQ(static_cast<TestLangLane *>(lane)->units));
    if (slave != nullptr) Kiv_int__put_slave_into_slot(slave, slot);
    return slave != nullptr;
}

bool32 assign_from_lane(void *lane, AnimSlot *slot, bool32) { return assign_slave(lane, slot); }

void slave_into_lane(SlaveVP *slave, void *langEnv) {
    void *lane = Kiv_PI__give_this_cores_lane(langEnv);
    if (slave == parked.load()) laneParkedWentInto.store(lane);
    writePrivQ(slave, static_cast<TestLangLane *>(lane)->units);
}

void park(void *, SlaveVP *requester, void *) { parked.store(requester); }

// As if the parked slave had last run on the chosen core.
void wake_where_it_ran(void *, SlaveVP *requester, void *langEnv) {
    SlaveVP *slave = parked.load();
    slave->coreAnimatedBy = coreItRanOn;
    Kiv_PI__make_slave_ready_where_it_ran(slave, langEnv);
    Kiv_PI__make_slave_ready(requester, langEnv);
}

// The caller's lane is empty (its requester is made ready after): the slave
// stays there, whichever core is dry.
std::atomic<void *> callersLane{nullptr};
void wake_on_a_dry_core(void *, SlaveVP *requester, void *langEnv) {
    callersLane.store(Kiv_PI__give_this_cores_lane(langEnv));
    Kiv_PI__make_slave_ready_on_a_dry_core(parked.load(), langEnv);
    Kiv_PI__make_slave_ready(requester, langEnv);
}

void parks_then_ends(void *, SlaveVP *self) {
    Kiv_WL__send_lang_request(nullptr, &park, self, TESTLANG_MAGIC);
    testlang_end_slave(self);
}

// Starts the test language with lanes of slaves and the two core-local
// handlers given, one that parks its requester and one that wakes; answers
// the language's environment.
void *start_with_slave_lanes(RequestHandler parks, RequestHandler wakes, SlaveVP *s) {
    testlang_start(s);
    void *env = testlang_register_queue_lanes(&assign_from_lane, s);
    Kiv_SS__register_make_slave_ready_fn(&slave_into_lane, s, TESTLANG_MAGIC);
    Kiv_SS__register_core_local_handler(parks, s, TESTLANG_MAGIC);
    Kiv_SS__register_core_local_handler(wakes, s, TESTLANG_MAGIC);
    return env;
}

// Parks a slave, has it woken by the handler given, and checks that it went
// into the lane that expected names.
void park_wake_and_check(RequestHandler wake, void *(*expected)(void *env), SlaveVP *s) {
    void *env = start_with_slave_lanes(&park, wake, s);
    testlang_create_slave(&parks_then_ends, nullptr, s);
    while (parked.load() == nullptr) testlang_yield(s);
    Kiv_WL__send_lang_request(nullptr, wake, s, TESTLANG_MAGIC);
    testlang_wait_for_work_to_end(s);
    EXPECT_EQ(laneParkedWentInto.load(), expected(env));
    testlang_free_queue_lanes(env);
    Kiv__end_seedVP(s);
}

void seed(void *, SlaveVP *s) {
    park_wake_and_check(&wake_where_it_ran, [](void *env) { return Kiv_PI__give_lane(env, coreItRanOn); }, s);
}

void seed_waking_on_a_dry_core(void *, SlaveVP *s) {
    park_wake_and_check(&wake_on_a_dry_core, [](void *) { return callersLane.load(); }, s);
}

class MadeReadyWhereItRan : public ::testing::TestWithParam<int32> {};

TEST_P(MadeReadyWhereItRan, GoesIntoTheLaneOfThatCore) {
    parked.store(nullptr);
    laneParkedWentInto.store(nullptr);
    coreItRanOn = GetParam();
    Kiv__start_with_num_cores(2);
    Kiv__wait_for_process_to_end(Kiv__create_process(&seed, nullptr));
    Kiv__shutdown();
}

INSTANTIATE_TEST_SUITE_P(Lanes, MadeReadyWhereItRan, ::testing::Values(0, 1));

TEST(Lanes, ASlaveMadeReadyOnADryCoreStaysInTheCallersLaneWhileThatHoldsNoOtherWork) {
    parked.store(nullptr);
    laneParkedWentInto.store(nullptr);
    Kiv__start_with_num_cores(2);
    Kiv__wait_for_process_to_end(Kiv__create_process(&seed_waking_on_a_dry_core, nullptr));
    Kiv__shutdown();
}

// ---- the creator of a slave goes on where it is ----------------------------------

constexpr int kSlavesMade = 16;

// Busy for a while, so that the slaves made before are still around, in a
// lane or on a core, while the creator makes the next.
void busy(void *, SlaveVP *) {
    for (int i = 0; i < 200000; ++i) __asm__ volatile("" ::: "memory");
}

struct Creations {
    std::vector<int32> coreAfter = std::vector<int32>(kSlavesMade, -1);
};

void creator(void *arg, SlaveVP *self) {
    auto *c = static_cast<Creations *>(arg);
    Pipes__start(self);
    for (int i = 0; i < kSlavesMade; ++i) {
        Pipes__create_slave(&busy, nullptr, self);
        c->coreAfter[static_cast<size_t>(i)] = self->coreAnimatedBy;
    }
    Pipes__join(self);
    Pipes__end(self);
    Kiv__end_seedVP(self);
}

// Behind the slaves it had made, a creator waited in its lane for a thief to
// take it elsewhere between every two slaves it made.
TEST(Lanes, TheCreatorOfSlavesGoesOnOnItsCoreWhileOthersTakeWhatItMade) {
    Creations c;
    Kiv__start_with_num_cores(4);
    Kiv__wait_for_process_to_end(Kiv__create_process(&creator, &c));
    Kiv__shutdown();
    for (int i = 1; i < kSlavesMade; ++i) EXPECT_EQ(c.coreAfter[static_cast<size_t>(i)], c.coreAfter[0]) << "after slave " << i;
}

// ---- a language request that releases many ----------------------------------------

// A core-local language request handled on its requester's stack puts the
// units it makes ready into their lanes at once: it may release more of them
// than the table of units held back holds (64), each of which then runs
// once, here or on another core.
constexpr int kReleasedAtOnce = 200;
std::atomic<int> numParked{0};
SlaveVP *parkedMany[kReleasedAtOnce];
std::atomic<int> numReleasedRan{0};

std::atomic<int32> parkLock{0};

// Core-local: slaves park on both cores at once.
void park_one_of_many(void *, SlaveVP *requester, void *) {
    while (parkLock.exchange(1, std::memory_order_acquire) != 0) {
    }
    parkedMany[numParked.load()] = requester;
    numParked.fetch_add(1, std::memory_order_release);
    parkLock.store(0, std::memory_order_release);
}

void release_all(void *, SlaveVP *requester, void *langEnv) {
    for (SlaveVP *slave : parkedMany) Kiv_PI__make_slave_ready(slave, langEnv);
    Kiv_PI__make_slave_ready(requester, langEnv);
}

void parks_among_many(void *, SlaveVP *self) {
    Kiv_WL__send_lang_request(nullptr, &park_one_of_many, self, TESTLANG_MAGIC);
    numReleasedRan.fetch_add(1);
    testlang_end_slave(self);
}

void releases_many(void *, SlaveVP *s) {
    void *env = start_with_slave_lanes(&park_one_of_many, &release_all, s);
    for (int i = 0; i < kReleasedAtOnce; ++i) testlang_create_slave(&parks_among_many, nullptr, s);
    while (numParked.load(std::memory_order_acquire) < kReleasedAtOnce) testlang_yield(s);
    Kiv_WL__send_lang_request(nullptr, &release_all, s, TESTLANG_MAGIC);
    testlang_wait_for_work_to_end(s);
    EXPECT_EQ(numReleasedRan.load(), kReleasedAtOnce);
    testlang_free_queue_lanes(env);
    Kiv__end_seedVP(s);
}

class ReleasedByOneRequest : public ::testing::TestWithParam<int32> {};

TEST_P(ReleasedByOneRequest, MoreSlavesThanAHandlingHoldsBackEachRunOnce) {
    numParked.store(0);
    numReleasedRan.store(0);
    Kiv__start_with_num_cores(GetParam());
    Kiv__wait_for_process_to_end(Kiv__create_process(&releases_many, nullptr));
    Kiv__shutdown();
}

INSTANTIATE_TEST_SUITE_P(Lanes, ReleasedByOneRequest, ::testing::Values(1, 2, 4));

// ---- a task its wrapper made ready itself ------------------------------------------

// A plug-in of its own, not Pipes: tasks handed to Kiv_WL__make_task_ready_here
// are counted as the language's live work from their put, run from the
// lanes on every core, and the wait for the language's work sees them all.
constexpr int kTasksMadeHere = 3000;
std::atomic<int> tasksRun{0};

// Named as the handler the wrapper stands in for; the request never comes.
void *not_sent(void *, SlaveVP *, void *) {
    ADD_FAILURE() << "the create request was sent";
    return nullptr;
}

void counts_and_goes_on(void *, SlaveVP *self) {
    for (;;) {
        tasksRun.fetch_add(1);
        Kiv_WL__end_task_and_take_next(&counts_and_goes_on, nullptr, &testlang_end_lane_task, self, TESTLANG_MAGIC);
    }
}

void makes_tasks_itself(void *, SlaveVP *s) {
    testlang_start(s);
    void *env = testlang_register_queue_lanes(&testlang_assign_lane_task, s);
    Kiv_SS__register_make_task_ready_fn(&testlang_lane_task_ready, s, TESTLANG_MAGIC);
    Kiv_SS__register_core_local_create_handler(&not_sent, s, TESTLANG_MAGIC);
    Kiv_SS__register_core_local_handler(&testlang_end_lane_task, s, TESTLANG_MAGIC);
    for (int i = 0; i < kTasksMadeHere; ++i)
        Kiv_WL__make_task_ready_here(Kiv_int__create_lang_meta_task(8, &testlang_no_freer, TESTLANG_MAGIC),
                                     &counts_and_goes_on, nullptr, nullptr, &not_sent, s, TESTLANG_MAGIC);
    testlang_wait_for_work_to_end(s);
    EXPECT_EQ(tasksRun.load(), kTasksMadeHere);
    testlang_free_queue_lanes(env);
    Kiv__end_seedVP(s);
}

class MadeReadyByItsWrapper : public ::testing::TestWithParam<int32> {};

TEST_P(MadeReadyByItsWrapper, EveryTaskRunsOnceAndTheWaitForTheWorkSeesThemAll) {
    tasksRun.store(0);
    Kiv__start_with_num_cores(GetParam());
    Kiv__wait_for_process_to_end(Kiv__create_process(&makes_tasks_itself, nullptr));
    Kiv__shutdown();
}

INSTANTIATE_TEST_SUITE_P(Lanes, MadeReadyByItsWrapper, ::testing::Values(1, 2, 4));

} // namespace
