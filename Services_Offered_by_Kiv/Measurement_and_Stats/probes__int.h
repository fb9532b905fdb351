/* Internal header of the probes, for the runtime core and the probe makers.  Not installed. */
#ifndef PROBES__INT_H
#define PROBES__INT_H

#include "Kiv__include/Kiv.h"
#include "Kiv__include/kivhash.h"
#include "Kiv__include/Services_offered_by_Kiv/MEAS__Counter_Recording.h"

KIV_EXTERN_C_BEGIN

/* The make_probe service, inside the animation master: makes the probe,
 * answers it in the requesting slave's dataRetFromReq and makes that slave
 * ready in the language whose prolog is given. */
KIV_API void handleMakeProbe(KivServiceReq *langReq, KivLangEnv *protoLangEnv);

/* Start-up, once TopEnv exists: makes the empty store and the name table and
 * takes the zero point of printed times. */
KIV_API void Kiv_impl__init_probes(void);
/* Shutdown, after the core controllers have been joined: frees every probe
 * still in the store, the store and the name table. */
KIV_API void Kiv_impl__free_probes(void);

KIV_EXTERN_C_END

#ifdef __cplusplus
/* One slave's interval in a probe: its start, and whether it is still to be
 * ended. */
struct SlaveInterval {
    struct timeval start;
    bool open;
};
/* A probe as the runtime allocates it: the public record, then the interval
 * of each slave that has begun one, so that slaves recording into one probe
 * at once each measure their own. */
struct ProbeRecord {
    IntervalProbe probe;
    HashTable *intervalsBySlave; /* SlaveInterval by the slave's address;
                                    NULL until the first start */
    SlaveInterval *lastBegun;    /* what an end by a slave without an open
                                    interval of its own ends, if still open */
};

/* For the makers of the wrapper library and the runtime core; not exported. */
float64 secondsOf(const struct timeval &stamp);
struct timeval timeOfDay();
/* The time of day in seconds: the clock of TopEnv.createPtInSecs, of every
 * probe stamp and of a slave's createPtInSecs. */
float64 timeOfDayInSecs();
void markProbeAsTimePoint(int32 probeID, struct timeval stamp);
void attachHistToProbe(int32 probeID, DblHist *hist);
#endif

#endif
