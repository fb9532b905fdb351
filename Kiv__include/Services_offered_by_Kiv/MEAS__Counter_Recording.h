/* Interval probes: named measurement records, kept system-wide and numbered
 * 0, 1, 2, ... in the order in which they are made (the probe ID).  A probe
 * records a time point, an interval, a histogram of many intervals, or which
 * core and slave ran the measured code, and prints itself as one line.
 * Printed times are seconds relative to the runtime's start.
 *
 * Where to call: the makers run inside a slave (animSlv is the calling slave)
 * and go through the animation master.  Recording, naming and lookup run
 * inside a slave without a request.  Printing runs on any thread between
 * Kiv__start and Kiv__shutdown.
 *
 * Concurrency: every access to the probe store, the name table and a probe's
 * recorded fields holds the runtime's wrapper lock, so slaves on different
 * cores may record into probes (even the same one) while others are made,
 * named or printed.  Each slave's interval in a probe is its own: slaves
 * whose intervals in one probe overlap each measure theirs, and a histogram
 * probe counts every one of them; an interval may also be handed on, begun
 * by one slave and ended by another.  The time of day is read before the lock
 * is taken, so waiting for the lock does not lengthen a measured interval.
 *
 * Ownership: the runtime owns every probe and frees the ones still in the
 * store at Kiv__shutdown; Kiv_impl__free_probe gives one back earlier. */
#ifndef MEAS__COUNTER_RECORDING_H
#define MEAS__COUNTER_RECORDING_H

#include <stdio.h>
#include <sys/time.h>
#include "../Kiv__export.h"
#include "../Kiv__primitive_data_types.h"
#include "../Kiv__structs__common.h"
#include "../kivhistogram.h"

KIV_EXTERN_C_BEGIN

/* A time point has endSecs 0.0; a histogram probe has hist; a single
 * interval probe neither.  Until something is recorded, startSecs, endSecs
 * and interval are NaN.  The runtime keeps each slave's open interval
 * beside the record. */
struct IntervalProbe {
    char *nameStr; /* the probe's own copy; may be NULL */
    int32 probeID;
    int32 schedChoiceWasRecorded;
    int32 coreNum;
    int32 slaveNum;
    float64 slaveCreateSecs;
    struct timeval startStamp;
    struct timeval endStamp;
    float64 startSecs;
    float64 endSecs;
    float64 interval; /* seconds, of the last interval ended */
    DblHist *hist;
};

/* Makers: each returns the new probe's ID. */
KIV_API int32 Kiv_impl__create_single_interval_probe(const char *nameStr, SlaveVP *animSlv);
/* The histogram counts interval lengths in seconds. */
KIV_API int32 Kiv_impl__create_histogram_probe(int32 numBins, float64 startValue,
                                               float64 binWidth, const char *nameStr,
                                               SlaveVP *animSlv);
KIV_API int32 Kiv_impl__record_time_point_into_new_probe(const char *nameStr, SlaveVP *animSlv);
KIV_API IntervalProbe *create_generic_probe(const char *nameStr, SlaveVP *animSlv);

/* Recording, by the calling slave; probeID must come from a maker.  A start
 * begins the slave's interval (again, if it had begun one) and stores its
 * start in startStamp and startSecs. */
KIV_API void Kiv_impl__record_interval_start_in_probe(int32 probeID);
/* Ends the slave's interval: stores its start, end and length in the probe,
 * and a histogram probe also counts it.  A slave that has no interval of its
 * own open in the probe ends the interval begun last, so that one slave may
 * begin an interval and another end it; when that one is ended already, or
 * nothing was begun, nothing is recorded. */
KIV_API void Kiv_impl__record_interval_end_in_probe(int32 probeID);
/* The same for the given slave, which need not be found in its core's slot
 * first. */
KIV_API void Kiv_impl__record_slave_interval_start_in_probe(int32 probeID, SlaveVP *animSlv);
KIV_API void Kiv_impl__record_slave_interval_end_in_probe(int32 probeID, SlaveVP *animSlv);
KIV_API void Kiv_impl__record_sched_choice_into_probe(int32 probeID, SlaveVP *animatingSlv);

/* Enters the probe under its name, replacing an earlier probe of that name;
 * a probe without a name is not entered. */
KIV_API void Kiv_impl__index_probe_by_its_name(int32 probeID, SlaveVP *animSlv);
/* The probe entered last under the name, or NULL. */
KIV_API IntervalProbe *Kiv_impl__get_probe_by_name(const char *probeName, SlaveVP *animSlv);
/* _end - _start, in seconds. */
KIV_API float64 giveInterval(struct timeval _start, struct timeval _end);

/* Printing on standard output: each probe on a line of its own, after an
 * empty line. */
KIV_API void print_probe_helper(IntervalProbe *probe);
KIV_API void Kiv_impl__print_stats_of_probe(IntervalProbe *probe);
/* Every probe in ID order, then flushes standard output. */
KIV_API void Kiv_impl__print_stats_of_all_probes(void);

/* Takes the probe out of the store and the name table, then frees it.  Its
 * ID must not be used afterwards; the print-out skips it and its name finds
 * nothing. */
KIV_API void Kiv_impl__free_probe(IntervalProbe *probe);

/* Not used by the runtime; kept for applications that record counters. */
extern KIV_API FILE *counterfile;
KIV_API void doNothing(void);

KIV_EXTERN_C_END

#endif
