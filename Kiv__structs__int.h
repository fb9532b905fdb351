/* Internal header of the Kiv runtime: not installed, not for plug-ins. */
#ifndef KIV__STRUCTS__INT_H
#define KIV__STRUCTS__INT_H

#include <pthread.h>
#include <stddef.h>
#include "Kiv__include/Kiv.h"

KIV_EXTERN_C_BEGIN

/* The one record of the whole runtime.  Each lock word begins a 256-byte
 * stretch of its own, so spinning on one never disturbs another lock or the
 * fields the master uses.  Fields shared between threads outside the master
 * lock are accessed with atomic operations (see Kiv__atomics.h). */
typedef struct TopEnv {
    void *coreCtlrReturnPt;
    int8 falseSharePad1[248];
    int32 masterLock;
    int8 falseSharePad2[252];
    int32 wrapperLock;
    int8 falseSharePad3[252];
    int32 mallocLock;
    int8 falseSharePad4[252];
    SlaveVP **masterVPs; /* allocated, never filled */
    AnimSlot **allAnimSlots;
    PrivQueueStruc *slaveRecycleQ;
    SlaveVP **slotTaskSlvs;
    SlaveVP **idleSlv;
    uint32_t seed1;
    uint32_t seed2;
    KivSysMetaInfo *metaInfo;
    int32 num_cores;
    KivProcess **processes;
    int32 numProcesses;
    int32 currProcessIdx;
    int32 firstProcessReady;
    bool32 allActivityIsDone;
    pthread_mutex_t activityDoneLock;
    pthread_cond_t activityDoneCond;
    SlaveAssigner overrideAssigner;
    void *protoLangEnv; /* not used */
    int32 numSlavesCreated;
    int32 numTasksCreated;
    int32 numSlavesAlive;
    bool32 *coreIsDone;
    int32 numCoresDone; /* not used */
    int32 shutdownInitiated;
    IntervalProbe **intervalProbes;
    PrivDynArrayInfo *dynIntervalProbesInfo;
    HashTable *probeNameHashTbl;
    int32 masterCreateProbeID;
    float64 createPtInSecs;
    Histogram **measHists;
    PrivDynArrayInfo *measHistsInfo;
    struct KivCoreState *coreStates; /* per core, on lines of their own */
    /* Resting cores (Kiv__parking.cpp), on a line that changes only when a
     * core goes to rest or is woken. */
    int8 restPad1[64];
    int32 numCoresResting;
    int32 restWord;
    int8 restPad2[64];
} TopEnv;

/* The parameter block of one core-controller thread. */
typedef struct ThdParams {
    void *endThdPt; /* not used */
    unsigned int coreNum;
} ThdParams;

#ifdef __cplusplus
static_assert(offsetof(TopEnv, masterLock) == 256, "masterLock begins its own 256 bytes");
static_assert(offsetof(TopEnv, wrapperLock) == 512, "wrapperLock begins its own 256 bytes");
static_assert(offsetof(TopEnv, mallocLock) == 768, "mallocLock begins its own 256 bytes");
static_assert(offsetof(TopEnv, masterVPs) == 1024, "no field within 248 bytes of mallocLock");
#endif

/* Room in the fixed tables. */
enum {
    KIV_MAX_PROCESSES = 64,
    KIV_MAX_LANG_ENVS = 64,
    KIV_COLLECTION_SIZE = 64
};

extern KIV_API TopEnv *_KivTopEnv;
extern KIV_API pthread_t *coreCtlrThdHandles;
extern KIV_API ThdParams **coreCtlrThdParams;
extern KIV_API pthread_mutex_t suspendLock;
extern KIV_API pthread_cond_t suspendCond;

/* ---- Internal operations (exported, declared only here) ---------------- */

/* Start-up and shutdown. */
KIV_API void Kiv_SS__create_topEnv(void);
KIV_API AnimSlot *Kiv_SS__create_anim_slot(int32 coreSlotIsOn);
KIV_API void Kiv_SS__create_the_coreCtlr_OS_threads(void);
KIV_API void Kiv_SS__end_process_normally(KivProcess *process);
KIV_API void Kiv_SS__shutdown_OS_threads(void);
KIV_API SlaveVP *Kiv_SS__create_shutdown_slave(int32 coreNum);
KIV_API void Kiv_SS__wait_for_Kiv_to_shutdown(void);
KIV_API void Kiv_SS__print_out_measurements(void);
KIV_API void Kiv_SS__cleanup_at_end_of_shutdown(void);
KIV_API void idle_fn(void *data, SlaveVP *animatingSlv);

/* Core controllers. */
KIV_API void *coreController(void *paramsIn);
KIV_API void *coreCtlr_Seq(void *paramsIn);
KIV_API void *terminateCoreCtlr(SlaveVP *currSlv);
KIV_API void endOSThreadFn(void *initData, SlaveVP *animatingSlv);
KIV_API uint32_t randomNumber(uint32 *seed1, uint32 *seed2);
KIV_API void doBackoff_for_TooLongWithNoWork(int32 numRepsWithNoWork, uint32 *seed1,
                                             uint32 *seed2);
KIV_API void doBackoff_for_TooLongToGetLock(int32 numTriesToGetLock, uint32 *seed1,
                                            uint32 *seed2);
KIV_API void Kiv_int__backoff_for_TooLongToGetLock(int32 numTriesToGetLock);

/* The animation master and its handlers.  masterFunction serves the slot of
 * the calling thread's core (its per-core state is the thread's). */
KIV_API bool32 masterFunction(AnimSlot *slot);
KIV_API KivProcess *pickAProcess(AnimSlot *slot);
KIV_API bool32 assignWork(KivProcess *process, AnimSlot *slot);
KIV_API void KivHandle__CreateTask(KivReqst *req, SlaveVP *slave);
KIV_API void KivHandle__EndTask(KivReqst *req, SlaveVP *requestingSlv);
KIV_API void KivHandle__CreateSlave(KivReqst *req, SlaveVP *slave);
KIV_API void KivHandle__EndSlave(KivReqst *req, SlaveVP *slave);
KIV_API void KivHandle__LangShutdown(KivReqst *req, SlaveVP *requestingSlv);
KIV_API void KivHandle__ServiceReq(SlaveVP *requestingSlv);
KIV_API void handleThrowException(KivServiceReq *langReq, KivLangEnv *protoLangEnv);

/* Slaves and slots. */
KIV_API SlaveVP *Kiv_int__create_slot_slave(void);
KIV_API SlaveVP *Kiv_int__get_recycled_slot_slave(void);
KIV_API void Kiv_int__replace_with_new_slot_slv(SlaveVP *oldSlotSlv);
KIV_API void Kiv_int__free_slaveVP(SlaveVP *slave);

/* Machine-code primitives and labels. */
KIV_API void switchToSlv(SlaveVP *slave);
KIV_API void switchToCoreCtlr(SlaveVP *slave);
KIV_API void coreCtlrReturn(void);
KIV_API void SlvReturn(void);
KIV_API void startUpBirthFn(void);
KIV_API void jmpToOneParamFn(void);
KIV_API void jmpToTwoParamFn(void);
KIV_API void recordCoreCtlrReturnLabelAddr(void **where);
KIV_API void asmTerminateCoreCtlr(SlaveVP *slave);
KIV_API void asmTerminateCoreCtlrSeq(SlaveVP *slave);

/* Processor queries. */
KIV_API void cpuID(unsigned int i, unsigned int *regs);
KIV_API int32 giveNumLogicalCores(void);
KIV_API void setup_perf_counters(void);

KIV_EXTERN_C_END

#ifdef __cplusplus
/* Builds the top environment for numCores cores. */
void kiv_create_top_env(int32 numCores);
/* The core whose controller runs on this thread; 0 on other threads.  Read
 * only inside the master, never cached across a suspend. */
extern __thread int32 kivThisCore __attribute__((tls_model("initial-exec")));
inline int32 kiv_this_core() { return kivThisCore; }
inline void kiv_set_this_core(int32 core) { kivThisCore = core; }
/* Whether no slot of the collection holds an element. */
bool kiv_collection_is_empty(KivCollElem **coll);

/* The helpers below run on every pass of the master; inline here, they cost
 * no call from any source file of the library. */

/* The first element with key hash, or null (Kiv_int__lookup_elem_in_collection).
 * The slots sit 4 bytes off pointer alignment (Kiv__collection.cpp). */
inline KivCollElem *kiv_collection_lookup(int32 hash, KivCollElem **coll) {
    int32 numSlots;
    __builtin_memcpy(&numSlots, reinterpret_cast<char *>(coll) - sizeof(int32), sizeof numSlots);
    KivCollElem *e;
    __builtin_memcpy(&e, reinterpret_cast<char *>(coll) + static_cast<size_t>(hash & (numSlots - 1)) * sizeof e,
                     sizeof e);
    while (e != nullptr && e->hash != hash) e = e->chained;
    return e;
}

/* The runtime's prolog of the process's environment of the language with
 * this magic number, or null (Kiv_int__give_proto_lang_env_from_process),
 * and the language's part behind a prolog (Kiv_int__give_lang_env). */
inline KivLangEnv *kiv_proto_lang_env_in(KivProcess *process, int32 magicNum) {
    return reinterpret_cast<KivLangEnv *>(
        kiv_collection_lookup(magicNum, reinterpret_cast<KivCollElem **>(process->langEnvs)));
}
inline void *kiv_lang_part_of(KivLangEnv *proto) { return proto + 1; }
// The runtime's prolog in front of a meta task's language part, inline for
// the task paths; the exported look-ups answer the same.
inline KivMetaTask *kiv_prolog_of_meta_task(void *langMetaTask) {
    return reinterpret_cast<KivMetaTask *>(static_cast<char *>(langMetaTask) - sizeof(KivMetaTask));
}
// What the runtime keeps of a task it starts: set once its language has
// made its meta task.
inline void kiv_set_task_properties(KivMetaTask *task, int32 *ID, BirthFnPtr birthFn, void *initData,
                                    KivProcess *process) {
    task->ID = ID;
    task->birthFn = birthFn;
    task->initData = initData;
    task->processTaskIsIn = process;
}

/* Whether this thread holds the master lock: true from the moment it takes
 * the lock until it gives it back with kiv_release_master_lock.
 * initial-exec makes each access one load from the thread pointer; the
 * default model of a shared library calls __tls_get_addr every time. */
extern __thread bool kivMasterLockHeldHere __attribute__((tls_model("initial-exec")));

inline bool kiv_master_lock_held_here() { return kivMasterLockHeldHere; }
/* The global lock: runtime-wide records, and every handler of a language
 * that has not declared its state per process (Kiv__locks.h). */
inline void kiv_note_master_lock_taken() { kivMasterLockHeldHere = true; }
inline void kiv_release_master_lock() {
    kivMasterLockHeldHere = false;
    __atomic_store_n(&_KivTopEnv->masterLock, 0, __ATOMIC_RELEASE);
}
#endif

#endif
