// A small language plug-in for the tests and benchmarks: it creates and ends
// tasks and slaves exactly as a real language would, with FIFO ready queues
// and a few switches that let tests steer the master's choices.
#ifndef KIV_TESTLANG_H
#define KIV_TESTLANG_H

#include "Kiv.h"

enum { TESTLANG_MAGIC = 7 };

struct TestLangEnv {
    PrivQueueStruc *slaveReadyQ;
    PrivQueueStruc *taskReadyQ;
    bool assignerRefuses;      // when set, the assigner answers 0
    int assignerCalls;
    int metaTaskCreatorCalls;
    int langDataCreatorCalls;
    int shutdownCalls;
    int *shutdownCounter;      // where a test wants the shutdown counted, or null
};

struct TestTask {
    int serial;                // set by the create handler, counting from 0
};

struct TestLangData {
    int value;
};

// Slave side (inside a slave of the process).
TestLangEnv *testlang_start(SlaveVP *slave);
// Creates a task running fn(data, slot slave); returns the new task.
TestTask *testlang_create_task(BirthFnPtr fn, void *data, SlaveVP *slave);
void testlang_end_task(SlaveVP *slave);
// Creates a slave running fn(data, slave); returns it.
SlaveVP *testlang_create_slave(BirthFnPtr fn, void *data, SlaveVP *slave);
void testlang_end_slave(SlaveVP *slave);
// A request whose handler makes the slave ready again at once.
void testlang_yield(SlaveVP *slave);
// Waits until every task and slave created in the language has ended.
void testlang_wait_for_work_to_end(SlaveVP *slave);
void testlang_shutdown(SlaveVP *slave);
TestLangEnv *testlang_env(SlaveVP *slave);

// Lanes for the language in the slave's process, each one queue of ready
// units (tasks or slaves, as the test's callbacks put them), with the
// test's assigner; answers the language's environment.  The queues go with
// testlang_free_queue_lanes once no unit is left in them.
struct TestLangLane {
    PrivQueueStruc *units;
};
void *testlang_register_queue_lanes(LaneAssigner assigner, SlaveVP *slave);
void testlang_free_queue_lanes(void *langEnv);
// Callbacks for tasks in those lanes: a lane assigner that starts the
// lane's next task, a make-task-ready function that queues a task in this
// core's lane, and an end-task handler that frees the task's record.  The
// records are meta tasks of the language whose part owns nothing
// (testlang_no_freer).
bool32 testlang_assign_lane_task(void *lane, AnimSlot *slot, bool32 stealing);
void testlang_lane_task_ready(void *task, void *langEnv);
void testlang_end_lane_task(void *langReq, SlaveVP *ender, void *langEnv);
void testlang_no_freer(void *task);

#endif
