// A language's mistakes end the program with a message that names them,
// where they used to crash or hang: requests to a language that the process
// does not hold, callbacks never registered, a slave made ready twice, a
// slave that ends inside a transaction or a singleton's body.
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "Kiv__include/langlets/KivServ__wrapper_library.h"
#include "child_process.h"
#include "fatal_seeds.h"
#include "kivqueue.h"
#include "testlang.h"

namespace {

void noop_handler(void *, SlaveVP *, void *) {}

void ready_twice(void *, SlaveVP *slave, void *langEnv) {
    Kiv_PI__make_slave_ready(slave, langEnv);
    Kiv_PI__make_slave_ready(slave, langEnv);
}

KivServSingleton *dataSingleton = nullptr;

std::string data_singleton_message() {
    char text[128];
    std::snprintf(text, sizeof text, "slave 0 ended inside the body of the data singleton whose variable is at %p\n",
                  static_cast<void *>(&dataSingleton));
    return text;
}

const std::string notStarted7 = "language 0x7 is not started in this process\n";
const std::string notStarted9 = "language 0x9 is not started in this process\n";

// Assigners whose answer is not what they placed: the core would run a slot
// that holds nothing, or lose the unit placed.
bool32 claims_a_unit(void *, AnimSlot *) { return 1; }
bool32 places_and_answers_0(void *langEnv, AnimSlot *slot) {
    Kiv_int__put_slave_into_slot(static_cast<SlaveVP *>(readPrivQ(static_cast<TestLangEnv *>(langEnv)->slaveReadyQ)),
                                 slot);
    return 0;
}
void never_runs(void *, SlaveVP *) {}

template <bool32 (*assigner)(void *, AnimSlot *)>
void assign_through(void *, SlaveVP *s) {
    testlang_start(s);
    Kiv_SS__register_assigner(assigner, s, TESTLANG_MAGIC);
    testlang_create_slave(&never_runs, nullptr, s);
    testlang_wait_for_work_to_end(s);
}

std::string misplaced(unsigned units, const char *answer) {
    return "language 0x7: its assigner placed " + std::to_string(units) + " units and answered " + answer +
           "; it places one and answers non-zero, or none and answers 0\n";
}

const std::vector<FatalSeed> misuses = {
    {"AssignerAnswersItPlacedAUnitItDidNotPlace", &assign_through<&claims_a_unit>, misplaced(0, "non-zero")},
    {"AssignerPlacesAUnitAndAnswers0", &assign_through<&places_and_answers_0>, misplaced(1, "0")},
    {"CreateTaskBeforeStart", [](void *, SlaveVP *s) { testlang_create_task(nullptr, nullptr, s); }, notStarted7},
    {"CreateSlaveBeforeStart", [](void *, SlaveVP *s) { testlang_create_slave(nullptr, nullptr, s); }, notStarted7},
    {"EndTaskOfAnAbsentLanguage",
     [](void *, SlaveVP *s) { Kiv_WL__send_end_task_request(nullptr, &noop_handler, s, 9); }, notStarted9},
    {"EndSlaveOfAnAbsentLanguage", [](void *, SlaveVP *s) { Kiv_WL__send_end_slave_req(nullptr, nullptr, s, 9); },
     notStarted9},
    {"LanguageRequestBeforeStart", [](void *, SlaveVP *s) { testlang_yield(s); }, notStarted7},
    {"ShutdownBeforeStart", [](void *, SlaveVP *s) { testlang_shutdown(s); }, notStarted7},
    {"EndTheLanguageTwice",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         testlang_shutdown(s);
         testlang_shutdown(s);
     },
     notStarted7},
    {"WaitForItsWorkAfterItsEnd",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         testlang_shutdown(s);
         testlang_wait_for_work_to_end(s);
     },
     notStarted7},
    {"RegisterBeforeCreatingTheEnvironment",
     [](void *, SlaveVP *s) { Kiv_SS__register_make_slave_ready_fn(nullptr, s, 9); }, notStarted9},
    {"NoMakeTaskReady",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         Kiv_SS__register_make_task_ready_fn(nullptr, s, TESTLANG_MAGIC);
         testlang_create_task(nullptr, nullptr, s);
     },
     "language 0x7: no make-task-ready function registered\n"},
    {"NoMakeSlaveReady",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         Kiv_SS__register_make_slave_ready_fn(nullptr, s, TESTLANG_MAGIC);
         testlang_yield(s);
     },
     "language 0x7: no make-slave-ready function registered\n"},
    {"NoAssigner",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         Kiv_SS__register_assigner(nullptr, s, TESTLANG_MAGIC);
         testlang_yield(s);
     },
     "language 0x7: no work assigner registered\n"},
    {"NoShutdownHandlerAtItsShutdown",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         Kiv_SS__register_lang_shutdown_handler(nullptr, s, TESTLANG_MAGIC);
         testlang_shutdown(s);
     },
     "language 0x7: no shutdown handler registered\n"},
    {"NoShutdownHandlerAtTheProcessEnd",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         Kiv_SS__register_lang_shutdown_handler(nullptr, s, TESTLANG_MAGIC);
         Kiv__end_seedVP(s);
     },
     "language 0x7: no shutdown handler registered\n"},
    {"CoreLocalHandlerWithoutLanes",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         Kiv_SS__register_core_local_handler(&ready_twice, s, TESTLANG_MAGIC);
     },
     "Kiv_SS__register_core_local_handler: register the language's lanes first\n"},
    {"LaneStealerWithoutLanes",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         Kiv_SS__register_lane_stealer([](void *, void *) { return 0; }, s, TESTLANG_MAGIC);
     },
     "Kiv_SS__register_lane_stealer: register the language's lanes first\n"},
    {"LaneOfALanguageWithoutLanes",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         Kiv_PI__give_lane(Kiv_int__give_lang_env_for_slave(s, TESTLANG_MAGIC), 0);
     },
     "Kiv_PI__give_lane: the language has no lane for that core\n"},
    {"ReadyCountOfALaneBeyondTheCores",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         void *lanes = testlang_register_queue_lanes([](void *, AnimSlot *, bool32) -> bool32 { return 0; }, s);
         Kiv_PI__give_num_ready_in_lane(lanes, Kiv_SS__give_num_cores());
     },
     "Kiv_PI__give_num_ready_in_lane: the language has no lane for that core\n"},
    {"MadeReadyTwice",
     [](void *, SlaveVP *s) {
         testlang_start(s);
         Kiv_WL__send_lang_request(nullptr, &ready_twice, s, TESTLANG_MAGIC);
     },
     "slave 0 made ready twice\n"},
    {"EndsInsideATransaction",
     [](void *, SlaveVP *s) {
         KivServ__start_transaction(3, s);
         KivServ__start_transaction(8, s);
         Kiv__end_seedVP(s);
     },
     "slave 0 ended inside transaction 8\n"},
    {"EndsInsideAFunctionSingletonsBody",
     [](void *, SlaveVP *s) {
         KivServ__start_fn_singleton(5, s);
         Kiv__end_seedVP(s);
     },
     "slave 0 ended inside the body of singleton 5\n"},
    {"EndsInsideADataSingletonsBody",
     [](void *, SlaveVP *s) {
         KivServ__start_data_singleton(&dataSingleton, s);
         Kiv__end_seedVP(s);
     },
     data_singleton_message()},
};

// A language with lanes whose tasks go on with the next one of their lane
// (Kiv_WL__end_task_and_take_next) must give every task of its lanes the
// birth function that goes on: one with another is named, not run on the
// wrong birth function.
void *create_lane_task(void *, SlaveVP *creator, void *langEnv) {
    void *task = Kiv_int__create_lang_meta_task(8, &testlang_no_freer, TESTLANG_MAGIC);
    Kiv_PI__make_slave_ready(creator, langEnv);
    Kiv_PI__make_task_ready(task, langEnv);
    return task;
}

void goes_on(void *, SlaveVP *self) {
    for (;;) Kiv_WL__end_task_and_take_next(&goes_on, nullptr, &testlang_end_lane_task, self, TESTLANG_MAGIC);
}

void born_otherwise(void *, SlaveVP *self) {
    Kiv_WL__send_end_task_request(nullptr, &testlang_end_lane_task, self, TESTLANG_MAGIC);
}

// The test language with lanes and the assigner given runs the two tasks.
template <LaneAssigner assigner, BirthFnPtr second>
void two_lane_tasks(void *, SlaveVP *s) {
    testlang_start(s);
    testlang_register_queue_lanes(assigner, s);
    Kiv_SS__register_make_task_ready_fn(&testlang_lane_task_ready, s, TESTLANG_MAGIC);
    Kiv_SS__register_core_local_create_handler(&create_lane_task, s, TESTLANG_MAGIC);
    Kiv_SS__register_core_local_handler(&testlang_end_lane_task, s, TESTLANG_MAGIC);
    Kiv_WL__send_create_task_req(&goes_on, nullptr, nullptr, nullptr, &create_lane_task, s, TESTLANG_MAGIC);
    Kiv_WL__send_create_task_req(second, nullptr, nullptr, nullptr, &create_lane_task, s, TESTLANG_MAGIC);
    testlang_wait_for_work_to_end(s);
}

// One core, so that the second task is still in the first one's lane when
// the first ends.
TEST(PluginMisuse, ALaneTaskOfAnotherBirthFunctionThanTheOneGoingOnIsNamed) {
    expect_fatal_seed({"LaneTasksOfTwoBirthFunctions", &two_lane_tasks<&testlang_assign_lane_task, &born_otherwise>,
                       "Kiv_WL__end_task_and_take_next: a task in the language's lanes has another birth function\n"},
                      1);
}

// A lane assigner's answer is checked as a work assigner's: a task slave
// going on would otherwise run on a task that is not there.
bool32 claims_without_placing(void *, AnimSlot *, bool32) { return 1; }

TEST(PluginMisuse, ALaneAssignerThatAnswersItPlacedWorkButPlacedNoneIsNamed) {
    expect_fatal_seed({"LaneAssignerThatPlacesNothing", &two_lane_tasks<&claims_without_placing, &goes_on>,
                       misplaced(0, "non-zero")},
                      1);
}

// A task that its wrapper makes ready itself goes into a lane of the
// language, as its core-local create handler would put it: with no such
// handler there, the program ends naming what is missing instead of
// putting the task where no lane takes it.
void make_ready_here(int32 magic, SlaveVP *s) {
    Kiv_WL__make_task_ready_here(Kiv_int__create_lang_meta_task(8, &testlang_no_freer, magic), &goes_on, nullptr, nullptr,
                                 &create_lane_task, s, magic);
}

TEST(PluginMisuse, ATaskMadeReadyByItsWrapperNeedsACoreLocalCreateHandlerOfItsLanguage) {
    expect_fatal_seed({"MadeReadyHereBeforeStart", [](void *, SlaveVP *s) { make_ready_here(9, s); }, notStarted9});
    expect_fatal_seed({"MadeReadyHereWithoutLanes",
                       [](void *, SlaveVP *s) {
                           testlang_start(s);
                           make_ready_here(TESTLANG_MAGIC, s);
                       },
                       "Kiv_WL__make_task_ready_here: language 0x7 has no lanes with that core-local create handler "
                       "in this process\n"});
}

class PluginMisuse : public ::testing::TestWithParam<FatalSeed> {};

TEST_P(PluginMisuse, PrintsItsMessageAndExitsWithOne) {
    expect_fatal_seed(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Misuses, PluginMisuse, ::testing::ValuesIn(misuses), &fatal_seed_name);

// A body that was left by its end call is not held against the slave, nor
// is a transaction that was ended: the slave ends normally.
TEST(PluginMisuse, EndingAfterEveryBodyAndTransactionWasLeftIsNoMistake) {
    ChildResult r = runInChild([] {
        Kiv__start();
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *, SlaveVP *s) {
            static KivServSingleton *data = nullptr;
            KivServ__start_transaction(3, s);
            KivServ__start_fn_singleton(5, s);
            KivServ__start_data_singleton(&data, s);
            KivServ__end_data_singleton(&data, s);
            KivServ__end_fn_singleton(5, s);
            KivServ__end_transaction(3, s);
            std::printf("ended");
            Kiv__end_seedVP(s);
        }, nullptr));
        Kiv__shutdown();
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ended");
}

} // namespace
