// Internal header of the services language, the language every process has
// under magic number 1.
#ifndef KIVSERV_INT_H
#define KIVSERV_INT_H

#include "Kiv__structs__int.h"
#include "Kiv__include/langlets/KivServ__wrapper_library.h"
#include "Kiv__include/kivhash.h"

KIV_EXTERN_C_BEGIN

enum { KIVSERV_MAGIC_NUMBER = 1, KIVSERV_NUM_SINGLETONS = 1000, KIVSERV_NUM_TRANSACTIONS = 1000 };

/* One open transaction of one slave; the list runs from the innermost out. */
typedef struct KivServTransListElem KivServTransListElem;
struct KivServTransListElem {
    int32 transID;
    KivServTransListElem *nextTrans;
};

/* One singleton body that a slave runs; the list runs from the innermost out. */
typedef struct KivServBody KivServBody;
struct KivServBody {
    KivServSingleton *singleton;
    int32 singletonID;            /* a function singleton's ID; -1 for a data singleton */
    KivServSingleton **variable;  /* a data singleton's pointer variable; NULL otherwise */
    KivServBody *next;
};

/* A slave asleep until dueNs (CLOCK_MONOTONIC); seq keeps equal times in
 * the order the slaves went to sleep. */
typedef struct KivServSleeper {
    uint64 dueNs;
    uint64 seq;
    SlaveVP *slave;
} KivServSleeper;

typedef struct KivServTrans {
    SlaveVP *VPCurrentlyExecuting;
    PrivQueueStruc *waitingVPQ;
} KivServTrans;

/* The 1000 singletons and 1000 transactions of a process, made when the
 * process first uses one (40 KiB that every process made would otherwise
 * fill, and that a process made after a pause would have to bring into its
 * caches).  Their wait queues are made on first use too (KivServ__wait_queue):
 * a process that uses none of them would otherwise pay 2000 queues, 16 MiB.  So is the set of DKU
 * pieces whose kernel performed them and ended before their children
 * completed, keyed by the piece's address (KivServ_DKU_handlers). */
typedef struct KivServTables {
    KivServSingleton fnSingletons[KIVSERV_NUM_SINGLETONS];
    KivServTrans transactionStrucs[KIVSERV_NUM_TRANSACTIONS];
} KivServTables;

typedef struct KivServLangEnv {
    PrivQueueStruc *slaveReadyQ;
    PrivQueueStruc *taskReadyQ;
    HashTable *piecesWithEndedKernel;
    /* Sleepers, earliest first, in two stores made on first use: a ring of
     * those filed in due order (each due no earlier than the one filed
     * before it, as slaves sleeping equal spans are), and a binary heap of
     * the others (KivServ_timers.cpp). */
    KivServSleeper *sleepersInOrder;
    int32 firstInOrder, numInOrder, inOrderCapacity;
    KivServSleeper *sleepers;
    int32 numInHeap, sleepersCapacity;
    uint64 sleepersSeq;
    int32 numBlockedCalls; /* slaves whose blocking call a helper has or will run */
    int32 numWaitQueues;   /* of singletons and transactions made so far: the end looks at the tables only then */
    int32 primitiveStartTime; /* not used */
    KivServTables *tables; /* made on first use (KivServ__tables) */
} KivServLangEnv;

typedef struct KivServLangData {
    int32 highestTransEntered;
    KivServTransListElem *lastTransEntered;
    int32 primitiveStartTime;
    KivServBody *bodiesRunning;
} KivServLangData;

typedef struct KivServMetaTask {
    DKUPiece *dkuPiece;
} KivServMetaTask;

typedef struct KivServLangReq {
    SlaveVP *callingSlv;
    int32 singletonID;
    KivServSingleton **singletonPtrAddr;
    PtrToAtomicFn fnToExecInMaster;
    void *dataForFn;
    int32 transID;
    DKUPiece *dkuPiece;
    DKUInstance *dkuInstance;
    uint64 dueNs;                       /* a sleep's end */
    void *(*blockingFn)(void *);        /* a blocking call, its argument and result */
    void *blockingArg;
    void *blockingResult;
    struct KivServLangReq *nextBlocking; /* in the helpers' queue */
} KivServLangReq;

KIV_API KivServLangEnv *KivServ__start(SlaveVP *seedSlv);
KIV_API bool32 KivServ__assign_work_to_slot(void *langEnv, AnimSlot *slot);
KIV_API void KivServ__handle_shutdown(void *langEnv);
KIV_API void *KivServ__create_lang_data_in_slave(SlaveVP *slave);
KIV_API void KivServ__free_lang_data(void *langData);
KIV_API void resetKivServLangData(void *langData);
KIV_API void KivServ__resume_slave(SlaveVP *slave, void *langEnv);
KIV_API void KivServ__make_task_ready(void *taskStub, void *langEnv);
KIV_API void KivServ__lang_meta_task_freer(void *langMetaTask);
KIV_API void KivServ__handleDissipateSeed(void *langReq, SlaveVP *seedSlv, KivServLangEnv *langEnv);
KIV_API void KivServ__handle_end_process_from_inside(void *langReq, SlaveVP *reqSlave,
                                                     KivServLangEnv *langEnv);

/* The slave's services data, or NULL while it has none (nothing is made):
 * inline, as every slave's and task's end asks it. */
inline KivServLangData *KivServ__data_if_any(SlaveVP *slave) {
    KivCollElem *data = kiv_collection_lookup(KIVSERV_MAGIC_NUMBER, reinterpret_cast<KivCollElem **>(slave->langDatas));
    return data == nullptr ? nullptr
                           : static_cast<KivServLangData *>(
                                 Kiv_int__give_lang_data_of_prolog(reinterpret_cast<KivLangData *>(data)));
}

/* Fatal when the ending slave is still inside a transaction or a singleton's
 * body: the slaves waiting there would never be let in. */
void KivServ__require_no_open_transaction(SlaveVP *slave, const KivServLangData *data);
void KivServ__require_no_running_body(SlaveVP *slave, const KivServLangData *data);

/* Recycles the sleepers of an ending process and frees their heap. */
void KivServ__release_sleepers(KivServLangEnv *env);

/* A slave suspended in a call that a thread off the cores completes
 * (KivServ_blocking.cpp): begun under its process's lock in the master,
 * which the call then holds; finished from any thread holding no lock, with
 * the call's result in blockingResult.  Queued on the helpers (once begun,
 * under the process's lock), the call's blockingFn runs there. */
void KivServ__begin_blocked_call(SlaveVP *slave, KivServLangEnv *env);
void KivServ__finish_blocked_call(KivServLangReq *call, void *result);
// Several at once (at most kMaxFinishedAtOnce): calls and results are
// reordered by process.
constexpr unsigned kMaxFinishedAtOnce = 64;
void KivServ__finish_blocked_calls(KivServLangReq **calls, void **results, unsigned num);
void KivServ__queue_on_helpers(KivServLangReq *req);

/* The wait queue *where, made when first needed. */
PrivQueueStruc *KivServ__wait_queue(KivServLangEnv *env, PrivQueueStruc **where);
/* The process's singletons and transactions, made by the first slave that
 * asks (from any core, outside the process's lock). */
KivServTables *KivServ__tables(KivServLangEnv *env);

/* A services request handler: the master passes the request and the
 * environment untyped; the handlers take them typed. */
typedef void (*KivServHandler)(KivServLangReq *langReq, SlaveVP *requestingSlv, KivServLangEnv *langEnv);

static inline void KivServ__send(KivServLangReq *req, KivServHandler handler, SlaveVP *slave) {
    Kiv_WL__send_lang_request(req, (RequestHandler)handler, slave, KIVSERV_MAGIC_NUMBER);
}

/* The sleepers in both of their stores. */
static inline int32 KivServ__num_sleepers(const KivServLangEnv *env) { return env->numInOrder + env->numInHeap; }

/* The services environment of the slave's process. */
static inline KivServLangEnv *KivServ__env_of(SlaveVP *slave) {
    return (KivServLangEnv *)Kiv_int__give_lang_env_for_slave(slave, KIVSERV_MAGIC_NUMBER);
}

/* Return-address replacement (KivServ_singleton_asm.S): they read or write
 * the return address of the function that calls them, which must keep a
 * frame pointer and must not reach them by a tail call. */
KIV_API void asm_save_ret_to_singleton(KivServSingleton *singleton);
KIV_API void asm_write_ret_from_singleton(KivServSingleton *singleton);

/* ---- Request handlers, called by the animation master ------------------ */

KIV_API void KivServ__handleStartFnSingleton(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                             KivServLangEnv *langEnv);
KIV_API void KivServ__handleEndFnSingleton(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                           KivServLangEnv *langEnv);
KIV_API void KivServ__handleStartDataSingleton(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                               KivServLangEnv *langEnv);
KIV_API void KivServ__handleEndDataSingleton(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                             KivServLangEnv *langEnv);
KIV_API void KivServ__handleStartSingleton_helper(KivServSingleton *singleton, SlaveVP *reqstingSlv,
                                                  KivServLangEnv *langEnv);
KIV_API void KivServ__handleEndSingleton_helper(KivServSingleton *singleton, SlaveVP *requestingSlv,
                                                KivServLangEnv *langEnv);
KIV_API void KivServ__handleAtomic(KivServLangReq *langReq, SlaveVP *requestingSlv, KivServLangEnv *langEnv);

KIV_API void KivServ__handleTransStart(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                       KivServLangEnv *langEnv);
KIV_API void KivServ__handleTransEnd(KivServLangReq *langReq, SlaveVP *requestingSlv, KivServLangEnv *langEnv);

KIV_API void KivServ__handleDKUPerformWork(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                           KivServLangEnv *langEnv);
KIV_API void KivServ__handleDKUWaitTillDone(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                            KivServLangEnv *langEnv);
KIV_API void KivServ__handleDKUEndKernelTask(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                             KivServLangEnv *langEnv);
KIV_API void KivServ__handleDKUEndSerialKernelTask(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                   KivServLangEnv *langEnv);
KIV_API void KivServ__handleDKUCompletedChildPiece(DKUPiece *childPiece, KivServLangEnv *langEnv);

/* Time-stamp-counter ticks from start to end, modulo 2^32. */
static inline int32 KivServ__cycles_between(uint32 start, uint32 end) { return (int32)(end - start); }

KIV_EXTERN_C_END

#endif
