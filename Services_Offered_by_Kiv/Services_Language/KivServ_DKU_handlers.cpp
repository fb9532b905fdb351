// The divider-kernel-undivider pattern, master side: dividing a piece into
// kernel tasks (or one serial-kernel task), waiting for a piece, and counting
// completed children up the tree of pieces.
//
// A piece's numUnfinishedChildren counts what it waits for: its children, or,
// for a piece run whole, its one serial kernel; so a wait on either lasts
// until the work is really done.
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "Kiv__process.h"
#include "Kiv__atomics.h"
#include "Kiv__locks.h"

static void make_task(BirthFnPtr birthFn, void *initData, DKUPiece *pieceOfSerialKernel,
                      SlaveVP *requestingSlv, KivServLangEnv *langEnv) {
    auto *task = static_cast<KivServMetaTask *>(Kiv_int__create_lang_meta_task(
        sizeof(KivServMetaTask), &KivServ__lang_meta_task_freer, KIVSERV_MAGIC_NUMBER));
    task->dkuPiece = pieceOfSerialKernel;
    Kiv_PI__set_task_properties(nullptr, birthFn, initData, task, requestingSlv, KIVSERV_MAGIC_NUMBER);
    Kiv_PI__make_task_ready(task, langEnv);
}

// Resumes the piece's waiter, once: the field is cleared so that a piece
// performed again cannot resume a slave that has long gone on.
static void release_waiter(DKUPiece *piece, KivServLangEnv *langEnv) {
    if (SlaveVP *waiter = piece->waitingVP) {
        piece->waitingVP = nullptr;
        Kiv_PI__make_slave_ready(waiter, langEnv);
    }
}

static bool completion_goes_up(DKUPiece *piece) {
    return piece->parent != nullptr && piece->parent->wasRecursivelyDivided;
}

// The ended task's record: its slot slave would otherwise keep it until the
// next task's record replaces it, and nothing would free it.
static KivServMetaTask *take_task_record(SlaveVP *taskSlv) {
    return static_cast<KivServMetaTask *>(Kiv_int__give_lang_meta_task_from_slave(taskSlv, KIVSERV_MAGIC_NUMBER));
}

extern "C" KIV_API void KivServ__handleDKUPerformWork(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                      KivServLangEnv *langEnv) {
    DKUPiece *piece = langReq->dkuPiece;
    DKUInstance *instance = piece->dkuInstance;
    piece->numChildren = 3 * _KivTopEnv->num_cores;
    // Dividing may take long: let the process's other masters go on meanwhile.
    KivProcess *process = requestingSlv->processSlaveIsIn;
    kiv_release_process_lock(process);
    instance->divider(piece);
    kiv_take_process_lock(process);
    // Meanwhile another core may have ended the process and released its
    // languages: the requester is then handled no further.
    if (kiv_process_has_ended(process)) {
        Kiv_int__recycle_slaveVP(requestingSlv);
        return;
    }

    if (piece->numChildren == 0) {
        piece->numUnfinishedChildren = 1;
        make_task(instance->serialKernel, piece->payload, piece, requestingSlv, langEnv);
    } else {
        piece->numUnfinishedChildren = piece->numChildren;
        for (int32 i = 0; i < piece->numChildren; ++i)
            make_task(instance->kernel, piece->children[i], nullptr, requestingSlv, langEnv);
    }
    Kiv_PI__make_slave_ready(requestingSlv, langEnv);
}

extern "C" KIV_API void KivServ__handleDKUWaitTillDone(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                       KivServLangEnv *langEnv) {
    DKUPiece *piece = langReq->dkuPiece;
    if (piece->numUnfinishedChildren == 0) {
        Kiv_PI__make_slave_ready(requestingSlv, langEnv);
        return;
    }
    // A second waiter would take the first one's place and leave it suspended.
    if (piece->waitingVP != nullptr)
        Kiv_int__throw_exception((char *)"DKU piece already has a waiting VP", requestingSlv, nullptr);
    piece->waitingVP = requestingSlv;
}

extern "C" KIV_API void KivServ__handleDKUEndKernelTask(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                        KivServLangEnv *langEnv) {
    Kiv_int__free_lang_meta_task_and_remove_from_coll(take_task_record(requestingSlv));
    DKUPiece *piece = langReq->dkuPiece;
    // A child of a recursively divided piece has been performed itself and
    // is reported up when its own work completes; counting it here as well
    // would count it twice.
    if (!completion_goes_up(piece)) KivServ__handleDKUCompletedChildPiece(piece, langEnv);
}

extern "C" KIV_API void KivServ__handleDKUEndSerialKernelTask(KivServLangReq *, SlaveVP *requestingSlv,
                                                              KivServLangEnv *langEnv) {
    KivServMetaTask *task = take_task_record(requestingSlv);
    DKUPiece *piece = task->dkuPiece;
    Kiv_int__free_lang_meta_task_and_remove_from_coll(task);
    if (piece == nullptr)
        Kiv_int__throw_exception((char *)"serial kernel end outside a serial kernel", requestingSlv, nullptr);
    piece->numUnfinishedChildren = 0;
    release_waiter(piece, langEnv);
    if (completion_goes_up(piece)) KivServ__handleDKUCompletedChildPiece(piece, langEnv);
}

extern "C" KIV_API void KivServ__handleDKUCompletedChildPiece(DKUPiece *childPiece, KivServLangEnv *langEnv) {
    // Climbs while each completed piece's parent passes completion upward.
    for (DKUPiece *child = childPiece;;) {
        DKUInstance *instance = child->dkuInstance;
        // No two undividers of the runtime overlap, whatever their processes.
        if (instance->undivider != nullptr) {
            KivGlobalLockScope globalLock;
            instance->undivider(child);
        }
        DKUPiece *parent = child->parent;
        parent->numUnfinishedChildren -= 1;
        if (parent->numUnfinishedChildren != 0) return;
        release_waiter(parent, langEnv);
        if (!completion_goes_up(parent)) return;
        child = parent;
    }
}
