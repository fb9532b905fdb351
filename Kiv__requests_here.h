// Internal: requests handled on the requesting slave's own stack.
//
// A core-local request of a language with lanes (Kiv__lanes.h) needs
// nothing that the core controller's side has: its handler runs on the
// requesting core under that core's lane locks.  So the sender runs it right
// there, with no switch: when the handler makes the requester ready again
// (a spawn, a send that finds its receiver, a join with nothing left to wait
// for), the slave simply goes on; otherwise it leaves its stack for the core
// controller with no request left to hand on.  Until it has left, no other
// core may enter the slave (kiv_wait_until_slave_left_stack), since another
// core's handler may make it ready as soon as this one has filed it.
#ifndef KIV__REQUESTS_HERE_H
#define KIV__REQUESTS_HERE_H

#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"
#include "Kiv__plugin_checks.h"
#include "Kiv__lanes.h"
#include "Kiv__core_state.h"

// Handles req, which the slave has just built, on the slave's stack if it
// is a core-local request of its process: answers true once it is handled
// and the slave has been made ready again (after a stop when the handler
// did not), false when the master must handle it as usual.
// handler is the request's own (kiv_handler_of), which its sender knows.
bool kiv_handle_core_local_request_here(KivReqst *req, SlaveVP *slave, void *handler);
inline bool kiv_handle_request_here(KivReqst *req, SlaveVP *slave, void *handler) {
    return kiv_may_be_core_local_handler(handler) && kiv_handle_core_local_request_here(req, slave, handler);
}

// The fields every sender fills; each kind then adds its own.
inline KivReqst kiv_request(KivReqstType kind, void *langReq, int32 magicNum, KivReqst *next) {
    KivReqst req;
    req.reqType = kind;
    req.langReq = langReq;
    req.langMagicNumber = magicNum;
    req.nextReqst = next;
    return req;
}

// A task that a slave whose process has ended made for
// Kiv_WL__make_task_ready_here: given back, and the slave stops for good.
[[noreturn]] void kiv_drop_task_of_ended_process(void *langMetaTask, SlaveVP *slave, int32 magicNum);

// The slot slave of a task that waits is replaced by a fresh one in the
// slot that it leaves.
void kiv_replace_slot_slave(SlaveVP *oldSlotSlv, AnimSlot *slot);

// The requester made ready again while its request is handled here
// (kivHere.requester) goes on instead of entering a lane.
inline bool kiv_resumed_here(SlaveVP *slave) {
    if (slave != kivHere.requester) return false;
    kiv_clear_ready_mark(slave);
    kivHere.resumed = true;
    return true;
}

inline void kiv_wait_until_slave_left_stack(SlaveVP *slave) {
    while (__builtin_expect(kiv_load(kiv_slave_ext(slave)->leavingStack, std::memory_order_acquire), 0))
        __builtin_ia32_pause();
}

// By the master of the core that the slave left, once it has read what it
// needs of the slave.
inline void kiv_note_slave_left_stack(SlaveVP *slave) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    if (ext->leavingStack) kiv_store(ext->leavingStack, false, std::memory_order_release);
}

// By the core controller, once back on its own stack: a slave that handed
// its slot over is not taken up by a master, which would note it.  Answers
// whether one did.
inline bool kiv_note_handed_over_slave(KivCoreState *core) {
    SlaveVP *slave = core->handedOver;
    if (slave == nullptr) return false;
    core->handedOver = nullptr;
    kiv_note_slave_left_stack(slave);
    return true;
}

#endif
