// The timeline trace: choosing its file, the cores' buffers, the slow side
// of the core loop's hooks (which also time idle and parked stretches for
// the statistics), and the table of processes' lives.
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/mman.h>
#include "Kiv__trace.h"
#include "Kiv__atomics.h"
#include "Kiv__fatal.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"

// Threads that never become cores keep these values: core -1 and a null buffer are what the core
// loop's slow hooks test to return early.
__thread KivCoreTimeline kivTimelineHere __attribute__((tls_model("initial-exec"))) = {-1, nullptr, 0, 0, 0, 0, 0,
                                                                                       nullptr, false};

namespace {

// An own copy that kiv_trace_stop leaves in place, so later starts use it again until it is
// replaced.
char *chosenPath = nullptr; // from Kiv__set_trace_file, for the next start

FILE *out = nullptr; // while a trace is recorded
// Indexed by core, and null unless a trace is recorded. kiv_observe_core_starts takes each core's
// pointer from here, so kiv_trace_start must run before that.
KivTraceBuffer *buffers = nullptr;
int32 numBuffers = 0;
uint64_t startTicks = 0;
int64_t startNs = 0;

// Guards the table below while processes come and go. kiv_trace_stop reads the table without it,
// so no hook may still be running then.
pthread_mutex_t processesLock = PTHREAD_MUTEX_INITIALIZER;
KivTraceProcess *processes = nullptr;
int32 numProcesses = 0;
int32 roomForProcesses = 0;

// An event takes 24 bytes, so this is 24 MiB of address space per core. mmap and munmap must use
// the same size.
constexpr size_t kBufferBytes = sizeof(KivTraceEvent) * kKivTraceEventsPerCore;

int64_t monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Up to now; also at the end of each rest, so that the idle time read at
// any moment holds every parked stretch counted.
void count_idle(KivCoreTimeline &tl, uint64_t now) {
    // Adds only what is not yet counted. Idle from 100, with a rest ending at 400 and work found
    // at 450, adds 300 and then 50.
    if (kiv_observing(KIV_OBSERVE_TIMED)) kiv_stat_add(&KivStats::idleNs, now - tl.idleCountedTo);
    tl.idleCountedTo = now;
}

void end_idle(KivCoreTimeline &tl, uint64_t now) {
    count_idle(tl, now);
    // The slice runs from idleFrom, not idleCountedTo: the trace shows the whole stretch even when
    // part of it was counted earlier.
    if (tl.buffer != nullptr) kiv_trace_record(tl.buffer, KIV_TRACE_IDLE, tl.idleFrom, now, 0, 0);
    tl.idleFrom = 0;
}

// The caller holds processesLock. The table grows from 64 entries by doubling, and an entry's
// index becomes the process number in the written trace.
void note_process(KivProcess *process, uint64_t now) {
    if (numProcesses == roomForProcesses) {
        roomForProcesses = roomForProcesses == 0 ? 64 : roomForProcesses * 2;
        auto *more = static_cast<KivTraceProcess *>(
            Kiv_int__malloc(sizeof(KivTraceProcess) * static_cast<size_t>(roomForProcesses)));
        if (numProcesses != 0) std::memcpy(more, processes, sizeof(KivTraceProcess) * static_cast<size_t>(numProcesses));
        Kiv_int__free(processes);
        processes = more;
    }
    processes[numProcesses++] = KivTraceProcess{now, 0, process};
}

// The latest life of the record: a record given back may be made again.
void note_process_end(KivProcess *process, uint64_t now) {
    // Only an entry still open (to is 0) matches. If a record's first life has ended and it was
    // made again, the second entry is closed. A process with no open entry is ignored.
    for (int32 i = numProcesses - 1; i >= 0; --i) {
        if (processes[i].process != process || processes[i].to != 0) continue;
        processes[i].to = now;
        return;
    }
}

} // namespace

void kiv_observe_core_starts(int32 core) {
    kiv_stats_core_starts(core);
    KivCoreTimeline &tl = kivTimelineHere;
    // passFrom starts now because no slave has come back yet to set it for the first pass.
    tl = KivCoreTimeline{core, buffers != nullptr ? &buffers[core] : nullptr, kiv_ticks(), 0, 0, 0, 0, nullptr, false};
}

void kiv_observe_core_ends() {
    KivCoreTimeline &tl = kivTimelineHere;
    if (tl.core < 0) return;
    // A core that ends while idle has no later pass to close the stretch, so it is closed here,
    // before kiv_stats_core_ends.
    if (tl.idleFrom != 0) end_idle(tl, kiv_ticks());
    kiv_stats_core_ends(tl.core);
    tl.core = -1;
    tl.buffer = nullptr;
}

void kiv_observe_pass_ended_slow(AnimSlot *slot, bool32 found) {
    KivCoreTimeline &tl = kivTimelineHere;
    if (tl.core < 0) return;
    // One reading ends the pass and starts the idle stretch or the run, so neighbouring slices
    // meet without gap or overlap.
    const uint64_t now = kiv_ticks();
    // Passes that only find the idle slave back are the idle stretch's.
    if (tl.buffer != nullptr && (found || tl.lastRunReal))
        kiv_trace_record(tl.buffer, KIV_TRACE_PASS, tl.passFrom, now, found != 0, 0);
    if (!found && tl.idleFrom == 0)
        tl.idleFrom = tl.idleCountedTo = now;
    else if (found && tl.idleFrom != 0)
        end_idle(tl, now);
    SlaveVP *next = kiv_load(slot->slaveAssignedToSlot, std::memory_order_acquire);
    tl.running = next->typeOfVP == IdleVP ? nullptr : next;
    tl.runFrom = now;
}

// The slave is suspended, its request in its frame: nothing else reads it
// before this core's next pass.
void kiv_observe_slave_back_slow() {
    KivCoreTimeline &tl = kivTimelineHere;
    if (tl.buffer == nullptr) return;
    const uint64_t now = kiv_ticks();
    if (SlaveVP *slave = tl.running) {
        kiv_trace_record(tl.buffer, KIV_TRACE_RUN, tl.runFrom, now, static_cast<uint16_t>(slave->typeOfVP),
                         slave->slaveNum);
        // A request handled on the slave's stack was recorded there.
        KivReqst *req = slave->request;
        if (!kiv_load(kiv_slave_ext(slave)->leavingStack))
            kiv_trace_record(tl.buffer, KIV_TRACE_REQUEST, now, now, static_cast<uint16_t>(req ? req->reqType : 0),
                             req ? req->langMagicNumber : 0);
    }
    // Lets the next kiv_observe_pass_ended_slow record the pass after real work even if that pass
    // finds nothing.
    tl.lastRunReal = tl.running != nullptr;
    tl.passFrom = now;
}

void kiv_trace_request_here(int32 reqType, int32 magicNum) {
    KivCoreTimeline &tl = kivTimelineHere;
    if (tl.buffer == nullptr) return;
    const uint64_t now = kiv_ticks();
    kiv_trace_record(tl.buffer, KIV_TRACE_REQUEST, now, now, static_cast<uint16_t>(reqType), magicNum);
}

void kiv_observe_rest_slow(bool begins) {
    KivCoreTimeline &tl = kivTimelineHere;
    if (tl.core < 0) return;
    const uint64_t now = kiv_ticks();
    if (begins) {
        tl.restFrom = now;
        return;
    }
    if (kiv_observing(KIV_OBSERVE_TIMED)) kiv_stat_add(&KivStats::parkedNs, now - tl.restFrom);
    if (tl.idleFrom != 0) count_idle(tl, now);
    // Stored before the idle slice around it, which is still open; kiv_trace_write_json sorts by
    // start time.
    if (tl.buffer != nullptr) kiv_trace_record(tl.buffer, KIV_TRACE_PARKED, tl.restFrom, now, 0, 0);
}

void kiv_trace_process_slow(KivProcess *process, bool starts) {
    // Read before the lock, so that waiting for it does not shift the recorded time.
    const uint64_t now = kiv_ticks();
    pthread_mutex_lock(&processesLock);
    if (starts)
        note_process(process, now);
    else
        note_process_end(process, now);
    pthread_mutex_unlock(&processesLock);
}

void kiv_trace_start(int32 numCores) {
    const bool chosen = chosenPath != nullptr;
    const char *path = chosen ? chosenPath : std::getenv("KIV_TRACE");
    // An empty KIV_TRACE counts as unset: no file is opened and the trace bit stays off.
    if (path == nullptr || *path == '\0') return;
    out = std::fopen(path, "w");
    if (out == nullptr)
        kiv_fatal("%s: cannot open \"%s\" for writing\n", chosen ? "Kiv__set_trace_file" : "KIV_TRACE", path);
    numBuffers = numCores;
    buffers = static_cast<KivTraceBuffer *>(Kiv_int__malloc(sizeof(KivTraceBuffer) * static_cast<size_t>(numCores)));
    for (int32 c = 0; c < numCores; ++c) {
        // Pages never written cost nothing.
        void *events = mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                            -1, 0);
        if (events == MAP_FAILED) kiv_fatal("KIV_TRACE: no memory for the trace buffers\n");
        buffers[c] = KivTraceBuffer{static_cast<KivTraceEvent *>(events), 0, 0};
    }
    startTicks = kiv_ticks();
    startNs = monotonic_ns();
    // Set last, when file, buffers and start times are ready: this bit is what lets the hooks
    // reach them.
    kivObserving |= KIV_OBSERVE_TRACE;
}

void kiv_trace_stop() {
    if (out == nullptr) return;
    kivObserving &= static_cast<uint8_t>(~KIV_OBSERVE_TRACE);
    const uint64_t endTicks = kiv_ticks();
    const int64_t endNs = monotonic_ns();
    // For example, 3000000 ticks in 1000000 ns give about 0.333 ns per tick. Equal tick readings
    // give 0.0 instead of a division by zero.
    const KivTraceClock clock{startTicks, endTicks == startTicks ? 0.0
                                                                 : static_cast<double>(endNs - startNs) /
                                                                       static_cast<double>(endTicks - startTicks)};
    // Must come before the munmap below, since it sorts and reads the events in place.
    kiv_trace_write_json(out, buffers, numBuffers, processes, numProcesses, endTicks, clock);
    std::fclose(out);
    out = nullptr;
    for (int32 c = 0; c < numBuffers; ++c) munmap(buffers[c].events, kBufferBytes);
    Kiv_int__free(buffers);
    buffers = nullptr;
    numBuffers = 0;
    Kiv_int__free(processes);
    processes = nullptr;
    numProcesses = roomForProcesses = 0;
}

extern "C" KIV_API void Kiv__set_trace_file(const char *path) {
    if (kiv_load(_KivTopEnv, std::memory_order_acquire) != nullptr)
        Kiv_int__error((char *)"Kiv__set_trace_file called after Kiv__start: set the trace file before starting the "
                               "runtime\n");
    Kiv_int__free(chosenPath);
    // Null or an empty path clears the choice, and the next start falls back to KIV_TRACE.
    chosenPath = path != nullptr && *path != '\0' ? Kiv_int__strDup(const_cast<char *>(path)) : nullptr;
}
