// Internal header of the services language, the language every process has
// under magic number 1.
#ifndef KIVSERV_INT_H
#define KIVSERV_INT_H

#include "Kiv__structs__int.h"

KIV_EXTERN_C_BEGIN

enum { KIVSERV_MAGIC_NUMBER = 1, KIVSERV_NUM_SINGLETONS = 1000, KIVSERV_NUM_TRANSACTIONS = 1000 };

typedef struct KivServTransListElem KivServTransListElem;
typedef struct DKUPiece DKUPiece;
typedef struct DKUInstance DKUInstance;

typedef void (*PtrToAtomicFn)(void *);

typedef struct KivServSingleton {
    void *endInstrAddr;
    int32 hasBeenStarted;
    int32 hasFinished;
    PrivQueueStruc *waitQ;
} KivServSingleton;

typedef struct KivServTrans {
    SlaveVP *VPCurrentlyExecuting;
    PrivQueueStruc *waitingVPQ;
} KivServTrans;

/* The wait queues of the 1000 singletons and 1000 transactions are made on
 * first use (KivServ__wait_queue): a process that uses none of them would
 * otherwise pay 2000 queues, 16 MiB, at its creation. */
typedef struct KivServLangEnv {
    PrivQueueStruc *slaveReadyQ;
    PrivQueueStruc *taskReadyQ;
    int32 primitiveStartTime; /* not used */
    KivServSingleton fnSingletons[KIVSERV_NUM_SINGLETONS];
    KivServTrans transactionStrucs[KIVSERV_NUM_TRANSACTIONS];
} KivServLangEnv;

typedef struct KivServLangData {
    int32 highestTransEntered;
    KivServTransListElem *lastTransEntered;
    int32 primitiveStartTime;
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

/* The wait queue *where, made when first needed. */
PrivQueueStruc *KivServ__wait_queue(PrivQueueStruc **where);

KIV_EXTERN_C_END

#endif
