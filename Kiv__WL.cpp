// The slave side of requests: each sender builds its record in its own frame,
// hangs it on the slave and suspends until a handler makes the slave ready.
// The two calls that lanes handle wholly on the slave's stack
// (Kiv_WL__end_task_and_take_next, Kiv_WL__make_task_ready_here) are in
// Kiv__requests_here.cpp, inlined into the paths there.
#include <cstdio>
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"
#include "Kiv__requests_here.h"

// The senders below suspend through this copy rather than the exported
// operation, so the switch sits in the sender's own frame: a call of an
// exported function is never inlined, and every call level between a
// sender and the switch costs a mispredicted return when the slave resumes
// (the return-stack predictor then holds the core controller's addresses).
[[gnu::always_inline]] static inline void suspend(SlaveVP *animatingSlv) {
    // Read by the same core's controller after the switch; the shutdown may
    // write the slot's fields from another thread, so the word goes whole.
    kiv_store(animatingSlv->animSlotAssignedTo->workIsDone, 1);
    kiv_switch_to_core_ctlr(animatingSlv);
}

extern "C" KIV_API void Kiv_WL__suspend_slaveVP_and_send_req(SlaveVP *animatingSlv) { suspend(animatingSlv); }

// Hangs req as the head of the slave's chain, suspends, and on return drops
// the record from the chain if nobody took it out: its frame ends with this
// call, so the chain must not keep pointing at it.
[[gnu::always_inline]] static inline void send(KivReqst &req, SlaveVP *slave) {
    slave->request = &req;
    suspend(slave);
    if (slave->request == &req) slave->request = req.nextReqst;
}

// For the kinds whose handler may be core-local: handled on the slave's
// stack when it is.
[[gnu::always_inline]] static inline void send_maybe_here(KivReqst &req, void *handler, SlaveVP *slave) {
    if (!kiv_handle_request_here(&req, slave, handler)) send(req, slave);
}

extern "C" KIV_API void Kiv_WL__send_create_task_req(BirthFn *fn, void *initData, void *langReq,
                                                     int32 *taskID, CreateHandler handler,
                                                     SlaveVP *animSlv, int32 magicNumber) {
    KivReqst req = kiv_request(TaskCreate, langReq, magicNumber, nullptr);
    req.createHdlr = handler;
    req.birthFn = fn;
    req.initData = initData;
    req.ID = taskID;
    send_maybe_here(req, reinterpret_cast<void *>(handler), animSlv);
}

// Stops as at a request, which the master drops with the slave; the task
// goes back first.
void kiv_drop_task_of_ended_process(void *langMetaTask, SlaveVP *slave, int32 magicNum) {
    Kiv_int__free_lang_meta_task(langMetaTask);
    KivReqst req = kiv_request(Language, nullptr, magicNum, nullptr);
    req.handler = nullptr;
    send(req, slave);
    Kiv_int__error("a slave ran again after its process ended\n");
}

extern "C" KIV_API void Kiv_WL__send_end_task_request(void *langReq, RequestHandler handler,
                                                      SlaveVP *animSlv, int32 magicNum) {
    KivReqst req = kiv_request(TaskEnd, langReq, magicNum, nullptr);
    req.handler = handler;
    send(req, animSlv);
}

extern "C" KIV_API void Kiv_WL__send_create_slaveVP_req(void *langReq, int32 *ID,
                                                        CreateHandler handler,
                                                        SlaveVP *reqstingSlv, int32 magicNum) {
    KivReqst req = kiv_request(SlvCreate, langReq, magicNum, nullptr);
    req.createHdlr = handler;
    req.ID = ID;
    send(req, reqstingSlv);
}

extern "C" KIV_API void Kiv_WL__send_end_slave_req(void *langReq, RequestHandler handler,
                                                   SlaveVP *slaveToDissipate, int32 magicNum) {
    KivReqst req = kiv_request(SlvDissipate, langReq, magicNum, nullptr);
    req.handler = handler;
    send(req, slaveToDissipate);
}

extern "C" KIV_API void Kiv_WL__send_lang_request(void *langReqData, RequestHandler handler,
                                                  SlaveVP *callingSlv, int32 magicNum) {
    KivReqst req = kiv_request(Language, langReqData, magicNum, callingSlv->request);
    req.handler = handler;
    send_maybe_here(req, reinterpret_cast<void *>(handler), callingSlv);
}

extern "C" KIV_API void Kiv_WL__send_lang_shutdown_request(SlaveVP *callingSlv, int32 magicNum) {
    KivReqst req = kiv_request(LangShutdown, nullptr, magicNum, nullptr);
    send(req, callingSlv);
}

extern "C" KIV_API void Kiv_WL__send_service_request(void *langReqData, SlaveVP *callingSlv) {
    KivReqst req = kiv_request(Service, langReqData, 1, callingSlv->request);
    send(req, callingSlv);
}

extern "C" KIV_API void Kiv_WL__throw_exception(const char *msgStr, SlaveVP *reqstSlv,
                                                KivExcp *excpData) {
    KivServiceReq excp;
    excp.reqType = throw_excp;
    excp.requestingSlv = reqstSlv;
    excp.nameStr = nullptr;
    excp.msgStr = msgStr;
    excp.exceptionData = excpData;
    Kiv_WL__send_service_request(&excp, reqstSlv);
}

extern "C" KIV_API void Kiv_WL__add_lang_request_in_mallocd_KivReqst(void *langReqData,
                                                                     SlaveVP *callingSlv) {
    KivReqst *req = static_cast<KivReqst *>(Kiv_int__malloc(sizeof(KivReqst)));
    req->reqType = Language;
    req->langReq = langReqData;
    req->nextReqst = callingSlv->request;
    callingSlv->request = req;
}

extern "C" KIV_API KivReqst *Kiv_PI__take_next_request_out_of(SlaveVP *slaveWithReq) {
    KivReqst *head = slaveWithReq->request;
    if (head != nullptr) slaveWithReq->request = head->nextReqst;
    return head;
}

extern "C" KIV_API int32 *Kiv_WL__create_taskID_of_size(int32 numInts) {
    int32 *id = static_cast<int32 *>(Kiv_WL__malloc((numInts + 1) * static_cast<int32>(sizeof(int32))));
    id[0] = numInts;
    return id;
}

extern "C" KIV_API int32 *Kiv__give_ID_from_slave(SlaveVP *animSlv, int32) { return animSlv->ID; }

extern "C" KIV_API int32 *Kiv__give_ID_from_lang_meta_task(void *_task) {
    return Kiv_int__give_prolog_of_lang_meta_task(_task)->ID;
}

extern "C" KIV_API SlaveVP *Kiv__give_owner_of_ID(int32 *, SlaveVP *) {
    std::printf("implement me %s", __FILE__);
    return nullptr;
}
