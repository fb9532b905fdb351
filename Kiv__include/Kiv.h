/* The Kiv runtime's interface for applications (Kiv__), language wrapper
 * libraries running inside slaves (Kiv_WL__), language plug-ins running inside
 * the animation master (Kiv_PI__, and the Kiv_int__ operations that plug-ins
 * use), and start-up and language registration (Kiv_SS__).
 *
 * Error model: there are no recoverable errors.  Misuse that the runtime
 * notices ends the program with a message on standard output and exit
 * status 1. */
#ifndef KIV_H
#define KIV_H

#include "Kiv__export.h"
#include "Kiv__primitive_data_types.h"
#include "Kiv__structs__common.h"
#include "Kiv__memory.h"

KIV_EXTERN_C_BEGIN

/* ---- Application ------------------------------------------------------ */

/* Starts the runtime on one core.  Call once before anything else; after
 * Kiv__shutdown it may be called again. */
KIV_API void Kiv__start(void);
/* Starts the runtime with numCores core controllers, each pinned to one of
 * the processors the process may run on (wrapping round when there are
 * fewer); 0 means one per such processor. */
KIV_API void Kiv__start_with_num_cores(int32 numCores);
/* Makes a process whose seed slave runs seed_Fn(seedData, seedSlv); returns
 * at once.  The seed ends with Kiv__end_seedVP or Kiv__end_process_from_inside. */
KIV_API KivProcess *Kiv__create_process(BirthFnPtr seed_Fn, void *seedData);
KIV_API void Kiv__wait_for_process_to_end(KivProcess *process);
KIV_API void *Kiv__give_results_from_process_when_ready(KivProcess *process);
KIV_API void Kiv__wait_for_all_activity_to_end(void);
/* Store a copy of the text for the environment report. */
KIV_API void Kiv__set_app_info(char *info);
KIV_API void Kiv__set_input_info(char *info);
/* Ends the runtime: every core controller stops once its slave suspends. */
KIV_API void Kiv__shutdown(void);

/* Called by the seed slave as its last act; neither returns. */
KIV_API void Kiv__end_seedVP(SlaveVP *seedSlv);
KIV_API void Kiv__end_process_from_inside(SlaveVP *seedSlv);

KIV_API int32 *Kiv__give_ID_from_slave(SlaveVP *animSlv, int32 magicNumber);
KIV_API int32 *Kiv__give_ID_from_lang_meta_task(void *_task);
KIV_API SlaveVP *Kiv__give_owner_of_ID(int32 *taskID, SlaveVP *animSlv);

/* ---- Slave side: requests (run inside the slave named) --------------- */

KIV_API void Kiv_WL__suspend_slaveVP_and_send_req(SlaveVP *animatingSlv);
KIV_API void Kiv_WL__send_create_task_req(BirthFn *fn, void *initData, void *langReq,
                                          int32 *taskID, CreateHandler handler,
                                          SlaveVP *animSlv, int32 magicNumber);
KIV_API void Kiv_WL__send_end_task_request(void *langReq, RequestHandler handler,
                                           SlaveVP *animSlv, int32 magicNum);
KIV_API void Kiv_WL__send_create_slaveVP_req(void *langReq, int32 *ID, CreateHandler handler,
                                             SlaveVP *reqstingSlv, int32 magicNum);
KIV_API void Kiv_WL__send_end_slave_req(void *langReq, RequestHandler handler,
                                        SlaveVP *slaveToDissipate, int32 magicNum);
KIV_API void Kiv_WL__send_lang_request(void *langReqData, RequestHandler handler,
                                       SlaveVP *callingSlv, int32 magicNum);
KIV_API void Kiv_WL__send_lang_shutdown_request(SlaveVP *callingSlv, int32 magicNum);
KIV_API void Kiv_WL__send_service_request(void *langReqData, SlaveVP *callingSlv);
KIV_API void Kiv_WL__throw_exception(char *msgStr, SlaveVP *reqstSlv, KivExcp *excpData);
/* Hangs an allocated language request on the slave without suspending; the
 * next request sent must be a language or service request. */
KIV_API void Kiv_WL__add_lang_request_in_mallocd_KivReqst(void *langReqData, SlaveVP *callingSlv);
KIV_API int32 *Kiv_WL__create_taskID_of_size(int32 numInts);

/* ---- Start-up side: language environments and registration ----------- */

KIV_API void *Kiv_SS__create_lang_env(int32 size, SlaveVP *slave, int32 magicNum);
KIV_API void Kiv_SS__register_assigner(SlaveAssigner assigner, SlaveVP *seedVP, int32 magicNum);
KIV_API void Kiv_SS__register_lang_shutdown_handler(LangShutdownHdlr hdlr, SlaveVP *seedVP,
                                                    int32 magicNum);
KIV_API void Kiv_SS__register_lang_data_creator(LangDataCreator creator, SlaveVP *seedVP,
                                                int32 magicNum);
KIV_API void Kiv_SS__register_lang_meta_task_creator(LangMetaTaskCreator creator,
                                                     SlaveVP *seedVP, int32 magicNum);
KIV_API void Kiv_SS__register_make_slave_ready_fn(MakeSlaveReadyFn fn, SlaveVP *seedVP,
                                                  int32 magicNum);
KIV_API void Kiv_SS__register_make_task_ready_fn(MakeTaskReadyFn fn, SlaveVP *seedVP,
                                                 int32 magicNum);
KIV_API int Kiv_SS__give_num_cores(void);

/* ---- Plug-in side (inside the animation master, under the master lock) */

KIV_API void Kiv_PI__make_slave_ready(SlaveVP *slave, void *_langEnv);
KIV_API void Kiv_PI__make_slave_ready_for_lang(SlaveVP *slave, int32 magicNum);
KIV_API void Kiv_PI__resume_slave_in_KivServ(SlaveVP *slave);
KIV_API void Kiv_PI__make_task_ready(void *_task, void *_langEnv);
KIV_API void Kiv_PI__handle_wait_for_langlets_work_to_end(SlaveVP *slave, void *langEnv);
KIV_API KivReqst *Kiv_PI__take_next_request_out_of(SlaveVP *slaveWithReq);
KIV_API void Kiv_PI__set_task_properties(int32 *ID, BirthFnPtr birthFn, void *initData,
                                         void *task, SlaveVP *slave, int32 magicNum);
KIV_API void *Kiv_PI__create_lang_data_in_slave(int32 size, LangDataFreer freer,
                                                SlaveVP *slave, int32 magicNum);
KIV_API void Kiv_PI__free_proto_meta_task_by_langlet(KivMetaTask *protoMetaTask);
KIV_API SlaveVP *Kiv_PI__give_slave_lang_meta_task_is_assigned_to(void *langMetaTask);
KIV_API void Kiv_PI__set_no_del_flag_in_lang_meta_task(void *langMetaTask);
KIV_API void Kiv_PI__clear_no_del_flag_in_lang_meta_task(void *langMetaTask);

/* A slave for a language's create-slave handler: taken from the runtime's
 * recycle queue when one is there (so creating and ending slaves costs no
 * allocation), otherwise made new.  It gets the next slave number, empty
 * language collections and a birth frame for fnPtr(dataParam, slave).  It is
 * not counted anywhere: return it from the create handler, which counts it
 * as a live generic slave of the requester's process and language. */
KIV_API SlaveVP *Kiv_PI__create_slaveVP(BirthFnPtr fnPtr, void *dataParam);

/* Placing work into a slot, for assigners. */
KIV_API void Kiv_int__put_slave_into_slot(SlaveVP *slave, AnimSlot *slot);
KIV_API void Kiv_int__put_task_into_slot(void *langMetaTask, AnimSlot *slot);

/* Language environments. */
KIV_API void *Kiv_int__give_lang_env(KivLangEnv *protoLangEnv);
KIV_API KivLangEnv *Kiv_int__give_proto_lang_env(void *langEnv);
KIV_API void *Kiv_int__give_lang_env_from_process(KivProcess *process, int32 magicNum);
KIV_API KivLangEnv *Kiv_int__give_proto_lang_env_from_process(KivProcess *process,
                                                             int32 magicNum);
KIV_API void *Kiv_int__give_lang_env_for_slave(SlaveVP *slave, int32 magicNum);
KIV_API KivLangEnv *Kiv_int__give_proto_lang_env_for_slave(SlaveVP *slave, int32 magicNum);
KIV_API void *Kiv_int__give_lang_env_of_req(KivReqst *req, SlaveVP *requestingSlv);
KIV_API void *Kiv_int__create_lang_env_in_process(int32 numBytes, KivProcess *process,
                                                  int32 magicNum);
KIV_API void Kiv_int__remove_lang_env_from_process_and_free(void *langEnv);

/* Meta tasks. */
KIV_API KivMetaTask *Kiv_int__give_prolog_of_lang_meta_task(void *task);
KIV_API void *Kiv_int__give_lang_meta_task_of_prolog(KivMetaTask *metaTask);
KIV_API KivMetaTask *Kiv_int__create_proto_meta_task(int32 size, LangMetaTaskFreer freer,
                                                     int32 magicNum);
KIV_API void *Kiv_int__create_lang_meta_task(int32 size, LangMetaTaskFreer freer, int32 magicNum);
KIV_API void *Kiv_int__create_lang_meta_task_in_slave(int32 size, LangMetaTaskFreer freer,
                                                      SlaveVP *slave, int32 magicNum);
KIV_API void Kiv_int__insert_meta_task_into_slave(KivMetaTask *task, SlaveVP *slave);
KIV_API void Kiv_int__insert_lang_meta_task_into_slave(void *langMetaTask, SlaveVP *slave);
KIV_API void *Kiv_int__give_lang_meta_task_from_slave(SlaveVP *slave, int32 magicNum);
KIV_API void Kiv_int__free_lang_meta_task_and_remove_from_coll(void *langMetaTask);
KIV_API void Kiv_int__free_lang_meta_task(void *langMetaTask);
KIV_API void freeMetaTaskAsElem(void *elem);

/* Language data. */
KIV_API KivLangData *Kiv_int__give_prolog_of_lang_data(void *langData);
KIV_API void *Kiv_int__give_lang_data_of_prolog(KivLangData *langData);
KIV_API void *Kiv_int__give_lang_data_from_slave(SlaveVP *slave, int32 magicNum);
KIV_API void Kiv_int__free_lang_data(void *langData);
KIV_API void freeLangDataAsElem(void *elem);

/* Magic-number collections: 64-slot chained tables keyed by magic number. */
KIV_API KivCollElem **Kiv_int__make_collection_of_size(int32 numInColl);
KIV_API void Kiv_int__insert_elem_into_collection(KivCollElem *elem, KivCollElem **coll,
                                                  int32 hash);
KIV_API void Kiv_int__replace_or_insert_elem_into_collection(KivCollElem *elem,
                                                             KivCollElem **coll, int32 hash);
KIV_API void *Kiv_int__lookup_elem_in_collection(int32 hash, KivCollElem **coll);
KIV_API void Kiv_int__remove_elem_from_collection(int32 hash, KivCollElem **coll);
KIV_API void Kiv_int__apply_Fn_to_all_in_collection(void (*Fn)(void *), KivCollElem **coll);
KIV_API void Kiv_int__set_collection_to_empty(KivCollElem **coll);

/* Slaves. */
KIV_API SlaveVP *Kiv_int__create_slaveVP_helper(BirthFnPtr fnPtr, void *dataParam);
KIV_API SlaveVP *Kiv_int__create_slaveVP(BirthFnPtr fnPtr, void *dataParam,
                                         KivProcess *process);
KIV_API void Kiv_int__reset_slaveVP_to_BirthFn(SlaveVP *slaveVP, BirthFnPtr fnPtr,
                                               void *dataParam);
KIV_API void Kiv_int__recycle_slaveVP(SlaveVP *slave);
/* Make a suspended slave call fnPtr(param[, param2]) at its next switch-in;
 * when the function returns, the slave goes on where it was suspended. */
KIV_API void Kiv_int__point_slaveVP_to_OneParamFn(SlaveVP *slaveVP, void *fnPtr, void *param);
KIV_API void Kiv_int__point_slaveVP_to_TwoParamFn(SlaveVP *slaveVP, void *fnPtr, void *param1,
                                                  void *param2);

/* Return-address replacement, for skipping code.  Both act on the return
 * address of the function that calls them, found above its saved frame
 * pointer: that function must keep a frame pointer and must not make the call
 * a tail call. */
KIV_API void Kiv_int__save_return_into_ptd_to_loc_then_do_ret(void **loc);
KIV_API void Kiv_int__return_to_addr_in_ptd_to_loc(void **loc);

/* Misc. */
KIV_API char *Kiv_int__strDup(char *str);
KIV_API KIV_NORETURN void Kiv_int__throw_exception(char *msgStr, SlaveVP *reqstSlv,
                                               KivExcp *excpData);
KIV_API KIV_NORETURN void Kiv_int__error(char *msgStr);
KIV_API void Kiv_int__get_master_lock(void);
KIV_API void Kiv_int__get_wrapper_lock(void);
KIV_API uint32_t Kiv_int__randomNumber(void);

KIV_EXTERN_C_END

#endif
