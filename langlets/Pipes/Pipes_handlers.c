/* Pipes's request handlers: the master's half of every Pipes operation.
 *
 * The animation master calls a handler with the request data (a PipesReq in
 * the requesting slave's frame), the requesting slave and Pipes's
 * environment in that slave's process, under the master lock.  A handler
 * answers in one of two ways:
 *   - at once: it writes the answer into slave->dataRetFromReq, if there is
 *     one, and makes the slave ready (Kiv_PI__make_slave_ready);
 *   - later: it parks the slave in a record of the language (a channel's
 *     queue, a unit's joiner) and a later handler makes it ready.
 * A handler must never make the requesting slave ready twice, nor forget it:
 * a slave made ready twice would run on two cores, a forgotten one never
 * again.  Neither may a handler suspend or wait: the whole master waits with
 * it.
 *
 * Spawning, ending a task, joining, sending and receiving are core-local:
 * they run on the requesting core without the process's lock, possibly at
 * the same time as each other on other cores.  They share units' counts
 * (atomic), channels (each under its own lock) and, for units that are not
 * Pipes work, the held records (under the process's lock, which they take).
 * Making slaves and channels and waiting for all work run under the
 * process's lock.
 *
 * The create and end handlers are called from the runtime's own handlers,
 * which count the work as live (numLiveWork of the language, live tasks and
 * slaves of the process) around them.  Every other handler is a language
 * request of Pipes's own.  The runtime ends the program on any request to a
 * language that the process does not hold, so langEnv is never NULL here. */
#include "Pipes_int.h"

/* ---- Creating work ----------------------------------------------------------
 * Both create handlers make the new unit and its record, make the creator
 * ready first (it goes on at once) and then the new work, and return the new
 * work to the runtime, which fills in the rest (a task's birth function,
 * data and process; a slave's kind and process) and counts it. */

void *pipes_handle_create_slave(void *langReq, SlaveVP *creator, void *langEnv) {
    PipesReq *req = langReq;
    /* From the recycle queue when a slave is there: no stack to allocate. */
    SlaveVP *slave = Kiv_PI__create_slaveVP(&pipes_slave_birth, req->arg);
    pipes_make_unit_record(req->fn, creator, slave, langEnv, 1);
    Kiv_PI__make_slave_ready(creator, langEnv);
    /* The creator goes on here; the new slave starts at once on a core that
     * has nothing to do, where it makes its own work. */
    Kiv_PI__make_slave_ready_on_a_dry_core(slave, langEnv);
    return slave;
}

void *pipes_handle_spawn(void *langReq, SlaveVP *creator, void *langEnv) {
    PipesReq *req = langReq;
    PipesUnit *task = pipes_make_unit_record(req->fn, creator, NULL, langEnv, 0);
    task->arg = req->arg;
    Kiv_PI__make_slave_ready(creator, langEnv);
    Kiv_PI__make_task_ready(task, langEnv);
    return task;
}

/* ---- Ending work ------------------------------------------------------------
 * Called with the slave that ended its unit; the runtime then recycles the
 * slave (or, for a task that never waited, leaves it as its core's task
 * slave).  So these handlers make nobody ready but a parent whose join the
 * end completes, and they take the unit's record out of the slave
 * themselves: a task's record would otherwise stay filed in the core's task
 * slave.  A unit may end before its children: its record then stays held
 * until the last of them ends. */

/* The joiner's count has reached 0: it goes on, on the core where it
 * joined, whichever core ran its last child.  That core ran most of its
 * children and is where its next ones go; made ready on a thief's core, a
 * spawner would move there, leave its own core dry and make it steal in
 * turn. */
static void release_joiner(PipesUnit *parent, void *langEnv) {
    SlaveVP *joiner = parent->joiner;
    parent->joiner = NULL;
    __atomic_fetch_and(&parent->state, ~PIPES_JOINING, __ATOMIC_RELEASE);
    Kiv_PI__make_slave_ready_where_it_ran(joiner, langEnv);
}

/* One child of the parent has ended.  A Pipes parent is counted atomically:
 * the child that takes its count to 0 releases its joiner or, when the
 * parent has ended, frees its record.  Any other parent under the process's
 * lock. */
static void child_ended(PipesUnit *parent, void *langEnv, int locked) {
    if (parent->isPipesWork) {
        uint32 old = __atomic_fetch_sub(&parent->state, 1, __ATOMIC_ACQ_REL);
        if ((old & PIPES_CHILDREN) != 1) return;
        if (old & PIPES_JOINING) release_joiner(parent, langEnv);
        if (old & PIPES_ENDED) {
            pipes_lock_process(langEnv, locked);
            pipes_unhold(langEnv, parent);
            pipes_unlock_process(langEnv, locked);
            Kiv_int__free_lang_meta_task(parent);
        }
        return;
    }
    pipes_lock_process(langEnv, locked);
    if ((__atomic_sub_fetch(&parent->state, 1, __ATOMIC_RELAXED) & PIPES_CHILDREN) == 0) {
        if (parent->joiner != NULL) release_joiner(parent, langEnv);
        pipes_let_go_of_held_record(langEnv, parent);
    }
    pipes_unlock_process(langEnv, locked);
}

/* The unit's record leaves its slave.  With children still live it is held
 * (in the list first, then marked ended), and the last child frees it. */
static void end_unit(PipesUnit *unit, SlaveVP *ender, void *langEnv, int locked) {
    child_ended(unit->parent, langEnv, locked);
    Kiv_int__remove_elem_from_collection(PIPES_MAGIC_NUMBER, (KivCollElem **)ender->metaTasks);
    if ((__atomic_load_n(&unit->state, __ATOMIC_ACQUIRE) & PIPES_CHILDREN) == 0) {
        Kiv_int__free_lang_meta_task(unit);
        return;
    }
    pipes_lock_process(langEnv, locked);
    pipes_hold(langEnv, unit);
    pipes_unlock_process(langEnv, locked);
    uint32 old = __atomic_fetch_or(&unit->state, PIPES_ENDED, __ATOMIC_ACQ_REL);
    if ((old & PIPES_CHILDREN) != 0) return;
    /* The last child ended meanwhile, before it could see the mark. */
    pipes_lock_process(langEnv, locked);
    pipes_unhold(langEnv, unit);
    pipes_unlock_process(langEnv, locked);
    Kiv_int__free_lang_meta_task(unit);
}

/* The request is the task's unit, which its birth function has at hand. */
void pipes_handle_end_task(void *langReq, SlaveVP *ender, void *langEnv) { end_unit(langReq, ender, langEnv, 0); }

void pipes_handle_end_slave(void *langReq, SlaveVP *ender, void *langEnv) {
    (void)langReq;
    end_unit(pipes_unit_of(ender), ender, langEnv, 1);
}

/* ---- Waiting for work -------------------------------------------------------- */

/* The joiner is in place before the mark that its last child looks for. */
void pipes_handle_join(void *langReq, SlaveVP *slave, void *langEnv) {
    (void)langReq;
    PipesUnit *unit = pipes_unit_of(slave);
    if (!unit->isPipesWork) {
        Kiv_PI__lock_process(langEnv);
        const int done = (__atomic_load_n(&unit->state, __ATOMIC_RELAXED) & PIPES_CHILDREN) == 0;
        if (!done) unit->joiner = slave; /* the end of the last child makes it ready */
        Kiv_PI__unlock_process(langEnv);
        if (done) Kiv_PI__make_slave_ready(slave, langEnv);
        return;
    }
    unit->joiner = slave;
    uint32 old = __atomic_fetch_or(&unit->state, PIPES_JOINING, __ATOMIC_ACQ_REL);
    if ((old & PIPES_CHILDREN) == 0) release_joiner(unit, langEnv);
}

/* The runtime keeps the count of live work and the queue of slaves waiting
 * for it to reach 0; those slaves resume in the services language. */
void pipes_handle_wait_for_all_work(void *langReq, SlaveVP *slave, void *langEnv) {
    (void)langReq;
    if (pipes_unit_of(slave)->isPipesWork)
        Kiv_int__throw_exception("Pipes: a task or slave of the language cannot wait for all of its work\n", slave,
                                 NULL);
    Kiv_PI__handle_wait_for_langlets_work_to_end(slave, langEnv);
}

/* ---- Channels -------------------------------------------------------------- */

void pipes_handle_make_channel(void *langReq, SlaveVP *slave, void *langEnv) {
    (void)langReq;
    PipesEnv *env = langEnv;
    PipesChannel *channel = Kiv_int__malloc(sizeof(PipesChannel));
    channel->lock = 0;
    channel->senders = makePrivQ();
    channel->receivers = makePrivQ();
    channel->prev = NULL;
    channel->next = env->channels;
    if (env->channels != NULL) env->channels->prev = channel;
    env->channels = channel;
    slave->dataRetFromReq = channel;
    Kiv_PI__make_slave_ready(slave, langEnv);
}

static void lock_channel(PipesChannel *channel) {
    int32 expected = 0;
    while (!__atomic_compare_exchange_n(&channel->lock, &expected, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        expected = 0;
        while (__atomic_load_n(&channel->lock, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
    }
}

static void unlock_channel(PipesChannel *channel) { __atomic_store_n(&channel->lock, 0, __ATOMIC_RELEASE); }

void pipes_release_channel(PipesEnv *env, PipesChannel *channel) {
    if (channel->prev != NULL)
        channel->prev->next = channel->next;
    else
        env->channels = channel->next;
    if (channel->next != NULL) channel->next->prev = channel->prev;
    freePrivQ(channel->senders);
    freePrivQ(channel->receivers);
    Kiv_int__free(channel);
}

void pipes_handle_free_channel(void *langReq, SlaveVP *slave, void *langEnv) {
    PipesChannel *channel = ((PipesReq *)langReq)->channel;
    lock_channel(channel);
    const int waited = !isEmptyPrivQ(channel->senders) || !isEmptyPrivQ(channel->receivers);
    unlock_channel(channel);
    if (waited) Kiv_int__throw_exception("Pipes__free_channel: slaves still wait on the channel\n", slave, NULL);
    pipes_release_channel(langEnv, channel);
    Kiv_PI__make_slave_ready(slave, langEnv);
}

/* The rendezvous: the message goes to the receiver through the one channel
 * from a handler back to a slave, its dataRetFromReq.  The slave that waited
 * is made ready before the one whose request completed the meeting. */
static void hand_over(void *message, PipesUnit *sender, SlaveVP *receiver, PipesUnit *receiverUnit,
                      SlaveVP *waiter, SlaveVP *requester, void *langEnv) {
    receiver->dataRetFromReq = message;
    sender->numSent += 1;
    receiverUnit->numReceived += 1;
    Kiv_PI__make_slave_ready(waiter, langEnv);
    Kiv_PI__make_slave_ready(requester, langEnv);
}

/* A slave parked in a channel is the channel's until the handler that
 * takes it out hands it over: that handler alone touches its records.  The
 * requester's record is looked up before the channel's lock is taken: a
 * slave that has none has it made under the process's lock, which the
 * handlers that free channels hold while they take a channel's. */
void pipes_handle_send(void *langReq, SlaveVP *sender, void *langEnv) {
    PipesReq *req = langReq;
    PipesUnit *unit = pipes_unit_of(sender);
    lock_channel(req->channel);
    SlaveVP *receiver = readPrivQ(req->channel->receivers);
    if (receiver == NULL) {
        unit->message = req->message;
        writePrivQ(sender, req->channel->senders);
    }
    unlock_channel(req->channel);
    if (receiver != NULL) hand_over(req->message, unit, receiver, pipes_unit_of(receiver), receiver, sender, langEnv);
}

void pipes_handle_receive(void *langReq, SlaveVP *receiver, void *langEnv) {
    PipesReq *req = langReq;
    PipesUnit *unit = pipes_unit_of(receiver); /* it exists before another core can hand it a message */
    lock_channel(req->channel);
    SlaveVP *sender = readPrivQ(req->channel->senders);
    if (sender == NULL) writePrivQ(receiver, req->channel->receivers);
    unlock_channel(req->channel);
    if (sender == NULL) return;
    PipesUnit *senderUnit = pipes_unit_of(sender);
    hand_over(senderUnit->message, senderUnit, receiver, unit, sender, receiver, langEnv);
}
