// Writes the trace in the Chrome Trace Event format: one track (tid) per
// core, one more for the processes' lives; slaves, tasks, master passes and
// idle and parked stretches as complete events, requests as instants, each
// process as an async begin and end.  Times are microseconds from the
// start, to the nanosecond.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include "Kiv__trace.h"

namespace {

class Writer {
public:
    Writer(FILE *out, KivTraceClock clock) : out_(out), clock_(clock) {}

    // Nanoseconds since the start; monotonic in ticks, so that slices that
    // nest in ticks nest in the file.
    uint64_t ns(uint64_t ticks) const {
        if (ticks <= clock_.startTicks) return 0;
        return static_cast<uint64_t>(std::llround(static_cast<double>(ticks - clock_.startTicks) * clock_.nsPerTick));
    }

    // Begins one event's object: its name, phase, track and time.
    void begin(const char *name, const char *phase, int32 tid, uint64_t atNs) {
        std::fprintf(out_, "%s{\"name\":\"%s\",\"ph\":\"%s\",\"pid\":1,\"tid\":%d,", first_ ? "\n" : ",\n", name, phase,
                     tid);
        first_ = false;
        field_us("ts", atNs);
    }

    void field_us(const char *key, uint64_t ns) {
        std::fprintf(out_, "\"%s\":%" PRIu64 ".%03" PRIu64, key, ns / 1000, ns % 1000);
    }

    FILE *out() { return out_; }

private:
    FILE *out_;
    KivTraceClock clock_;
    bool first_ = true;
};

const char *run_name(uint16_t type) {
    switch (type) {
    case SlotTaskSlv: return "task";
    case FreeTaskSlv: return "task on its own slave";
    case SeedSlv: return "seed";
    default: return "slave";
    }
}

const char *slice_name(const KivTraceEvent &e) {
    switch (e.kind) {
    case KIV_TRACE_RUN: return run_name(e.detail);
    case KIV_TRACE_PASS: return "master";
    case KIV_TRACE_IDLE: return "idle";
    default: return "parked";
    }
}

void write_event(Writer &w, int32 tid, const KivTraceEvent &e) {
    const uint64_t from = w.ns(e.from);
    if (e.kind == KIV_TRACE_REQUEST) {
        w.begin(kiv_request_kind_name(e.detail), "i", tid, from);
        std::fprintf(w.out(), ",\"s\":\"t\",\"cat\":\"request\",\"args\":{\"magic\":%d}}", e.arg);
        return;
    }
    w.begin(slice_name(e), "X", tid, from);
    std::fputc(',', w.out());
    w.field_us("dur", w.ns(e.to) - from);
    switch (e.kind) {
    case KIV_TRACE_RUN: std::fprintf(w.out(), ",\"cat\":\"run\",\"args\":{\"slave\":%d}}", e.arg); break;
    case KIV_TRACE_PASS: std::fprintf(w.out(), ",\"cat\":\"master\",\"args\":{\"work\":%u}}", e.detail); break;
    default: std::fputs(",\"cat\":\"idle\"}", w.out()); break;
    }
}

// By start, and of slices that start together the longer first: the order
// in which a viewer nests them.
bool earlier(const KivTraceEvent &a, const KivTraceEvent &b) {
    if (a.from != b.from) return a.from < b.from;
    if (a.to != b.to) return a.to > b.to;
    return a.kind < b.kind;
}

void write_track_name(Writer &w, int32 tid, const char *name) {
    w.begin("thread_name", "M", tid, 0);
    std::fprintf(w.out(), ",\"args\":{\"name\":\"%s\"}}", name);
    w.begin("thread_sort_index", "M", tid, 0);
    std::fprintf(w.out(), ",\"args\":{\"sort_index\":%d}}", tid);
}

void write_processes(Writer &w, int32 tid, const KivTraceProcess *processes, int32 num, uint64_t endTicks) {
    char name[32];
    for (int32 p = 0; p < num; ++p) {
        std::snprintf(name, sizeof name, "process %d", p);
        w.begin(name, "b", tid, w.ns(processes[p].from));
        std::fprintf(w.out(), ",\"cat\":\"process\",\"id\":%d}", p);
        const bool ended = processes[p].to != 0;
        w.begin(name, "e", tid, w.ns(ended ? processes[p].to : endTicks));
        std::fprintf(w.out(), ",\"cat\":\"process\",\"id\":%d,\"args\":{\"ended\":%s}}", p, ended ? "true" : "false");
    }
}

} // namespace

void kiv_trace_write_json(FILE *out, KivTraceBuffer *buffers, int32 numCores, const KivTraceProcess *processes,
                          int32 numProcesses, uint64_t endTicks, KivTraceClock clock) {
    std::fprintf(out, "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"kept\":\"oldest\",\"eventsPerCore\":%u,"
                      "\"droppedEvents\":[",
                 kKivTraceEventsPerCore);
    for (int32 c = 0; c < numCores; ++c) std::fprintf(out, "%s%" PRIu64, c == 0 ? "" : ",", buffers[c].dropped);
    std::fputs("]},\"traceEvents\":[", out);
    Writer w(out, clock);
    w.begin("process_name", "M", 0, 0);
    std::fputs(",\"args\":{\"name\":\"Kiv\"}}", out);
    char name[32];
    for (int32 c = 0; c < numCores; ++c) {
        std::snprintf(name, sizeof name, "core %d", c);
        write_track_name(w, c, name);
    }
    write_track_name(w, numCores, "processes");
    for (int32 c = 0; c < numCores; ++c) {
        KivTraceBuffer &buf = buffers[c];
        std::sort(buf.events, buf.events + buf.count, &earlier);
        for (uint32_t i = 0; i < buf.count; ++i) write_event(w, c, buf.events[i]);
    }
    write_processes(w, numCores, processes, numProcesses, endTicks);
    std::fputs("\n]}\n", out);
}
