// Lanes: registration, core-local requests, readiness and live tasks per
// core, assignment from a core's own lanes and stealing from others', and
// the deferred teardown of languages that have them.
#include <cstdlib>
#include <cstring>
#include <x86intrin.h>
#include "Kiv__lanes.h"
#include "Kiv__atomics.h"
#include "Kiv__core_state.h"
#include "Kiv__locks.h"
#include "Kiv__parking.h"
#include "Kiv__plugin_checks.h"
#include "Kiv__process.h"
#include "Kiv__requests_here.h"
#include "Kiv__stats.h"

static void *lane_part(KivLane *lane) { return lane + 1; }

// A lane per core: every thread's core number (0 off the core controllers)
// is below the number of lanes.
static KivLane *this_cores_lane(KivLanes *lanes) { return lanes->lane[kiv_this_core()]; }

static KivLangEnv *proto_of(void *langEnv) {
    return reinterpret_cast<KivLangEnv *>(static_cast<char *>(langEnv) - sizeof(KivLangEnv));
}

// ---- registration -------------------------------------------------------------

// Each core writes its own lane all the time: no lane shares a line with
// another lane or with anything else (two lines, for the adjacent-line
// prefetcher).
constexpr size_t kLaneAlign = 128;

static KivLane *alloc_lane(int32 laneSize, int32 core) {
    const size_t size = (sizeof(KivLane) + static_cast<size_t>(laneSize) + kLaneAlign - 1) & ~(kLaneAlign - 1);
    auto *lane = static_cast<KivLane *>(std::aligned_alloc(kLaneAlign, size));
    if (lane == nullptr) Kiv_int__error("out of memory for a language's lanes\n");
    std::memset(static_cast<void *>(lane), 0, sizeof(KivLane));
    lane->core = core;
    return lane;
}

extern "C" KIV_API void Kiv_SS__register_lanes(int32 laneSize, LaneAssigner assigner, SlaveVP *seedVP,
                                               int32 magicNum) {
    KivProcess *process = seedVP->processSlaveIsIn;
    KivProcessLockScope processLock(process);
    KivLangEnv *proto = kiv_started_lang(seedVP, magicNum);
    KivLangEnvExt *ext = kiv_lang_env_ext(proto);
    KivProcessExt *pext = kiv_process_ext(process);
    if (ext->lanes != nullptr) Kiv_int__error("Kiv_SS__register_lanes: the language has lanes already\n");
    if (pext->numLaneLangs == static_cast<int32>(sizeof pext->laneLangs / sizeof pext->laneLangs[0]))
        Kiv_int__error("Kiv_SS__register_lanes: a process holds at most 4 languages with lanes\n");
    auto *lanes = static_cast<KivLanes *>(Kiv_int__malloc(sizeof(KivLanes)));
    lanes->assigner = assigner;
    lanes->magicNum = magicNum;
    lanes->stealer = nullptr;
    lanes->numLanes = _KivTopEnv->num_cores;
    lanes->lane = static_cast<KivLane **>(Kiv_int__malloc(sizeof(KivLane *) * static_cast<size_t>(lanes->numLanes)));
    for (int32 c = 0; c < lanes->numLanes; ++c) lanes->lane[c] = alloc_lane(laneSize, c);
    ext->lanes = lanes;
    ext->statePerProcess = true;
    kiv_store(pext->laneLangs[pext->numLaneLangs], proto, std::memory_order_release);
    kiv_store(pext->numLaneLangs, pext->numLaneLangs + 1, std::memory_order_release);
}

uint64_t kivCoreLocalHandlerBits = 0;

extern "C" KIV_API void Kiv_SS__register_lane_stealer(LaneStealer stealer, SlaveVP *seedVP, int32 magicNum) {
    KivProcessLockScope processLock(seedVP->processSlaveIsIn);
    KivLanes *lanes = kiv_lanes_of(kiv_started_lang(seedVP, magicNum));
    if (lanes == nullptr) Kiv_int__error("Kiv_SS__register_lane_stealer: register the language's lanes first\n");
    kiv_store(lanes->stealer, stealer, std::memory_order_release);
}

static void register_core_local(void *handler, SlaveVP *seedVP, int32 magicNum) {
    KivProcessLockScope processLock(seedVP->processSlaveIsIn);
    KivLangEnvExt *ext = kiv_lang_env_ext(kiv_started_lang(seedVP, magicNum));
    if (ext->lanes == nullptr)
        Kiv_int__error("Kiv_SS__register_core_local_handler: register the language's lanes first\n");
    if (ext->numCoreLocalHandlers == KIV_MAX_CORE_LOCAL_HANDLERS)
        Kiv_int__error("Kiv_SS__register_core_local_handler: at most 8 core-local handlers\n");
    // Masters may be looking at the table: the entry goes first, then the count.
    kiv_store(ext->coreLocalHandlers[ext->numCoreLocalHandlers], handler, std::memory_order_release);
    kiv_store(ext->numCoreLocalHandlers, ext->numCoreLocalHandlers + 1, std::memory_order_release);
    // After the table: a master that sees the bit and then reads the table
    // through the process finds the entry.
    __atomic_fetch_or(&kivCoreLocalHandlerBits, kiv_handler_bit(handler), __ATOMIC_RELEASE);
}

extern "C" KIV_API void Kiv_SS__register_core_local_handler(RequestHandler handler, SlaveVP *seedVP, int32 magicNum) {
    register_core_local(reinterpret_cast<void *>(handler), seedVP, magicNum);
}

extern "C" KIV_API void Kiv_SS__register_core_local_create_handler(CreateHandler handler, SlaveVP *seedVP,
                                                                   int32 magicNum) {
    register_core_local(reinterpret_cast<void *>(handler), seedVP, magicNum);
}

static KivLane *lane_for(void *langEnv, int32 core, const char *noLane) {
    KivLanes *lanes = kiv_lanes_of(proto_of(langEnv));
    if (lanes == nullptr || core < 0 || core >= lanes->numLanes) Kiv_int__error(noLane);
    return lanes->lane[core];
}

extern "C" KIV_API void *Kiv_PI__give_lane(void *langEnv, int32 core) {
    return lane_part(lane_for(langEnv, core, "Kiv_PI__give_lane: the language has no lane for that core\n"));
}

extern "C" KIV_API int32 Kiv_PI__give_num_ready_in_lane(void *langEnv, int32 core) {
    KivLane *lane = lane_for(langEnv, core, "Kiv_PI__give_num_ready_in_lane: the language has no lane for that core\n");
    return kiv_load(lane->numReady, std::memory_order_acquire);
}

// The lane a make-ready callback fills, set around the callback.
static __thread KivLane *laneBeingFilled __attribute__((tls_model("initial-exec"))) = nullptr;

extern "C" KIV_API void *Kiv_PI__give_this_cores_lane(void *langEnv) {
    if (KivLane *filled = laneBeingFilled) return lane_part(filled);
    return lane_part(this_cores_lane(kiv_lanes_of(proto_of(langEnv))));
}

extern "C" KIV_API void Kiv_PI__lock_process(void *langEnv) { kiv_take_process_lock(proto_of(langEnv)->processEnvIsIn); }

extern "C" KIV_API void Kiv_PI__unlock_process(void *langEnv) {
    kiv_release_process_lock(proto_of(langEnv)->processEnvIsIn);
}

// ---- core-local requests --------------------------------------------------------

__thread KivCoreLocalHit kivCoreLocalHits[kKivCoreLocalHits] __attribute__((tls_model("initial-exec"))) = {};
alignas(128) uint32 kivLaneLangsLeft = 0;

static KivLangEnv *find_core_local_lang(KivProcess *process, int32 magicNum, void *handler) {
    KivProcessExt *pext = kiv_process_ext(process);
    const int32 numLangs = kiv_load(pext->numLaneLangs, std::memory_order_acquire);
    for (int32 i = 0; i < numLangs; ++i) {
        KivLangEnv *proto = kiv_load(pext->laneLangs[i], std::memory_order_acquire);
        if (proto == nullptr || proto->langMagicNumber != magicNum) continue;
        KivLangEnvExt *ext = kiv_lang_env_ext(proto);
        const int32 num = kiv_load(ext->numCoreLocalHandlers, std::memory_order_acquire);
        for (int32 h = 0; h < num; ++h)
            if (kiv_load(ext->coreLocalHandlers[h], std::memory_order_acquire) == handler) return proto;
        return nullptr;
    }
    return nullptr;
}

// The count is read before the languages: an answer found after a leaving
// is kept under a count that the leaving has already raised.
KivLangEnv *kiv_look_up_core_local_lang_slowly(KivProcess *process, int32 magicNum, void *handler) {
    const uint32 left = __atomic_load_n(&kivLaneLangsLeft, __ATOMIC_ACQUIRE);
    KivLangEnv *proto = find_core_local_lang(process, magicNum, handler);
    if (proto != nullptr) kiv_core_local_hit(handler) = KivCoreLocalHit{process, handler, magicNum, left, proto};
    return proto;
}

// ---- readiness and live tasks -----------------------------------------------------

constexpr uint64_t kSixteenMicroseconds = 40000; // time stamp ticks at 2.4 GHz

// A core that woke a resting core for its lane a moment ago wakes none for
// the next unit it puts there: the core it woke looks at every lane for
// 200 us once it runs (CoreController.cpp) before it may rest again, and a
// lone unit is not stolen for 16 us anyway.  A steal from the lane ends the
// gap (forget_put_wake): the thief may be busy with what it took.  Without
// the gap, while some core rested, every message of a pair put a futex call
// (tens of microseconds here) on its sender's path, and woke a core that
// found nothing to take.
constexpr uint64_t kPutWakeGapTicks = 120000; // 50 us at 2.4 GHz

// Under the victim lane's lock, which the lane's next put takes before it
// reads the time.
static void forget_put_wake(KivLane *victim) {
    kiv_store(kiv_core_state(victim->core)->lastPutWakeAt, uint64_t{0}, std::memory_order_relaxed);
}

static void wake_for_put() {
    if (!kiv_some_core_rests()) return;
    KivCoreState *core = kiv_this_core_state();
    const uint64_t now = __rdtsc();
    if (now - kiv_load(core->lastPutWakeAt, std::memory_order_relaxed) < kPutWakeGapTicks) return;
    kiv_store(core->lastPutWakeAt, now, std::memory_order_relaxed);
    kiv_wake_resting_cores(1);
}

// Work put into an empty lane may be for a resting core: the core that owns
// the lane may be busy for long.  Into a lane with work already, no wake-up:
// whoever takes work from another core's lane and leaves some wakes the next.
static void put_into_lane(KivLangEnv *proto, SlaveVP *slave, void *task, bool countTask, int32 laneCore) {
    KivLanes *lanes = kiv_lanes_of(proto);
    KivLane *lane = laneCore < 0 || laneCore >= lanes->numLanes ? this_cores_lane(lanes) : lanes->lane[laneCore];
    kiv_spin_lock(lane->lock);
    laneBeingFilled = lane;
    if (slave != nullptr) {
        proto->makeSlaveReadyFn(slave, kiv_lang_part_of(proto));
    } else {
        proto->makeTaskReadyFn(task, kiv_lang_part_of(proto));
        lane->liveTasks += countTask;
    }
    laneBeingFilled = nullptr;
    const int32 before = lane->numReady;
    kiv_store(lane->puts, lane->puts + 1, std::memory_order_relaxed);
    kiv_store(lane->numReady, before + 1, std::memory_order_release);
    if (before != 0 || lanes->numLanes == 1) {
        kiv_spin_unlock(lane->lock);
        return;
    }
    // Released by an exchange, whose barrier orders the unit before the look
    // at the resting cores (Kiv__parking.cpp).
    __atomic_exchange_n(&lane->lock, 0, __ATOMIC_SEQ_CST);
    wake_for_put();
}

// With one core, no other core can take the unit before the handling ends.
void kiv_lane_made_ready(KivLangEnv *proto, SlaveVP *slave, void *task, int32 laneCore) {
    bool countTask = false;
    if (slave == nullptr && kivHere.taskToCountAtPut == proto) {
        kivHere.taskToCountAtPut = nullptr;
        countTask = true;
    }
    if (kivHere.numHeldUnits < 0 || kiv_lanes_of(proto)->numLanes == 1) {
        put_into_lane(proto, slave, task, countTask, laneCore);
        return;
    }
    if (kivHere.numHeldUnits == kKivMaxHeldUnits)
        Kiv_int__error("a request's handling made more than 64 units of languages with lanes ready\n");
    kiv_this_core_state()->held[kivHere.numHeldUnits++] = KivHeldUnit{proto, slave, task, countTask, laneCore};
}

void kiv_lane_put_new_task(KivLangEnv *proto, void *task) { put_into_lane(proto, nullptr, task, true, -1); }

bool kiv_lane_release_held_units(SlaveVP *keep) {
    const int num = kivHere.numHeldUnits;
    kivHere.numHeldUnits = -1;
    const KivHeldUnit *held = kiv_this_core_state()->held;
    bool kept = false;
    for (int i = 0; i < num; ++i) {
        if (keep != nullptr && held[i].slave == keep && held[i].laneCore < 0) {
            kept = true;
            continue;
        }
        put_into_lane(held[i].proto, held[i].slave, held[i].task, held[i].countTask, held[i].laneCore);
    }
    return kept;
}

static void count_task(KivLangEnv *proto, int32 delta) {
    KivLane *lane = this_cores_lane(kiv_lanes_of(proto));
    kiv_spin_lock(lane->lock);
    lane->liveTasks += delta;
    kiv_spin_unlock(lane->lock);
}

void kiv_lane_task_made(KivLangEnv *proto) { count_task(proto, 1); }

void kiv_lane_task_ended(KivLangEnv *proto) { count_task(proto, -1); }

void kiv_lane_count_task_unless_put(KivLangEnv *proto) {
    if (kivHere.taskToCountAtPut != proto) return;
    kivHere.taskToCountAtPut = nullptr;
    count_task(proto, 1);
}

// Under the lane's lock, which decides: a waiter announces itself before it
// sums the lanes, so either it is seen here or its sum includes this end.
static bool count_end_unless_last(KivLangEnv *proto, KivLane *lane) {
    KivProcess *process = proto->processEnvIsIn;
    const bool othersLive = kiv_load(process->numLiveTasks) + kiv_load(process->numLiveGenericSlvs) > 0;
    const bool last = !othersLive || kiv_load(kiv_lang_env_ext(proto)->workWaitersPending) != 0;
    if (!last) lane->liveTasks -= 1;
    return !last;
}

bool kiv_lane_task_ended_if_not_last(KivLangEnv *proto) {
    KivLane *lane = this_cores_lane(kiv_lanes_of(proto));
    kiv_spin_lock(lane->lock);
    const bool counted = count_end_unless_last(proto, lane);
    kiv_spin_unlock(lane->lock);
    return counted;
}

// ---- assignment -------------------------------------------------------------------

// Under the lane's lock: one of its units into the slot, if it has any.
static bool32 place_from(KivLanes *lanes, KivLane *lane, AnimSlot *slot, bool32 stealing) {
    if (lane->numReady <= 0) return 0;
    const uint32 before = kivHere.placements;
    const bool32 placed = lanes->assigner(lane_part(lane), slot, stealing) != 0;
    kiv_require_assigner_answer(lanes->magicNum, before, placed);
    if (placed) kiv_store(lane->numReady, lane->numReady - 1, std::memory_order_release);
    return placed;
}

// One unit from the lane, if it has any.  A stealer that leaves work behind
// wakes a resting core for it, so that work spreads over the cores.
static bool32 assign_from_lane(KivLanes *lanes, KivLane *lane, AnimSlot *slot, bool32 stealing) {
    if (kiv_load(lane->numReady, std::memory_order_acquire) == 0) return 0;
    if (stealing) {
        if (!kiv_try_lock(lane->lock)) return 0;
    } else {
        kiv_spin_lock(lane->lock);
    }
    const bool32 placed = place_from(lanes, lane, slot, stealing);
    if (placed && stealing) forget_put_wake(lane);
    kiv_stat_add(&KivStats::steals, placed && stealing);
    const bool left = lane->numReady > 0;
    kiv_spin_unlock(lane->lock);
    if (stealing && placed && left) kiv_wake_a_core();
    return placed;
}

// Until f answers true, for the lanes of each of the process's languages
// that have them, read without the process's lock.
template <typename F>
static bool for_each_lane_lang(KivProcess *process, F f) {
    KivProcessExt *pext = kiv_process_ext(process);
    const int32 numLangs = kiv_load(pext->numLaneLangs, std::memory_order_acquire);
    for (int32 i = 0; i < numLangs; ++i) {
        KivLangEnv *proto = kiv_load(pext->laneLangs[i], std::memory_order_acquire);
        if (proto != nullptr && f(kiv_lanes_of(proto))) return true;
    }
    return false;
}

// From the lane of the core after this one round: thieves that all began at
// the first lane would all take from the same core.
template <typename F>
static bool for_each_lane(KivProcess *process, F f) {
    const int32 mine = kiv_this_core();
    return for_each_lane_lang(process, [&](KivLanes *lanes) {
        const int32 num = lanes->numLanes;
        for (int32 n = 1; n <= num; ++n)
            if (f(lanes, lanes->lane[(mine + n) % num])) return true;
        return false;
    });
}

bool32 kiv_lanes_assign(KivProcess *process, AnimSlot *slot) {
    return for_each_lane_lang(process,
                              [&](KivLanes *lanes) { return assign_from_lane(lanes, this_cores_lane(lanes), slot, 0); });
}

bool32 kiv_lane_assign(KivLangEnv *proto, AnimSlot *slot) {
    KivLanes *lanes = kiv_lanes_of(proto);
    return assign_from_lane(lanes, this_cores_lane(lanes), slot, 0);
}

KivLaneEndAndAssign kiv_lane_task_ended_and_assign(KivLangEnv *proto, AnimSlot *slot, bool mayAssign) {
    KivLanes *lanes = kiv_lanes_of(proto);
    KivLane *lane = this_cores_lane(lanes);
    kiv_spin_lock(lane->lock);
    KivLaneEndAndAssign done{count_end_unless_last(proto, lane), 0};
    done.placed = done.counted && mayAssign && place_from(lanes, lane, slot, 0);
    kiv_spin_unlock(lane->lock);
    return done;
}

// Moves a share of the victim's units into this core's lane, then takes one
// from there.  This core's lock first, the victim's only if free: two cores
// stealing from each other, or a summer holding every lane, make it give up.
static bool32 steal_a_share(KivLanes *lanes, KivLane *victim, LaneStealer stealer, AnimSlot *slot) {
    if (kiv_load(victim->numReady, std::memory_order_acquire) == 0) return 0;
    KivLane *mine = this_cores_lane(lanes);
    kiv_spin_lock(mine->lock);
    if (!kiv_try_lock(victim->lock)) {
        kiv_spin_unlock(mine->lock);
        return 0;
    }
    const int32 moved = victim->numReady > 0 ? stealer(lane_part(victim), lane_part(mine)) : 0;
    kiv_store(victim->numReady, victim->numReady - moved, std::memory_order_release);
    if (moved != 0) forget_put_wake(victim);
    const bool victimLeft = victim->numReady > 0;
    kiv_spin_unlock(victim->lock);
    kiv_store(mine->numReady, mine->numReady + moved, std::memory_order_release);
    const bool32 placed = place_from(lanes, mine, slot, 1);
    kiv_stat_add(&KivStats::steals, moved);
    const bool mineLeft = mine->numReady > 0;
    kiv_spin_unlock(mine->lock);
    if (placed && (victimLeft || mineLeft)) kiv_wake_a_core();
    return placed;
}

// A lone unit put in a moment ago is left to its own core, which usually
// runs it next: its maker is about to wait for it (a message's partner) or
// to make more.  Taking it would only pull one half of a pair across.  The
// thief times it, not the maker: a thief notes the first lone unit it meets
// (by its lane's count of puts) and takes it once it has sat there for
// kFreshUnitTicks; the maker's put, made for every message, stays free of
// a time stamp.
constexpr uint64_t kFreshUnitTicks = kSixteenMicroseconds;

struct LoneUnitSeen {
    KivLane *lane;
    uint32 puts;
    uint64_t since;
};
static __thread LoneUnitSeen loneUnitSeen __attribute__((tls_model("initial-exec"))) = {nullptr, 0, 0};

static bool just_put_alone(KivLane *victim) {
    if (kiv_load(victim->numReady, std::memory_order_acquire) != 1) return false;
    const uint32 puts = kiv_load(victim->puts, std::memory_order_relaxed);
    const uint64_t now = __rdtsc();
    LoneUnitSeen &seen = loneUnitSeen;
    if (seen.lane == victim && seen.puts == puts) return now - seen.since < kFreshUnitTicks;
    if (seen.lane == nullptr || now - seen.since >= kFreshUnitTicks) seen = LoneUnitSeen{victim, puts, now};
    return true;
}

static bool32 steal_from(KivLanes *lanes, KivLane *victim, AnimSlot *slot) {
    if (just_put_alone(victim)) return 0;
    LaneStealer stealer = kiv_load(lanes->stealer, std::memory_order_acquire);
    return stealer != nullptr ? steal_a_share(lanes, victim, stealer, slot) : assign_from_lane(lanes, victim, slot, 1);
}

// A core that has run dry and found nothing to steal looks at other cores'
// lanes again only 16 us later.  Work of its own usually comes back within
// that time (its spawner's next batch, a join that completes), and every
// steal moves records that the victim's core made across cores: with a look
// on every pass, fan-outs on 8 cores moved so many tasks back and forth that
// they ran at two thirds of the speed.  A thief that found work looks again
// as soon as it is dry: held to the interval as well, cores of an 8-core
// fan-out that lived on stolen work sat idle 16 us for every few
// microseconds of it (a third of their time, against a sixth now).  A steal
// takes half a lane, so spreading a burst over the cores still takes only a
// few of them.
constexpr uint64_t kStealIntervalTicks = kSixteenMicroseconds;

// And a core that has just run dry waits 40 us before its first look.  Its
// own work is often only out on another core for a moment (the share of its
// spawner's batch that a thief took, a partner's answer); taking another
// core's work at once made each victim of a steal a thief in turn, and the
// records of stolen tasks crossed cores again.  The 8-core fan-out ran 8 %
// faster, the 2-core one 5 % (the middle of 8 runs alternating with and
// without).
constexpr uint64_t kDryBeforeStealTicks = 96000;

bool32 kiv_lanes_steal(AnimSlot *slot) {
    KivCoreState *core = kiv_this_core_state();
    const uint64_t now = __rdtsc();
    if (core->drySince == 0) kiv_store(core->drySince, now, std::memory_order_relaxed);
    if (now - core->drySince < kDryBeforeStealTicks) return 0;
    if (now - core->lastStealAt < kStealIntervalTicks) return 0;
    TopEnv *env = _KivTopEnv;
    const int32 num = kiv_load(env->numProcesses, std::memory_order_acquire);
    for (int32 i = 0; i < num; ++i) {
        KivProcess *process = kiv_load(env->processes[i], std::memory_order_acquire);
        if (process == nullptr || kiv_process_has_ended(process)) continue;
        if (for_each_lane(process, [&](KivLanes *lanes, KivLane *lane) {
                return lane != this_cores_lane(lanes) && steal_from(lanes, lane, slot);
            })) {
            core->lastStealAt = 0;
            return 1;
        }
    }
    core->lastStealAt = now;
    return 0;
}

// Round from the core after the one this thread chose last (at first, after
// this core), so that a burst of new slaves goes to as many dry cores, and
// bursts from several cores do not all begin at the same one.
static __thread int32 lastDryChosen __attribute__((tls_model("initial-exec"))) = -1;

// A core chosen for a new slave looks dry again as soon as that slave waits
// (a receiver waiting for its first message), and its lane is empty until
// the handling that chose it is over: without a claim, cores placing at
// the same moment chose the same dry core, and pairs of processes that
// started together shared one core while another stayed idle (one process
// per core on 8 cores: two pairs on a core in nearly every round).  The
// claim holds for this long, which covers a new pair's first exchange.
constexpr uint64_t kChosenClaimTicks = 120000; // 50 us at 2.4 GHz

static bool claim(KivCoreState *state, uint64_t now) {
    uint64_t chosenAt = kiv_load(state->chosenAt, std::memory_order_relaxed);
    return now - chosenAt >= kChosenClaimTicks &&
           std::atomic_ref<uint64_t>(state->chosenAt).compare_exchange_strong(chosenAt, now, std::memory_order_relaxed);
}

int32 kiv_lane_of_a_dry_core(KivLangEnv *proto) {
    KivLanes *lanes = kiv_lanes_of(proto);
    if (lanes == nullptr) return -1;
    const int32 num = lanes->numLanes;
    const int32 mine = kiv_this_core();
    if (kiv_load(lanes->lane[mine]->numReady, std::memory_order_relaxed) == 0) return -1;
    const int32 from = lastDryChosen < 0 ? mine : lastDryChosen;
    const uint64_t now = __rdtsc();
    for (int32 n = 1; n <= num; ++n) {
        const int32 core = (from + n) % num;
        KivCoreState *state = kiv_core_state(core);
        if (core == mine || kiv_load(state->drySince, std::memory_order_relaxed) == 0) continue;
        if (kiv_core_rests(state)) continue;
        if (kiv_load(lanes->lane[core]->numReady, std::memory_order_relaxed) != 0) continue;
        if (!claim(state, now)) continue;
        lastDryChosen = core;
        return core;
    }
    return -1;
}

bool kiv_lanes_have_work(KivProcess *process) {
    return for_each_lane(process, [](KivLanes *, KivLane *lane) {
        return kiv_load(lane->numReady, std::memory_order_acquire) != 0;
    });
}

// ---- teardown -----------------------------------------------------------------------

__thread KivLangEnv *kivDeferredTeardowns __attribute__((tls_model("initial-exec"))) = nullptr;

void kiv_defer_lane_lang_teardown(KivLangEnv *proto) {
    KivProcessExt *pext = kiv_process_ext(proto->processEnvIsIn);
    kiv_remove_published(pext->laneLangs, pext->numLaneLangs, proto);
    __atomic_fetch_add(&kivLaneLangsLeft, 1, __ATOMIC_SEQ_CST);
    kiv_lang_env_ext(proto)->nextDeferred = kivDeferredTeardowns;
    kivDeferredTeardowns = proto;
}

static __thread KivProcess *deferredEndNotices __attribute__((tls_model("initial-exec"))) = nullptr;

bool kiv_defer_end_notice(KivProcess *process) {
    if (kivDeferredTeardowns == nullptr) return false;
    kiv_process_ext(process)->nextEndNotice = deferredEndNotices;
    deferredEndNotices = process;
    return true;
}

void kiv_run_deferred_teardowns_now() {
    kiv_wait_until_no_master_sees(nullptr);
    while (KivLangEnv *proto = kivDeferredTeardowns) {
        KivLangEnvExt *ext = kiv_lang_env_ext(proto);
        kivDeferredTeardowns = ext->nextDeferred;
        kiv_require_shutdown_hdlr(proto);
        proto->shutdownHdlr(kiv_lang_part_of(proto));
        KivLanes *lanes = ext->lanes;
        for (int32 c = 0; c < lanes->numLanes; ++c) std::free(lanes->lane[c]);
        Kiv_int__free(lanes->lane);
        Kiv_int__free(lanes);
        kiv_free_lang_env_block(proto);
    }
    if (deferredEndNotices == nullptr) return;
    KivCoreState *core = kiv_this_core_state();
    kiv_master_pass_begins(core);
    while (KivProcess *process = deferredEndNotices) {
        deferredEndNotices = kiv_process_ext(process)->nextEndNotice;
        kiv_notify_process_end(process);
    }
    kiv_master_pass_ends(core);
}
