/* Pipes: a small parallel language on Kiv.
 *
 * Pipes offers two kinds of work, slaves and tasks, and two ways of waiting:
 *
 *   - slaves (Pipes__create_slave): functions with a stack of their own that
 *     talk over channels.  Pipes__send and Pipes__receive meet: a send
 *     returns only once a receiver has taken its message, and a receive
 *     returns only with a message a sender handed over (a rendezvous);
 *   - tasks (Pipes__spawn): short functions that the runtime runs on a core's
 *     task slave, without making a slave for them unless they wait;
 *   - Pipes__join: the caller waits until every task and slave that it made
 *     itself has ended (fork-join);
 *   - Pipes__wait_for_all_work: a slave that is not Pipes work (the seed)
 *     waits until every task and slave of Pipes in its process has ended.
 *
 * A Pipes function (PipesFn) simply returns when it is done: Pipes ends the
 * task or slave that ran it.  The tasks and slaves it made and did not join
 * go on; the process ends when its last task or slave has ended.
 *
 *     static void square(void *arg, SlaveVP *self) { int *x = arg; *x *= *x; }
 *
 *     static void seed(void *data, SlaveVP *self) {
 *         int a = 3, b = 4;
 *         Pipes__start(self);
 *         Pipes__spawn(square, &a, self);
 *         Pipes__spawn(square, &b, self);
 *         Pipes__join(self);                  (a == 9, b == 16)
 *         Pipes__end(self);
 *         Kiv__end_seedVP(self);
 *     }
 *
 * Context: every function here runs inside a slave of a Kiv process (the
 * seed, a Pipes slave or task, or a slave of another language) and takes
 * that slave as its last argument, named self.  Self must be the slave that
 * is running the call, never another one.  None may be called from an
 * application thread or from inside a plug-in callback or request handler.
 * A call that sends a request suspends the calling slave until Pipes makes
 * it ready again; the slave may then go on on another core.
 *
 * Ordering: whenever a core asks Pipes for work, Pipes gives it a ready
 * slave if it has one, else a ready task.  Ready slaves go first in, first
 * out; ready tasks last in, first out, so that a fork-join tree unfolds depth
 * first and only about its depth of tasks waits in Pipes__join at any time.
 * The creator of new work goes on before the work it made.  On one core this
 * fixes the order of events; on several, work runs in parallel.
 *
 * Errors: misuse that Pipes notices ends the program with a message on
 * standard output and exit status 1, like every error of the runtime.  The
 * messages are given with each function. */
#ifndef PIPES_H
#define PIPES_H

#include "Kiv.h"

KIV_EXTERN_C_BEGIN

/* The language's magic number: its key among the languages of a process.
 * It differs from 1, the services language's. */
enum { PIPES_MAGIC_NUMBER = 0x50495045 };

/* The function a Pipes task or slave runs: arg is what its creator passed,
 * self the slave running it.  It ends its task or slave by returning; it
 * never calls Kiv__end_seedVP or the runtime's end requests itself. */
typedef void (*PipesFn)(void *arg, SlaveVP *self);

/* A synchronous channel: any number of slaves may send and receive on it;
 * waiting senders and waiting receivers are each served first come, first
 * served.  Made and freed by Pipes; the application keeps only the pointer. */
typedef struct PipesChannel PipesChannel;

/* ---- The language in a process ----------------------------------------- */

/* Starts Pipes in self's process: call once per process, from one slave
 * (normally the seed), before any other Pipes call in that process.  Returns
 * at once, without a request.
 * Fatal: "Pipes__start: the language is already started in this process\n". */
KIV_API void Pipes__start(SlaveVP *self);

/* Waits until every task and slave of Pipes in the process has ended (as
 * Pipes__wait_for_all_work), then ends the language in the process: channels
 * not yet freed are freed.  Afterwards Pipes may be started again.  Called
 * by the slave that started it, or any slave that is not Pipes work.
 * Ending the process also ends the language; calling this is optional. */
KIV_API void Pipes__end(SlaveVP *self);

/* ---- Work ---------------------------------------------------------------- */

/* Makes a slave that runs fn(arg, its own slave) and returns without waiting
 * for it to run.  The new slave is a child of self: self's Pipes__join waits
 * for it.  A slave may wait (receive, send, join) as long as it likes.
 * Fatal in every call that needs the language, when it is not started (the
 * runtime's rule for a request to a language that the process does not hold):
 * "language 0x50495045 is not started in this process\n". */
KIV_API void Pipes__create_slave(PipesFn fn, void *arg, SlaveVP *self);

/* Makes a task that runs fn(arg, the slave animating it) and returns without
 * waiting for it to run.  The task is a child of self.  A task may do
 * everything a slave may; one that waits is turned into a slave of its own
 * for the rest of its life, which costs a stack. */
KIV_API void Pipes__spawn(PipesFn fn, void *arg, SlaveVP *self);

/* Returns once every task and slave that self made has ended; at once when
 * none is left.  Children's own children are not waited for: each unit joins
 * its own, or lets them run on.  Joining is optional. */
KIV_API void Pipes__join(SlaveVP *self);

/* Returns once no task or slave of Pipes is left in the process; at once
 * when none is.  For a slave that is not Pipes work itself (the seed, or a
 * slave of another language): a Pipes task or slave would wait for itself.
 * Fatal in a Pipes task or slave:
 * "Pipes: a task or slave of the language cannot wait for all of its work\n". */
KIV_API void Pipes__wait_for_all_work(SlaveVP *self);

/* ---- Channels -------------------------------------------------------------- */

/* A new channel, owned by the language in self's process. */
KIV_API PipesChannel *Pipes__make_channel(SlaveVP *self);

/* Hands msg to a receiver of the channel; returns once one has taken it.
 * msg is passed as it is, and may be NULL.  What it points to must stay
 * valid until the receiver is done with it: once the meeting has happened
 * both slaves run on, so a message in the sender's own frame is safe only
 * while the sender waits for an answer (in a receive, say). */
KIV_API void Pipes__send(PipesChannel *channel, void *msg, SlaveVP *self);

/* Returns the message of a sender of the channel, waiting for one if none
 * waits. */
KIV_API void *Pipes__receive(PipesChannel *channel, SlaveVP *self);

/* Gives the channel back.  Nobody may wait on it, and nobody may use the
 * pointer afterwards.
 * Fatal: "Pipes__free_channel: slaves still wait on the channel\n". */
KIV_API void Pipes__free_channel(PipesChannel *channel, SlaveVP *self);

/* ---- Queries --------------------------------------------------------------- */

/* The number of messages that the calling task or slave has sent, and
 * received, over Pipes channels.  For a slave that is not Pipes work (the
 * seed) the count starts at its first Pipes call.  Local: no request. */
KIV_API int32 Pipes__messages_sent(SlaveVP *self);
KIV_API int32 Pipes__messages_received(SlaveVP *self);

KIV_EXTERN_C_END

#endif
