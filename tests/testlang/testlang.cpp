/*
 * Implements a small language on the runtime's plug-in calls. testlang_start comes first in a
 * process: it creates the environment with its two ready queues and registers the callbacks. The
 * slave-side calls then send requests, whose handlers create, end or requeue work; new work enters
 * a queue through the ready functions and leaves it when the assigner fills a slot. The lane
 * functions at the end are a separate set of callbacks, working on one queue per lane instead of
 * the environment's two.
 */
#include <atomic>
#include "testlang.h"
#include "kivqueue.h"

namespace {

TestLangEnv *env_of(void *langEnv) { return static_cast<TestLangEnv *>(langEnv); }

// Answers 1 only when it has filled the slot. Ready slaves go before ready tasks, so a task starts
// only when no slave is waiting. The call is counted before the refusal check, so refused calls
// show in assignerCalls too.
bool32 assign(void *langEnv, AnimSlot *slot) {
    TestLangEnv *env = env_of(langEnv);
    env->assignerCalls += 1;
    if (env->assignerRefuses) return 0;
    if (auto *slave = static_cast<SlaveVP *>(readPrivQ(env->slaveReadyQ))) {
        Kiv_int__put_slave_into_slot(slave, slot);
        return 1;
    }
    if (void *task = readPrivQ(env->taskReadyQ)) {
        Kiv_int__put_task_into_slot(task, slot);
        return 1;
    }
    return 0;
}

// A TestTask is one int and owns nothing else, so there is nothing to release.
void task_freer(void *) {}

// Both queues are emptied before they are freed, because the units still waiting in them are
// reached through the queues here. Slaves are recycled and task records freed, each by its own
// runtime call.
void shutdown(void *langEnv) {
    TestLangEnv *env = env_of(langEnv);
    env->shutdownCalls += 1;
    if (env->shutdownCounter != nullptr) *env->shutdownCounter += 1;
    while (auto *slave = static_cast<SlaveVP *>(readPrivQ(env->slaveReadyQ))) Kiv_int__recycle_slaveVP(slave);
    while (void *task = readPrivQ(env->taskReadyQ)) Kiv_int__free_lang_meta_task(task);
    freePrivQ(env->slaveReadyQ);
    freePrivQ(env->taskReadyQ);
}

void slave_ready(SlaveVP *slave, void *langEnv) { writePrivQ(slave, env_of(langEnv)->slaveReadyQ); }

void task_ready(void *task, void *langEnv) { writePrivQ(task, env_of(langEnv)->taskReadyQ); }

// Callback for a meta task that the runtime asks for on a slave's behalf. It counts the call but
// gives no serial; only handle_create_task takes numbers.
void *make_meta_task(SlaveVP *slave) {
    env_of(Kiv_int__give_lang_env_for_slave(slave, TESTLANG_MAGIC))->metaTaskCreatorCalls += 1;
    return Kiv_int__create_lang_meta_task_in_slave(sizeof(TestTask), &task_freer, slave, TESTLANG_MAGIC);
}

void *make_lang_data(SlaveVP *slave) {
    env_of(Kiv_int__give_lang_env_for_slave(slave, TESTLANG_MAGIC))->langDataCreatorCalls += 1;
    auto *data = static_cast<TestLangData *>(
        Kiv_PI__create_lang_data_in_slave(sizeof(TestLangData), nullptr, slave, TESTLANG_MAGIC));
    // The counter is set by hand, so tests start from 0 whatever the new memory holds.
    data->value = 0;
    return data;
}

// The one record the language shares between processes, whose handlers may
// run at once: it declares the rest of its state per process.
std::atomic<int> nextTaskSerial{0};

void *handle_create_task(void *, SlaveVP *requester, void *langEnv) {
    auto *task = static_cast<TestTask *>(Kiv_int__create_lang_meta_task(sizeof(TestTask), &task_freer, TESTLANG_MAGIC));
    // Relaxed order is enough: the numbers must only be distinct, and no other data is published
    // through the counter. Two handlers running at once may get 0 and 1 in either order.
    task->serial = nextTaskSerial.fetch_add(1, std::memory_order_relaxed);
    Kiv_PI__make_task_ready(task, langEnv);
    // The result must be stored before the resume below, since the requester reads it as soon as
    // it runs again.
    requester->dataRetFromReq = task;
    // The creator goes back to the services language: with the assigner
    // refusing, new work stays unassigned while the creator runs on.
    Kiv_PI__resume_slave_in_KivServ(requester);
    return task;
}

// The ender is not made ready here, unlike in the yield handler; the handler only releases the
// task's record.
void handle_end_task(void *, SlaveVP *ender, void *) {
    Kiv_int__free_lang_meta_task_and_remove_from_coll(Kiv_int__give_lang_meta_task_from_slave(ender, TESTLANG_MAGIC));
}

// Carries both arguments of a slave creation through the single request pointer.
struct SlaveBirth {
    BirthFnPtr fn;
    void *data;
};

// The new slave is queued for this language's assigner, while the requester goes back to the
// services language, as in handle_create_task.
void *handle_create_slave(void *langReq, SlaveVP *requester, void *langEnv) {
    auto *birth = static_cast<SlaveBirth *>(langReq);
    SlaveVP *slave = Kiv_PI__create_slaveVP(birth->fn, birth->data);
    Kiv_PI__make_slave_ready(slave, langEnv);
    requester->dataRetFromReq = slave;
    Kiv_PI__resume_slave_in_KivServ(requester);
    return slave;
}

// The slave joins the tail of the ready queue, so slaves queued earlier run before it.
void handle_yield(void *, SlaveVP *slave, void *langEnv) { Kiv_PI__make_slave_ready(slave, langEnv); }

void handle_wait(void *, SlaveVP *slave, void *langEnv) {
    Kiv_PI__handle_wait_for_langlets_work_to_end(slave, langEnv);
}

} // namespace

TestLangEnv *testlang_start(SlaveVP *slave) {
    auto *env = static_cast<TestLangEnv *>(Kiv_SS__create_lang_env(sizeof(TestLangEnv), slave, TESTLANG_MAGIC));
    *env = TestLangEnv{};
    // The assignment above clears the whole struct, so the queues have to be made after it. They
    // also have to exist before the assigner and the ready functions are registered, because those
    // use them unchecked.
    env->slaveReadyQ = makePrivQ();
    env->taskReadyQ = makePrivQ();
    Kiv_SS__register_assigner(&assign, slave, TESTLANG_MAGIC);
    Kiv_SS__register_lang_shutdown_handler(&shutdown, slave, TESTLANG_MAGIC);
    Kiv_SS__register_lang_data_creator(&make_lang_data, slave, TESTLANG_MAGIC);
    Kiv_SS__register_lang_meta_task_creator(&make_meta_task, slave, TESTLANG_MAGIC);
    Kiv_SS__register_make_slave_ready_fn(&slave_ready, slave, TESTLANG_MAGIC);
    Kiv_SS__register_make_task_ready_fn(&task_ready, slave, TESTLANG_MAGIC);
    Kiv_SS__declare_state_per_process(slave, TESTLANG_MAGIC);
    return env;
}

TestLangEnv *testlang_env(SlaveVP *slave) {
    return env_of(Kiv_int__give_lang_env_for_slave(slave, TESTLANG_MAGIC));
}

TestTask *testlang_create_task(BirthFnPtr fn, void *data, SlaveVP *slave) {
    Kiv_WL__send_create_task_req(fn, data, nullptr, nullptr, &handle_create_task, slave, TESTLANG_MAGIC);
    // The send returns once the handler has resumed this slave, and by then the field holds the
    // new task.
    return static_cast<TestTask *>(slave->dataRetFromReq);
}

void testlang_end_task(SlaveVP *slave) {
    Kiv_WL__send_end_task_request(nullptr, &handle_end_task, slave, TESTLANG_MAGIC);
}

SlaveVP *testlang_create_slave(BirthFnPtr fn, void *data, SlaveVP *slave) {
    // The record may live on this slave's stack because the handler reads it before resuming the
    // slave.
    SlaveBirth birth{fn, data};
    Kiv_WL__send_create_slaveVP_req(&birth, nullptr, &handle_create_slave, slave, TESTLANG_MAGIC);
    return static_cast<SlaveVP *>(slave->dataRetFromReq);
}

void testlang_end_slave(SlaveVP *slave) { Kiv_WL__send_end_slave_req(nullptr, nullptr, slave, TESTLANG_MAGIC); }

void testlang_yield(SlaveVP *slave) { Kiv_WL__send_lang_request(nullptr, &handle_yield, slave, TESTLANG_MAGIC); }

void testlang_wait_for_work_to_end(SlaveVP *slave) {
    Kiv_WL__send_lang_request(nullptr, &handle_wait, slave, TESTLANG_MAGIC);
}

void testlang_shutdown(SlaveVP *slave) { Kiv_WL__send_lang_shutdown_request(slave, TESTLANG_MAGIC); }

// The runtime is told only the size of a lane; the loop then gives each core's lane its own queue,
// which the lane callbacks below use without a null check.
void *testlang_register_queue_lanes(LaneAssigner assigner, SlaveVP *slave) {
    Kiv_SS__register_lanes(sizeof(TestLangLane), assigner, slave, TESTLANG_MAGIC);
    void *env = Kiv_int__give_lang_env_for_slave(slave, TESTLANG_MAGIC);
    for (int32 c = 0; c < Kiv_SS__give_num_cores(); ++c)
        static_cast<TestLangLane *>(Kiv_PI__give_lane(env, c))->units = makePrivQ();
    return env;
}

// The unnamed argument is ignored: a stealing call takes the head of the queue just like one for
// the core's own lane.
bool32 testlang_assign_lane_task(void *lane, AnimSlot *slot, bool32) {
    void *task = readPrivQ(static_cast<TestLangLane *>(lane)->units);
    if (task != nullptr) Kiv_int__put_task_into_slot(task, slot);
    return task != nullptr;
}

// The task goes to the lane of the core that runs this call, not to the lane of the core that
// created it.
void testlang_lane_task_ready(void *task, void *langEnv) {
    writePrivQ(task, static_cast<TestLangLane *>(Kiv_PI__give_this_cores_lane(langEnv))->units);
}

void testlang_end_lane_task(void *, SlaveVP *ender, void *) {
    Kiv_int__free_lang_meta_task_and_remove_from_coll(Kiv_int__give_lang_meta_task_from_slave(ender, TESTLANG_MAGIC));
}

void testlang_no_freer(void *) {}

// Unlike the shutdown handler, this drains nothing, so a unit still queued would be lost with its
// queue.
void testlang_free_queue_lanes(void *langEnv) {
    for (int32 c = 0; c < Kiv_SS__give_num_cores(); ++c)
        freePrivQ(static_cast<TestLangLane *>(Kiv_PI__give_lane(langEnv, c))->units);
}
