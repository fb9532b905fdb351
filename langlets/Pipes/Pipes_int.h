/* Internal to the Pipes language: its records and the functions its three
 * sources share.  Applications include Pipes.h only.
 *
 * Where the records live and who touches them:
 *   PipesEnv      the language part of Pipes's environment in one process
 *                 (behind the runtime's KivLangEnv prolog); touched only
 *                 inside the animation master.
 *   PipesUnit     the language part of a meta task: one per Pipes task or
 *                 slave, and one per other slave that uses Pipes (made by
 *                 the meta-task creator).  Filed in the slave that runs it.
 *   PipesChannel  made and freed by handlers, listed in the environment.
 *   PipesReq      the request data, in the requesting slave's frame; valid
 *                 while that slave is suspended in the request.
 * Everything except the slave's own queries runs under the master lock, so
 * none of these records has a lock of its own. */
#ifndef PIPES_INT_H
#define PIPES_INT_H

#include "Pipes.h"
#include "kivqueue.h"

typedef struct PipesUnit PipesUnit;

typedef struct PipesLane PipesLane;

/* The lists are touched under the process's lock (Kiv_PI__lock_process in
 * core-local handlers); the lanes are set at the start and only read. */
typedef struct PipesEnv {
    PipesChannel *channels; /* every channel not yet freed */
    PipesUnit *held;        /* every held record (see PipesUnit) */
    PipesLane **lanes;      /* each core's */
    int32 numLanes;
} PipesEnv;

/* One core's part: the ready work made on that core.  Touched only under
 * the lane's lock, which the runtime holds around the make-ready callbacks,
 * the lane assigner and the stealer, but for the counts' reads. */
typedef struct PipesLane {
    PrivQueueStruc *slaveReadyQ; /* SlaveVP *, first in first out */
    PrivQueueStruc *taskReadyQ;  /* PipesUnit * of tasks, last in first out */
    int32 readyTasks;            /* in taskReadyQ: written under the lock, read by thieves of other lanes */
    PipesEnv *env;
} PipesLane;

/* The count of a unit's live children, with two flags, changed atomically:
 * children end on any core. */
#define PIPES_CHILDREN 0x3fffffffu
#define PIPES_JOINING 0x40000000u /* its slave waits in Pipes__join for the count to reach 0 */
#define PIPES_ENDED 0x80000000u   /* a Pipes unit ended before its children: the last one frees it */

/* A unit's record must outlive the unit while it has live children, which
 * point to it.  The record of Pipes work is taken out of its slave when the
 * unit ends; one that ends before its children is held until the last of
 * them ends, which frees it.  Any other unit's record stays filed in a slave
 * that Pipes does not end: from its first live child to its last it carries
 * the runtime's no-delete flag (the runtime then drops it from its slave
 * instead of freeing it).  Such units change their counts, and their held
 * records come and go, under the process's lock.  Held records stand in the
 * environment's list, so that the language's end releases them. */
struct PipesUnit {
    PipesFn fn;          /* what a Pipes task or slave runs; NULL otherwise */
    void *arg;           /* a task's argument for fn */
    PipesUnit *parent;   /* the unit that made this one; NULL if not Pipes work */
    int32 isPipesWork;   /* 1: a Pipes task or slave, counted as the language's live work */
    uint32 state;        /* live children and flags (PIPES_CHILDREN, ...) */
    SlaveVP *joiner;     /* this unit's slave while it waits in Pipes__join */
    PipesUnit *heldPrev, *heldNext;
    int32 numSent;
    int32 numReceived;
    void *message;       /* while its slave waits in a send: the message it hands over */
};

/* Its queues are touched under its own lock: sends and receives are
 * core-local. */
struct PipesChannel {
    int32 lock;
    PrivQueueStruc *senders;   /* SlaveVP * waiting in Pipes__send */
    PrivQueueStruc *receivers; /* SlaveVP * waiting in Pipes__receive */
    PipesChannel *prev, *next; /* the environment's list */
};

typedef struct PipesReq {
    PipesFn fn;            /* create slave, spawn */
    void *arg;             /* create slave, spawn */
    PipesChannel *channel; /* send, receive, free channel */
    void *message;         /* send */
} PipesReq;

/* Records (Pipes_plugin.c, Pipes_handlers.c). */
/* locked: the caller holds the process's lock. */
PipesUnit *pipes_make_unit_record(PipesFn fn, SlaveVP *creator, SlaveVP *slave, PipesEnv *env, int locked);
/* A task of a parent that is Pipes work: no lock needed, so its spawner's
 * wrapper may make it. */
PipesUnit *pipes_make_task_of_pipes_parent(PipesFn fn, void *arg, PipesUnit *parent);
void pipes_hold(PipesEnv *env, PipesUnit *unit);
void pipes_unhold(PipesEnv *env, PipesUnit *unit);
void pipes_let_go_of_held_record(PipesEnv *env, PipesUnit *unit);
void pipes_lock_process(PipesEnv *env, int locked);
void pipes_unlock_process(PipesEnv *env, int locked);
void pipes_unit_freer(void *unit);
PipesUnit *pipes_unit_of(SlaveVP *slave);
void pipes_release_channel(PipesEnv *env, PipesChannel *channel);

/* Request handlers (Pipes_handlers.c), all run inside the animation master. */
void *pipes_handle_create_slave(void *langReq, SlaveVP *creator, void *langEnv);
void *pipes_handle_spawn(void *langReq, SlaveVP *creator, void *langEnv);
void pipes_handle_end_task(void *langReq, SlaveVP *ender, void *langEnv);
void pipes_handle_end_slave(void *langReq, SlaveVP *ender, void *langEnv);
void pipes_handle_join(void *langReq, SlaveVP *slave, void *langEnv);
void pipes_handle_wait_for_all_work(void *langReq, SlaveVP *slave, void *langEnv);
void pipes_handle_make_channel(void *langReq, SlaveVP *slave, void *langEnv);
void pipes_handle_free_channel(void *langReq, SlaveVP *slave, void *langEnv);
void pipes_handle_send(void *langReq, SlaveVP *sender, void *langEnv);
void pipes_handle_receive(void *langReq, SlaveVP *receiver, void *langEnv);

/* Birth functions of Pipes slaves and tasks (Pipes_wrapper.c). */
void pipes_slave_birth(void *arg, SlaveVP *self);
void pipes_task_birth(void *arg, SlaveVP *self);

#endif
