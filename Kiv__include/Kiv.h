/* The Kiv runtime's interface.  The prefix of a function says who calls it
 * and in which context:
 *
 *   Kiv__      applications, on an application thread (an OS thread of the
 *              program's own), except the two Kiv__end_ functions and the ID
 *              queries, which run in a slave;
 *   Kiv_WL__   language wrapper libraries, inside a slave: the slave named
 *              by the last SlaveVP argument, which must be the one running
 *              the call.  The senders suspend that slave until a handler
 *              makes it ready again, possibly on another core;
 *   Kiv_SS__   a language's start in a process (creating its environment and
 *              registering its callbacks), from a slave of that process;
 *   Kiv_PI__   language plug-ins, inside the animation master: in a request
 *              handler or a registered callback, on a core controller's
 *              thread, with the master's locks held (below);
 *   Kiv_int__  the runtime's internals; the ones declared here are those a
 *              plug-in uses, in the same context as Kiv_PI__ unless their
 *              comment says otherwise.
 *
 * Code inside the master never suspends, sends a request or waits: the whole
 * core waits with it, and every other core serving the same process waits
 * for its lock.  What a handler or callback may rely on: it holds its
 * process's lock, so no other handler or callback of the process's languages
 * runs meanwhile, and a language that has not declared its state per process
 * (Kiv_SS__declare_state_per_process) holds the runtime's global lock as
 * well, so none of its handlers overlaps any other such one anywhere.
 * Core-local handlers of languages with lanes are the exception: they hold
 * neither (see Kiv_SS__register_lanes).  Everything a language keeps is
 * touched only there, so language records need no locks of their own.
 *
 * Error model: there are no recoverable errors.  Misuse that the runtime
 * notices ends the program with a message on standard output and exit
 * status 1 (docs/errors-plugin.md lists the plug-in interface's messages:
 * a magic number the process does not hold, a callback never registered, a
 * slave made ready twice, a slave ending inside a transaction or singleton);
 * misuse that it does not notice (a missing request handler, a slave that no
 * handler makes ready again) is undefined. */
#ifndef KIV_H
#define KIV_H

#include "Kiv__export.h"
#include "Kiv__primitive_data_types.h"
#include "Kiv__structs__common.h"
#include "Kiv__memory.h"

KIV_EXTERN_C_BEGIN

/* ---- Application ------------------------------------------------------ */

/* Starts the runtime on one core: builds the top environment and starts the
 * core-controller thread, which waits until the first process exists.  Call
 * once, on an application thread, before anything else; after Kiv__shutdown
 * it may be called again.  Every Kiv__ call of the application thread other
 * than the two starts ends the program with "<call>: the runtime is not
 * started\n" when the runtime is not started (before the start, after the
 * shutdown); a start while it is started ends it with "<call>: the runtime
 * is already started\n". */
KIV_API void Kiv__start(void);
/* Starts the runtime with numCores core controllers, each pinned to one of
 * the processors the process may run on (wrapping round when there are
 * fewer); 0 means one per such processor. */
KIV_API void Kiv__start_with_num_cores(int32 numCores);
/* Sets the size of every slave's stack, in bytes, rounded up to whole pages;
 * from 16384 to 1073741824 bytes.  Only before Kiv__start (or after
 * Kiv__shutdown, for the next start): fatal while the runtime runs, or with a
 * size out of that range.  Wins over the environment variable KIV_STACK_SIZE,
 * which follows the same rules and is read at each start.  By default 32768
 * bytes (262144 in sanitizer builds).  A slave that runs past its stack ends
 * the program: "slave N overflowed its stack of S bytes\n", exit status 1. */
KIV_API void Kiv__set_slave_stack_size(size_t bytes);
/* Makes a process whose seed slave runs seed_Fn(seedData, seedSlv), with
 * the services language (magic number 1) started in it and the seed ready
 * there; returns at once, the seed running on a core controller.  Any
 * application thread may call it, after Kiv__start; at most 64 processes are
 * alive at once.  The seed's function never returns: it ends with
 * Kiv__end_seedVP or Kiv__end_process_from_inside.  A NULL seed_Fn is fatal.
 * When the process ends, its seed slave goes back to the recycle queue and
 * its languages are released; the record stays valid, for the waits below,
 * until Kiv__free_process or Kiv__shutdown. */
KIV_API KivProcess *Kiv__create_process(BirthFnPtr seed_Fn, void *seedData);
/* Gives back the record of an ended process, once every thread waiting in
 * it has left; the record must not be used afterwards.  Fatal when the
 * process has not ended.  An application that makes processes without end
 * frees each once it has its result; Kiv__shutdown frees those left. */
KIV_API void Kiv__free_process(KivProcess *process);
/* Blocks the calling application thread until the process has ended: its
 * seed ended it from inside, or its last live task or slave ended.  Returns
 * at once for a process that has already ended.  It looks for the end for
 * up to 50 microseconds before it sleeps, so that a short process costs its
 * waiter no wake-up.  Kiv__shutdown, called by
 * another thread, lets it return without the end.  A NULL process is fatal
 * (in this call and the next). */
KIV_API void Kiv__wait_for_process_to_end(KivProcess *process);
/* As Kiv__wait_for_process_to_end, then returns the process's
 * resultToReturn, which its slaves may set while it runs; NULL when
 * Kiv__shutdown let it return before the process ended. */
KIV_API void *Kiv__give_results_from_process_when_ready(KivProcess *process);
/* Blocks the calling application thread until the last process has ended
 * with no thread waiting for it in the two functions above, or until
 * Kiv__shutdown, called by another thread, lets it return. */
KIV_API void Kiv__wait_for_all_activity_to_end(void);
/* Store a copy of the text for the environment report (the caller keeps its
 * own string).  Application thread, after Kiv__start. */
KIV_API void Kiv__set_app_info(const char *info);
KIV_API void Kiv__set_input_info(const char *info);
/* Ends the runtime: every core controller stops once its slave suspends, the
 * threads are joined, every application thread still waiting in the three
 * waits above is let go (and has left them before anything is freed), the
 * histograms registered for shutdown are printed and saved, and everything
 * the runtime allocated is given back, processes still alive included (their
 * languages are shut down first).  Application thread; nothing of the
 * runtime may be used afterwards, except Kiv__start. */
KIV_API void Kiv__shutdown(void);

/* Prints, on standard output, every process with its live tasks and slaves,
 * each of its languages (magic number) with its live and ready work, and
 * each of its slaves that runs or waits, with the kind and the language of
 * the request it last sent.  Takes no lock, so that a debugger may call it
 * at any moment ("call Kiv__print_state()"); the figures are then read as
 * they stand.  With the environment variable KIV_STALL_REPORT=seconds, the
 * runtime prints the same report once whenever every core has been without
 * work for that long while some process still has live work. */
KIV_API void Kiv__print_state(void);

/* In the seed slave, as its last act; neither returns.  Kiv__end_seedVP ends
 * the seed (fatal in any other slave: "Kiv__end_seed called on non-seed
 * slave\n"); its process ends with it if nothing else is alive, otherwise with
 * its last task or slave.  Kiv__end_process_from_inside ends the process at
 * once: every language's shutdown handler runs, and work still alive in it
 * never runs again. */
KIV_API void Kiv__end_seedVP(SlaveVP *seedSlv);
KIV_API void Kiv__end_process_from_inside(SlaveVP *seedSlv);

/* In a slave, or in the master: the ID given when the slave was created (the
 * magic number is not used), and the ID of a task from its meta task.  An ID
 * is an int32 count n followed by n int32s (Kiv_WL__create_taskID_of_size);
 * NULL when none was given. */
KIV_API int32 *Kiv__give_ID_from_slave(SlaveVP *animSlv, int32 magicNumber);
KIV_API int32 *Kiv__give_ID_from_lang_meta_task(void *_task);
/* Not implemented: prints a notice and returns NULL. */
KIV_API SlaveVP *Kiv__give_owner_of_ID(int32 *taskID, SlaveVP *animSlv);

/* ---- Slave side: requests (run inside the slave named) --------------- */

/* Every sender below builds its KivReqst in its own frame, makes it the head
 * of the slave's request chain, marks the slot done and switches to the core
 * controller, whose master hands the request to its handler.  The call
 * returns when a handler has made the slave ready and a core animates it
 * again; the slave's dataRetFromReq then holds what the answering handler
 * wrote there, or what an earlier one wrote (no sender clears it).  Request
 * data (langReq) may live in the wrapper's frame: it stays valid while the
 * slave is suspended, even while a language keeps the slave parked.  The
 * magic number must name a language started in the slave's process, or the
 * master ends the program: "language 0x%x is not started in this process\n". */

/* Marks the slot done and switches to the core controller, hanging no
 * request of its own: the master acts on the head of the slave's chain if
 * the caller put one there, and otherwise on nothing, in which case nobody
 * makes the slave ready unless a language has arranged it.  Keeps the
 * callee-saved registers. */
KIV_API void Kiv_WL__suspend_slaveVP_and_send_req(SlaveVP *animatingSlv);
/* Asks language magicNumber for a task running fn(initData, slave).  The
 * master calls handler(langReq, requester, langEnv), which makes the task's
 * meta task, makes the task ready and the requester ready again, and returns
 * the meta task (its language part); the runtime then sets the task's birth
 * function, data, ID (taskID, may be NULL) and process, and counts it as live
 * work of the language and a live task of the process. */
KIV_API void Kiv_WL__send_create_task_req(BirthFn *fn, void *initData, void *langReq,
                                          int32 *taskID, CreateHandler handler,
                                          SlaveVP *animSlv, int32 magicNumber);
/* The same creation done by the language's wrapper in the slave, with no
 * request, for a language with lanes whose create handler `handler` is
 * core-local: what that handler would do before Kiv_PI__make_task_ready the
 * wrapper does itself (Kiv_int__create_lang_meta_task, the language's own
 * records, under its own synchronisation: other cores run the language's
 * core-local handlers meanwhile); this call then sets the task's birth
 * function, data, ID and process, counts it as live work and makes it
 * ready in this core's lane, and returns.  The caller goes on with no
 * switch.  A slave whose process has ended does not return: the task is
 * given back (its freer runs) and the slave is dropped.  Ends the program
 * when the process holds no such language ("language 0x%x is not started in
 * this process\n") or the language has no lanes with that core-local create
 * handler there ("Kiv_WL__make_task_ready_here: language 0x%x has no lanes
 * with that core-local create handler in this process\n"). */
KIV_API void Kiv_WL__make_task_ready_here(void *langMetaTask, BirthFnPtr birthFn, void *initData, int32 *taskID,
                                          CreateHandler handler, SlaveVP *animSlv, int32 magicNum);
/* The calling task's last act; does not return.  The master finds the
 * task's meta task of that language in the slave (running the language's
 * meta-task creator if there is none), calls handler(langReq, slave,
 * langEnv) for the language's share, counts the task's end (which may
 * release slaves waiting for the language's work, and may end the process)
 * and recycles the slave if the task had been turned into a slave of its
 * own.  handler is required and must not make the slave ready. */
KIV_API void Kiv_WL__send_end_task_request(void *langReq, RequestHandler handler,
                                           SlaveVP *animSlv, int32 magicNum);
/* The same end, for a language with lanes whose end-task handler is
 * core-local, made by a task on its core's task slave: the end is handled
 * on the slave's own stack and, when the core's lane of the language holds
 * a task next, the slave takes it up at once and this call returns that
 * task's data; the caller then runs it as its birth function would, with no
 * switch to the core controller.  Otherwise, as Kiv_WL__send_end_task_request,
 * it does not return.  Every task in the language's lanes must have birthFn,
 * the birth function of the caller, as its birth function.  A core goes on
 * with at most 256 tasks in a row this way before its master looks at the
 * other processes, timers and I/O. */
KIV_API void *Kiv_WL__end_task_and_take_next(BirthFnPtr birthFn, void *langReq, RequestHandler handler,
                                             SlaveVP *animSlv, int32 magicNum);
/* Asks the language for a slave.  The master calls handler(langReq,
 * requester, langEnv), which makes the slave (Kiv_PI__create_slaveVP), makes
 * it ready and the requester ready again, and returns it; the runtime then
 * makes it a generic slave of the requester's process with the given ID (may
 * be NULL) and counts it as live. */
KIV_API void Kiv_WL__send_create_slaveVP_req(void *langReq, int32 *ID, CreateHandler handler,
                                             SlaveVP *reqstingSlv, int32 magicNum);
/* The calling slave's last act; does not return.  The master calls handler
 * (may be NULL) for the language's share, counts the end as for a task, and
 * recycles the slave: its language data and meta tasks are released with
 * their freers, except meta tasks whose no-delete flag is set. */
KIV_API void Kiv_WL__send_end_slave_req(void *langReq, RequestHandler handler,
                                        SlaveVP *slaveToDissipate, int32 magicNum);
/* A language's own operation: the master calls handler(langReqData,
 * callingSlv, langEnv) with the environment of magicNum in the slave's
 * process (NULL if the process holds none).  The handler answers by writing
 * dataRetFromReq and making the slave ready, at once or from a later
 * handler; until then the slave stays suspended. */
KIV_API void Kiv_WL__send_lang_request(void *langReqData, RequestHandler handler,
                                       SlaveVP *callingSlv, int32 magicNum);
/* Ends language magicNum in the slave's process: its ready work is dropped
 * from the counts, slaves waiting for its work are released, its shutdown
 * handler runs, its environment is removed and freed, and the caller resumes
 * in the services language.  Send it once the language's work has ended. */
KIV_API void Kiv_WL__send_lang_shutdown_request(SlaveVP *callingSlv, int32 magicNum);
/* A service of the runtime: langReqData points to a KivServiceReq of kind
 * make_probe or throw_excp (any other kind, or NULL, is fatal: "Not
 * implemented").  Always carries magic number 1. */
KIV_API void Kiv_WL__send_service_request(void *langReqData, SlaveVP *callingSlv);
/* Has the master print "exception" followed by msgStr and end the program
 * with status 1; does not return. */
KIV_API void Kiv_WL__throw_exception(const char *msgStr, SlaveVP *reqstSlv, KivExcp *excpData);
/* Hangs an allocated language request on the slave without suspending; the
 * next request sent must be a language or service request, which keeps the
 * chain behind it.  Its handler takes the records out one by one with
 * Kiv_PI__take_next_request_out_of and gives this one back with
 * Kiv_int__free. */
KIV_API void Kiv_WL__add_lang_request_in_mallocd_KivReqst(void *langReqData, SlaveVP *callingSlv);
/* A block of numInts + 1 int32s from Kiv_WL__malloc, element 0 set to
 * numInts; the caller fills the rest and owns the block. */
KIV_API int32 *Kiv_WL__create_taskID_of_size(int32 numInts);

/* ---- Start-up side: language environments and registration ----------- */

/* A language starts in a process from one of its slaves (normally the seed),
 * in this order: create its environment, fill in its own part, register its
 * callbacks.  The master asks a language for work only once the language has
 * made work ready, so the callbacks are in place before any is called. */

/* Creates the environment of language magicNum in the slave's process: a
 * block of size bytes for the language (uninitialised; the runtime never
 * reads it) behind the runtime's prolog, filed by magic number and last in
 * the process's order of languages.  Returns the language's part.  From a
 * slave of the process, or from a handler of the same process; at most 64
 * languages per process, and the magic number must be new in it. */
KIV_API void *Kiv_SS__create_lang_env(int32 size, SlaveVP *slave, int32 magicNum);
/* Each stores one callback in the environment of magicNum in seedVP's
 * process (any slave of the process will do), replacing what was there.
 * Called right after Kiv_SS__create_lang_env.  What each callback may do:
 *
 *   assigner(langEnv, slot): called by the master when the slot needs work
 *     and this is the first language of the process, in creation order,
 *     with ready work counted.  Places exactly one unit of its ready work
 *     (Kiv_int__put_slave_into_slot or Kiv_int__put_task_into_slot) and
 *     returns non-zero, or places nothing and returns 0 (the slot then gets
 *     the core's idle slave; no later language is asked).  Required.
 *   shutdown handler(langEnv): called once, by a language-shutdown request
 *     or when the process ends (then possibly with work still waiting).
 *     Releases everything the language's part refers to, not the block.
 *     Required.
 *   make-slave-ready fn(slave, langEnv), make-task-ready fn(task, langEnv):
 *     called by Kiv_PI__make_slave_ready and Kiv_PI__make_task_ready; put
 *     the unit into the language's ready structure, where the assigner finds
 *     it.  They only store: the runtime counts.  Required before the first
 *     unit of each kind is made ready.
 *   lang data creator(slave), meta-task creator(slave): called when a look-up
 *     (Kiv_int__give_lang_data_from_slave, Kiv_int__give_lang_meta_task_from_
 *     slave) finds no record of the language in the slave; make the record
 *     with Kiv_PI__create_lang_data_in_slave or Kiv_int__create_lang_meta_
 *     task_in_slave, which file it, and return its language part.  Optional:
 *     without one, such a look-up is fatal ("register a lang data creator",
 *     "register a meta task creator").  May run inside the slave when a
 *     language looks up the slave's own records there.
 *
 * None of the callbacks may suspend, send a request or wait. */
KIV_API void Kiv_SS__register_assigner(SlaveAssigner assigner, SlaveVP *seedVP, int32 magicNum);
KIV_API void Kiv_SS__register_lang_shutdown_handler(LangShutdownHdlr hdlr, SlaveVP *seedVP,
                                                    int32 magicNum);
KIV_API void Kiv_SS__register_lang_data_creator(LangDataCreator creator, SlaveVP *seedVP,
                                                int32 magicNum);
KIV_API void Kiv_SS__register_lang_meta_task_creator(LangMetaTaskCreator creator,
                                                     SlaveVP *seedVP, int32 magicNum);
KIV_API void Kiv_SS__register_make_slave_ready_fn(MakeSlaveReadyFn fn, SlaveVP *seedVP,
                                                  int32 magicNum);
KIV_API void Kiv_SS__register_make_task_ready_fn(MakeTaskReadyFn fn, SlaveVP *seedVP,
                                                 int32 magicNum);
/* Declares that the language's records belong to the process (nothing it
 * keeps is shared with its environments in other processes).  Its handlers
 * and callbacks then run under the process's lock alone, and may overlap
 * those of other processes.  Without this declaration a language keeps the
 * older guarantee: none of its handlers or callbacks overlaps any other
 * such one anywhere in the runtime.  Either way, the handlers and callbacks
 * of one process's languages never run at the same time (except core-local
 * handlers, below).  Called right after Kiv_SS__create_lang_env. */
KIV_API void Kiv_SS__declare_state_per_process(SlaveVP *seedVP, int32 magicNum);
/* Lanes: a language that keeps its ready work per core registers lanes,
 * laneSize bytes of its own for each core (uninitialised; fill them from
 * Kiv_PI__give_lane right after), and an assigner for them.  Its make-ready
 * callbacks then store into the lane that Kiv_PI__give_this_cores_lane
 * gives them (the lane of the core that makes the unit ready, or of the
 * core the slave last ran on, see Kiv_PI__make_slave_ready_where_it_ran),
 * under that lane's lock, and
 * assigner(lane, slot, stealing) is asked, under the lane's lock, for one
 * unit of the core's own lane or, when a core has run dry, of another core's
 * lane (stealing non-zero).  The work assigner registered above is then not
 * used.  Implies Kiv_SS__declare_state_per_process.
 *
 * Handlers registered as core-local (the handler of a language request or
 * of an end-task request, or the create handler of a create-task request)
 * run on the requesting core without the process's lock: they may run at
 * the same time as each other and as the language's other handlers, and
 * must synchronise what they share (Kiv_PI__lock_process takes the
 * process's lock, for state that is not per core; a core-local handler must
 * release it before it returns).  Tasks they create are counted on their
 * core's lane and summed where a wait for the end of work needs it.  A
 * core-local language or create-task request runs on the requesting slave's
 * own stack, with no switch: if its handler makes the requester ready again,
 * the requester simply goes on; once the handler has filed the requester
 * where another core may make it ready, it must touch it no more (the
 * runtime enters it only after it has left its stack).  Nor may a
 * core-local language or end-task handler touch a unit once it has made it
 * ready: another core may take it from the lane at once.  A language with
 * lanes is shut down once no core-local handler of it can still run.
 * Register lanes before the first core-local handler, and both before any
 * of the language's work exists; at most 4 languages with lanes per process
 * and 8 core-local handlers per language, looked up in the order of their
 * registration. */
KIV_API void Kiv_SS__register_lanes(int32 laneSize, LaneAssigner assigner, SlaveVP *seedVP, int32 magicNum);
KIV_API void Kiv_SS__register_core_local_handler(RequestHandler handler, SlaveVP *seedVP, int32 magicNum);
KIV_API void Kiv_SS__register_core_local_create_handler(CreateHandler handler, SlaveVP *seedVP, int32 magicNum);
/* Optional, after Kiv_SS__register_lanes: a core that has run dry then
 * chooses what it takes of another core's ready work (which units, and how
 * many at once) instead of the assigner's next unit.  stealer(fromLane,
 * toLane) runs under both lanes' locks, moves some of fromLane's ready units
 * into toLane (at least one when fromLane holds any it may give; more only
 * where a unit costs its thief little more than its own core, as a unit
 * stolen moves its records across) and answers how many it moved; the
 * thief then takes its unit from its own lane through the assigner. */
KIV_API void Kiv_SS__register_lane_stealer(LaneStealer stealer, SlaveVP *seedVP, int32 magicNum);
/* The number of core controllers the runtime was started with; anywhere
 * between Kiv__start and Kiv__shutdown. */
KIV_API int Kiv_SS__give_num_cores(void);

/* ---- Plug-in side (inside the animation master, under the master's locks) */
/* A language's lane for a core (0 .. Kiv_SS__give_num_cores() - 1), or the
 * calling core's (inside a make-ready callback: the lane the unit goes
 * into); and the process's lock, for core-local handlers. */
KIV_API void *Kiv_PI__give_lane(void *langEnv, int32 core);
KIV_API void *Kiv_PI__give_this_cores_lane(void *langEnv);
/* The units ready in a core's lane of the language, as the runtime counted
 * them when that lane's lock was last released: read without the lock, for
 * a stealer's look at lanes other than the two it holds. */
KIV_API int32 Kiv_PI__give_num_ready_in_lane(void *langEnv, int32 core);
KIV_API void Kiv_PI__lock_process(void *langEnv);
KIV_API void Kiv_PI__unlock_process(void *langEnv);

/* The slave becomes ready work of the language whose environment is given
 * (the language's part): its make-slave-ready callback stores it, and the
 * runtime counts one unit of ready work for the language and, on its first,
 * one language with work for the process.  The only way to make work
 * visible to the master.  A slave must be made ready once per suspension:
 * never while it runs or is already ready, and a slave that has ended never
 * again. */
KIV_API void Kiv_PI__make_slave_ready(SlaveVP *slave, void *_langEnv);
/* As Kiv_PI__make_slave_ready, but for a language with lanes into the lane
 * of the core that last ran the slave, not the caller's: for a slave whose
 * wait ends on whichever core finishes what it waited for (a join), and
 * whose own core still holds its other work.  When that core rests, into
 * the caller's lane instead: the caller's core is awake, and a resting one
 * would take tens of microseconds to come back. */
KIV_API void Kiv_PI__make_slave_ready_where_it_ran(SlaveVP *slave, void *_langEnv);
/* As Kiv_PI__make_slave_ready, but for a language with lanes, while the
 * caller's lane holds ready work already, into the lane of another core
 * that has found no work of its own, does not rest, holds none in its lane
 * and was not chosen so in the last 50 us, when there is one (the next such
 * core round from the one the caller's core chose last): for a slave that has
 * not run yet, which would otherwise wait behind that work until a core
 * that has run dry takes it, and which takes nothing with it.  A burst of
 * such slaves (a fan-out's spawners) then starts on as many cores at once,
 * its first on the caller's core.  Otherwise as Kiv_PI__make_slave_ready. */
KIV_API void Kiv_PI__make_slave_ready_on_a_dry_core(SlaveVP *slave, void *_langEnv);
/* As Kiv_PI__make_slave_ready, in the environment of magicNum in the slave's
 * process. */
KIV_API void Kiv_PI__make_slave_ready_for_lang(SlaveVP *slave, int32 magicNum);
/* As Kiv_PI__make_slave_ready, in the services language of the slave's
 * process: the runtime's own handlers resume a requester this way. */
KIV_API void Kiv_PI__resume_slave_in_KivServ(SlaveVP *slave);
/* The task, given as the language's part of its meta task, becomes ready
 * work of the language: as Kiv_PI__make_slave_ready, through the
 * make-task-ready callback.  The task's birth function and data must be set
 * before a master assigns it (the create-task handler's caller and
 * Kiv_PI__set_task_properties do so). */
KIV_API void Kiv_PI__make_task_ready(void *_task, void *_langEnv);
/* For a language's request handler: the slave waits until the language's
 * live work (its tasks and slaves created through create requests, not yet
 * ended) is down to 0.  At once if it is 0 already; otherwise the slave is
 * queued and, when the last of that work ends, made ready in the services
 * language, in the order the slaves began to wait.  A slave that is itself
 * live work of the language would wait for itself. */
KIV_API void Kiv_PI__handle_wait_for_langlets_work_to_end(SlaveVP *slave, void *langEnv);
/* The head of the slave's request chain, after making its successor the
 * head; NULL when the chain is empty.  A handler takes the sent request
 * first, then what Kiv_WL__add_lang_request_in_mallocd_KivReqst hung there. */
KIV_API KivReqst *Kiv_PI__take_next_request_out_of(SlaveVP *slaveWithReq);
/* Creates a task from inside a handler, without a create request: sets the
 * birth function, data, ID and process (slave's) of the meta task task
 * (language part) and counts it as a live task and live work of language
 * magicNum, as the create-task request would.  The language then makes it
 * ready; it ends with an end-task request like any task. */
KIV_API void Kiv_PI__set_task_properties(int32 *ID, BirthFnPtr birthFn, void *initData,
                                         void *task, SlaveVP *slave, int32 magicNum);
/* Makes language data of size bytes for the slave and files it there under
 * magicNum; returns the language part, uninitialised.  freer (may be NULL)
 * is called with the language part when the slave is recycled or freed, to
 * release what the data refers to; the runtime frees the block itself.  For
 * a language-data creator, or a handler. */
KIV_API void *Kiv_PI__create_lang_data_in_slave(int32 size, LangDataFreer freer,
                                                SlaveVP *slave, int32 magicNum);
/* Takes a meta task (by its prolog) out of the slave it is filed in and
 * frees it, without calling its freer. */
KIV_API void Kiv_PI__free_proto_meta_task_by_langlet(KivMetaTask *protoMetaTask);
/* The slave the meta task was last filed in (NULL if never): the slave of a
 * generic slave's record, or the slave that runs or ran a task. */
KIV_API SlaveVP *Kiv_PI__give_slave_lang_meta_task_is_assigned_to(void *langMetaTask);
/* The no-delete flag of a meta task.  While it is set, recycling or freeing
 * the slave that holds the meta task only drops it from the slave, without
 * calling its freer; the language then frees it itself with
 * Kiv_int__free_lang_meta_task.  Clearing it gives the meta task back to its
 * slave's release.  A language sets it on a record that must outlive its
 * unit of work (one that others still point to). */
KIV_API void Kiv_PI__set_no_del_flag_in_lang_meta_task(void *langMetaTask);
KIV_API void Kiv_PI__clear_no_del_flag_in_lang_meta_task(void *langMetaTask);

/* A slave for a language's create-slave handler: taken from the runtime's
 * recycle queue when one is there (so creating and ending slaves costs no
 * allocation), otherwise made new.  It gets the next slave number, empty
 * language collections and a birth frame for fnPtr(dataParam, slave).  It is
 * not counted anywhere: return it from the create handler, which counts it
 * as a live generic slave of the requester's process and language.  fnPtr
 * never returns; it ends with an end-slave request (returning is fatal: "a
 * birth function returned; it must end with an end request\n"). */
KIV_API SlaveVP *Kiv_PI__create_slaveVP(BirthFnPtr fnPtr, void *dataParam);

/* Placing work into a slot, for assigners, one unit per call.  A slave goes
 * into the slot as it is and runs on the slot's core.  A task (its meta
 * task's language part) runs on the core's slot task slave, which is reset
 * to the task's birth function and data and gets the meta task filed in it
 * (replacing, not freeing, its earlier one of that language); if the task
 * sends any request but its end, the master turns that slave into a slave
 * of the task's own and gives the core a fresh task slave. */
KIV_API void Kiv_int__put_slave_into_slot(SlaveVP *slave, AnimSlot *slot);
KIV_API void Kiv_int__put_task_into_slot(void *langMetaTask, AnimSlot *slot);

/* Language environments.  "proto" is the runtime's prolog (KivLangEnv),
 * "lang" the language's part right behind it; the first two convert.  The
 * look-ups find the environment of magicNum in a process (for_slave: the
 * slave's; of_req: the requester's, for the request's magic number) and
 * answer NULL when the process holds none.  In the master; a look-up from a
 * slave races with languages starting and ending in its process. */
KIV_API void *Kiv_int__give_lang_env(KivLangEnv *protoLangEnv);
KIV_API KivLangEnv *Kiv_int__give_proto_lang_env(void *langEnv);
KIV_API void *Kiv_int__give_lang_env_from_process(KivProcess *process, int32 magicNum);
KIV_API KivLangEnv *Kiv_int__give_proto_lang_env_from_process(KivProcess *process,
                                                             int32 magicNum);
KIV_API void *Kiv_int__give_lang_env_for_slave(SlaveVP *slave, int32 magicNum);
KIV_API KivLangEnv *Kiv_int__give_proto_lang_env_for_slave(SlaveVP *slave, int32 magicNum);
KIV_API void *Kiv_int__give_lang_env_of_req(KivReqst *req, SlaveVP *requestingSlv);
/* Kiv_SS__create_lang_env for a process, with the process's lock already held. */
KIV_API void *Kiv_int__create_lang_env_in_process(int32 numBytes, KivProcess *process,
                                                  int32 magicNum);
/* Takes the environment out of its process and frees the block, without
 * calling the shutdown handler: the caller does that first. */
KIV_API void Kiv_int__remove_lang_env_from_process_and_free(void *langEnv);

/* Meta tasks: a language's record of one task, or of a generic slave's work,
 * behind the runtime's prolog (KivMetaTask).  A slave files at most one per
 * language.  The freer is required: it is called with the language part
 * whenever the runtime or the language frees the meta task, and releases
 * only what the part refers to.  The language part starts uninitialised. */
KIV_API KivMetaTask *Kiv_int__give_prolog_of_lang_meta_task(void *task);
KIV_API void *Kiv_int__give_lang_meta_task_of_prolog(KivMetaTask *metaTask);
/* A new meta task for a task, filed nowhere: the create-task handler returns
 * it, or Kiv_PI__set_task_properties completes it.  The proto form returns
 * the prolog, the lang form the language part. */
KIV_API KivMetaTask *Kiv_int__create_proto_meta_task(int32 size, LangMetaTaskFreer freer,
                                                     int32 magicNum);
KIV_API void *Kiv_int__create_lang_meta_task(int32 size, LangMetaTaskFreer freer, int32 magicNum);
/* A new meta task filed in the slave: a generic slave's record, for a
 * create-slave handler or a meta-task creator. */
KIV_API void *Kiv_int__create_lang_meta_task_in_slave(int32 size, LangMetaTaskFreer freer,
                                                      SlaveVP *slave, int32 magicNum);
/* Files the meta task in the slave, replacing (without freeing) the slave's
 * earlier one of the same language. */
KIV_API void Kiv_int__insert_meta_task_into_slave(KivMetaTask *task, SlaveVP *slave);
KIV_API void Kiv_int__insert_lang_meta_task_into_slave(void *langMetaTask, SlaveVP *slave);
/* The slave's meta task of language magicNum; when it has none, the
 * language's meta-task creator makes one (fatal without a creator: "register
 * a meta task creator").  In the master, or in the slave itself for its own
 * records. */
KIV_API void *Kiv_int__give_lang_meta_task_from_slave(SlaveVP *slave, int32 magicNum);
/* Frees a meta task filed in a slave: takes it out of that slave, calls its
 * freer, frees the block.  For a language that ends a task or slave. */
KIV_API void Kiv_int__free_lang_meta_task_and_remove_from_coll(void *langMetaTask);
/* Frees a meta task filed in no slave (never started, or dropped while its
 * no-delete flag was set): calls its freer, frees the block. */
KIV_API void Kiv_int__free_lang_meta_task(void *langMetaTask);
/* The per-element step of releasing a slave's meta tasks; the runtime's. */
KIV_API void freeMetaTaskAsElem(void *elem);

/* Language data: a language's private state for one slave, behind the
 * runtime's prolog (KivLangData), made with Kiv_PI__create_lang_data_in_slave
 * and released with its slave. */
KIV_API KivLangData *Kiv_int__give_prolog_of_lang_data(void *langData);
KIV_API void *Kiv_int__give_lang_data_of_prolog(KivLangData *langData);
/* The slave's data of language magicNum; when it has none, the language's
 * data creator makes it (fatal without one: "register a lang data
 * creator").  In the master, or in the slave itself. */
KIV_API void *Kiv_int__give_lang_data_from_slave(SlaveVP *slave, int32 magicNum);
/* Takes the data out of its slave, calls its freer if any, frees the block. */
KIV_API void Kiv_int__free_lang_data(void *langData);
/* The per-element step of releasing a slave's language data; the runtime's. */
KIV_API void freeLangDataAsElem(void *elem);

/* Magic-number collections: 64-slot chained tables keyed by magic number
 * (slot = number AND 63), in which processes file their environments and
 * slaves their meta tasks and language data.  Elements begin with a
 * KivCollElem header; look-up and removal act on the first element of the
 * number.  A language reads a slave's collection to test for a record
 * without running its creator:
 *     Kiv_int__lookup_elem_in_collection(magic, (KivCollElem **)slave->metaTasks)
 * returns the prolog, or NULL. */
KIV_API KivCollElem **Kiv_int__make_collection_of_size(int32 numInColl);
KIV_API void Kiv_int__insert_elem_into_collection(KivCollElem *elem, KivCollElem **coll,
                                                  int32 hash);
KIV_API void Kiv_int__replace_or_insert_elem_into_collection(KivCollElem *elem,
                                                             KivCollElem **coll, int32 hash);
KIV_API void *Kiv_int__lookup_elem_in_collection(int32 hash, KivCollElem **coll);
KIV_API void Kiv_int__remove_elem_from_collection(int32 hash, KivCollElem **coll);
KIV_API void Kiv_int__apply_Fn_to_all_in_collection(void (*Fn)(void *), KivCollElem **coll);
KIV_API void Kiv_int__set_collection_to_empty(KivCollElem **coll);

/* Slaves.  A language makes its slaves with Kiv_PI__create_slaveVP; the two
 * create functions here always allocate a new slave, and the second also
 * counts it as a live generic slave of the process, which a create-slave
 * request counts again (the process would then never see its slaves end). */
KIV_API SlaveVP *Kiv_int__create_slaveVP_helper(BirthFnPtr fnPtr, void *dataParam);
KIV_API SlaveVP *Kiv_int__create_slaveVP(BirthFnPtr fnPtr, void *dataParam,
                                         KivProcess *process);
/* Gives a slave that is not running a fresh birth frame for
 * fnPtr(dataParam, slave); what its stack held is abandoned. */
KIV_API void Kiv_int__reset_slaveVP_to_BirthFn(SlaveVP *slaveVP, BirthFnPtr fnPtr,
                                               void *dataParam);
/* Releases the slave's language data and meta tasks (with their freers;
 * meta tasks with the no-delete flag set are only dropped) and puts it in
 * the recycle queue.  For a slave that will never run again and is in no
 * language's queue: a shutdown handler recycles the slaves it still holds.
 * Counts nothing: a live slave recycled this way stays counted. */
KIV_API void Kiv_int__recycle_slaveVP(SlaveVP *slave);
/* Make a suspended slave call fnPtr(param[, param2]) at its next switch-in;
 * when the function returns, the slave goes on where it was suspended. */
KIV_API void Kiv_int__point_slaveVP_to_OneParamFn(SlaveVP *slaveVP, void *fnPtr, void *param);
KIV_API void Kiv_int__point_slaveVP_to_TwoParamFn(SlaveVP *slaveVP, void *fnPtr, void *param1,
                                                  void *param2);

/* Return-address replacement, for skipping code.  Both act on the return
 * address of the function that calls them, found above its saved frame
 * pointer: that function must keep a frame pointer and must not make the call
 * a tail call. */
KIV_API void Kiv_int__save_return_into_ptd_to_loc_then_do_ret(void **loc);
KIV_API void Kiv_int__return_to_addr_in_ptd_to_loc(void **loc);

/* Misc. */
/* A copy of the string in a block from Kiv_int__malloc (NULL for NULL); the
 * caller frees it with Kiv_int__free. */
KIV_API char *Kiv_int__strDup(const char *str);
/* The fatal errors: print msgStr as it stands (no newline added) on
 * standard output and end the program with exit status 1.  throw_exception
 * where a slave's request is at fault (its other arguments are not used),
 * error where a language's set-up is.  Anywhere: in a handler, a callback or
 * a slave. */
KIV_API KIV_NORETURN void Kiv_int__throw_exception(const char *msgStr, SlaveVP *reqstSlv,
                                               KivExcp *excpData);
KIV_API KIV_NORETURN void Kiv_int__error(const char *msgStr);
/* The runtime's spin locks.  Kiv_int__get_master_lock takes the global
 * lock: it guards what is runtime-wide (the process table, the recycle
 * queue of slaves, slave numbering), and it is held around every handler and
 * callback of a language that has not declared its state per process, around
 * functions run in isolation and around undividers.  It does not stop the
 * masters of processes whose languages declare their state per process:
 * those run under their process's own lock.  Not for plug-ins: their
 * handlers already hold what they need, and a second take from the same
 * thread never returns.  The wrapper lock guards the probe store. */
KIV_API void Kiv_int__get_master_lock(void);
KIV_API void Kiv_int__get_wrapper_lock(void);
/* A pseudo-random number from the runtime's shared generator; safe from any
 * thread. */
KIV_API uint32_t Kiv_int__randomNumber(void);

KIV_EXTERN_C_END

#endif
