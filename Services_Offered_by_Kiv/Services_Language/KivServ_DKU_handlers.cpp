// The divider-kernel-undivider pattern, master side: dividing a piece into
// kernel tasks (or one serial-kernel task), waiting for a piece, and counting
// completed children up the tree of pieces.
//
// A piece's numUnfinishedChildren counts what it waits for: its children, or,
// for a piece run whole, its one serial kernel; so a wait on either lasts
// until the work is really done.
//
// A child completes in its parent once its own work is done: a leaf when its
// kernel ends; a child that its kernel performed again when both that kernel
// has ended and the child's own children have completed, whichever comes
// last.  A child's kernel may end first: the child then goes into the
// environment's piecesWithEndedKernel until its last child completes.  So a
// wait returns only after every kernel below its piece has ended, and the
// runtime touches none of those pieces afterwards.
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

// A piece's address as a key of two data words.
struct PieceKey {
    uint32 words[3];
    explicit PieceKey(DKUPiece *piece) {
        const auto address = reinterpret_cast<uintptr_t>(piece);
        words[0] = 2;
        words[1] = static_cast<uint32>(address);
        words[2] = static_cast<uint32>(address >> 32);
    }
};

// A piece's kernel ends only once, so the key is never present yet.
static void remember_ended_kernel(DKUPiece *piece, KivServLangEnv *langEnv) {
    if (langEnv->piecesWithEndedKernel == nullptr) langEnv->piecesWithEndedKernel = makeHashTable32(4, nullptr);
    PieceKey key(piece);
    addValueIntoTable32(key.words, nullptr, langEnv->piecesWithEndedKernel);
}

static bool forget_ended_kernel(DKUPiece *piece, KivServLangEnv *langEnv) {
    PieceKey key(piece);
    return langEnv->piecesWithEndedKernel != nullptr &&
           deleteEntryFromTable32(key.words, langEnv->piecesWithEndedKernel);
}

// One unit of the piece's work (a child or its serial kernel) has completed.
// When none is left its waiter goes on, and the result says whether the piece
// now completes in its parent: when the kernel that performed it has ended.
static bool count_down(DKUPiece *piece, KivServLangEnv *langEnv) {
    piece->numUnfinishedChildren -= 1;
    if (piece->numUnfinishedChildren != 0) return false;
    const bool kernelHasEnded = forget_ended_kernel(piece, langEnv);
    release_waiter(piece, langEnv);
    return kernelHasEnded;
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
        Kiv_int__throw_exception("DKU piece already has a waiting VP", requestingSlv, nullptr);
    piece->waitingVP = requestingSlv;
}

extern "C" KIV_API void KivServ__handleDKUEndKernelTask(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                        KivServLangEnv *langEnv) {
    Kiv_int__free_lang_meta_task_and_remove_from_coll(take_task_record(requestingSlv));
    DKUPiece *piece = langReq->dkuPiece;
    // The kernel performed its piece, whose children still run: the last of
    // them completes the piece.
    if (piece->numUnfinishedChildren != 0) {
        remember_ended_kernel(piece, langEnv);
        return;
    }
    KivServ__handleDKUCompletedChildPiece(piece, langEnv);
}

extern "C" KIV_API void KivServ__handleDKUEndSerialKernelTask(KivServLangReq *, SlaveVP *requestingSlv,
                                                              KivServLangEnv *langEnv) {
    KivServMetaTask *task = take_task_record(requestingSlv);
    DKUPiece *piece = task->dkuPiece;
    Kiv_int__free_lang_meta_task_and_remove_from_coll(task);
    if (piece == nullptr)
        Kiv_int__throw_exception("serial kernel end outside a serial kernel", requestingSlv, nullptr);
    if (count_down(piece, langEnv)) KivServ__handleDKUCompletedChildPiece(piece, langEnv);
}

extern "C" KIV_API void KivServ__handleDKUCompletedChildPiece(DKUPiece *childPiece, KivServLangEnv *langEnv) {
    // Climbs while each completed piece completes its parent in turn.
    for (DKUPiece *child = childPiece;;) {
        DKUInstance *instance = child->dkuInstance;
        // No two undividers of the runtime overlap, whatever their processes.
        if (instance->undivider != nullptr) {
            KivGlobalLockScope globalLock;
            instance->undivider(child);
        }
        DKUPiece *parent = child->parent;
        if (!count_down(parent, langEnv)) return;
        child = parent;
    }
}
