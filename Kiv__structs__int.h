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
    KIV_COLLECTION_SIZE = 64,
    KIV_SLAVE_STACK_SIZE = 32768
};

extern KIV_API TopEnv *_KivTopEnv;
extern KIV_API pthread_t *coreCtlrThdHandles;
extern KIV_API ThdParams **coreCtlrThdParams;
extern KIV_API pthread_mutex_t suspendLock;
extern KIV_API pthread_cond_t suspendCond;

KIV_EXTERN_C_END

#endif
