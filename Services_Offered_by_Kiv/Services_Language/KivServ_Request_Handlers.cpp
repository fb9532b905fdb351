// The services language's callbacks and the handlers with which a seed ends
// itself or its whole process.
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "Kiv__locks.h"
#include "PrivateQueue/PrivateQueue__int.h"

extern "C" KIV_API void KivServ__resume_slave(SlaveVP *slave, void *langEnv) {
    kiv_queue_write(slave, static_cast<KivServLangEnv *>(langEnv)->slaveReadyQ);
}

extern "C" KIV_API void KivServ__make_task_ready(void *taskStub, void *langEnv) {
    kiv_queue_write(taskStub, static_cast<KivServLangEnv *>(langEnv)->taskReadyQ);
}

extern "C" KIV_API void *KivServ__create_lang_data_in_slave(SlaveVP *slave) {
    auto *data = static_cast<KivServLangData *>(Kiv_PI__create_lang_data_in_slave(
        sizeof(KivServLangData), &KivServ__free_lang_data, slave, KIVSERV_MAGIC_NUMBER));
    data->highestTransEntered = -1;
    data->lastTransEntered = nullptr;
    data->bodiesRunning = nullptr;
    return data;
}

// Both lists link through their own next field.
template <typename Elem, Elem *Elem::*next>
static void free_list(Elem *elem) {
    while (elem != nullptr) {
        Elem *after = elem->*next;
        Kiv_int__free(elem);
        elem = after;
    }
}

extern "C" KIV_API void KivServ__free_lang_data(void *langData) {
    auto *data = static_cast<KivServLangData *>(langData);
    free_list<KivServTransListElem, &KivServTransListElem::nextTrans>(data->lastTransEntered);
    free_list<KivServBody, &KivServBody::next>(data->bodiesRunning);
}

extern "C" KIV_API void resetKivServLangData(void *langData) {
    auto *data = static_cast<KivServLangData *>(langData);
    data->highestTransEntered = -1;
    data->lastTransEntered = nullptr;
    data->bodiesRunning = nullptr;
}

extern "C" KIV_API void KivServ__lang_meta_task_freer(void *) {}

extern "C" KIV_API void KivServ__handleDissipateSeed(void *, SlaveVP *seedSlv, KivServLangEnv *) {
    if (seedSlv->typeOfVP != SeedSlv)
        Kiv_int__throw_exception("Kiv__end_seed called on non-seed slave\n", nullptr, nullptr);
}

// The requester never runs again; recycled, it does not keep its stack for
// the rest of the runtime's life.
extern "C" KIV_API void KivServ__handle_end_process_from_inside(void *, SlaveVP *reqSlave, KivServLangEnv *) {
    // The end wakes the process's waiters: under the global lock, the slave
    // is back in the recycle queue before any of them can look there.
    KivGlobalLockScope globalLock;
    Kiv_SS__end_process_normally(reqSlave->processSlaveIsIn);
    Kiv_int__recycle_slaveVP(reqSlave);
}
