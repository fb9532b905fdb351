// Transactions: numbered regions that at most one slave of a process is
// inside at a time; the others wait first in first out.  Each slave starts
// them in non-decreasing order of ID and ends them innermost first; a breach
// is fatal.  Wrappers run in the slave, handlers in the master.
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "Kiv__include/kivqueue.h"
#include "Kiv__fatal.h"

static KivServTrans *transaction(KivServLangEnv *env, int32 transID, SlaveVP *slave) {
    if (transID < 0 || transID >= KIVSERV_NUM_TRANSACTIONS)
        Kiv_int__throw_exception("transaction ID outside 0..999", slave, nullptr);
    return &KivServ__tables(env)->transactionStrucs[transID];
}

static KivServLangData *trans_data_of(SlaveVP *slave) {
    return static_cast<KivServLangData *>(Kiv_int__give_lang_data_from_slave(slave, KIVSERV_MAGIC_NUMBER));
}

static void send_trans_request(int32 transactionID, KivServHandler handler, SlaveVP *animSlv) {
    KivServLangReq req{};
    req.callingSlv = animSlv;
    req.transID = transactionID;
    KivServ__send(&req, handler, animSlv);
}

extern "C" KIV_API void KivServ__start_transaction(int32 transactionID, SlaveVP *animSlv) {
    send_trans_request(transactionID, &KivServ__handleTransStart, animSlv);
}

extern "C" KIV_API void KivServ__end_transaction(int32 transactionID, SlaveVP *animSlv) {
    send_trans_request(transactionID, &KivServ__handleTransEnd, animSlv);
}

extern "C" KIV_API void KivServ__handleTransStart(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                  KivServLangEnv *langEnv) {
    int32 transID = langReq->transID;
    KivServTrans *trans = transaction(langEnv, transID, requestingSlv);
    KivServLangData *data = trans_data_of(requestingSlv);
    if (data->highestTransEntered > transID)
        Kiv_int__throw_exception("transID smaller than prev", requestingSlv, nullptr);
    // It would queue behind itself and never be let in.
    if (trans->VPCurrentlyExecuting == requestingSlv)
        Kiv_int__throw_exception("trans started again by the VP inside it", requestingSlv, nullptr);
    data->highestTransEntered = transID;

    auto *open = static_cast<KivServTransListElem *>(Kiv_int__malloc(sizeof(KivServTransListElem)));
    open->transID = transID;
    open->nextTrans = data->lastTransEntered;
    data->lastTransEntered = open;

    if (trans->VPCurrentlyExecuting == nullptr) {
        trans->VPCurrentlyExecuting = requestingSlv;
        Kiv_PI__make_slave_ready(requestingSlv, langEnv);
    } else {
        writePrivQ(requestingSlv, KivServ__wait_queue(langEnv, &trans->waitingVPQ));
    }
}

extern "C" KIV_API void KivServ__handleTransEnd(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                KivServLangEnv *langEnv) {
    KivServTrans *trans = transaction(langEnv, langReq->transID, requestingSlv);
    if (trans->VPCurrentlyExecuting != requestingSlv)
        Kiv_int__throw_exception("trans ended in diff VP", requestingSlv, nullptr);
    KivServLangData *data = trans_data_of(requestingSlv);
    KivServTransListElem *innermost = data->lastTransEntered;
    if (innermost == nullptr || innermost->transID != langReq->transID)
        Kiv_int__throw_exception("trans incorrectly nested", requestingSlv, nullptr);
    data->lastTransEntered = innermost->nextTrans;
    Kiv_int__free(innermost);

    // Handed straight on, so no third slave can get in between.
    auto *next = static_cast<SlaveVP *>(trans->waitingVPQ != nullptr ? readPrivQ(trans->waitingVPQ) : nullptr);
    trans->VPCurrentlyExecuting = next;
    if (next != nullptr) Kiv_PI__make_slave_ready(next, langEnv);
    Kiv_PI__make_slave_ready(requestingSlv, langEnv);
}

void KivServ__require_no_open_transaction(SlaveVP *slave, const KivServLangData *data) {
    if (data->lastTransEntered == nullptr) return;
    kiv_fatal("slave %d ended inside transaction %d\n", slave->slaveNum, data->lastTransEntered->transID);
}
