// Internal: lanes, the per-core parts of a language that opts in.
//
// Each core has a lane per such language and process: the runtime's prolog
// (a spin lock, the ready units the language's part holds, the tasks
// counted on this core) followed by the language's part.  The lock is taken
// only around the runtime's own short steps (make ready, assign, steal,
// count), never while a handler runs, and nothing else is taken under it.
// Core-local handlers run on the requesting core without the process's lock;
// they share with other cores only what the language synchronises itself.
// A language with lanes is torn down only once no master pass can still see
// it (Kiv__core_state.h).
#ifndef KIV__LANES_H
#define KIV__LANES_H

#include "Kiv__structs__int.h"
#include "Kiv__lang_env_ext.h"
#include "Kiv__locks.h"
#include "Kiv__process.h"
#include "Kiv__here.h"

struct KivLane {
    int32 lock;
    int32 numReady;  // written under the lock, read without it by stealers
    int32 liveTasks; // tasks of the language counted on this core, made minus ended
    uint32 puts;     // units put in so far: tells stealers whether a lone unit is the one they saw
    int32 core;      // whose lane it is
    int8 pad[108];
};
static_assert(sizeof(KivLane) == 128);

struct KivLanes {
    LaneAssigner assigner;
    int32 magicNum; // the language's, for the assigner's checks
    LaneStealer stealer; // or null: a steal takes one unit
    int32 numLanes;
    KivLane **lane;
};

inline KivLanes *kiv_lanes_of(KivLangEnv *proto) {
    return proto == nullptr ? nullptr : kiv_lang_env_ext(proto)->lanes;
}

// A filter over every handler ever registered as core-local, by a bit of
// its address: a request whose handler's bit is clear is handled as usual
// without a look at its process's languages.  Bits are only ever added.
extern uint64_t kivCoreLocalHandlerBits;
inline uint64_t kiv_handler_bit(const void *handler) {
    return uint64_t{1} << ((reinterpret_cast<uintptr_t>(handler) >> 4) & 63);
}
inline void *kiv_handler_of(const KivReqst *req) {
    switch (req->reqType) {
    case TaskCreate: return reinterpret_cast<void *>(req->createHdlr);
    case TaskEnd:
    case Language: return reinterpret_cast<void *>(req->handler);
    default: return nullptr;
    }
}
// Senders name their handler themselves, with no look at the record's kind.
inline bool kiv_may_be_core_local_handler(const void *handler) {
    return handler != nullptr && (__atomic_load_n(&kivCoreLocalHandlerBits, __ATOMIC_ACQUIRE) & kiv_handler_bit(handler)) != 0;
}

// The language with lanes whose core-local handler the request names, or
// null.  Read without the process's lock, inside a pass of this core's
// master.  Each thread keeps its last answer for each of a few groups of
// handlers (by a few bits of their address): it holds while no language
// with lanes has left any process since (a count of such leavings, read
// inside the pass, so that a language leaving after it is still seen whole
// until the pass ends).
struct KivCoreLocalHit {
    KivProcess *process;
    void *handler;
    int32 magicNum;
    uint32 laneLangsLeft;
    KivLangEnv *proto;
};
constexpr int kKivCoreLocalHits = 8;
extern __thread KivCoreLocalHit kivCoreLocalHits[kKivCoreLocalHits] __attribute__((tls_model("initial-exec")));
inline KivCoreLocalHit &kiv_core_local_hit(const void *handler) {
    return kivCoreLocalHits[(reinterpret_cast<uintptr_t>(handler) >> 4) % kKivCoreLocalHits];
}
extern uint32 kivLaneLangsLeft;
KivLangEnv *kiv_look_up_core_local_lang_slowly(KivProcess *process, int32 magicNum, void *handler);
// handler is the request's (kiv_handler_of), magicNum its language's.
inline KivLangEnv *kiv_look_up_core_local_lang(KivProcess *process, int32 magicNum, void *handler) {
    const KivCoreLocalHit &hit = kiv_core_local_hit(handler);
    if (hit.process == process && hit.handler == handler && hit.magicNum == magicNum &&
        hit.laneLangsLeft == __atomic_load_n(&kivLaneLangsLeft, __ATOMIC_ACQUIRE))
        return hit.proto;
    return kiv_look_up_core_local_lang_slowly(process, magicNum, handler);
}
// A process without languages with lanes (most) answers before the filter.
inline KivLangEnv *kiv_core_local_lang(KivProcess *process, KivReqst *req) {
    if (kiv_load(kiv_process_ext(process)->numLaneLangs, std::memory_order_acquire) == 0) return nullptr;
    void *handler = kiv_handler_of(req);
    return kiv_may_be_core_local_handler(handler) ? kiv_look_up_core_local_lang(process, req->langMagicNumber, handler)
                                                  : nullptr;
}
// The language whose core-local request this thread handles, or null.
inline KivLangEnv *kiv_core_local_lang_here() { return kivHere.coreLocalLang; }
// Handles the request on this core without the process's lock.
template <typename Dispatch>
inline void kiv_handle_core_local(KivReqst *req, SlaveVP *slave, KivLangEnv *proto, Dispatch dispatch) {
    kivHere.coreLocalLang = proto;
    dispatch(req, slave, proto);
    kivHere.coreLocalLang = nullptr;
}

// Puts a slave or a task into this core's lane, through the language's
// make-ready callback.  While the master handles a request, and while a
// create request is handled on its requester's stack, units made ready into
// lanes are held back until the handling is over (kiv_lane_release_held):
// once in a lane, another core may take a unit at once, and the handling
// still reads the requester's request, in its frame, and fills in what it
// made.  A language request or a task's end handled on the requester's
// stack reads nothing of them after its handler.
// laneCore: the core whose lane takes it, -1 for this core's.  A requester
// that goes on instead (kiv_resumed_here) is never put.
void kiv_lane_made_ready(KivLangEnv *proto, SlaveVP *slave, void *task, int32 laneCore);
// keep: a slave to leave out of its lane if it is among them, for the
// caller to place; answers whether it was.
bool kiv_lane_release_held_units(SlaveVP *keep);
inline void kiv_lane_hold_back() { kivHere.numHeldUnits = 0; }
inline bool kiv_lane_release_held(SlaveVP *keep = nullptr) {
    if (kivHere.numHeldUnits > 0) return kiv_lane_release_held_units(keep);
    kivHere.numHeldUnits = -1;
    return false;
}
// A task made outside any request (Kiv_WL__make_task_ready_here): counted
// on this core's lane and put there in one hold of its lock.
void kiv_lane_put_new_task(KivLangEnv *proto, void *task);
// A task counted on this core's lane, made or ended.
void kiv_lane_task_made(KivLangEnv *proto);
void kiv_lane_task_ended(KivLangEnv *proto);
// The task of a core-local create request is counted in the same hold of
// the lane's lock as its put there, which makes it visible to other cores:
// armed before the create handler runs, the count goes with the first task
// of the language put (or held back) on this thread since; if none was,
// kiv_lane_count_task_unless_put counts it after the handler.  Whatever
// task takes it, the counts made add up to the tasks made, and none is
// visible uncounted.
inline void kiv_lane_count_task_at_put(KivLangEnv *proto) { kivHere.taskToCountAtPut = proto; }
void kiv_lane_count_task_unless_put(KivLangEnv *proto);
// Counts the end on this core's lane unless it may be the process's or the
// language's last live work (nothing else live in the process, or a slave
// waits for the language's work): answers false then, counting nothing, and
// the caller counts it under the process's lock, where it is looked at.
bool kiv_lane_task_ended_if_not_last(KivLangEnv *proto);
// The same, and then, when mayAssign and the end was counted, the lane's
// next unit into the slot, in one hold of the lane's lock.
struct KivLaneEndAndAssign {
    bool counted;
    bool32 placed;
};
KivLaneEndAndAssign kiv_lane_task_ended_and_assign(KivLangEnv *proto, AnimSlot *slot, bool mayAssign);
// The end of a task that the lane could not count (it may be the last), under
// the process's lock (AnimationMaster_handlers.cpp).
void kiv_lane_task_ended_slowly(KivProcess *process, KivLangEnv *proto, SlaveVP *toRecycle);
// Under the process's lock: the tasks counted on all lanes of the language,
// or of all the process's languages with lanes.  Every lane's lock at once,
// so that the sum is one moment's.
inline int32 kiv_lane_tasks_of(KivLangEnv *proto) {
    KivLanes *lanes = kiv_lanes_of(proto);
    if (lanes == nullptr) return 0;
    for (int32 c = 0; c < lanes->numLanes; ++c) kiv_spin_lock(lanes->lane[c]->lock);
    int32 sum = 0;
    for (int32 c = 0; c < lanes->numLanes; ++c) sum += lanes->lane[c]->liveTasks;
    for (int32 c = 0; c < lanes->numLanes; ++c) kiv_spin_unlock(lanes->lane[c]->lock);
    return sum;
}

inline int32 kiv_lane_tasks_in(KivProcess *process) {
    KivProcessExt *pext = kiv_process_ext(process);
    int32 sum = 0;
    for (int32 i = 0; i < pext->numLaneLangs; ++i) sum += kiv_lane_tasks_of(pext->laneLangs[i]);
    return sum;
}

// Fills the slot from this core's lanes of the process, or from another
// core's lane of any process (stealing).
bool32 kiv_lanes_assign(KivProcess *process, AnimSlot *slot);
bool32 kiv_lanes_steal(AnimSlot *slot);
// From this core's lane of the one language.
bool32 kiv_lane_assign(KivLangEnv *proto, AnimSlot *slot);
// While this core's lane of the language holds ready work: a core other
// than this one whose master has found no work of its own and whose lane is
// empty, which does not rest (waking it costs more than the wait here) and
// which no core chose so in the last 50 us; claimed for the caller.
// Otherwise -1 (also for a language without lanes).
int32 kiv_lane_of_a_dry_core(KivLangEnv *proto);
// Whether a lane of the process holds ready work (for a resting core).
bool kiv_lanes_have_work(KivProcess *process);

// The language leaves its process (under the process's lock): it is taken
// out of the process's list at once and torn down (shutdown handler, lanes,
// block) once no master pass can see it, by kiv_run_deferred_teardowns.
void kiv_defer_lane_lang_teardown(KivLangEnv *proto);
// When this thread has such teardowns to come, the end of the process is
// told to its waiters after them (answers true), so that what the languages
// hold is released when a waiter returns.
bool kiv_defer_end_notice(KivProcess *process);
// Outside any pass.
extern __thread KivLangEnv *kivDeferredTeardowns __attribute__((tls_model("initial-exec")));
void kiv_run_deferred_teardowns_now();
inline void kiv_run_deferred_teardowns() {
    if (kivDeferredTeardowns != nullptr) kiv_run_deferred_teardowns_now();
}

#endif
