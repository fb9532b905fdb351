/* Pipes as a plug-in: its start in a process (creating the environment,
 * its lanes, and registering the callbacks and core-local handlers) and the
 * callbacks themselves.
 *
 * Pipes keeps its ready work per core, in lanes: the make-ready callbacks
 * store into the lane of the core that makes the work ready, and the lane
 * assigner gives a core its own lane's work or another core's to steal; the
 * runtime holds the lane's lock around both.  None of the callbacks may
 * suspend, send a request or wait for anything; each does a few queue
 * operations and returns.  Pipes__start is the exception: it runs in a slave
 * of the process, before any Pipes work exists. */
#include "Pipes_int.h"

/* Under the lane's lock. */
static void count_ready(int32 *count, int32 delta) { __atomic_store_n(count, *count + delta, __ATOMIC_RELAXED); }

/* ---- Lane assigner ----------------------------------------------------------
 * Called when the slot needs work and the lane holds some: the core's own
 * lane, or another core's when this one has none (stealing).  It places
 * exactly one unit of work and answers 1, or places nothing and answers 0.
 * Slaves go before tasks: a ready slave is usually in the middle of
 * something (a rendezvous, a join that has just completed) and holds a
 * stack; finishing it frees memory, where starting a task may need more. */
static bool32 pipes_assign(void *laneIn, AnimSlot *slot, bool32 stealing) {
    (void)stealing; /* the newest task first, by its own core or a thief: the biggest piece of a tree */
    PipesLane *lane = laneIn;
    SlaveVP *slave = readPrivQ(lane->slaveReadyQ);
    if (slave != NULL) {
        Kiv_int__put_slave_into_slot(slave, slot);
        return 1;
    }
    PipesUnit *task = readPrivQ(lane->taskReadyQ);
    if (task != NULL) {
        count_ready(&lane->readyTasks, -1);
        /* The core's task slave runs the task; the runtime files the task's
         * meta task in that slave, where pipes_task_birth finds it. */
        Kiv_int__put_task_into_slot(task, slot);
        return 1;
    }
    return 0;
}

/* ---- Lane stealer -------------------------------------------------------------
 * A core that has run dry takes one of another lane's ready slaves or, when
 * no lane has any, one of its tasks, from the back: the oldest, which in a
 * tree is the biggest piece, while the victim goes on with its newest.  One
 * task, not a share: a stolen task costs its thief several times what it
 * costs its own core (its records come across), so a thief that took half
 * of a batch was still at it long after the victim had run the rest, and
 * the spawner's join waited for it (the fan-out on 8 cores ran at two thirds
 * of the speed of one task a steal, on 2 cores at four fifths).  A ready
 * slave is usually a spawner that has not started: taken one at a time and
 * before any task, spawners spread one to a core and make their work where
 * it runs (Pipes makes a new slave ready on a dry core where there is one,
 * Pipes_handlers.c, so thieves seldom need to).  A thief that took several, or
 * took tasks while a spawner waited in another lane, left cores with two
 * spawners and cores with none, which then lived on stolen tasks (a fifth
 * of an 8-core fan-out's tasks, each of whose records crossed cores twice).
 * A slave alone in its lane is not waiting: its core runs it next.  Both
 * lanes' locks are held; the other lanes' counts (the runtime's of all
 * their units, Pipes's of their tasks) are read without theirs, so a slave
 * made ready meanwhile may be missed, or one taken seen, for one look. */
static int some_slave_waits(PipesEnv *env) {
    for (int32 c = 0; c < env->numLanes; ++c) {
        const int32 tasks = __atomic_load_n(&env->lanes[c]->readyTasks, __ATOMIC_RELAXED);
        const int32 ready = Kiv_PI__give_num_ready_in_lane(env, c);
        if (ready > 1 && ready > tasks) return 1;
    }
    return 0;
}

static int32 pipes_steal(void *fromLane, void *toLane) {
    PipesLane *from = fromLane;
    PipesLane *to = toLane;
    SlaveVP *slave = popBackPrivQ(from->slaveReadyQ);
    if (slave != NULL) {
        writePrivQ(slave, to->slaveReadyQ);
        return 1;
    }
    if (some_slave_waits(from->env)) return 0;
    PipesUnit *task = popBackPrivQ(from->taskReadyQ);
    if (task == NULL) return 0;
    writePrivQ(task, to->taskReadyQ);
    count_ready(&from->readyTasks, -1);
    count_ready(&to->readyTasks, 1);
    return 1;
}

/* ---- Make-ready functions ---------------------------------------------------
 * Called by Kiv_PI__make_slave_ready and Kiv_PI__make_task_ready, which then
 * count the unit as ready work of this core's lane.  Pipes itself only ever
 * makes work ready through those two operations, never by writing its
 * queues directly: the master asks a lane for work only while that count is
 * above 0. */
static void pipes_make_slave_ready(SlaveVP *slave, void *langEnv) {
    writePrivQ(slave, ((PipesLane *)Kiv_PI__give_this_cores_lane(langEnv))->slaveReadyQ);
}

/* Pushed at the front: the task made last runs first (depth first). */
static void pipes_make_task_ready(void *task, void *langEnv) {
    PipesLane *lane = Kiv_PI__give_this_cores_lane(langEnv);
    pushPrivQ(task, lane->taskReadyQ);
    count_ready(&lane->readyTasks, 1);
}

/* ---- Records --------------------------------------------------------------- */

/* A PipesUnit owns nothing, so there is nothing to release; the runtime
 * gives back the block itself after calling this. */
void pipes_unit_freer(void *unit) { (void)unit; }

void pipes_lock_process(PipesEnv *env, int locked) {
    if (!locked) Kiv_PI__lock_process(env);
}

void pipes_unlock_process(PipesEnv *env, int locked) {
    if (!locked) Kiv_PI__unlock_process(env);
}

/* Under the process's lock: the record enters the held list (see PipesUnit);
 * a record filed in a slave carries the no-delete flag meanwhile. */
void pipes_hold(PipesEnv *env, PipesUnit *unit) {
    if (!unit->isPipesWork) Kiv_PI__set_no_del_flag_in_lang_meta_task(unit);
    unit->heldPrev = NULL;
    unit->heldNext = env->held;
    if (env->held != NULL) env->held->heldPrev = unit;
    env->held = unit;
}

/* Whether the record is still filed in the slave that ran its unit: a Pipes
 * unit's record is held only after the unit ended, and any other's leaves
 * its slave only when the runtime drops it with its slave, which then no
 * longer names it. */
static int filed_in_its_slave(PipesUnit *unit) {
    return !unit->isPipesWork && Kiv_PI__give_slave_lang_meta_task_is_assigned_to(unit) != NULL;
}

/* The unit's last child has ended, or the language ends: the record goes
 * with its slave again, or at once when its slave has let go of it. */
void pipes_unhold(PipesEnv *env, PipesUnit *unit) {
    if (unit->heldPrev != NULL)
        unit->heldPrev->heldNext = unit->heldNext;
    else
        env->held = unit->heldNext;
    if (unit->heldNext != NULL) unit->heldNext->heldPrev = unit->heldPrev;
}

void pipes_let_go_of_held_record(PipesEnv *env, PipesUnit *unit) {
    pipes_unhold(env, unit);
    if (filed_in_its_slave(unit))
        Kiv_PI__clear_no_del_flag_in_lang_meta_task(unit);
    else
        Kiv_int__free_lang_meta_task(unit);
}

static void init_unit(PipesUnit *unit, PipesFn fn, PipesUnit *parent) {
    unit->fn = fn;
    unit->arg = NULL;
    unit->parent = parent;
    unit->isPipesWork = parent != NULL;
    unit->state = 0;
    unit->joiner = NULL;
    unit->heldPrev = unit->heldNext = NULL;
    unit->numSent = 0;
    unit->numReceived = 0;
    unit->message = NULL;
}

/* A slave's record is filed in it now; a task's is filed in whichever
 * slave the assigner starts it on. */
static PipesUnit *new_unit(PipesFn fn, PipesUnit *parent, SlaveVP *slave) {
    PipesUnit *unit = slave != NULL
        ? Kiv_int__create_lang_meta_task_in_slave(sizeof(PipesUnit), &pipes_unit_freer, slave, PIPES_MAGIC_NUMBER)
        : Kiv_int__create_lang_meta_task(sizeof(PipesUnit), &pipes_unit_freer, PIPES_MAGIC_NUMBER);
    init_unit(unit, fn, parent);
    return unit;
}

/* Only the parent itself adds to its count, from its request or its own
 * wrapper; its children may end on other cores meanwhile. */
PipesUnit *pipes_make_task_of_pipes_parent(PipesFn fn, void *arg, PipesUnit *parent) {
    PipesUnit *unit = new_unit(fn, parent, NULL);
    unit->arg = arg;
    __atomic_fetch_add(&parent->state, 1, __ATOMIC_RELAXED);
    return unit;
}

PipesUnit *pipes_make_unit_record(PipesFn fn, SlaveVP *creator, SlaveVP *slave, PipesEnv *env, int locked) {
    PipesUnit *parent = pipes_unit_of(creator);
    PipesUnit *unit = new_unit(fn, parent, slave);
    if (parent->isPipesWork) {
        __atomic_fetch_add(&parent->state, 1, __ATOMIC_RELAXED);
        return unit;
    }
    pipes_lock_process(env, locked);
    if ((__atomic_fetch_add(&parent->state, 1, __ATOMIC_RELAXED) & PIPES_CHILDREN) == 0) pipes_hold(env, parent);
    pipes_unlock_process(env, locked);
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

PipesUnit *pipes_unit_of(SlaveVP *slave) { return Kiv_int__give_lang_meta_task_from_slave(slave, PIPES_MAGIC_NUMBER); }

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

/* The runtime calls it once no core can be in a handler of the language. */
static void pipes_shutdown(void *langEnv) {
    PipesEnv *env = langEnv;
    while (env->channels != NULL) {
        recycle_all(env->channels->senders);
        recycle_all(env->channels->receivers);
        pipes_release_channel(env, env->channels);
    }
    for (int32 c = 0; c < env->numLanes; ++c) {
        PipesLane *lane = env->lanes[c];
        recycle_all(lane->slaveReadyQ);
        void *task;
        while ((task = readPrivQ(lane->taskReadyQ)) != NULL) Kiv_int__free_lang_meta_task(task);
    }
    /* After the recycling above, which drops held records from their slaves. */
    while (env->held != NULL) pipes_let_go_of_held_record(env, env->held);
    for (int32 c = 0; c < env->numLanes; ++c) {
        PipesLane *lane = env->lanes[c];
        freePrivQ(lane->slaveReadyQ);
        freePrivQ(lane->taskReadyQ);
    }
    Kiv_int__free(env->lanes);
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
    env->channels = NULL;
    env->held = NULL;
    env->numLanes = Kiv_SS__give_num_cores();
    env->lanes = Kiv_int__malloc(sizeof(PipesLane *) * (size_t)env->numLanes);
    Kiv_SS__register_lanes(sizeof(PipesLane), &pipes_assign, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_lane_stealer(&pipes_steal, self, PIPES_MAGIC_NUMBER);
    for (int32 c = 0; c < env->numLanes; ++c) {
        PipesLane *lane = Kiv_PI__give_lane(env, c);
        lane->slaveReadyQ = makePrivQ();
        lane->taskReadyQ = makePrivQ();
        lane->readyTasks = 0;
        lane->env = env;
        env->lanes[c] = lane;
    }
    /* The operations of tasks and messages run on the requesting core; making
     * slaves and channels, and waiting for all work, under the process's lock. */
    /* The runtime looks handlers up in this order: the most frequent first. */
    Kiv_SS__register_core_local_create_handler(&pipes_handle_spawn, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_core_local_handler(&pipes_handle_send, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_core_local_handler(&pipes_handle_receive, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_core_local_handler(&pipes_handle_end_task, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_core_local_handler(&pipes_handle_join, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_lang_shutdown_handler(&pipes_shutdown, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_lang_meta_task_creator(&pipes_create_unit_for_slave, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_make_slave_ready_fn(&pipes_make_slave_ready, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__register_make_task_ready_fn(&pipes_make_task_ready, self, PIPES_MAGIC_NUMBER);
    Kiv_SS__declare_state_per_process(self, PIPES_MAGIC_NUMBER);
}
