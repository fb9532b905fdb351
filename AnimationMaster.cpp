// The animation master: run by a core controller for its slot while it holds
// the master lock.  It takes up what the slot's slave left (dispatching its
// request) and, when the slot needs work, has the next process with ready
// work fill it through its languages' assigners.
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__registry.h"
#include "Kiv__plugin_checks.h"

static void dispatch(KivReqst *req, SlaveVP *slave) {
    switch (req->reqType) {
    case TaskCreate: KivHandle__CreateTask(req, slave); break;
    case TaskEnd: KivHandle__EndTask(req, slave); break;
    case SlvCreate: KivHandle__CreateSlave(req, slave); break;
    case SlvDissipate: KivHandle__EndSlave(req, slave); break;
    case Language:
        req->handler(req->langReq, slave, kiv_lang_part_of(kiv_started_lang(slave, req->langMagicNumber)));
        break;
    case Service: KivHandle__ServiceReq(slave); break;
    case Hardware:
    case IO:
    case OSCall: Kiv_int__throw_exception((char *)"Not implemented", slave, nullptr);
    case LangShutdown: KivHandle__LangShutdown(req, slave); break;
    default: break; // no sender sends the other kinds
    }
}

static void take_up_slave(AnimSlot *slot) {
    kiv_store(slot->workIsDone, 0);
    slot->needsWorkAssigned = 1;
    SlaveVP *slave = kiv_load(slot->slaveAssignedToSlot, std::memory_order_acquire);
    switch (slave->typeOfVP) {
    case IdleVP: return;
    case ShutdownVP:
        kiv_release_master_lock();
        terminateCoreCtlr(slave);
        return;
    default: break;
    }
    // A slave whose process ended while it ran on this core: its languages
    // are gone, so none of its requests is handled.  A slot task slave stays
    // its core's; any other slave is recycled.
    if (kiv_take_process_ended_mark(slave)) {
        if (slave->typeOfVP != SlotTaskSlv) Kiv_int__recycle_slaveVP(slave);
        slave->animSlotAssignedTo = nullptr;
        return;
    }
    KivReqst *req = slave->request;
    if (req == nullptr) return; // suspended without a request: nothing to hand on
    if (slave->typeOfVP == SlotTaskSlv && req->reqType != TaskEnd) Kiv_int__replace_with_new_slot_slv(slave);
    dispatch(req, slave);
}

// The master uses these directly, the exported operations wrap them: a call
// of an exported function is never inlined.
static KivProcess *pick_a_process() {
    TopEnv *env = _KivTopEnv;
    for (int32 i = env->currProcessIdx; i < env->numProcesses; ++i)
        if (env->processes[i]->numEnvsWithWork != 0) return env->processes[env->currProcessIdx = i];
    for (int32 i = 0; i < env->currProcessIdx; ++i)
        if (env->processes[i]->numEnvsWithWork != 0) return env->processes[env->currProcessIdx = i];
    return nullptr;
}

static bool32 assign_work(KivProcess *process, AnimSlot *slot) {
    if (process->overrideAssigner != nullptr) {
        if (process->numEnvsWithWork == 0) return 0;
        process->overrideAssigner(process, slot);
        return 1;
    }
    for (int32 i = 0; i < process->numLangEnvs; ++i) {
        KivLangEnv *proto = process->protoLangEnvsList[i];
        if (proto->numReadyWork < 1) continue;
        // The first language with ready work answers for the slot alone.
        void *langEnv = reinterpret_cast<char *>(proto) + sizeof(KivLangEnv);
        if (!proto->workAssigner(langEnv, slot)) return 0;
        proto->numReadyWork -= 1;
        if (proto->numReadyWork == 0) process->numEnvsWithWork -= 1;
        return 1;
    }
    return 0;
}

extern "C" KIV_API KivProcess *pickAProcess(AnimSlot *) { return pick_a_process(); }

extern "C" KIV_API bool32 assignWork(KivProcess *process, AnimSlot *slot) { return assign_work(process, slot); }

extern "C" KIV_API bool32 masterFunction(AnimSlot *slot) {
    if (kiv_load(slot->workIsDone) != 0) take_up_slave(slot);
    if (slot->needsWorkAssigned == 0) return 0;
    KivProcess *process = pick_a_process();
    bool32 didAssignWork = process != nullptr ? assign_work(process, slot) : 0;
    if (!didAssignWork)
        kiv_store(slot->slaveAssignedToSlot, _KivTopEnv->idleSlv[slot->coreSlotIsOn], std::memory_order_release);
    return didAssignWork;
}
