// Meta tasks and language data: the runtime's prologs in front of a
// language's per-task and per-slave records, filed in the slave's
// collections by magic number.
#include "Kiv__structs__int.h"
#include "Kiv__lanes.h"
#include "Kiv__plugin_checks.h"

// In a core-local handler the language is known without the process's
// table, which may change meanwhile.
static KivLangEnv *lang_of(SlaveVP *slave, int32 magicNum) {
    // The magic number is compared because a handler of one language may ask for another's record;
    // a mismatch, or no core-local handler at all, falls back to the lookup through the slave.
    KivLangEnv *here = kiv_core_local_lang_here();
    return here != nullptr && here->langMagicNumber == magicNum ? here : kiv_started_lang(slave, magicNum);
}

// Collections handle records through this cast, so both prologs must begin with a layout that
// KivCollElem can overlay. What is filed is the prolog, not the language's part.
static KivCollElem *elem(void *record) { return static_cast<KivCollElem *>(record); }
static KivCollElem **coll(void *collection) { return static_cast<KivCollElem **>(collection); }

// ---- meta tasks -------------------------------------------------------------

extern "C" KIV_API KivMetaTask *Kiv_int__give_prolog_of_lang_meta_task(void *task) {
    return kiv_prolog_of_meta_task(task);
}

// Prolog and language part share one block, the language's bytes starting right after the prolog.
// The result is therefore an interior pointer and must not be passed to Kiv_int__free.
extern "C" KIV_API void *Kiv_int__give_lang_meta_task_of_prolog(KivMetaTask *metaTask) {
    return reinterpret_cast<char *>(metaTask) + sizeof(KivMetaTask);
}

// size counts the language's bytes alone: for 24, the block is sizeof(KivMetaTask) + 24 bytes.
// Just the prolog is filled in here, and the record is in no collection yet.
extern "C" KIV_API KivMetaTask *Kiv_int__create_proto_meta_task(int32 size, LangMetaTaskFreer freer,
                                                                int32 magicNum) {
    auto *task = static_cast<KivMetaTask *>(Kiv_int__malloc(sizeof(KivMetaTask) + size));
    task->langMagicNumber = magicNum;
    task->chainedMetaTask = nullptr;
    // Stays null until the record is put into a slave.
    // Kiv_int__free_lang_meta_task_and_remove_from_coll reads the collection through this pointer,
    // so it needs an inserted record.
    task->slaveAssignedTo = nullptr;
    task->taskType = SlotTask;
    task->ID = nullptr;
    task->freer = freer;
    task->goAheadAndFree = 1;
    return task;
}

extern "C" KIV_API void *Kiv_int__create_lang_meta_task(int32 size, LangMetaTaskFreer freer,
                                                        int32 magicNum) {
    return Kiv_int__give_lang_meta_task_of_prolog(Kiv_int__create_proto_meta_task(size, freer, magicNum));
}

// Takes no lock itself; when a creator calls it from made_by_creator, the process's lock is
// already held.
extern "C" KIV_API void *Kiv_int__create_lang_meta_task_in_slave(int32 size, LangMetaTaskFreer freer,
                                                                 SlaveVP *slave, int32 magicNum) {
    KivMetaTask *task = Kiv_int__create_proto_meta_task(size, freer, magicNum);
    task->slaveAssignedTo = slave;
    // Replaces the SlotTask set at creation, as this record belongs to a slave from the start.
    task->taskType = GenericSlave;
    Kiv_int__insert_elem_into_collection(elem(task), coll(slave->metaTasks), magicNum);
    return Kiv_int__give_lang_meta_task_of_prolog(task);
}

// Files by the record's own magic number, taking the place of a record the slave already has for
// that language. taskType is left as it was.
extern "C" KIV_API void Kiv_int__insert_meta_task_into_slave(KivMetaTask *task, SlaveVP *slave) {
    task->slaveAssignedTo = slave;
    Kiv_int__replace_or_insert_elem_into_collection(elem(task), coll(slave->metaTasks),
                                                    task->langMagicNumber);
}

extern "C" KIV_API void Kiv_int__insert_lang_meta_task_into_slave(void *langMetaTask, SlaveVP *slave) {
    Kiv_int__insert_meta_task_into_slave(Kiv_int__give_prolog_of_lang_meta_task(langMetaTask), slave);
}

// A record made by the language's creator, the first time the slave asks.
// The new record changes the slave's collection, which a handler of the
// process on another core may be reading for a record it holds.  Out of
// line, so that the lookups that find their record set up no lock scope.
[[gnu::noinline]] static void *made_by_creator(SlaveVP *slave, int32 magicNum, bool metaTask) {
    // The language and its creator are settled before the lock is taken, so the lock covers just
    // the creator's call.
    KivLangEnv *env = lang_of(slave, magicNum);
    void *(*creator)(SlaveVP *) = metaTask ? env->langMetaTaskCreator : env->langDataCreator;
    if (creator == nullptr)
        Kiv_int__error(metaTask ? "register a meta task creator" : "register a lang data creator");
    KivProcessLockScope processLock(slave->processSlaveIsIn);
    // The creator has to file the record in the slave itself, for instance with
    // Kiv_int__create_lang_meta_task_in_slave or Kiv_PI__create_lang_data_in_slave; otherwise the
    // next lookup misses and creates another. Its result goes to the caller unchanged, so it must
    // be the language's part, not the prolog.
    return creator(slave);
}

extern "C" KIV_API void *Kiv_int__give_lang_meta_task_from_slave(SlaveVP *slave, int32 magicNum) {
    auto *task = reinterpret_cast<KivMetaTask *>(kiv_collection_lookup(magicNum, coll(slave->metaTasks)));
    if (task != nullptr) return Kiv_int__give_lang_meta_task_of_prolog(task);
    return made_by_creator(slave, magicNum, true);
}

// The freer runs first, while the block is still valid, and releases what the language's part
// refers to; the block itself is freed here, so the freer must not free it. The freer is called
// without a null test, so every meta task freed this way needs one.
extern "C" KIV_API void Kiv_int__free_lang_meta_task(void *langMetaTask) {
    KivMetaTask *task = Kiv_int__give_prolog_of_lang_meta_task(langMetaTask);
    task->freer(langMetaTask);
    Kiv_int__free(task);
}

// Unlinks before freeing, since the key and the slave are read from the prolog that the free
// releases.
extern "C" KIV_API void Kiv_int__free_lang_meta_task_and_remove_from_coll(void *langMetaTask) {
    KivMetaTask *task = Kiv_int__give_prolog_of_lang_meta_task(langMetaTask);
    Kiv_int__remove_elem_from_collection(task->langMagicNumber, coll(task->slaveAssignedTo->metaTasks));
    Kiv_int__free_lang_meta_task(langMetaTask);
}

// Takes the prolog and does not call the freer: the language must already have released whatever
// its part refers to.
extern "C" KIV_API void Kiv_PI__free_proto_meta_task_by_langlet(KivMetaTask *protoMetaTask) {
    Kiv_int__remove_elem_from_collection(protoMetaTask->langMagicNumber,
                                         coll(protoMetaTask->slaveAssignedTo->metaTasks));
    Kiv_int__free(protoMetaTask);
}

extern "C" KIV_API SlaveVP *Kiv_PI__give_slave_lang_meta_task_is_assigned_to(void *langMetaTask) {
    return Kiv_int__give_prolog_of_lang_meta_task(langMetaTask)->slaveAssignedTo;
}

// The flag is consulted in freeMetaTaskAsElem; the explicit free functions release the record
// whatever its value.
extern "C" KIV_API void Kiv_PI__set_no_del_flag_in_lang_meta_task(void *langMetaTask) {
    Kiv_int__give_prolog_of_lang_meta_task(langMetaTask)->goAheadAndFree = 0;
}

extern "C" KIV_API void Kiv_PI__clear_no_del_flag_in_lang_meta_task(void *langMetaTask) {
    Kiv_int__give_prolog_of_lang_meta_task(langMetaTask)->goAheadAndFree = 1;
}

// elemPtr is the prolog, as the collections hold it, whereas the freer expects the language's
// part.
extern "C" KIV_API void freeMetaTaskAsElem(void *elemPtr) {
    auto *task = static_cast<KivMetaTask *>(elemPtr);
    // Kept for its language, which finds that it has left its slave.
    if (task->goAheadAndFree == 0) {
        // With the slave cleared, the language can later release the record through
        // Kiv_int__free_lang_meta_task, but not through the variant that also removes it from a
        // collection.
        task->slaveAssignedTo = nullptr;
        return;
    }
    task->freer(Kiv_int__give_lang_meta_task_of_prolog(task));
    Kiv_int__free(task);
}

// ---- language data ----------------------------------------------------------

extern "C" KIV_API KivLangData *Kiv_int__give_prolog_of_lang_data(void *langData) {
    return reinterpret_cast<KivLangData *>(static_cast<char *>(langData) - sizeof(KivLangData));
}

extern "C" KIV_API void *Kiv_int__give_lang_data_of_prolog(KivLangData *langData) {
    return reinterpret_cast<char *>(langData) + sizeof(KivLangData);
}

// Unlike a meta task's, this freer may be null, for data that refers to nothing needing release.
extern "C" KIV_API void *Kiv_PI__create_lang_data_in_slave(int32 size, LangDataFreer freer,
                                                           SlaveVP *slave, int32 magicNum) {
    auto *data = static_cast<KivLangData *>(Kiv_int__malloc(sizeof(KivLangData) + size));
    data->chainedLangData = nullptr;
    data->langMagicNumber = magicNum;
    data->freer = freer;
    data->goAheadAndFree = 1;
    data->slaveAssignedTo = slave;
    Kiv_int__insert_elem_into_collection(elem(data), coll(slave->langDatas), magicNum);
    return Kiv_int__give_lang_data_of_prolog(data);
}

// A hit takes no lock; a miss goes to the language's data creator, so a slave's data comes into
// being at first use.
extern "C" KIV_API void *Kiv_int__give_lang_data_from_slave(SlaveVP *slave, int32 magicNum) {
    auto *data = reinterpret_cast<KivLangData *>(kiv_collection_lookup(magicNum, coll(slave->langDatas)));
    if (data != nullptr) return Kiv_int__give_lang_data_of_prolog(data);
    return made_by_creator(slave, magicNum, false);
}

// The record leaves the slave's collection before the freer runs, so a lookup can no longer find
// it while it is being torn down.
extern "C" KIV_API void Kiv_int__free_lang_data(void *langData) {
    KivLangData *data = Kiv_int__give_prolog_of_lang_data(langData);
    Kiv_int__remove_elem_from_collection(data->langMagicNumber, coll(data->slaveAssignedTo->langDatas));
    if (data->freer != nullptr) data->freer(langData);
    Kiv_int__free(data);
}

// Does not unlink the record, unlike Kiv_int__free_lang_data. One whose goAheadAndFree is 0 is
// left untouched, its freer uncalled.
extern "C" KIV_API void freeLangDataAsElem(void *elemPtr) {
    auto *data = static_cast<KivLangData *>(elemPtr);
    if (data->goAheadAndFree == 0) return;
    if (data->freer != nullptr) data->freer(Kiv_int__give_lang_data_of_prolog(data));
    Kiv_int__free(data);
}
