/* Pipes as a plug-in: its start in a process (creating the environment and
 * registering the six callbacks) and the callbacks themselves.
 *
 * Every callback here is called by the runtime inside the animation master,
 * under the master lock, on the core whose slot is being served.  None may
 * suspend, send a request or wait for anything; each does a few queue
 * operations and returns.  Pipes__start is the exception: it runs in a slave
 * of the process, before any Pipes work exists. */
#include "Pipes_int.h"

/* ---- Work assigner ----------------------------------------------------------
 * Called when the slot needs work and Pipes is the first language of the
 * process, in creation order, with ready work counted.  It places exactly one
 * unit of work and answers 1, or places nothing and answers 0; the runtime
 * takes one unit off Pipes's count of ready work for each 1.  Slaves go
 * before tasks: a ready slave is usually in the middle of something (a
 * rendezvous, a join that has just completed) and holds a stack; finishing it
 * frees memory, where starting a task may need more. */
static bool32 pipes_assign(void *langEnv, AnimSlot *slot) {
    PipesEnv *env = langEnv;
    SlaveVP *slave = readPrivQ(env->slaveReadyQ);
    if (slave != NULL) {
        Kiv_int__put_slave_into_slot(slave, slot);
        return 1;
    }
    PipesUnit *task = readPrivQ(env->taskReadyQ);
    if (task != NULL) {
        /* The core's task slave runs the task; the runtime files the task's
         * meta task in that slave, where pipes_task_birth finds it. */
        Kiv_int__put_task_into_slot(task, slot);
        return 1;
    }
    return 0;
}

/* ---- Make-ready functions ---------------------------------------------------
 * Called by Kiv_PI__make_slave_ready and Kiv_PI__make_task_ready, which then
 * count the unit as ready work.  Pipes itself only ever makes work ready
 * through those two operations, never by writing its queues directly: the
 * master asks Pipes for work only while that count is above 0. */
static void pipes_make_slave_ready(SlaveVP *slave, void *langEnv) {
    writePrivQ(slave, ((PipesEnv *)langEnv)->slaveReadyQ);
}

/* Pushed at the front: the task made last runs first (depth first). */
static void pipes_make_task_ready(void *task, void *langEnv) {
    pushPrivQ(task, ((PipesEnv *)langEnv)->taskReadyQ);
}

/* ---- Records --------------------------------------------------------------- */

/* A PipesUnit owns nothing, so there is nothing to release; the runtime
 * gives back the block itself after calling this. */
void pipes_unit_freer(void *unit) { (void)unit; }

/* From a unit's first live child on, its record is held (see PipesUnit). */
static void hold(PipesEnv *env, PipesUnit *unit) {
    Kiv_PI__set_no_del_flag_in_lang_meta_task(unit);
    unit->heldPrev = NULL;
    unit->heldNext = env->held;
    if (env->held != NULL) env->held->heldPrev = unit;
    env->held = unit;
}

/* Whether the record is still filed in the slave that ran its unit: it is
 * not once the unit has ended or its slave has been recycled.  The test is
 * by address, and no other record can have this one's address while it is
 * held. */
static int filed_in_its_slave(PipesUnit *unit) {
    KivMetaTask *prolog = Kiv_int__give_prolog_of_lang_meta_task(unit);
    SlaveVP *slave = Kiv_PI__give_slave_lang_meta_task_is_assigned_to(unit);
    return slave != NULL &&
           Kiv_int__lookup_elem_in_collection(PIPES_MAGIC_NUMBER, (KivCollElem **)slave->metaTasks) == prolog;
}

/* The unit's last child has ended, or the language ends: the record goes
 * with its slave again, or at once when its slave has let go of it. */
void pipes_let_go_of_held_record(PipesEnv *env, PipesUnit *unit) {
    if (unit->heldPrev != NULL)
        unit->heldPrev->heldNext = unit->heldNext;
    else
        env->held = unit->heldNext;
    if (unit->heldNext != NULL) unit->heldNext->heldPrev = unit->heldPrev;
    if (filed_in_its_slave(unit))
        Kiv_PI__clear_no_del_flag_in_lang_meta_task(unit);
    else
        Kiv_int__free_lang_meta_task(unit);
}

static void init_unit(PipesUnit *unit, PipesFn fn, PipesUnit *parent) {
    unit->fn = fn;
    unit->parent = parent;
    unit->isPipesWork = parent != NULL;
    unit->numLiveChildren = 0;
    unit->joiner = NULL;
    unit->heldPrev = unit->heldNext = NULL;
    unit->numSent = 0;
    unit->numReceived = 0;
}

PipesUnit *pipes_make_unit_record(PipesFn fn, SlaveVP *creator, SlaveVP *slave, PipesEnv *env) {
    PipesUnit *parent = pipes_unit_of(creator);
    /* A slave's record is filed in it now; a task's is filed in whichever
     * slave the assigner starts it on. */
    PipesUnit *unit = slave != NULL
        ? Kiv_int__create_lang_meta_task_in_slave(sizeof(PipesUnit), &pipes_unit_freer, slave, PIPES_MAGIC_NUMBER)
        : Kiv_int__create_lang_meta_task(sizeof(PipesUnit), &pipes_unit_freer, PIPES_MAGIC_NUMBER);
    init_unit(unit, fn, parent);
    if (parent->numLiveChildren == 0) hold(env, parent);
    parent->numLiveChildren += 1;
    return unit;
}

/* Meta-task creator: called by Kiv_int__give_lang_meta_task_from_slave when
 * the slave holds no Pipes record, which happens for slaves that Pipes did
 * not make (the seed, slaves of other languages) the first time they create
 * work, join or exchange messages.  It must file the record in the slave,
 * as Kiv_int__create_lang_meta_task_in_slave does, so that the next lookup
 * finds it. */
static void *pipes_create_unit_for_slave(SlaveVP *slave) {
    PipesUnit *unit = Kiv_int__create_lang_meta_task_in_slave(sizeof(PipesUnit), &pipes_unit_freer, slave,
                                                              PIPES_MAGIC_NUMBER);
    init_unit(unit, NULL, NULL);
    return unit;
}

/* Language-data creator: called by Kiv_int__give_lang_data_from_slave when
 * the slave has no Pipes data, the first time it waits in a send.  The data
 * owns nothing, so it is registered without a freer; the runtime releases it
 * with the slave. */
static void *pipes_create_slave_data(SlaveVP *slave) {
    PipesSlaveData *data = Kiv_PI__create_lang_data_in_slave(sizeof(PipesSlaveData), NULL, slave, PIPES_MAGIC_NUMBER);
    data->message = NULL;
    return data;
}

PipesUnit *pipes_unit_of(SlaveVP *slave) { return Kiv_int__give_lang_meta_task_from_slave(slave, PIPES_MAGIC_NUMBER); }

PipesSlaveData *pipes_data_of(SlaveVP *slave) { return Kiv_int__give_lang_data_from_slave(slave, PIPES_MAGIC_NUMBER); }

/* ---- Shutdown handler -------------------------------------------------------
 * Called once per environment: by the language-shutdown request that
 * Pipes__end sends, once no Pipes work is left, or by the end of the process,
 * possibly with work still waiting (a seed may end its process from inside).
 * It releases everything the environment refers to; the runtime frees the
 * environment block afterwards.  Slaves still waiting in Pipes belong to a
 * process that is over: they go back to the runtime's recycle queue, which
 * releases their records.  A task that never started is freed with its
 * record.  Held records go back to their slaves or are freed.  Slaves parked
 * in a join are in no queue of Pipes; the runtime frees them with the rest
 * at its own shutdown. */
static void recycle_all(PrivQueueStruc *q) {
    SlaveVP *slave;
    while ((slave = readPrivQ(q)) != NULL) Kiv_int__recycle_slaveVP(slave);
}

static void pipes_shutdown(void *langEnv) {
    PipesEnv *env = langEnv;
    while (env->channels != NULL) {
        recycle_all(env->channels->senders);
        recycle_all(env->channels->receivers);
        pipes_release_channel(env, env->channels);
    }
    recycle_all(env->slaveReadyQ);
    void *task;
    while ((task = readPrivQ(env->taskReadyQ)) != NULL) Kiv_int__free_lang_meta_task(task);
    /* After the recycling above, which drops held records from their slaves. */
    while (env->held != NULL) pipes_let_go_of_held_record(env, env->held);
    freePrivQ(env->slaveReadyQ);
    freePrivQ(env->taskReadyQ);
}

/* ---- Start ------------------------------------------------------------------
 * Runs in a slave of the process.  Create the environment, fill the
 * language's part, then register: a master on another core may already see
 * the environment, but it asks a language for work only once the language has
 * made work ready, which needs the callbacks.  The look-up that refuses a
 * second start reads the process's table of languages as the registrations
 * do, outside the master lock; languages of one process start and end on
 * requests of its own slaves, which the application orders. */
KIV_API void Pipes__start(SlaveVP *self) {
    if (Kiv_int__give_lang_env_for_slave(self, PIPES_MAGIC_NUMBER) != NULL)
        Kiv_int__error("Pipes__start: the language is already started in this process\n");
    PipesEnv *env = Kiv_SS__create_lang_env(sizeof(PipesEnv), self, PIPES_MAGIC_NUMBER);
    env->slaveReadyQ = makePrivQ();
    env->taskReadyQ = makePrivQ();
    env->channels = NULL;
    env->held = NULL;
    Kiv_SS__register_assigner(&pipes_assign, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_lang_shutdown_handler(&pipes_shutdown, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_lang_data_creator(&pipes_create_slave_data, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_lang_meta_task_creator(&pipes_create_unit_for_slave, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_make_slave_ready_fn(&pipes_make_slave_ready, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_make_task_ready_fn(&pipes_make_task_ready, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__declare_state_per_process(self, PIPES_MAGIC_NUMBER);
}
