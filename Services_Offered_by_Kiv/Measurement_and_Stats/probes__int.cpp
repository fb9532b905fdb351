// Probes inside the runtime: the store in TopEnv, the make_probe service,
// recording, names, printing and freeing.
//
// Locking: the wrapper lock guards the store's block (which the master may
// move when it adds a probe), the name table (which may grow under a
// lookup) and every probe's recorded fields, its slaves' intervals and its
// histogram, so that no count is lost when slaves on several cores record
// into one probe.  The master takes it while it holds the master lock;
// nobody takes the master lock while holding it, so the two cannot
// deadlock.  Inside the lock nothing suspends.
#include "Services_Offered_by_Kiv/Measurement_and_Stats/probes__int.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include "Kiv__atomics.h"
#include "Kiv__include/kivdynarray.h"
#include "Kiv__include/kivhash.h"
#include "Kiv__structs__int.h"

namespace {

constexpr float64 kNotRecorded = std::numeric_limits<float64>::quiet_NaN();
constexpr int32 kInitialStoreSize = 16;
constexpr int kInitialNameSlots = 16;

class WrapperLock {
public:
    WrapperLock() { Kiv_int__get_wrapper_lock(); }
    ~WrapperLock() { kiv_unlock(_KivTopEnv->wrapperLock); }
    WrapperLock(const WrapperLock &) = delete;
    WrapperLock &operator=(const WrapperLock &) = delete;
};

constexpr int kInitialSlaveBucketsPower = 3;

IntervalProbe *probeWithID(int32 probeID) { return _KivTopEnv->intervalProbes[probeID]; }

ProbeRecord *recordOf(IntervalProbe *probe) { return reinterpret_cast<ProbeRecord *>(probe); }

// A word key: its length, then the address in two halves.
struct SlaveKey {
    uint32 words[3];
};

SlaveKey keyOf(const SlaveVP *slave) {
    auto address = reinterpret_cast<uintptr_t>(slave);
    return {{2, static_cast<uint32>(address), static_cast<uint32>(address >> 32)}};
}

void freeSlaveInterval(void *interval) {
    if (interval) Kiv_int__free(interval);
}

SlaveInterval *findSlaveInterval(ProbeRecord *record, const SlaveVP *slave) {
    if (!record->intervalsBySlave) return nullptr;
    SlaveKey key = keyOf(slave);
    return static_cast<SlaveInterval *>(getValueFromTable32(key.words, record->intervalsBySlave));
}

// Entries stay once made: a slave records into a probe again and again, and
// recycled slave records keep their addresses, so the table holds at most
// one entry per slave record.
SlaveInterval *slaveIntervalToStart(ProbeRecord *record, const SlaveVP *slave) {
    if (SlaveInterval *found = findSlaveInterval(record, slave)) return found;
    if (!record->intervalsBySlave)
        record->intervalsBySlave = makeHashTable32(kInitialSlaveBucketsPower, freeSlaveInterval);
    auto *interval = static_cast<SlaveInterval *>(Kiv_int__malloc(sizeof(SlaveInterval)));
    SlaveKey key = keyOf(slave);
    addValueIntoTable32(key.words, interval, record->intervalsBySlave);
    return interval;
}

// Recording runs inside a slave, so the caller is the slave in this core's
// slot.  The core is read afresh here, and nothing between that read and
// the slot's can suspend the slave and move it to another core.
SlaveVP *callingSlave() {
    return kiv_load(_KivTopEnv->allAnimSlots[kiv_this_core()]->slaveAssignedToSlot,
                    std::memory_order_acquire);
}

// The table only points at probes; the store owns them.
void keepProbe(void *) {}

void freeProbeRecord(IntervalProbe *probe) {
    if (HashTable *intervals = recordOf(probe)->intervalsBySlave) freeHashTable(intervals);
    if (probe->hist) freeDblHist(probe->hist);
    if (probe->nameStr) Kiv_int__free(probe->nameStr);
    Kiv_int__free(probe);
}

// Freed probes leave an empty slot behind.
void printStoredProbe(void *probe) {
    if (probe) print_probe_helper(static_cast<IntervalProbe *>(probe));
}

void freeStoredProbe(void *probe) {
    if (probe) freeProbeRecord(static_cast<IntervalProbe *>(probe));
}

} // namespace

float64 secondsOf(const timeval &stamp) { return stamp.tv_sec + stamp.tv_usec / 1000000.0; }

timeval timeOfDay() {
    timeval stamp;
    gettimeofday(&stamp, nullptr);
    return stamp;
}

float64 timeOfDayInSecs() { return secondsOf(timeOfDay()); }

void markProbeAsTimePoint(int32 probeID, timeval stamp) {
    WrapperLock lock;
    IntervalProbe *probe = probeWithID(probeID);
    probe->endSecs = 0.0;
    probe->startStamp = stamp;
    probe->startSecs = secondsOf(stamp);
}

void attachHistToProbe(int32 probeID, DblHist *hist) {
    WrapperLock lock;
    probeWithID(probeID)->hist = hist;
}

extern "C" {

KIV_API void Kiv_impl__init_probes() {
    TopEnv *env = _KivTopEnv;
    env->dynIntervalProbesInfo =
        makePrivDynArrayOfSize(reinterpret_cast<void ***>(&env->intervalProbes), kInitialStoreSize);
    env->probeNameHashTbl = makeHashTable(kInitialNameSlots, keepProbe);
    env->createPtInSecs = timeOfDayInSecs();
}

KIV_API void Kiv_impl__free_probes() {
    TopEnv *env = _KivTopEnv;
    freeDynArrayDeep(env->dynIntervalProbesInfo, freeStoredProbe);
    freeHashTable(env->probeNameHashTbl);
    env->dynIntervalProbesInfo = nullptr;
    env->intervalProbes = nullptr;
    env->probeNameHashTbl = nullptr;
}

KIV_API void handleMakeProbe(KivServiceReq *langReq, KivLangEnv *protoLangEnv) {
    auto *record = static_cast<ProbeRecord *>(Kiv_int__malloc(sizeof(ProbeRecord)));
    // Every field is defined, so that a probe printed before anything was
    // recorded shows NaN rather than stale memory, and is no time point.
    *record = ProbeRecord{};
    IntervalProbe *probe = &record->probe;
    probe->nameStr = Kiv_int__strDup(langReq->nameStr);
    probe->startSecs = kNotRecorded;
    probe->endSecs = kNotRecorded;
    probe->interval = kNotRecorded;
    {
        WrapperLock lock;
        probe->probeID = addToDynArray(probe, _KivTopEnv->dynIntervalProbesInfo);
    }
    SlaveVP *requester = langReq->requestingSlv;
    requester->dataRetFromReq = probe;
    Kiv_PI__make_slave_ready(requester, Kiv_int__give_lang_env(protoLangEnv));
}

KIV_API float64 giveInterval(struct timeval _start, struct timeval _end) {
    return secondsOf(_end) - secondsOf(_start);
}

KIV_API void Kiv_impl__record_slave_interval_start_in_probe(int32 probeID, SlaveVP *animSlv) {
    timeval stamp = timeOfDay();
    WrapperLock lock;
    IntervalProbe *probe = probeWithID(probeID);
    ProbeRecord *record = recordOf(probe);
    record->lastBegun = slaveIntervalToStart(record, animSlv);
    *record->lastBegun = SlaveInterval{stamp, true};
    probe->startStamp = stamp;
    probe->startSecs = secondsOf(stamp);
}

KIV_API void Kiv_impl__record_slave_interval_end_in_probe(int32 probeID, SlaveVP *animSlv) {
    timeval stamp = timeOfDay();
    WrapperLock lock;
    IntervalProbe *probe = probeWithID(probeID);
    ProbeRecord *record = recordOf(probe);
    SlaveInterval *interval = findSlaveInterval(record, animSlv);
    // A slave without an open interval of its own ends one handed on to it
    // by the slave that began it: the one begun last.
    if (!interval || !interval->open) interval = record->lastBegun;
    if (!interval || !interval->open) return;
    interval->open = false;
    // The printed start and length are those of the interval ended last.
    probe->startStamp = interval->start;
    probe->startSecs = secondsOf(interval->start);
    probe->endStamp = stamp;
    probe->endSecs = secondsOf(stamp);
    probe->interval = giveInterval(interval->start, stamp);
    if (probe->hist) addToDblHist(probe->interval, probe->hist);
}

KIV_API void Kiv_impl__record_interval_start_in_probe(int32 probeID) {
    Kiv_impl__record_slave_interval_start_in_probe(probeID, callingSlave());
}

KIV_API void Kiv_impl__record_interval_end_in_probe(int32 probeID) {
    Kiv_impl__record_slave_interval_end_in_probe(probeID, callingSlave());
}

KIV_API void Kiv_impl__record_sched_choice_into_probe(int32 probeID, SlaveVP *animatingSlv) {
    WrapperLock lock;
    IntervalProbe *probe = probeWithID(probeID);
    probe->schedChoiceWasRecorded = 1;
    probe->coreNum = animatingSlv->coreAnimatedBy;
    probe->slaveNum = animatingSlv->slaveNum;
    probe->slaveCreateSecs = animatingSlv->createPtInSecs;
}

KIV_API void Kiv_impl__index_probe_by_its_name(int32 probeID, SlaveVP *) {
    WrapperLock lock;
    IntervalProbe *probe = probeWithID(probeID);
    if (probe->nameStr) addValueIntoTable(probe->nameStr, probe, _KivTopEnv->probeNameHashTbl);
}

KIV_API IntervalProbe *Kiv_impl__get_probe_by_name(const char *probeName, SlaveVP *) {
    if (!probeName) return nullptr;
    WrapperLock lock;
    return static_cast<IntervalProbe *>(getValueFromTable(probeName, _KivTopEnv->probeNameHashTbl));
}

KIV_API void print_probe_helper(IntervalProbe *probe) {
    std::printf("\nprobe: %s, ", probe->nameStr ? probe->nameStr : "");
    if (probe->schedChoiceWasRecorded)
        std::printf("coreNum: %d, slaveNum: %d, slaveVPCreated: %0.6f | ", probe->coreNum,
                    probe->slaveNum, probe->slaveCreateSecs);
    // An ordered comparison: a probe with nothing recorded (NaN) is no time point.
    if (probe->endSecs == 0.0)
        std::printf(" time point: %.6f\n", probe->startSecs - _KivTopEnv->createPtInSecs);
    else if (!probe->hist)
        std::printf(" startSecs: %.6f interval: %.6f\n",
                    probe->startSecs - _KivTopEnv->createPtInSecs, probe->interval);
    else
        printDblHist(probe->hist);
}

KIV_API void Kiv_impl__print_stats_of_probe(IntervalProbe *probe) {
    WrapperLock lock;
    print_probe_helper(probe);
}

KIV_API void Kiv_impl__print_stats_of_all_probes() {
    {
        WrapperLock lock;
        forAllInDynArrayDo(_KivTopEnv->dynIntervalProbesInfo, printStoredProbe);
    }
    std::fflush(stdout);
}

KIV_API void Kiv_impl__free_probe(IntervalProbe *probe) {
    {
        WrapperLock lock;
        TopEnv *env = _KivTopEnv;
        if (probeWithID(probe->probeID) == probe) env->intervalProbes[probe->probeID] = nullptr;
        // Only the entry that still names this probe; a later probe may
        // have taken the name over.
        if (probe->nameStr && getValueFromTable(probe->nameStr, env->probeNameHashTbl) == probe)
            deleteEntryFromTable(probe->nameStr, env->probeNameHashTbl);
    }
    freeProbeRecord(probe);
}

} // extern "C"
