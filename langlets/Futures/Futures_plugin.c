/* Futures as a plug-in: its start in a process and the callbacks that the
 * runtime calls inside the animation master.  None of them may suspend, send
 * a request or wait. */
#include "Futures_int.h"

/* The slot needs work and the language has some: place exactly one unit and
 * answer 1.  Slaves first: each is in the middle of something and holds a
 * stack, where starting a task may need another. */
static bool32 fut_assign(void *langEnv, AnimSlot *slot) {
    FutEnv *env = langEnv;
    SlaveVP *slave = readPrivQ(env->slaveReadyQ);
    if (slave != NULL) {
        Kiv_int__put_slave_into_slot(slave, slot);
        return 1;
    }
    FutTask *task = readPrivQ(env->taskReadyQ);
    if (task == NULL) return 0;
    Kiv_int__put_task_into_slot(task, slot);
    return 1;
}

/* Called by Kiv_PI__make_slave_ready and Kiv_PI__make_task_ready, which
 * count the ready work themselves. */
static void fut_make_slave_ready(SlaveVP *slave, void *langEnv) {
    writePrivQ(slave, ((FutEnv *)langEnv)->slaveReadyQ);
}

/* At the front: the task made last runs first, so a tree unfolds depth first. */
static void fut_make_task_ready(void *task, void *langEnv) { pushPrivQ(task, ((FutEnv *)langEnv)->taskReadyQ); }

/* A FutTask owns nothing; the runtime gives the block back itself. */
void fut_task_freer(void *task) { (void)task; }

void fut_free_future(FutEnv *env, FutFuture *future) {
    if (future->prev != NULL)
        future->prev->next = future->next;
    else
        env->futures = future->next;
    if (future->next != NULL) future->next->prev = future->prev;
    Kiv_int__free(future);
}

/* Once, when the process ends.  Ready slaves go back to the runtime, unstarted
 * tasks and futures nobody took are freed; slaves parked in a wait are freed
 * by the runtime at its shutdown. */
static void fut_shutdown(void *langEnv) {
    FutEnv *env = langEnv;
    SlaveVP *slave;
    while ((slave = readPrivQ(env->slaveReadyQ)) != NULL) Kiv_int__recycle_slaveVP(slave);
    FutTask *task;
    while ((task = readPrivQ(env->taskReadyQ)) != NULL) Kiv_int__free_lang_meta_task(task);
    while (env->futures != NULL) fut_free_future(env, env->futures);
    freePrivQ(env->slaveReadyQ);
    freePrivQ(env->taskReadyQ);
}

/* Runs in a slave of the process.  A master on another core may see the
 * environment at once, but asks it for work only after work was made ready,
 * which needs the callbacks: so filling in and registering afterwards is safe. */
KIV_API void Fut__start(SlaveVP *self) {
    if (Kiv_int__give_lang_env_for_slave(self, FUT_MAGIC_NUMBER) != NULL)
        Kiv_int__error("Fut__start: the language is already started in this process\n");
    FutEnv *env = Kiv_SS__create_lang_env(sizeof(FutEnv), self, FUT_MAGIC_NUMBER);
    env->slaveReadyQ = makePrivQ();
    env->taskReadyQ = makePrivQ();
    env->futures = NULL;
    Kiv_SS__register_assigner(&fut_assign, self, FUT_MAGIC_NUMBER);
    Kiv_SS__register_lang_shutdown_handler(&fut_shutdown, self, FUT_MAGIC_NUMBER);
    Kiv_SS__register_make_slave_ready_fn(&fut_make_slave_ready, self, FUT_MAGIC_NUMBER);
    Kiv_SS__register_make_task_ready_fn(&fut_make_task_ready, self, FUT_MAGIC_NUMBER);
    /* Its records are per process: its handlers need only the process's lock. */
    Kiv_SS__declare_state_per_process(self, FUT_MAGIC_NUMBER);
}
