/* The operations of Futures, each in two halves: the wrapper, which runs in
 * the calling slave, fills a FutReq in its own frame and sends it; and the
 * handler, which the animation master calls with that request, the slave and
 * the environment, under the process's lock.  A handler makes the slave ready
 * exactly once: at once, or later from another handler (a waiter is made
 * ready by the end of its task). */
#include "Futures_int.h"

/* ---- Spawn ------------------------------------------------------------------ */

/* What every task runs: the application's function, then the end request,
 * from which the slave does not come back.  The runtime filed the task's
 * meta task in the slave that runs it. */
static void end_task_handler(void *langReq, SlaveVP *ender, void *langEnv);

static void task_birth(void *arg, SlaveVP *self) {
    FutReq req;
    req.value = ((FutTask *)Kiv_int__give_lang_meta_task_from_slave(self, FUT_MAGIC_NUMBER))->fn(arg, self);
    Kiv_WL__send_end_task_request(&req, &end_task_handler, self, FUT_MAGIC_NUMBER);
}

/* Makes the task and its future; the runtime fills in the task's birth
 * function, argument and process from the request, and counts it live. */
static void *spawn_handler(void *langReq, SlaveVP *spawner, void *langEnv) {
    FutEnv *env = langEnv;
    FutFuture *future = Kiv_int__malloc(sizeof(FutFuture));
    future->done = 0;
    future->waiter = NULL;
    future->prev = NULL;
    future->next = env->futures;
    if (env->futures != NULL) env->futures->prev = future;
    env->futures = future;
    FutTask *task = Kiv_int__create_lang_meta_task(sizeof(FutTask), &fut_task_freer, FUT_MAGIC_NUMBER);
    task->fn = ((FutReq *)langReq)->fn;
    task->future = future;
    spawner->dataRetFromReq = future;
    Kiv_PI__make_slave_ready(spawner, langEnv); /* the spawner goes on first */
    Kiv_PI__make_task_ready(task, langEnv);
    return task;
}

KIV_API FutFuture *Fut__spawn(FutFn fn, void *arg, SlaveVP *self) {
    FutReq req;
    req.fn = fn;
    Kiv_WL__send_create_task_req(&task_birth, arg, &req, NULL, &spawn_handler, self, FUT_MAGIC_NUMBER);
    return self->dataRetFromReq;
}

/* ---- End of a task ---------------------------------------------------------- */

/* Hands the value to the future, or to its waiter, and frees the task's
 * record; the runtime then counts the end and keeps or recycles the slave. */
static void end_task_handler(void *langReq, SlaveVP *ender, void *langEnv) {
    FutTask *task = Kiv_int__give_lang_meta_task_from_slave(ender, FUT_MAGIC_NUMBER);
    FutFuture *future = task->future;
    Kiv_int__free_lang_meta_task_and_remove_from_coll(task);
    future->value = ((FutReq *)langReq)->value;
    future->done = 1;
    SlaveVP *waiter = future->waiter;
    if (waiter == NULL) return;
    waiter->dataRetFromReq = future->value;
    fut_free_future(langEnv, future);
    Kiv_PI__make_slave_ready(waiter, langEnv);
}

/* ---- Wait ------------------------------------------------------------------ */

static void wait_handler(void *langReq, SlaveVP *slave, void *langEnv) {
    FutFuture *future = ((FutReq *)langReq)->future;
    if (future->waiter != NULL)
        Kiv_int__throw_exception("Fut__wait: another slave already waits for this future\n", slave, NULL);
    if (!future->done) {
        future->waiter = slave; /* the end of the task makes it ready */
        return;
    }
    slave->dataRetFromReq = future->value;
    fut_free_future(langEnv, future);
    Kiv_PI__make_slave_ready(slave, langEnv);
}

KIV_API void *Fut__wait(FutFuture *future, SlaveVP *self) {
    FutReq req;
    req.future = future;
    Kiv_WL__send_lang_request(&req, &wait_handler, self, FUT_MAGIC_NUMBER);
    return self->dataRetFromReq;
}
