// The built-in request handlers: the runtime's share of creating and ending
// tasks and slaves (counting live work, recycling ended slaves, ending a
// process with nothing left alive), language shutdown and services.
#include "Kiv__structs__int.h"
#include "Kiv__fatal.h"
#include "Kiv__plugin_checks.h"
#include "PrivateQueue/PrivateQueue__int.h"
#include "Kiv__work_counts.h"
#include "Kiv__lanes.h"
#include "Kiv__locks.h"
#include "Kiv__process.h"
#include "Services_Offered_by_Kiv/Measurement_and_Stats/probes__int.h"

// A core-local request carries its language; others look it up under the
// process's lock.
static KivLangEnv *env_of_req(KivReqst *req, SlaveVP *slave) {
    KivLangEnv *here = kiv_core_local_lang_here();
    return here != nullptr ? here : kiv_started_lang(slave, req->langMagicNumber);
}

// Makes every slave that waits for the language's work to end ready in the
// services language of its process, in the order in which they began to wait.
static void release_work_waiters(KivLangEnv *proto) {
    while (auto *waiter = static_cast<SlaveVP *>(kiv_queue_read(proto->waitingForWorkToEndQ)))
        Kiv_PI__resume_slave_in_KivServ(waiter);
}

// Counts the end, releases the language's waiters when its work is gone and
// ends the process when nothing in it is live.  The recycling of the ended
// slave, if any, comes before the end of the process.
// Under the process's lock.  Tasks counted on lanes are live work too.
static void work_ended(KivProcess *process, KivLangEnv *proto, KivWorkKind kind, SlaveVP *toRecycle) {
    kiv_work_ended(process, proto, kind);
    const bool langIdle = proto->numLiveWork + kiv_lane_tasks_of(proto) == 0;
    const bool processIdle = process->numLiveTasks + process->numLiveGenericSlvs + kiv_lane_tasks_in(process) == 0;
    if (langIdle) release_work_waiters(proto);
    if (toRecycle != nullptr) Kiv_int__recycle_slaveVP(toRecycle);
    if (processIdle) Kiv_SS__end_process_normally(process);
}

// A task counted on this core's lane ended, without the process's lock.
// Only when nothing else in the process is live, or a slave waits for the
// language's work, are the lanes summed, under the process's lock.
static void lane_task_ended(KivProcess *process, KivLangEnv *proto, SlaveVP *toRecycle) {
    if (kiv_lane_task_ended_if_not_last(proto)) {
        if (toRecycle != nullptr) Kiv_int__recycle_slaveVP(toRecycle);
        return;
    }
    kiv_lane_task_ended_slowly(process, proto, toRecycle);
}

void kiv_lane_task_ended_slowly(KivProcess *process, KivLangEnv *proto, SlaveVP *toRecycle) {
    KivProcessLockScope processLock(process);
    if (kiv_process_has_ended(process)) {
        if (toRecycle != nullptr) Kiv_int__recycle_slaveVP(toRecycle);
        return;
    }
    kiv_lane_task_ended(proto);
    if (proto->numLiveWork + kiv_lane_tasks_of(proto) == 0) {
        kiv_store(kiv_lang_env_ext(proto)->workWaitersPending, 0);
        release_work_waiters(proto);
    }
    if (toRecycle != nullptr) Kiv_int__recycle_slaveVP(toRecycle);
    if (process->numLiveTasks + process->numLiveGenericSlvs + kiv_lane_tasks_in(process) == 0)
        Kiv_SS__end_process_normally(process);
}

// A task made on a lane is counted there at its put, if the handler put it.
extern "C" KIV_API void KivHandle__CreateTask(KivReqst *req, SlaveVP *slave) {
    KivProcess *process = slave->processSlaveIsIn;
    KivLangEnv *proto = env_of_req(req, slave);
    const bool onLane = kiv_core_local_lang_here() == proto;
    if (onLane) kiv_lane_count_task_at_put(proto);
    void *task = req->createHdlr(req->langReq, slave, kiv_lang_part_of(proto));
    kiv_set_task_properties(kiv_prolog_of_meta_task(task), req->ID, req->birthFn, req->initData, process);
    if (onLane)
        kiv_lane_count_task_unless_put(proto);
    else
        kiv_work_created(process, proto, KivWorkKind::Task);
}

extern "C" KIV_API void Kiv_PI__set_task_properties(int32 *ID, BirthFnPtr birthFn, void *initData,
                                                    void *task, SlaveVP *slave, int32 magicNum) {
    KivProcess *process = slave->processSlaveIsIn;
    KivLangEnv *proto = kiv_started_lang(slave, magicNum);
    kiv_set_task_properties(kiv_prolog_of_meta_task(task), ID, birthFn, initData, process);
    if (kiv_core_local_lang_here() == proto)
        kiv_lane_task_made(proto);
    else
        kiv_work_created(process, proto, KivWorkKind::Task);
}

extern "C" KIV_API void KivHandle__EndTask(KivReqst *req, SlaveVP *requestingSlv) {
    KivProcess *process = requestingSlv->processSlaveIsIn;
    KivLangEnv *proto = env_of_req(req, requestingSlv);
    kiv_require_nothing_held(requestingSlv);
    req->handler(req->langReq, requestingSlv, kiv_lang_part_of(proto));
    SlaveVP *toRecycle = requestingSlv->typeOfVP == FreeTaskSlv ? requestingSlv : nullptr;
    if (kiv_core_local_lang_here() != proto)
        work_ended(process, proto, KivWorkKind::Task, toRecycle);
    else
        lane_task_ended(process, proto, toRecycle);
}

extern "C" KIV_API void KivHandle__CreateSlave(KivReqst *req, SlaveVP *slave) {
    KivProcess *process = slave->processSlaveIsIn;
    KivLangEnv *proto = env_of_req(req, slave);
    auto *newSlave = static_cast<SlaveVP *>(req->createHdlr(req->langReq, slave, kiv_lang_part_of(proto)));
    newSlave->typeOfVP = GenericSlv;
    newSlave->processSlaveIsIn = process;
    newSlave->ID = req->ID;
    kiv_work_created(process, proto, KivWorkKind::Slave);
}

extern "C" KIV_API void KivHandle__EndSlave(KivReqst *req, SlaveVP *slave) {
    KivProcess *process = slave->processSlaveIsIn;
    KivLangEnv *proto = env_of_req(req, slave);
    kiv_require_nothing_held(slave);
    if (req->handler != nullptr) req->handler(req->langReq, slave, kiv_lang_part_of(proto));
    work_ended(process, proto, KivWorkKind::Slave, slave);
}

extern "C" KIV_API void KivHandle__LangShutdown(KivReqst *req, SlaveVP *requestingSlv) {
    KivLangEnv *proto = env_of_req(req, requestingSlv);
    // Ready work the language still holds goes with it: left counted, it
    // would keep the master choosing this process and starve the others.
    kiv_lang_dropped(proto);
    // Nobody can wait for the work of a language that is gone.
    release_work_waiters(proto);
    kiv_require_shutdown_hdlr(proto);
    // A language with lanes is shut down once no core-local handler of it
    // can run (Kiv_int__remove_lang_env_from_process_and_free).
    if (kiv_lanes_of(proto) == nullptr) proto->shutdownHdlr(kiv_lang_part_of(proto));
    Kiv_int__remove_lang_env_from_process_and_free(kiv_lang_part_of(proto));
    Kiv_PI__resume_slave_in_KivServ(requestingSlv);
}

// "exception" and the slave's message form one fatal message, so that slaves
// throwing on several cores at once print one whole message.
extern "C" KIV_API void handleThrowException(KivServiceReq *langReq, KivLangEnv *) {
    kiv_fatal("exception%s", langReq->msgStr);
}

extern "C" KIV_API void KivHandle__ServiceReq(SlaveVP *requestingSlv) {
    KivReqst *req = requestingSlv->request;
    KivLangEnv *proto = env_of_req(req, requestingSlv);
    auto *langReq = static_cast<KivServiceReq *>(req->langReq);
    // A service nobody serves would leave its sender suspended for ever.
    if (langReq == nullptr) Kiv_int__throw_exception("Not implemented", requestingSlv, nullptr);
    switch (langReq->reqType) {
    case make_probe: handleMakeProbe(langReq, proto); break;
    case throw_excp: handleThrowException(langReq, proto); break;
    default: Kiv_int__throw_exception("Not implemented", requestingSlv, nullptr);
    }
}
