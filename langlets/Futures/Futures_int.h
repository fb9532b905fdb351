/* Internal to Futures: its records and the functions its two sources share.
 *
 *   FutEnv     the language part of the environment in one process (behind
 *              the runtime's KivLangEnv prolog).
 *   FutTask    the language part of a task's meta task.
 *   FutFuture  made by the spawn handler, freed by the wait that takes its
 *              value or by the shutdown handler.
 *   FutReq     the request data, in the requesting slave's frame.
 * The language declares its state per process, so every handler and callback
 * runs under its process's lock and none of these records needs a lock. */
#ifndef FUTURES_INT_H
#define FUTURES_INT_H

#include "Futures.h"
#include "kivqueue.h"

typedef struct FutEnv {
    PrivQueueStruc *slaveReadyQ; /* SlaveVP *, first in first out */
    PrivQueueStruc *taskReadyQ;  /* FutTask *, last in first out */
    FutFuture *futures;          /* every future not yet freed */
} FutEnv;

struct FutFuture {
    int32 done;
    void *value;
    SlaveVP *waiter; /* the slave parked in Fut__wait until the task ends */
    FutFuture *prev, *next;
};

typedef struct FutTask {
    FutFn fn;
    FutFuture *future;
} FutTask;

typedef struct FutReq {
    FutFn fn;          /* spawn */
    FutFuture *future; /* wait */
    void *value;       /* end of a task */
} FutReq;

void fut_free_future(FutEnv *env, FutFuture *future);
void fut_task_freer(void *task);

#endif
