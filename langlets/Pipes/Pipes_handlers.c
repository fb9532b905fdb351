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
    pipes_make_unit_record(req->fn, creator, slave, langEnv);
    Kiv_PI__make_slave_ready(creator, langEnv);
    Kiv_PI__make_slave_ready(slave, langEnv);
    return slave;
}

void *pipes_handle_spawn(void *langReq, SlaveVP *creator, void *langEnv) {
    PipesReq *req = langReq;
    PipesUnit *task = pipes_make_unit_record(req->fn, creator, NULL, langEnv);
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

static void end_unit(SlaveVP *ender, void *langEnv) {
    PipesUnit *unit = pipes_unit_of(ender);
    PipesUnit *parent = unit->parent;
    parent->numLiveChildren -= 1;
    if (parent->numLiveChildren == 0) {
        if (parent->joiner != NULL) {
            Kiv_PI__make_slave_ready(parent->joiner, langEnv);
            parent->joiner = NULL;
        }
        pipes_let_go_of_held_record(langEnv, parent);
    }
    if (unit->numLiveChildren == 0)
        Kiv_int__free_lang_meta_task_and_remove_from_coll(unit);
    else /* held: freed when its last child ends */
        Kiv_int__remove_elem_from_collection(PIPES_MAGIC_NUMBER, (KivCollElem **)ender->metaTasks);
}

void pipes_handle_end_task(void *langReq, SlaveVP *ender, void *langEnv) {
    (void)langReq;
    end_unit(ender, langEnv);
}

void pipes_handle_end_slave(void *langReq, SlaveVP *ender, void *langEnv) {
    (void)langReq;
    end_unit(ender, langEnv);
}

/* ---- Waiting for work -------------------------------------------------------- */

void pipes_handle_join(void *langReq, SlaveVP *slave, void *langEnv) {
    (void)langReq;
    PipesUnit *unit = pipes_unit_of(slave);
    if (unit->numLiveChildren == 0)
        Kiv_PI__make_slave_ready(slave, langEnv);
    else
        unit->joiner = slave; /* end_unit of the last child makes it ready */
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
    channel->senders = makePrivQ();
    channel->receivers = makePrivQ();
    channel->prev = NULL;
    channel->next = env->channels;
    if (env->channels != NULL) env->channels->prev = channel;
    env->channels = channel;
    slave->dataRetFromReq = channel;
    Kiv_PI__make_slave_ready(slave, langEnv);
}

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
    if (!isEmptyPrivQ(channel->senders) || !isEmptyPrivQ(channel->receivers))
        Kiv_int__throw_exception("Pipes__free_channel: slaves still wait on the channel\n", slave, NULL);
    pipes_release_channel(langEnv, channel);
    Kiv_PI__make_slave_ready(slave, langEnv);
}

/* The rendezvous: the message goes to the receiver through the one channel
 * from a handler back to a slave, its dataRetFromReq.  The slave that waited
 * is made ready before the one whose request completed the meeting. */
static void hand_over(void *message, SlaveVP *sender, SlaveVP *receiver, SlaveVP *waiter, SlaveVP *requester,
                      void *langEnv) {
    receiver->dataRetFromReq = message;
    pipes_unit_of(sender)->numSent += 1;
    pipes_unit_of(receiver)->numReceived += 1;
    Kiv_PI__make_slave_ready(waiter, langEnv);
    Kiv_PI__make_slave_ready(requester, langEnv);
}

void pipes_handle_send(void *langReq, SlaveVP *sender, void *langEnv) {
    PipesReq *req = langReq;
    SlaveVP *receiver = readPrivQ(req->channel->receivers);
    if (receiver != NULL) {
        hand_over(req->message, sender, receiver, receiver, sender, langEnv);
        return;
    }
    /* Park the sender.  The message could be read from its request, which
     * stays valid while it waits; keeping it in the slave's own data keeps
     * the channel's queue a plain queue of slaves. */
    pipes_data_of(sender)->message = req->message;
    writePrivQ(sender, req->channel->senders);
}

void pipes_handle_receive(void *langReq, SlaveVP *receiver, void *langEnv) {
    PipesReq *req = langReq;
    SlaveVP *sender = readPrivQ(req->channel->senders);
    if (sender != NULL) {
        hand_over(pipes_data_of(sender)->message, sender, receiver, sender, receiver, langEnv);
        return;
    }
    writePrivQ(receiver, req->channel->receivers);
}
