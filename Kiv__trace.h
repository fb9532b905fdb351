// Internal: the hooks of the core loop, and the timeline trace they feed.
//
// Each core controller records into a buffer of its own, with no lock: its
// thread alone writes it, and the shutdown reads it after the joins.  A
// buffer keeps the first kKivTraceEventsPerCore events and counts the rest
// as dropped.  Slices are recorded whole when they end (start and end
// time), so that whatever is dropped, what is kept nests.
#ifndef KIV__TRACE_H
#define KIV__TRACE_H

#include <cstdio>
#include "Kiv__stats.h"
#include "Kiv__structs__int.h"

constexpr uint32_t kKivTraceEventsPerCore = 1u << 20;

enum KivTraceKind : uint16_t {
    KIV_TRACE_RUN,     // a slave or task ran; detail: its VPtype, arg: its slave number
    KIV_TRACE_PASS,    // a master pass; detail: whether it left work in the slot
    KIV_TRACE_REQUEST, // an instant; detail: the request's kind, arg: its magic number
    KIV_TRACE_IDLE,    // from a pass that found no work to one that found work
    KIV_TRACE_PARKED,  // the core rested
};

struct KivTraceEvent {
    uint64_t from, to; // ticks; equal for an instant
    uint16_t kind, detail;
    int32 arg;
};

struct KivTraceBuffer {
    KivTraceEvent *events;
    uint32_t count;
    uint64_t dropped;
};

inline void kiv_trace_record(KivTraceBuffer *buf, KivTraceKind kind, uint64_t from, uint64_t to, uint16_t detail,
                             int32 arg) {
    if (buf->count == kKivTraceEventsPerCore) {
        buf->dropped += 1;
        return;
    }
    buf->events[buf->count++] = KivTraceEvent{from, to, kind, detail, arg};
}

// What a core's loop keeps between its hooks, on the core's own thread.
struct KivCoreTimeline {
    int32 core;             // -1 on threads that are not cores
    KivTraceBuffer *buffer; // null while no trace is recorded
    uint64_t passFrom, runFrom, restFrom;
    uint64_t idleFrom;      // 0 while the core is not idle
    uint64_t idleCountedTo; // idle time up to here is in the statistics
    SlaveVP *running; // the slave switched into, null for the idle slave
    bool lastRunReal; // the pass that follows took up a slave of a process
};
extern __thread KivCoreTimeline kivTimelineHere __attribute__((tls_model("initial-exec")));

void kiv_observe_pass_ended_slow(AnimSlot *slot, bool32 found);
void kiv_observe_slave_back_slow();
void kiv_observe_rest_slow(bool begins);
void kiv_trace_process_slow(KivProcess *process, bool starts);

// After each master pass of the core loop, and after each switch back from
// the slot's slave.
inline void kiv_observe_pass_ended(AnimSlot *slot, bool32 found) {
    kiv_stat_add(&KivStats::masterPasses);
    if (kiv_observing(KIV_OBSERVE_TIMED | KIV_OBSERVE_TRACE)) kiv_observe_pass_ended_slow(slot, found);
}
inline void kiv_observe_slave_back() {
    if (kiv_observing(KIV_OBSERVE_TRACE)) kiv_observe_slave_back_slow();
}
// Around a core's rest for want of work.
inline void kiv_observe_rest_begins() {
    kiv_stat_add(&KivStats::rests);
    if (kiv_observing(KIV_OBSERVE_TIMED | KIV_OBSERVE_TRACE)) kiv_observe_rest_slow(true);
}
inline void kiv_observe_rest_ends() {
    if (kiv_observing(KIV_OBSERVE_TIMED | KIV_OBSERVE_TRACE)) kiv_observe_rest_slow(false);
}
// A request handled on the requesting slave's stack, while the slave runs.
void kiv_trace_request_here(int32 reqType, int32 magicNum);
inline void kiv_observe_request_here(int32 reqType, int32 magicNum) {
    kiv_stat_request(reqType);
    if (kiv_observing(KIV_OBSERVE_TRACE)) kiv_trace_request_here(reqType, magicNum);
}
// A process is made, or ends.
inline void kiv_trace_process_starts(KivProcess *process) {
    if (kiv_observing(KIV_OBSERVE_TRACE)) kiv_trace_process_slow(process, true);
}
inline void kiv_trace_process_ends(KivProcess *process) {
    if (kiv_observing(KIV_OBSERVE_TRACE)) kiv_trace_process_slow(process, false);
}

// On a core controller's thread, at its start and in its last pass.
void kiv_observe_core_starts(int32 core);
void kiv_observe_core_ends();

// At the start, after the statistics' start: opens the trace file if one is
// asked for (fatal when it cannot be opened) and makes the buffers.  At the
// shutdown, after the joins: writes the file and gives everything back.
void kiv_trace_start(int32 numCores);
void kiv_trace_stop();

// The trace as Chrome Trace Event JSON.
struct KivTraceProcess {
    uint64_t from, to; // to is 0 while the process lives
    KivProcess *process;
};
struct KivTraceClock {
    uint64_t startTicks;
    double nsPerTick;
};
void kiv_trace_write_json(FILE *out, KivTraceBuffer *buffers, int32 numCores, const KivTraceProcess *processes,
                          int32 numProcesses, uint64_t endTicks, KivTraceClock clock);

#endif
