// Start-up and shutdown of the runtime, and the end of a process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__registry.h"
#include "Kiv__locks.h"
#include "Kiv__core_state.h"
#include "Kiv__parking.h"
#include "Kiv__lanes.h"
#include "Kiv__lang_env_ext.h"
#include "Kiv__process.h"
#include "Kiv__fatal.h"
#include "Kiv__plugin_checks.h"
#include "Kiv__slave_exceptions.h"
#include "Kiv__trace.h"
#include "Kiv__include/kivqueue.h"
#include "Kiv__include/kivdynarray.h"
#include "Kiv__include/kivhistogram.h"
#include "Services_Offered_by_Kiv/Measurement_and_Stats/probes__int.h"

template <typename T>
static T *cleared(size_t count = 1) {
    void *block = Kiv_int__malloc(sizeof(T) * count);
    std::memset(block, 0, sizeof(T) * count);
    return static_cast<T *>(block);
}

extern "C" KIV_API AnimSlot *Kiv_SS__create_anim_slot(int32 coreSlotIsOn) {
    AnimSlot *slot = cleared<AnimSlot>();
    slot->workIsDone = 0;
    slot->needsWorkAssigned = 1;
    slot->coreSlotIsOn = coreSlotIsOn;
    return slot;
}

void kiv_create_top_env(int32 numCores) {
    kiv_stats_start(numCores, kiv_stats_wanted());
    kiv_trace_start(numCores);
    TopEnv *env = cleared<TopEnv>();
    kiv_store(_KivTopEnv, env, std::memory_order_release);
    env->num_cores = numCores;
    env->metaInfo = cleared<KivSysMetaInfo>();
    const int32 cores = env->num_cores;
    env->masterVPs = cleared<SlaveVP *>(cores);
    env->allAnimSlots = cleared<AnimSlot *>(cores);
    env->slotTaskSlvs = static_cast<SlaveVP **>(Kiv_WL__malloc(cores * static_cast<int32>(sizeof(SlaveVP *))));
    env->idleSlv = static_cast<SlaveVP **>(Kiv_WL__malloc(cores * static_cast<int32>(sizeof(SlaveVP *))));
    for (int32 c = 0; c < cores; ++c) {
        AnimSlot *slot = Kiv_SS__create_anim_slot(c);
        env->allAnimSlots[c] = slot;
        SlaveVP *idle = Kiv_int__create_slaveVP_helper(&idle_fn, nullptr);
        idle->coreAnimatedBy = c;
        idle->typeOfVP = IdleVP;
        idle->animSlotAssignedTo = slot;
        slot->slaveAssignedToSlot = idle;
        env->idleSlv[c] = idle;
        SlaveVP *slotSlave = Kiv_int__create_slot_slave();
        slotSlave->coreAnimatedBy = c;
        slotSlave->animSlotAssignedTo = slot;
        slotSlave->typeOfVP = SlotTaskSlv;
        env->slotTaskSlvs[c] = slotSlave;
    }
    env->coreStates = cleared<KivCoreState>(cores + 1); // the last for the stall watchdog
    kiv_prepare_master_pass_barrier();
    env->slaveRecycleQ = makePrivQ();
    env->masterLock = 0;
    env->seed1 = static_cast<uint32_t>(std::rand() % 1000);
    env->seed2 = static_cast<uint32_t>(std::rand() % 1000);
    env->measHistsInfo = nullptr;
    env->numSlavesCreated = 0;
    env->numTasksCreated = 0;
    env->numSlavesAlive = 0;
    env->shutdownInitiated = 0;
    env->coreIsDone = cleared<bool32>(cores);
    env->processes = cleared<KivProcess *>(KIV_MAX_PROCESSES);
    env->numProcesses = 0;
    env->currProcessIdx = 0;
    env->firstProcessReady = 0;
    pthread_mutex_init(&env->activityDoneLock, nullptr);
    pthread_cond_init(&env->activityDoneCond, nullptr);
    env->allActivityIsDone = 0;
    Kiv_impl__init_probes();
}

extern "C" KIV_API void Kiv_SS__create_topEnv() { kiv_create_top_env(1); }

extern "C" KIV_API void Kiv_SS__create_the_coreCtlr_OS_threads() {
    TopEnv *env = _KivTopEnv;
    env->firstProcessReady = 0;
    pthread_mutex_init(&suspendLock, nullptr);
    pthread_cond_init(&suspendCond, nullptr);
    kiv_report_exceptions_escaping_slaves();
    coreCtlrThdHandles = cleared<pthread_t>(env->num_cores);
    coreCtlrThdParams = cleared<ThdParams *>(env->num_cores);
    for (int32 c = 0; c < env->num_cores; ++c) {
        ThdParams *params = cleared<ThdParams>();
        params->coreNum = static_cast<unsigned int>(c);
        coreCtlrThdParams[c] = params;
        int err = pthread_create(&coreCtlrThdHandles[c], nullptr, &coreController, params);
        if (err != 0) kiv_fatal("ERROR creating thread: %d\n", err);
    }
}

extern "C" KIV_API int Kiv_SS__give_num_cores() { return _KivTopEnv->num_cores; }

// ---- the end of a process ---------------------------------------------------

static void remove_from_process_table(KivProcess *process) {
    TopEnv *env = _KivTopEnv;
    // Masters scan the table without the lock: a stale entry names a process
    // whose end they see under its own lock.
    kiv_remove_published(env->processes, env->numProcesses, process);
    env->currProcessIdx = 0;
}

// Shuts down and releases every language environment of the process, in
// creation order, then the tables that held them.
void kiv_release_lang_envs(KivProcess *process) {
    for (int32 i = 0; i < process->numLangEnvs; ++i) {
        KivLangEnv *proto = process->protoLangEnvsList[i];
        kiv_require_shutdown_hdlr(proto);
        // Core-local handlers of a language with lanes may still run on
        // other cores: its shutdown handler waits until none can.
        if (kiv_lanes_of(proto) == nullptr) proto->shutdownHdlr(Kiv_int__give_lang_env(proto));
        // Slaves still waiting for the language's work never run here again:
        // like those left in the languages' own queues, they are recycled.
        while (auto *waiter = static_cast<SlaveVP *>(readPrivQ(proto->waitingForWorkToEndQ)))
            Kiv_int__recycle_slaveVP(waiter);
        freePrivQ(proto->waitingForWorkToEndQ);
        if (kiv_lanes_of(proto) != nullptr)
            kiv_defer_lane_lang_teardown(proto);
        else
            kiv_free_lang_env_block(proto);
    }
    process->numLangEnvs = 0;
    Kiv_WL__free(process->protoLangEnvsList);
    Kiv_int__free(reinterpret_cast<char *>(process->langEnvs) - sizeof(int32));
    process->protoLangEnvsList = nullptr;
    process->langEnvs = nullptr;
}

// Inside a master, under the process's lock.  The global lock is held
// throughout: the table changes, and the shutdown handlers of languages that
// have not declared their state per process must not overlap any other.
extern "C" KIV_API void Kiv_SS__end_process_normally(KivProcess *process) {
    TopEnv *env = _KivTopEnv;
    KivGlobalLockScope globalLock;
    kiv_trace_process_ends(process);
    remove_from_process_table(process);
    // Ended first: core-local requests of its languages, handled without
    // the process's lock, then see that its languages are going.
    kiv_process_ended(process);
    kiv_release_lang_envs(process);
    // This core's slot is reset here.  A slave of the process that runs in
    // another core's slot goes on until it next suspends; it is marked, and
    // the master that takes it up handles none of its requests and recycles
    // it (AnimationMaster.cpp).
    for (int32 c = 0; c < env->num_cores; ++c) {
        AnimSlot *slot = env->allAnimSlots[c];
        SlaveVP *inSlot = kiv_load(slot->slaveAssignedToSlot, std::memory_order_acquire);
        // A slave of another process may be changing hands on its core;
        // one of this process's cannot, as that needs this process's lock.
        if (kiv_load(inSlot->processSlaveIsIn) != process) continue;
        if (c != kiv_this_core()) {
            kiv_mark_process_ended_under(inSlot);
            continue;
        }
        inSlot->animSlotAssignedTo = nullptr;
        kiv_store(slot->workIsDone, 0);
        slot->needsWorkAssigned = 1;
    }
    // Its languages with lanes are released after this pass: its waiters
    // hear of the end once they are (Kiv__lanes.cpp).
    if (!kiv_defer_end_notice(process)) kiv_notify_process_end(process);
}

// The process's waiters, and those waiting for all activity when no process
// is left.
// Always inside a master pass: the record is given back only once the pass
// is over, so the broadcast may come after the mutex is released, and a
// waiter that wakes does not at once block on it again.
void kiv_notify_process_end(KivProcess *process) {
    TopEnv *env = _KivTopEnv;
    pthread_mutex_lock(&process->doneLock);
    kiv_store(process->executionIsComplete, bool32{1}, std::memory_order_release); // read by spinning waiters
    bool32 someoneWaits = process->hasWaitingToEnd;
    pthread_mutex_unlock(&process->doneLock);
    pthread_cond_broadcast(&process->doneCond);
    KivGlobalLockScope globalLock;
    if (!someoneWaits && env->numProcesses == 0) {
        pthread_mutex_lock(&env->activityDoneLock);
        env->allActivityIsDone = 1;
        pthread_cond_broadcast(&env->activityDoneCond);
        pthread_mutex_unlock(&env->activityDoneLock);
    }
}

// ---- shutdown -----------------------------------------------------------------

extern "C" KIV_API SlaveVP *Kiv_SS__create_shutdown_slave(int32) {
    SlaveVP *slave = Kiv_int__create_slaveVP_helper(&idle_fn, nullptr);
    slave->typeOfVP = ShutdownVP;
    return slave;
}

// Each core controller takes its shutdown slave into its slot at the start
// of its next pass (CoreController.cpp): the slots are its own to write.
extern "C" KIV_API void Kiv_SS__shutdown_OS_threads() {
    TopEnv *env = _KivTopEnv;
    for (int32 c = 0; c < env->num_cores; ++c) {
        SlaveVP *shutdownSlave = Kiv_SS__create_shutdown_slave(c);
        shutdownSlave->coreAnimatedBy = c;
        shutdownSlave->animSlotAssignedTo = env->allAnimSlots[c];
        kiv_store(kiv_core_state(c)->shutdownSlave, shutdownSlave, std::memory_order_release);
    }
    kiv_wake_all_cores();
    pthread_mutex_lock(&suspendLock);
    bool wake = env->firstProcessReady == 0;
    if (wake) env->firstProcessReady = 1;
    pthread_mutex_unlock(&suspendLock);
    if (wake) pthread_cond_broadcast(&suspendCond);
}

extern "C" KIV_API void Kiv_SS__wait_for_Kiv_to_shutdown() {
    for (int32 c = 0; c < _KivTopEnv->num_cores; ++c) pthread_join(coreCtlrThdHandles[c], nullptr);
}

static void print_hist(void *hist) { printHist(static_cast<Histogram *>(hist)); }
static void save_hist(void *hist) { saveHistToFile(static_cast<Histogram *>(hist)); }
static void free_hist(void *hist) { freeHist(static_cast<Histogram *>(hist)); }

extern "C" KIV_API void Kiv_SS__print_out_measurements() {
    PrivDynArrayInfo *info = _KivTopEnv->measHistsInfo;
    if (info == nullptr) return;
    forAllInDynArrayDo(info, &print_hist);
    forAllInDynArrayDo(info, &save_hist);
    forAllInDynArrayDo(info, &free_hist);
}

// Everything start-up and the runtime's life allocated, once no thread of the
// runtime is left: the runtime can then be started again in the same program
// and a leak checker finds nothing.
static void release_runtime_records(TopEnv *env) {
    kiv_release_all_processes();
    kiv_free_all_slaves();
    for (int32 c = 0; c < env->num_cores; ++c) {
        Kiv_int__free(env->allAnimSlots[c]);
        if (coreCtlrThdParams != nullptr) Kiv_int__free(coreCtlrThdParams[c]);
    }
    Kiv_int__free(env->allAnimSlots);
    Kiv_int__free(env->coreStates);
    Kiv_int__free(env->masterVPs);
    Kiv_WL__free(env->slotTaskSlvs);
    Kiv_WL__free(env->idleSlv);
    freePrivQ(env->slaveRecycleQ);
    Kiv_int__free(env->coreIsDone);
    Kiv_int__free(env->processes);
    Kiv_int__free(env->metaInfo->appInfo);
    Kiv_int__free(env->metaInfo->inputInfo);
    Kiv_int__free(env->metaInfo);
    Kiv_int__free(coreCtlrThdHandles);
    Kiv_int__free(coreCtlrThdParams);
    coreCtlrThdHandles = nullptr;
    coreCtlrThdParams = nullptr;
    if (env->measHistsInfo != nullptr) {
        Kiv_WL__free(env->measHists);
        freeDynArrayFlat(env->measHistsInfo);
    }
    Kiv_impl__free_probes();
    pthread_mutex_destroy(&env->activityDoneLock);
    pthread_cond_destroy(&env->activityDoneCond);
}

extern "C" KIV_API void Kiv_SS__cleanup_at_end_of_shutdown() {
    TopEnv *env = _KivTopEnv;
    kiv_trace_stop();
    kiv_stats_end_of_shutdown();
    release_runtime_records(env);
    kiv_store(_KivTopEnv, static_cast<TopEnv *>(nullptr), std::memory_order_release);
    Kiv_int__free(env);
}
