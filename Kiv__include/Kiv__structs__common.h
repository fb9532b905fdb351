/* The records, enumerations and callback types that the runtime shares with
 * language plug-ins and applications.
 *
 * A language never sees the runtime's prologs directly: wherever the runtime
 * and a language share a block (environment, meta task, language data) the
 * block holds the runtime's prolog followed at once by the language's part,
 * and callbacks receive the address of the language's part. */
#ifndef KIV__STRUCTS__COMMON_H
#define KIV__STRUCTS__COMMON_H

#include <pthread.h>
#include "Kiv__export.h"
#include "Kiv__primitive_data_types.h"

KIV_EXTERN_C_BEGIN

typedef struct SlaveVP SlaveVP;
typedef struct AnimSlot AnimSlot;
typedef struct KivReqst KivReqst;
typedef struct KivProcess KivProcess;
typedef struct KivSysMetaInfo KivSysMetaInfo;
typedef struct KivLangEnv KivLangEnv;
typedef struct KivMetaTask KivMetaTask;
typedef struct KivLangData KivLangData;
typedef struct KivCollElem KivCollElem;
typedef struct KivServiceReq KivServiceReq;

/* Records that have no fields: only pointers to them are ever passed. */
typedef struct SlotPerfInfo SlotPerfInfo;
typedef struct KivExcp KivExcp;

/* Container and measurement records, defined in their own headers. */
typedef struct PrivQueueStruc PrivQueueStruc;
typedef struct PrivDynArrayInfo PrivDynArrayInfo;
typedef struct HashTable HashTable;
typedef struct Histogram Histogram;
typedef struct IntervalProbe IntervalProbe;

typedef enum VPtype {
    SlotTaskSlv = 1,
    FreeTaskSlv = 2,
    GenericSlv = 3,
    SeedSlv = 4,
    Master_VP = 5,
    ShutdownVP = 6,
    IdleVP = 7
} VPtype;

typedef enum KivReqstType {
    TaskCreate = 1,
    TaskEnd = 2,
    SlvCreate = 3,
    SlvDissipate = 4,
    Language = 5,
    Service = 6,
    Hardware = 7,
    IO = 8,
    OSCall = 9,
    LangShutdown = 10,
    ProcessEnd = 11,
    KivShutdown = 12
} KivReqstType;

typedef enum KivTaskType {
    GenericSlave = 1,
    SlotTask = 2,
    FreeTask = 3
} KivTaskType;

typedef enum KivServiceReqType {
    make_probe = 1,
    throw_excp = 2,
    openFile = 3,
    otherIO = 4
} KivServiceReqType;

/* A birth function never returns: it ends with an end request. */
typedef void BirthFn(void *dataParam, SlaveVP *animatingSlv);
typedef BirthFn *BirthFnPtr;

typedef bool32 (*SlaveAssigner)(void *langEnv, AnimSlot *slot);
typedef void (*RequestHandler)(void *langReq, SlaveVP *requestingSlv, void *langEnv);
typedef void *(*CreateHandler)(void *langReq, SlaveVP *requestingSlv, void *langEnv);
typedef void (*LangShutdownHdlr)(void *langEnv);
typedef void *(*LangDataCreator)(SlaveVP *slave);
typedef void (*LangDataFreer)(void *langData);
typedef void *(*LangMetaTaskCreator)(SlaveVP *slave);
typedef void (*LangMetaTaskFreer)(void *langMetaTask);
typedef void (*MakeSlaveReadyFn)(SlaveVP *slave, void *langEnv);
typedef void (*MakeTaskReadyFn)(void *langMetaTask, void *langEnv);
typedef bool32 (*LaneAssigner)(void *lane, AnimSlot *slot, bool32 stealing);
typedef int32 (*LaneStealer)(void *fromLane, void *toLane);

/* The place on a core where one slave at a time is animated. */
struct AnimSlot {
    int32 workIsDone;
    int32 needsWorkAssigned;
    SlaveVP *slaveAssignedToSlot;
    int32 coreSlotIsOn;
    SlotPerfInfo *perfInfo; /* not used */
};

/* A virtual processor: a user-level thread with a stack of its own.  The
 * context-switch primitives depend on the offsets of the first five fields. */
struct SlaveVP {
    void *stackPtr;
    void *framePtr;
    void *resumeInstrPtr;
    void *coreCtlrFramePtr;
    void *coreCtlrStackPtr;
    void *startOfStack;
    KivProcess *processSlaveIsIn;
    VPtype typeOfVP;
    int32 slaveNum;
    int32 *ID;
    int32 coreAnimatedBy;
    int32 numTimesAssignedToASlot;
    AnimSlot *animSlotAssignedTo;
    KivReqst *request;
    void *dataRetFromReq;
    KivLangData **langDatas;
    KivMetaTask **metaTasks;
    float64 createPtInSecs;
};

/* A request, built in the sending slave's stack frame. */
struct KivReqst {
    KivReqstType reqType;
    void *langReq;
    KivProcess *processReqIsIn; /* not filled or read */
    int32 langMagicNumber;
    SlaveVP *requestingSlave;   /* not filled or read */
    BirthFnPtr birthFn;
    void *initData;
    int32 *ID;
    RequestHandler handler;
    CreateHandler createHdlr;
    int32 createSuspendedGroup; /* not filled or read */
    KivReqst *nextReqst;
};

/* One running program instance. */
struct KivProcess {
    int32 numEnvsWithWork;
    void *resultToReturn;
    KivLangEnv **langEnvs;
    KivLangEnv **protoLangEnvsList;
    int32 numLangEnvs;
    SlaveVP *seedSlv; /* not used */
    int32 numLiveGenericSlvs;
    int32 numLiveTasks;
    SlaveAssigner overrideAssigner;
    int32 numConsecutiveTasks; /* not used */
    bool32 hasWaitingToEnd;
    bool32 executionIsComplete;
    pthread_mutex_t doneLock;
    pthread_cond_t doneCond;
    pthread_mutex_t doneAckLock;
    IntervalProbe **intervalProbes;         /* not used */
    PrivDynArrayInfo *dynIntervalProbesInfo; /* not used */
    HashTable *probeNameHashTbl;            /* not used */
    int32 masterCreateProbeID;              /* not used */
    float64 createPtInSecs;                 /* not used */
    Histogram **measHists;                  /* not used */
    PrivDynArrayInfo *measHistsInfo;        /* not used */
};

/* Descriptive texts for the environment report, owned by the runtime. */
struct KivSysMetaInfo {
    char *assignerInfo;
    char *appInfo;
    char *inputInfo;
};

/* The element header of a magic-number collection. */
struct KivCollElem {
    int32 hash;
    KivCollElem *chained;
};

/* The runtime's prolog in front of a language's environment. */
struct KivLangEnv {
    int32 langMagicNumber;
    KivLangEnv *chainedLangEnv;
    SlaveAssigner workAssigner;
    LangShutdownHdlr shutdownHdlr;
    LangDataCreator langDataCreator;
    LangMetaTaskCreator langMetaTaskCreator;
    MakeSlaveReadyFn makeSlaveReadyFn;
    MakeTaskReadyFn makeTaskReadyFn;
    int32 hasWork; /* neither set nor read by the runtime */
    KivProcess *processEnvIsIn;
    int32 idxInProcess;
    int32 numReadyWork;
    int32 numLiveWork;
    PrivQueueStruc *waitingForWorkToEndQ;
};

/* The runtime's prolog in front of a language's meta task. */
struct KivMetaTask {
    int32 langMagicNumber;
    KivMetaTask *chainedMetaTask;
    KivTaskType taskType;
    int32 *ID;
    KivProcess *processTaskIsIn;
    SlaveVP *slaveAssignedTo;
    BirthFnPtr birthFn;
    void *initData;
    LangMetaTaskFreer freer;
    bool32 goAheadAndFree;
};

/* The runtime's prolog in front of a language's per-slave data. */
struct KivLangData {
    int32 langMagicNumber;
    KivLangData *chainedLangData;
    LangDataFreer freer;
    bool32 goAheadAndFree;
    SlaveVP *slaveAssignedTo;
};

/* The request data of a service request. */
struct KivServiceReq {
    KivServiceReqType reqType;
    SlaveVP *requestingSlv;
    const char *nameStr;
    const char *msgStr;
    void *exceptionData;
};

KIV_EXTERN_C_END

#endif
