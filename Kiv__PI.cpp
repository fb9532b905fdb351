// Language environments: the runtime's prolog in front of each language's
// environment, lookup by magic number, registration of callbacks, and the
// make-ready operations that count ready work for the master.
#include "Kiv__structs__int.h"
#include "Kiv__plugin_checks.h"
#include "PrivateQueue/PrivateQueue__int.h"
#include "Kiv__locks.h"
#include "Kiv__core_state.h"
#include "Kiv__lang_env_ext.h"
#include "Kiv__lanes.h"
#include "Kiv__work_counts.h"
#include "Kiv__requests_here.h"

// The exported operations are built from these helpers (and the inline ones
// of Kiv__structs__int.h) rather than from each other: the master finds an
// environment on every request, and a call of an exported function is never
// inlined.
static KivLangEnv *prolog_of(void *langEnv) {
    return reinterpret_cast<KivLangEnv *>(static_cast<char *>(langEnv) - sizeof(KivLangEnv));
}

static void *lang_part_of(KivLangEnv *proto) { return kiv_lang_part_of(proto); }

static KivLangEnv *proto_env_in(KivProcess *process, int32 magicNum) { return kiv_proto_lang_env_in(process, magicNum); }

static void *lang_env_in(KivProcess *process, int32 magicNum) {
    KivLangEnv *proto = proto_env_in(process, magicNum);
    return proto == nullptr ? nullptr : lang_part_of(proto);
}

extern "C" KIV_API void *Kiv_int__give_lang_env(KivLangEnv *protoLangEnv) { return lang_part_of(protoLangEnv); }

extern "C" KIV_API KivLangEnv *Kiv_int__give_proto_lang_env(void *langEnv) { return prolog_of(langEnv); }

extern "C" KIV_API KivLangEnv *Kiv_int__give_proto_lang_env_from_process(KivProcess *process,
                                                                        int32 magicNum) {
    return proto_env_in(process, magicNum);
}

extern "C" KIV_API void *Kiv_int__give_lang_env_from_process(KivProcess *process, int32 magicNum) {
    return lang_env_in(process, magicNum);
}

extern "C" KIV_API KivLangEnv *Kiv_int__give_proto_lang_env_for_slave(SlaveVP *slave, int32 magicNum) {
    return proto_env_in(slave->processSlaveIsIn, magicNum);
}

extern "C" KIV_API void *Kiv_int__give_lang_env_for_slave(SlaveVP *slave, int32 magicNum) {
    return lang_env_in(slave->processSlaveIsIn, magicNum);
}

extern "C" KIV_API void *Kiv_int__give_lang_env_of_req(KivReqst *req, SlaveVP *requestingSlv) {
    return lang_env_in(requestingSlv->processSlaveIsIn, req->langMagicNumber);
}

extern "C" KIV_API void *Kiv_int__create_lang_env_in_process(int32 numBytes, KivProcess *process,
                                                             int32 magicNum) {
    if (process->numLangEnvs >= KIV_MAX_LANG_ENVS)
        Kiv_int__error("a process holds at most 64 language environments\n");
    KivLangEnv *proto = kiv_make_lang_env_block(numBytes);
    proto->langMagicNumber = magicNum;
    proto->processEnvIsIn = process;
    proto->waitingForWorkToEndQ = makePrivQ();
    Kiv_int__insert_elem_into_collection(reinterpret_cast<KivCollElem *>(proto),
                                         reinterpret_cast<KivCollElem **>(process->langEnvs), magicNum);
    proto->idxInProcess = process->numLangEnvs;
    process->protoLangEnvsList[process->numLangEnvs] = proto;
    process->numLangEnvs += 1;
    return Kiv_int__give_lang_env(proto);
}

// A language starts in a slave, while the masters of other cores may serve
// the same process: the environment is linked in under the process's lock,
// unless this thread holds it already (process creation, a handler).
extern "C" KIV_API void *Kiv_SS__create_lang_env(int32 size, SlaveVP *slave, int32 magicNum) {
    KivProcessLockScope processLock(slave->processSlaveIsIn);
    return Kiv_int__create_lang_env_in_process(size, slave->processSlaveIsIn, magicNum);
}

extern "C" KIV_API void Kiv_int__remove_lang_env_from_process_and_free(void *langEnv) {
    KivLangEnv *proto = prolog_of(langEnv);
    KivProcess *process = proto->processEnvIsIn;
    Kiv_int__remove_elem_from_collection(proto->langMagicNumber,
                                         reinterpret_cast<KivCollElem **>(process->langEnvs));
    for (int32 i = proto->idxInProcess; i + 1 < process->numLangEnvs; ++i) {
        process->protoLangEnvsList[i] = process->protoLangEnvsList[i + 1];
        process->protoLangEnvsList[i]->idxInProcess = i;
    }
    process->numLangEnvs -= 1;
    freePrivQ(proto->waitingForWorkToEndQ);
    if (kiv_lanes_of(proto) != nullptr)
        kiv_defer_lane_lang_teardown(proto);
    else
        kiv_free_lang_env_block(proto);
}

// ---- registration ---------------------------------------------------------

static KivLangEnv *registering(SlaveVP *seedVP, int32 magicNum) { return kiv_started_lang(seedVP, magicNum); }

extern "C" KIV_API void Kiv_SS__register_assigner(SlaveAssigner assigner, SlaveVP *seedVP, int32 magicNum) {
    registering(seedVP, magicNum)->workAssigner = assigner;
}

extern "C" KIV_API void Kiv_SS__register_lang_shutdown_handler(LangShutdownHdlr hdlr, SlaveVP *seedVP,
                                                               int32 magicNum) {
    registering(seedVP, magicNum)->shutdownHdlr = hdlr;
}

extern "C" KIV_API void Kiv_SS__register_lang_data_creator(LangDataCreator creator, SlaveVP *seedVP,
                                                           int32 magicNum) {
    registering(seedVP, magicNum)->langDataCreator = creator;
}

extern "C" KIV_API void Kiv_SS__register_lang_meta_task_creator(LangMetaTaskCreator creator,
                                                                SlaveVP *seedVP, int32 magicNum) {
    registering(seedVP, magicNum)->langMetaTaskCreator = creator;
}

extern "C" KIV_API void Kiv_SS__register_make_slave_ready_fn(MakeSlaveReadyFn fn, SlaveVP *seedVP,
                                                             int32 magicNum) {
    registering(seedVP, magicNum)->makeSlaveReadyFn = fn;
}

extern "C" KIV_API void Kiv_SS__declare_state_per_process(SlaveVP *seedVP, int32 magicNum) {
    kiv_lang_env_ext(registering(seedVP, magicNum))->statePerProcess = true;
}

extern "C" KIV_API void Kiv_SS__register_make_task_ready_fn(MakeTaskReadyFn fn, SlaveVP *seedVP,
                                                            int32 magicNum) {
    registering(seedVP, magicNum)->makeTaskReadyFn = fn;
}

// ---- readiness ------------------------------------------------------------

// laneCore: the core whose lane takes the slave, for a language with lanes;
// -1 for the caller's.
// The requester of a request handled on its own stack, made ready by a
// language with lanes, simply goes on (Kiv__requests_here.h): the most
// frequent case, a spawner or a sender going on, asks nothing more.
static void make_slave_ready(SlaveVP *slave, void *_langEnv, int32 laneCore = -1) {
    if (_KivTopEnv->overrideAssigner != nullptr) return;
    KivLangEnv *proto = prolog_of(_langEnv);
    const bool lanes = kiv_lanes_of(proto) != nullptr;
    if (lanes && kiv_resumed_here(slave)) return;
    kiv_require_ready_fns(proto, false);
    kiv_mark_ready(slave, proto->langMagicNumber);
    if (lanes) {
        kiv_lane_made_ready(proto, slave, nullptr, laneCore);
        return;
    }
    proto->makeSlaveReadyFn(slave, _langEnv);
    kiv_work_made_ready(proto);
}

extern "C" KIV_API void Kiv_PI__make_slave_ready(SlaveVP *slave, void *_langEnv) { make_slave_ready(slave, _langEnv); }

// A resting core would take 70-95 us to come back for the slave, while the
// caller's core is awake: a seed whose pair had settled on another core
// came back that much late from its join in most rounds of one process per
// core.
extern "C" KIV_API void Kiv_PI__make_slave_ready_where_it_ran(SlaveVP *slave, void *_langEnv) {
    const int32 core = slave->coreAnimatedBy;
    const bool awake = core < 0 || core >= _KivTopEnv->num_cores || !kiv_core_rests(kiv_core_state(core));
    make_slave_ready(slave, _langEnv, awake ? core : -1);
}

extern "C" KIV_API void Kiv_PI__make_slave_ready_on_a_dry_core(SlaveVP *slave, void *_langEnv) {
    make_slave_ready(slave, _langEnv, kiv_lane_of_a_dry_core(prolog_of(_langEnv)));
}

extern "C" KIV_API void Kiv_PI__make_task_ready(void *_task, void *_langEnv) {
    if (_KivTopEnv->overrideAssigner != nullptr) return;
    KivLangEnv *proto = prolog_of(_langEnv);
    kiv_require_ready_fns(proto, true);
    if (kiv_lanes_of(proto) != nullptr) {
        kiv_lane_made_ready(proto, nullptr, _task, -1);
        return;
    }
    proto->makeTaskReadyFn(_task, _langEnv);
    kiv_work_made_ready(proto);
}

static void make_slave_ready_for_lang(SlaveVP *slave, int32 magicNum) {
    make_slave_ready(slave, lang_part_of(kiv_started_lang(slave, magicNum)));
}

extern "C" KIV_API void Kiv_PI__make_slave_ready_for_lang(SlaveVP *slave, int32 magicNum) {
    make_slave_ready_for_lang(slave, magicNum);
}

extern "C" KIV_API void Kiv_PI__resume_slave_in_KivServ(SlaveVP *slave) { make_slave_ready_for_lang(slave, 1); }

// Under the process's lock.  The tasks a language counts on its lanes are
// summed here, and the end of such a task looks for waiters once one waits.
extern "C" KIV_API void Kiv_PI__handle_wait_for_langlets_work_to_end(SlaveVP *slave, void *langEnv) {
    KivLangEnv *proto = prolog_of(langEnv);
    // Announced before the lanes are summed: an end counted on a lane after
    // the sum then sees it (both pass through that lane's lock).
    if (kiv_lanes_of(proto) != nullptr) kiv_store(kiv_lang_env_ext(proto)->workWaitersPending, 1);
    if (proto->numLiveWork + kiv_lane_tasks_of(proto) == 0) {
        make_slave_ready_for_lang(slave, 1);
        return;
    }
    kiv_queue_write(slave, proto->waitingForWorkToEndQ);
}
