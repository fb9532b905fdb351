// The animation master: run by a core controller for its slot, between two
// stretches of the slot's slave.  It takes up what the slave left
// (dispatching its request under the locks the request needs) and, when
// the slot needs work, has a process with ready work fill it through its
// languages' assigners, under that process's lock.
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__locks.h"
#include "Kiv__core_state.h"
#include "Kiv__parking.h"
#include "Kiv__registry.h"
#include "Kiv__process.h"
#include "Kiv__lang_env_ext.h"
#include "Kiv__lanes.h"
#include "Kiv__work_counts.h"
#include "Kiv__plugin_checks.h"
#include "Kiv__requests_here.h"
#include "Kiv__trace.h"

static void dispatch(KivReqst *req, SlaveVP *slave, KivLangEnv *proto) {
    switch (req->reqType) {
    case TaskCreate: KivHandle__CreateTask(req, slave); break;
    case TaskEnd: KivHandle__EndTask(req, slave); break;
    case SlvCreate: KivHandle__CreateSlave(req, slave); break;
    case SlvDissipate: KivHandle__EndSlave(req, slave); break;
    case Language:
        // A language the process does not hold ends the program with a message.
        req->handler(req->langReq, slave,
                     kiv_lang_part_of(proto != nullptr ? proto : kiv_started_lang(slave, req->langMagicNumber)));
        break;
    case Service: KivHandle__ServiceReq(slave); break;
    case Hardware:
    case IO:
    case OSCall: Kiv_int__throw_exception("Not implemented", slave, nullptr);
    case LangShutdown: KivHandle__LangShutdown(req, slave); break;
    default: break; // no sender sends the other kinds
    }
}

// A slave whose process ended while it ran: its languages are gone, so none
// of its requests is handled.  A slot task slave stays its core's; any
// other slave is recycled, after its last write here: from the recycle
// queue another core may make it a slot slave or a new slave at once.
static void drop_slave_of_ended_process(SlaveVP *slave) {
    kiv_take_process_ended_mark(slave); // the end may have marked it meanwhile
    slave->animSlotAssignedTo = nullptr;
    if (slave->typeOfVP != SlotTaskSlv) Kiv_int__recycle_slaveVP(slave);
}

// Handles the request under the process's lock, and under the global lock
// as well for a language that has not declared its state per process.
// The slot shows a slave only while it is the core's to run: once the
// master takes it up, its request may hand it to another core (or recycle
// it into another process), and neither the end of a process nor a check
// made under a process's lock may find it in two slots.
static void clear_slot(AnimSlot *slot) {
    kiv_store(slot->slaveAssignedToSlot, _KivTopEnv->idleSlv[slot->coreSlotIsOn], std::memory_order_release);
}

static bool32 assign_work(KivProcess *process, AnimSlot *slot);
static bool32 refill_under_lock(KivProcess *process, AnimSlot *slot);

// Answers whether the slot was refilled from the process meanwhile.
static bool32 handle_under_process_lock(KivReqst *req, SlaveVP *slave, KivProcess *process, AnimSlot *slot) {
    KivProcessLockScope processLock(process);
    if (kiv_process_has_ended(process)) {
        drop_slave_of_ended_process(slave);
        return 0;
    }
    KivLangEnv *proto = kiv_proto_lang_env_in(process, req->langMagicNumber);
    if (kiv_lang_state_is_per_process(proto)) {
        dispatch(req, slave, proto);
    } else {
        KivGlobalLockScope globalLock;
        dispatch(req, slave, proto);
    }
    return refill_under_lock(process, slot);
}

// The creator of a slave in a language with lanes goes on at once in its
// slot, as a slave does after a request handled on its own stack, and the
// new slave waits in a lane (its language may have put it into a dry
// core's, Kiv_PI__make_slave_ready_on_a_dry_core) for that lane's core or a
// thief.  Behind the
// slaves already there, the creator of a fan-out's spawners waited for a
// thief to take it to another core between every two spawners it made, and
// its spawners piled up on the cores it passed.  Within the bound of
// refills in a row, so that other processes and the pass's other duties
// are served.
static SlaveVP *creator_going_on(const KivReqst *req, SlaveVP *slave) {
    if (req->reqType != SlvCreate || slave->typeOfVP == SlotTaskSlv) return nullptr;
    return kiv_this_core_state()->refillsInARow < kKivMaxRefillsInARow ? slave : nullptr;
}

// Answers the process whose request was handled (the master refills the
// slot from it first), or null; *refilled says whether it has already.
static KivProcess *take_up_slave(AnimSlot *slot, bool32 *refilled) {
    kiv_store(slot->workIsDone, 0);
    slot->needsWorkAssigned = 1;
    SlaveVP *slave = kiv_load(slot->slaveAssignedToSlot, std::memory_order_acquire);
    switch (slave->typeOfVP) {
    case IdleVP: return nullptr;
    case ShutdownVP:
        // The thread ends here: its pass must not hold up those who wait
        // for every pass to end.
        kiv_master_pass_ends(kiv_this_core_state());
        kiv_observe_core_ends();
        terminateCoreCtlr(slave);
        return nullptr;
    default: break;
    }
    clear_slot(slot);
    // A slave whose process ended while it ran on this core: its process's
    // record may be given back already, so only the slave's mark is read.
    const bool ended = kiv_take_process_ended_mark(slave);
    KivProcess *process = slave->processSlaveIsIn;
    // A slave leaving its stack had its request handled there already.
    // Another core may enter it once that is noted: nothing more of it is
    // read below but on the paths that own it.
    const bool handledHere = kiv_load(kiv_slave_ext(slave)->leavingStack);
    KivReqst *req = handledHere ? nullptr : slave->request;
    kiv_note_slave_left_stack(slave);
    if (ended) {
        drop_slave_of_ended_process(slave);
        return nullptr;
    }
    kiv_stat_request(req != nullptr ? req->reqType : 0);
    if (req == nullptr) return process; // suspended without a request: nothing to hand on
    if (slave->typeOfVP == SlotTaskSlv && req->reqType != TaskEnd) Kiv_int__replace_with_new_slot_slv(slave);
    SlaveVP *creator = creator_going_on(req, slave);
    kiv_lane_hold_back();
    if (KivLangEnv *laneLang = kiv_core_local_lang(process, req)) {
        // The process may end on another core meanwhile: its languages
        // with lanes stay until this pass is over.
        if (kiv_process_has_ended(process))
            drop_slave_of_ended_process(slave);
        else
            kiv_handle_core_local(req, slave, laneLang, &dispatch);
    } else {
        *refilled = handle_under_process_lock(req, slave, process, slot);
    }
    if (kiv_lane_release_held(creator)) {
        Kiv_int__put_slave_into_slot(creator, slot);
        kiv_this_core_state()->refillsInARow += 1;
        *refilled = 1;
    }
    return process;
}

// Starts from idx and goes round the table; leaves idx at the process
// picked, storing it only when it changes.
static KivProcess *pick_a_process(int32 &idx) {
    TopEnv *env = _KivTopEnv;
    const int32 num = kiv_load(env->numProcesses);
    for (int32 n = 0; n < num; ++n) {
        int32 i = (idx + n) % num;
        KivProcess *process = kiv_load(env->processes[i], std::memory_order_acquire);
        if (process != nullptr && kiv_load(process->numEnvsWithWork) != 0) {
            if (idx != i) idx = i;
            return process;
        }
    }
    return nullptr;
}

// Under the process's lock.
static bool32 assign_work(KivProcess *process, AnimSlot *slot) {
    if (process->overrideAssigner != nullptr) {
        if (process->numEnvsWithWork == 0) return 0;
        process->overrideAssigner(process, slot);
        return 1;
    }
    for (int32 i = 0; i < process->numLangEnvs; ++i) {
        KivLangEnv *proto = process->protoLangEnvsList[i];
        if (proto->numReadyWork < 1) continue;
        // The first language with ready work answers for the slot alone.
        bool32 placed;
        const uint32 before = kivHere.placements;
        if (kiv_lang_state_is_per_process(proto)) {
            placed = proto->workAssigner(kiv_lang_part_of(proto), slot) != 0;
        } else {
            KivGlobalLockScope globalLock;
            placed = proto->workAssigner(kiv_lang_part_of(proto), slot) != 0;
        }
        kiv_require_assigner_answer(proto->langMagicNumber, before, placed);
        if (!placed) return 0;
        kiv_work_assigned(proto);
        // Work is left for another core: a resting one may take it.
        if (process->numEnvsWithWork != 0) kiv_wake_a_core();
        return 1;
    }
    return 0;
}

static bool32 assign_from(KivProcess *process, AnimSlot *slot) {
    if (kiv_lanes_assign(process, slot)) return 1;
    if (kiv_load(process->numEnvsWithWork) == 0) return 0;
    KivProcessLockScope processLock(process);
    return !kiv_process_has_ended(process) && assign_work(process, slot);
}

extern "C" KIV_API KivProcess *pickAProcess(AnimSlot *) { return pick_a_process(_KivTopEnv->currProcessIdx); }

extern "C" KIV_API bool32 assignWork(KivProcess *process, AnimSlot *slot) {
    KivProcessLockScope processLock(process);
    return assign_work(process, slot);
}


// The refill from the process just served, while the lock taken for its
// request is still held: one acquisition serves both.  Not for a process
// with lanes, whose units made ready by the request are still held back.
static bool32 refill_under_lock(KivProcess *process, AnimSlot *slot) {
    KivCoreState *core = kiv_this_core_state();
    if (core->refillsInARow >= kKivMaxRefillsInARow || slot->needsWorkAssigned == 0) return 0;
    if (kiv_process_has_ended(process) || kiv_process_ext(process)->numLaneLangs != 0) return 0;
    if (process->numEnvsWithWork == 0 || !assign_work(process, slot)) return 0;
    core->refillsInARow += 1;
    return 1;
}

// Whether a core other than this one has found no work of its own: it
// rests, or looks for work, and will take what any core may take.
static bool another_core_is_idle() {
    const int32 mine = kiv_this_core();
    const int32 num = _KivTopEnv->num_cores;
    for (int32 core = 0; core < num; ++core)
        if (core != mine && kiv_load(kiv_core_state(core)->drySince, std::memory_order_relaxed) != 0) return true;
    return false;
}

// Then the others, round robin from after this core's last pick (the last
// pick itself last), this core's lanes of each first; last, work stolen
// from other cores' lanes.
//
// A core that leaves the process it served for its turn round the table
// while it still has that process's work takes only units of the other
// processes' lanes on this core if another core is idle: work that any
// core may take (a new process's seed) is left to the idle one, woken for
// it if it rests.  Taken here, a seed started its process's slaves beside
// the served process's (one process per core on 8 cores: two of them on
// one core in most rounds, while another core rested).
static bool32 find_work(KivProcess *served, AnimSlot *slot) {
    KivCoreState *core = kiv_this_core_state();
    if (served != nullptr && core->refillsInARow < kKivMaxRefillsInARow && !kiv_process_has_ended(served) &&
        assign_from(served, slot)) {
        core->refillsInARow += 1;
        return 1;
    }
    const bool turn = served != nullptr && core->refillsInARow >= kKivMaxRefillsInARow;
    core->refillsInARow = 0;
    const bool onlyLanes = turn && another_core_is_idle();
    bool leftWork = false;
    bool32 found = 0;
    TopEnv *env = _KivTopEnv;
    const int32 num = kiv_load(env->numProcesses);
    for (int32 n = 1; n <= num && !found; ++n) {
        const int32 i = (core->processIdx + n) % num;
        KivProcess *process = kiv_load(env->processes[i], std::memory_order_acquire);
        if (process == nullptr) continue;
        if (onlyLanes && process != served) {
            found = kiv_lanes_assign(process, slot);
            leftWork = leftWork || (!found && kiv_load(process->numEnvsWithWork) != 0);
        } else {
            found = assign_from(process, slot);
        }
        if (found) core->processIdx = i;
    }
    if (leftWork) kiv_wake_a_core();
    return found || kiv_lanes_steal(slot);
}

static bool32 serve_slot(AnimSlot *slot) {
    bool32 refilled = 0;
    KivProcess *served = kiv_load(slot->workIsDone) != 0 ? take_up_slave(slot, &refilled) : nullptr;
    // Work placed and not yet run: a task slave that went on in its lane
    // left the slave the lane gave it.
    if (refilled || slot->needsWorkAssigned == 0) return 1;
    bool32 didAssignWork = find_work(served, slot);
    // A core only ever comes back from dry through here.
    if (didAssignWork) kiv_note_not_dry(kiv_this_core_state());
    if (!didAssignWork)
        kiv_store(slot->slaveAssignedToSlot, _KivTopEnv->idleSlv[slot->coreSlotIsOn], std::memory_order_release);
    return didAssignWork;
}

extern "C" KIV_API bool32 masterFunction(AnimSlot *slot) {
    KivCoreState *core = kiv_this_core_state();
    kiv_master_pass_begins(core);
    bool32 didAssignWork = serve_slot(slot);
    kiv_master_pass_ends(core);
    kiv_run_deferred_teardowns();
    return didAssignWork;
}
