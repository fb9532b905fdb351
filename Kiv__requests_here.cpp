// Core-local requests handled on the requesting slave's stack
// (Kiv__requests_here.h).
#include "Kiv__requests_here.h"
#include "Kiv__core_state.h"
#include "Kiv__fatal.h"
#include "Kiv__lanes.h"
#include "Kiv__plugin_checks.h"
#include "Kiv__process.h"
#include "Kiv__registry.h"
#include "Kiv__trace.h"

__thread KivHere kivHere __attribute__((tls_model("initial-exec")));

namespace {
// The kinds that may_go_here lets through; a task's end has a path of its
// own (end_task_here).
void dispatch_here(KivReqst *req, SlaveVP *slave, KivLangEnv *proto) {
    if (req->reqType == TaskCreate)
        KivHandle__CreateTask(req, slave);
    else
        req->handler(req->langReq, slave, kiv_lang_part_of(proto));
}

// The language with lanes whose core-local handler a request names, with
// a pass of this core's master begun, or null with none.  The pass is begun
// before the process is read, as the master's own: an ended process's
// record is given back only after every pass that may see it.  The core
// controller's master is not in one now.
// Inside a pass: the slave's mark, or its process's record.
inline bool process_ended_under(SlaveVP *slave) {
    return kiv_load(kiv_slave_ext(slave)->processEndedUnder) || kiv_process_has_ended(slave->processSlaveIsIn);
}

[[gnu::always_inline]] inline KivLangEnv *begin_pass_here(int32 magicNum, SlaveVP *slave, void *handler,
                                                         KivCoreState *core) {
    kiv_master_pass_begins(core);
    KivLangEnv *laneLang = nullptr;
    if (!process_ended_under(slave))
        laneLang = kiv_look_up_core_local_lang(slave->processSlaveIsIn, magicNum, handler); // the filter passed already
    if (laneLang == nullptr) kiv_master_pass_ends(core);
    return laneLang;
}

// Handles the request on the slave's stack.  The units a create request
// makes ready are held back until it is over: the runtime fills in the new
// task after the language's handler.  A language request's go into their
// lanes at once (the handler touches them no more, Kiv.h): holding back the
// partner of every message cost some 7 % of a pair's time on 2 cores.
[[gnu::always_inline]] inline void handle_here(KivReqst *req, SlaveVP *slave, KivLangEnv *laneLang) {
    kiv_observe_request_here(req->reqType, req->langMagicNumber);
    slave->request = req;
    const bool holdBack = req->reqType == TaskCreate;
    if (holdBack) kiv_lane_hold_back();
    kiv_handle_core_local(req, slave, laneLang, &dispatch_here);
    if (holdBack) kiv_lane_release_held();
}

// Out of line, so that the path on which the slave goes on saves no
// registers for the switch.  The request stays hung on the slave while it
// waits, for those who look (debuggers, the state report); the master,
// seeing the stack being left, hands it on to nobody and fills the slot.
[[gnu::noinline]] void leave_stack(SlaveVP *slave, AnimSlot *slot) {
    kiv_store(slot->workIsDone, 1);
    kiv_switch_to_core_ctlr(slave);
}

// The lane's next unit takes the slot there and then, as the master's
// refill from the process just served would, within the same bound of
// refills in a row, which keeps other processes, timers and I/O served.
bool may_refill(KivCoreState *core, KivProcess *process) {
    return core->refillsInARow < kKivMaxRefillsInARow && !kiv_process_has_ended(process);
}

bool counted_refill(KivCoreState *core, bool placed) {
    if (placed) core->refillsInARow += 1;
    return placed;
}

bool refill_from_lane(KivCoreState *core, KivProcess *process, KivLangEnv *laneLang, AnimSlot *slot) {
    return counted_refill(core, may_refill(core, process) && kiv_lane_assign(laneLang, slot));
}

// A slave that stops hands its slot to the unit refilled into it, with no
// pass of the core's master in between: its core controller only notes that
// it has left its stack (kiv_note_handed_over_slave) and switches into what
// the slot holds.
[[gnu::noinline]] void leave_stack_handed_over(SlaveVP *slave, KivCoreState *core) {
    core->handedOver = slave;
    kiv_switch_to_core_ctlr(slave);
}

// The task's end is counted in the same hold of the lane's lock as the
// assignment of the next unit; the end that may be the last is counted
// under the process's lock.
bool end_and_take_next(KivCoreState *core, KivProcess *process, KivLangEnv *laneLang, AnimSlot *slot) {
    const KivLaneEndAndAssign done = kiv_lane_task_ended_and_assign(laneLang, slot, may_refill(core, process));
    if (done.counted) return counted_refill(core, done.placed);
    kiv_lane_task_ended_slowly(process, laneLang, nullptr);
    return refill_from_lane(core, process, laneLang, slot);
}

// Requests whose requester goes on living: the end of a task or a slave
// belongs to the master, which recycles it or refills its slot.  A task on
// its core's task slave goes on there only when it is the language's own:
// records another language made for it would stay in the task slave, which
// the next task reuses.
bool may_go_here(const KivReqst *req, SlaveVP *slave) {
    if ((req->reqType != TaskCreate && req->reqType != Language) || req->nextReqst != nullptr) return false;
    return slave->typeOfVP != SlotTaskSlv ||
           kiv_collection_lookup(req->langMagicNumber, reinterpret_cast<KivCollElem **>(slave->metaTasks)) != nullptr;
}
} // namespace

bool kiv_handle_core_local_request_here(KivReqst *req, SlaveVP *slave, void *handler) {
    if (!may_go_here(req, slave)) return false;
    KivCoreState *core = kiv_this_core_state();
    KivLangEnv *laneLang = begin_pass_here(req->langMagicNumber, slave, handler, core);
    if (laneLang == nullptr) return false;
    // Once the handler has filed the slave, another core may make it ready
    // and place it, rewriting its slot fields: this core's are kept here.
    AnimSlot *slot = slave->animSlotAssignedTo;
    KivProcess *process = slave->processSlaveIsIn;
    kiv_store(kiv_slave_ext(slave)->leavingStack, true, std::memory_order_relaxed);
    kivHere.requester = slave;
    kivHere.resumed = false;
    handle_here(req, slave, laneLang);
    kivHere.requester = nullptr;
    const bool goesOn = kivHere.resumed;
    if (!goesOn && slave->typeOfVP == SlotTaskSlv) kiv_replace_slot_slave(slave, slot);
    const bool handedOver = !goesOn && refill_from_lane(core, process, laneLang, slot);
    kiv_master_pass_ends(core);
    if (handedOver) {
        leave_stack_handed_over(slave, core);
    } else if (!goesOn) {
        leave_stack(slave, slot);
    } else {
        kiv_store(kiv_slave_ext(slave)->leavingStack, false, std::memory_order_relaxed);
    }
    slave->request = nullptr;
    return true;
}

// Within the pass, so that the process's record is still there to look at.
[[noreturn, gnu::noinline]] static void no_core_local_create_handler(SlaveVP *slave, int32 magicNum) {
    {
        KivProcessLockScope processLock(slave->processSlaveIsIn);
        kiv_started_lang(slave, magicNum);
    }
    kiv_fatal("Kiv_WL__make_task_ready_here: language 0x%x has no lanes with that core-local create handler in "
              "this process\n",
              static_cast<unsigned>(magicNum));
}

// What the language's core-local create handler would do with the task once
// made, done in the slave that made it: no request, no hold-back (the
// spawner does not wait), one hold of the lane's lock.
extern "C" KIV_API void Kiv_WL__make_task_ready_here(void *langMetaTask, BirthFnPtr birthFn, void *initData,
                                                     int32 *taskID, CreateHandler handler, SlaveVP *animSlv,
                                                     int32 magicNum) {
    KivCoreState *core = kiv_this_core_state();
    kiv_master_pass_begins(core);
    KivProcess *process = animSlv->processSlaveIsIn;
    // No filter first: the handler named is expected to be core-local, and
    // the slow look-up answers null for one that is not.  The process may
    // end on another core between the two looks, its languages leaving it
    // (the look-up then finds none, and its table of languages is gone):
    // ended is looked at again after a look-up that found nothing.
    KivLangEnv *laneLang = process_ended_under(animSlv)
                               ? nullptr
                               : kiv_look_up_core_local_lang(process, magicNum, reinterpret_cast<void *>(handler));
    if (laneLang == nullptr && process_ended_under(animSlv)) {
        kiv_master_pass_ends(core);
        kiv_drop_task_of_ended_process(langMetaTask, animSlv, magicNum);
    }
    if (laneLang == nullptr) no_core_local_create_handler(animSlv, magicNum);
    kiv_observe_request_here(TaskCreate, magicNum);
    kiv_set_task_properties(kiv_prolog_of_meta_task(langMetaTask), taskID, birthFn, initData, process);
    kiv_require_ready_fns(laneLang, true);
    // Under an assigner of its own, the runtime makes nothing ready.
    if (_KivTopEnv->overrideAssigner == nullptr)
        kiv_lane_put_new_task(laneLang, langMetaTask);
    else
        kiv_lane_task_made(laneLang);
    kiv_master_pass_ends(core);
}

// The end of a task on its core's task slave, if its handler is core-local:
// handled on the slave's stack, after which the slave goes on with the next
// task of the language's lane on this core, if there is one and the core
// has not gone on for too long (answers true, with that task's data in
// *nextData).  With no such task it leaves its stack for the core
// controller, which runs what the lane gave instead or refills the slot.
// Answers false, having done nothing, when the master must handle the end.
//
// The task slave stays its core's and is entered only through its slot, so
// none of the care above for a slave that another core may take is needed.
// Nor is the runtime's end handler: the slave is its core's, to recycle
// nothing, and the end is counted with the assignment of the next task.
// Units that the language's handler makes ready (a joiner) go into their
// lanes at once: nothing of this slave's frame is read or filled in after
// the handler.
[[gnu::always_inline]] static inline bool end_task_here(KivReqst *req, SlaveVP *slave, BirthFnPtr birthFn,
                                                        void **nextData) {
    KivCoreState *core = kiv_this_core_state();
    KivLangEnv *laneLang = begin_pass_here(req->langMagicNumber, slave, reinterpret_cast<void *>(req->handler), core);
    if (laneLang == nullptr) return false;
    KivProcess *process = slave->processSlaveIsIn;
    AnimSlot *slot = slave->animSlotAssignedTo;
    kiv_observe_request_here(TaskEnd, req->langMagicNumber);
    slave->request = req;
    kiv_require_nothing_held(slave);
    kiv_handle_core_local(req, slave, laneLang, [](KivReqst *r, SlaveVP *s, KivLangEnv *proto) {
        r->handler(r->langReq, s, kiv_lang_part_of(proto));
    });
    slave->request = nullptr;
    kivHere.taskSlaveGoingOn = slave;
    const bool placed = end_and_take_next(core, process, laneLang, slot);
    kivHere.taskSlaveGoingOn = nullptr;
    KivMetaTask *next = nullptr;
    if (placed && kiv_load(slot->slaveAssignedToSlot, std::memory_order_relaxed) == slave) {
        next = kivHere.taskTakenUp;
        if (next->birthFn != birthFn)
            Kiv_int__error("Kiv_WL__end_task_and_take_next: a task in the language's lanes has another birth "
                           "function\n");
    }
    kiv_master_pass_ends(core);
    if (next != nullptr) {
        *nextData = next->initData;
        return true;
    }
    if (placed) {
        // A slave from the lane: the core controller runs it, with nothing
        // to take up from this one.
        kiv_switch_to_core_ctlr(slave);
    } else {
        kiv_store(kiv_slave_ext(slave)->leavingStack, true, std::memory_order_relaxed);
        leave_stack(slave, slot);
    }
    Kiv_int__error("a task's slave ran again after its end\n");
}

// The master ends any other task.
extern "C" KIV_API void *Kiv_WL__end_task_and_take_next(BirthFnPtr birthFn, void *langReq, RequestHandler handler,
                                                      SlaveVP *animSlv, int32 magicNum) {
    if (animSlv->typeOfVP == SlotTaskSlv && kiv_may_be_core_local_handler(reinterpret_cast<void *>(handler))) {
        KivReqst req = kiv_request(TaskEnd, langReq, magicNum, nullptr);
        req.handler = handler;
        void *nextData;
        if (end_task_here(&req, animSlv, birthFn, &nextData)) return nextData;
    }
    Kiv_WL__send_end_task_request(langReq, handler, animSlv, magicNum);
    Kiv_int__error("a task's slave ran again after its end\n");
}
