/* Pipes's wrapper library: the functions applications call, each running in
 * the calling slave.  A wrapper fills a PipesReq in its own frame, sends it
 * with one of the runtime's request senders and, once the slave runs again,
 * reads the answer from the slave's dataRetFromReq.  The request record may
 * live in the frame because the slave stays suspended inside the sender until
 * a handler has finished with the record and made the slave ready.
 *
 * Wrappers never touch Pipes's shared records (environment, channels,
 * other units): those belong to the master.  The queries at the end read the
 * caller's own record, which the master changes only while the caller is
 * suspended; a spawn adds to it and makes a task's record (Pipes__spawn). */
#include "Pipes_int.h"

static void send_lang(PipesReq *req, RequestHandler handler, SlaveVP *self) {
    Kiv_WL__send_lang_request(req, handler, self, PIPES_MAGIC_NUMBER);
}

/* The caller's record if it has one, looked up without the creator, which
 * needs the language started and makes a record where none may be made. */
static PipesUnit *own_unit(SlaveVP *self) {
    KivMetaTask *filed = Kiv_int__lookup_elem_in_collection(PIPES_MAGIC_NUMBER, (KivCollElem **)self->metaTasks);
    return filed != NULL ? Kiv_int__give_lang_meta_task_of_prolog(filed) : NULL;
}

/* ---- Birth functions ------------------------------------------------------------
 * What a Pipes slave or task runs: the application's function, then the end
 * request, from which the slave does not come back.  The unit's record was
 * filed in the slave by the create handler (slaves) or by the runtime when it
 * put the task into a slot (tasks). */

void pipes_slave_birth(void *arg, SlaveVP *self) {
    pipes_unit_of(self)->fn(arg, self);
    Kiv_WL__send_end_slave_req(NULL, &pipes_handle_end_slave, self, PIPES_MAGIC_NUMBER);
}

/* A task on its core's task slave goes on with the next task of the core's
 * lane, if any, with no switch in between.  A task's data is its unit when
 * its spawner made it (Pipes__spawn), NULL when the create handler did: the
 * record filed in the slave is the same. */
void pipes_task_birth(void *data, SlaveVP *self) {
    PipesUnit *unit = data;
    for (;;) {
        if (unit == NULL) unit = pipes_unit_of(self);
        unit->fn(unit->arg, self);
        unit = Kiv_WL__end_task_and_take_next(&pipes_task_birth, unit, &pipes_handle_end_task, self,
                                              PIPES_MAGIC_NUMBER);
    }
}

/* ---- Work ------------------------------------------------------------------------ */

KIV_API void Pipes__create_slave(PipesFn fn, void *arg, SlaveVP *self) {
    PipesReq req;
    req.fn = fn;
    req.arg = arg;
    Kiv_WL__send_create_slaveVP_req(&req, NULL, &pipes_handle_create_slave, self, PIPES_MAGIC_NUMBER);
}

/* A task of Pipes work is made right here, in its spawner, which goes on
 * with no request: the new record and the spawner's own count need no lock.
 * Any other spawner (the seed, another language's slave or task) has its
 * record made, if it has none, and held under the process's lock, by the
 * create handler: the master moves another language's task off its core's
 * task slave first, so that the record does not stay in that slave. */
KIV_API void Pipes__spawn(PipesFn fn, void *arg, SlaveVP *self) {
    PipesUnit *parent = own_unit(self);
    if (parent != NULL && parent->isPipesWork) {
        PipesUnit *task = pipes_make_task_of_pipes_parent(fn, arg, parent);
        Kiv_WL__make_task_ready_here(task, &pipes_task_birth, task, NULL, &pipes_handle_spawn, self,
                                     PIPES_MAGIC_NUMBER);
        return;
    }
    PipesReq req;
    req.fn = fn;
    req.arg = arg;
    /* The runtime keeps the birth function and its data in the task's meta
     * task and starts the task with them. */
    Kiv_WL__send_create_task_req(&pipes_task_birth, NULL, &req, NULL, &pipes_handle_spawn, self,
                                 PIPES_MAGIC_NUMBER);
}

KIV_API void Pipes__join(SlaveVP *self) { send_lang(NULL, &pipes_handle_join, self); }

KIV_API void Pipes__wait_for_all_work(SlaveVP *self) { send_lang(NULL, &pipes_handle_wait_for_all_work, self); }

KIV_API void Pipes__end(SlaveVP *self) {
    Pipes__wait_for_all_work(self);
    Kiv_WL__send_lang_shutdown_request(self, PIPES_MAGIC_NUMBER);
}

/* ---- Channels ---------------------------------------------------------------------- */

KIV_API PipesChannel *Pipes__make_channel(SlaveVP *self) {
    send_lang(NULL, &pipes_handle_make_channel, self);
    return self->dataRetFromReq;
}

KIV_API void Pipes__free_channel(PipesChannel *channel, SlaveVP *self) {
    PipesReq req;
    req.channel = channel;
    send_lang(&req, &pipes_handle_free_channel, self);
}

KIV_API void Pipes__send(PipesChannel *channel, void *msg, SlaveVP *self) {
    PipesReq req;
    req.channel = channel;
    req.message = msg;
    send_lang(&req, &pipes_handle_send, self);
}

KIV_API void *Pipes__receive(PipesChannel *channel, SlaveVP *self) {
    PipesReq req;
    req.channel = channel;
    send_lang(&req, &pipes_handle_receive, self);
    return self->dataRetFromReq;
}

/* ---- Queries -------------------------------------------------------------------------
 * No record means no Pipes message yet. */

KIV_API int32 Pipes__messages_sent(SlaveVP *self) {
    PipesUnit *unit = own_unit(self);
    return unit != NULL ? unit->numSent : 0;
}

KIV_API int32 Pipes__messages_received(SlaveVP *self) {
    PipesUnit *unit = own_unit(self);
    return unit != NULL ? unit->numReceived : 0;
}
