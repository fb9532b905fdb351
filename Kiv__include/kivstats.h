/* Runtime statistics and the timeline trace.
 *
 * Statistics: every core controller counts what it does in a record of its
 * own (no core writes another's); threads outside the cores (application
 * threads making processes, start-up and shutdown) count into one shared
 * record.  The counts are always kept.  The time figures (locks, idle and
 * parked time) are measured only when the environment variable KIV_STATS is
 * 1 at Kiv__start, which also prints a table of every figure, per core and
 * in total, on standard output at Kiv__shutdown; otherwise they stay 0.
 *
 * Trace: with KIV_TRACE=path at Kiv__start, or Kiv__set_trace_file before
 * it, every core records a timeline into a buffer of its own, and
 * Kiv__shutdown writes it to the file in the Chrome Trace Event format
 * (Perfetto, chrome://tracing and speedscope open it); docs/tracing.md
 * describes the events. */
#ifndef KIVSTATS_H
#define KIVSTATS_H

#include "Kiv__export.h"
#include "Kiv__primitive_data_types.h"

KIV_EXTERN_C_BEGIN

/* requests[] is indexed by KivReqstType (1 to 12; the rest of the room
 * stays 0).  Index 0 counts the times a master took up a slave that left it
 * no request: one that suspended without one, or whose request was handled
 * on its own stack (counted by its kind there) before it stopped. */
#define KIV_STATS_REQUEST_KINDS 16
/* Index of the lock arrays: the global lock, and the processes' locks. */
#define KIV_STATS_GLOBAL_LOCK 0
#define KIV_STATS_PROCESS_LOCKS 1

/* One core's figures, or the sum of several.  Every field is a uint64. */
typedef struct KivStats {
    uint64 requests[KIV_STATS_REQUEST_KINDS]; /* requests handled, by kind */
    uint64 masterPasses;                      /* runs of the animation master */
    uint64 slavesMadeNew;                     /* slaves given a new record and stack */
    uint64 slavesRecycled;                    /* slaves taken from the recycle queue */
    uint64 tasksOnSlotSlaves;                 /* tasks placed on a core's slot task slave */
    uint64 tasksTurnedIntoSlaves;             /* of which sent a request other than their end */
    uint64 steals;                            /* units taken from another core's lane */
    uint64 rests;                             /* times the core went to rest for want of work */
    uint64 lockWaits[2];                      /* acquisitions that found the lock held */
    /* Measured with KIV_STATS=1 only, in nanoseconds. */
    uint64 lockWaitNs[2];   /* spent waiting in those acquisitions */
    uint64 globalLockTakes; /* acquisitions of the global lock by the runtime's own scopes */
    uint64 globalLockHoldNs;
    uint64 idleNs;   /* from a master finding no work to one finding work again */
    uint64 parkedNs; /* of which asleep, resting */
} KivStats;

typedef struct KivStatsSummary {
    int32 numCores;
    int32 timed;      /* whether the time figures were measured (KIV_STATS=1) */
    uint64 elapsedNs; /* since Kiv__start */
    KivStats outside; /* threads other than the core controllers */
    KivStats total;   /* every core and outside */
} KivStatsSummary;

/* Fills the summary (may be NULL) and perCore[0 .. maxCores - 1], as far as
 * there are cores, with the figures as they stand; returns the number of
 * cores.  Any thread, between Kiv__start and Kiv__shutdown; the counts of
 * cores that are running may move while they are read, each on its own. */
KIV_API int32 Kiv__give_stats(KivStatsSummary *summary, KivStats *perCore, int32 maxCores);
/* Prints the table that KIV_STATS=1 prints at shutdown. */
KIV_API void Kiv__print_stats(void);

/* Sets the file that the next Kiv__start records a trace for (wins over
 * KIV_TRACE); NULL or "" leaves the choice to KIV_TRACE again.  Only while
 * the runtime is not started: fatal otherwise ("Kiv__set_trace_file called
 * after Kiv__start: set the trace file before starting the runtime\n").
 * The file is opened at the start, which is fatal when it cannot be
 * ("<where>: cannot open \"<path>\" for writing\n", where is
 * Kiv__set_trace_file or KIV_TRACE), and written at the shutdown.  Each core
 * keeps the first 1048576 events; later ones are counted as dropped in the
 * file. */
KIV_API void Kiv__set_trace_file(const char *path);

KIV_EXTERN_C_END

#endif
