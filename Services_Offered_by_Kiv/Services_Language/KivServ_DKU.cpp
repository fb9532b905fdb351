// The divider-kernel-undivider pattern, slave side: building instances and
// pieces (no request), and the requests that perform, wait for and end work.
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"

extern "C" KIV_API DKUInstance *KivServ__DKU_make_empty_DKU_instance(SlaveVP *) {
    auto *instance = static_cast<DKUInstance *>(Kiv_WL__malloc(sizeof(DKUInstance)));
    *instance = DKUInstance{};
    return instance;
}

extern "C" KIV_API void KivServ__DKU_set_root_piece_maker(DKUInstance *dkuInstance,
                                                          DKURootPieceMaker rootPieceMakerFn, SlaveVP *) {
    dkuInstance->rootPieceMaker = rootPieceMakerFn;
}

extern "C" KIV_API void KivServ__DKU_set_kernel(DKUInstance *dkuInstance, DKUKernel kernelFn, SlaveVP *) {
    dkuInstance->kernel = kernelFn;
}

extern "C" KIV_API void KivServ__DKU_set_divider(DKUInstance *dkuInstance, DKUDivider dividerFn, SlaveVP *) {
    dkuInstance->divider = dividerFn;
}

extern "C" KIV_API void KivServ__DKU_set_undivider(DKUInstance *dkuInstance, DKUUndivider undividerFn, SlaveVP *) {
    dkuInstance->undivider = undividerFn;
}

extern "C" KIV_API void KivServ__DKU_set_serial_kernel(DKUInstance *dkuInstance, DKUSerialKernel serialKernelFn,
                                                       SlaveVP *) {
    dkuInstance->serialKernel = serialKernelFn;
}

extern "C" KIV_API DKUPiece *KivServ__DKU_make_empty_DKU_piece() {
    auto *piece = static_cast<DKUPiece *>(Kiv_WL__malloc(sizeof(DKUPiece)));
    *piece = DKUPiece{};
    return piece;
}

extern "C" KIV_API DKUPiece *KivServ__DKU_make_child_piece_from(DKUPiece *parent) {
    DKUPiece *child = KivServ__DKU_make_empty_DKU_piece();
    child->dkuInstance = parent->dkuInstance;
    child->parent = parent;
    return child;
}

extern "C" KIV_API DKUPiece *KivServ__DKU_make_root_piece(DKUInstance *dkuInstance, void *data, SlaveVP *) {
    return dkuInstance->rootPieceMaker(data, dkuInstance);
}

static void send_piece_request(DKUPiece *piece, KivServHandler handler, SlaveVP *animSlv) {
    KivServLangReq req{};
    req.dkuPiece = piece;
    KivServ__send(&req, handler, animSlv);
}

extern "C" KIV_API void KivServ__DKU_perform_work_on(DKUPiece *rootPiece, SlaveVP *animSlv) {
    send_piece_request(rootPiece, &KivServ__handleDKUPerformWork, animSlv);
}

extern "C" KIV_API void KivServ__DKU_wait_for_result_to_be_complete(DKUPiece *dkuPiece, SlaveVP *animSlv) {
    send_piece_request(dkuPiece, &KivServ__handleDKUWaitTillDone, animSlv);
}

// Kernels end with an end-task request rather than a language request: the
// runtime then counts the task as ended (so its process can end) and keeps
// the slot's task slave for the next task instead of setting it aside.
static KIV_NORETURN void end_task(DKUPiece *piece, KivServHandler handler, SlaveVP *animVP) {
    KivServLangReq req{};
    req.dkuPiece = piece;
    Kiv_WL__send_end_task_request(&req, reinterpret_cast<RequestHandler>(handler), animVP, KIVSERV_MAGIC_NUMBER);
    __builtin_unreachable(); // an ended task's slave is never resumed
}

extern "C" KIV_API void KivServ__DKU_end_kernel(DKUPiece *piece, SlaveVP *animVP) {
    end_task(piece, &KivServ__handleDKUEndKernelTask, animVP);
}

extern "C" KIV_API void KivServ__DKU_end_serial_kernel(SlaveVP *animVP) {
    end_task(nullptr, &KivServ__handleDKUEndSerialKernelTask, animVP);
}
