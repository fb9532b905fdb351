// Language environments, ready-work counting, meta tasks, language data and
// the request chain, without running core controllers.
#include "raw_runtime.h"
#include "child_process.h"
#include "kivqueue.h"

namespace {

// Payload of a test language environment. Its two counters move only when the runtime calls the
// callbacks that makeLang installs, so a test can compare which language was reached, and how
// often, with the runtime's own counts in the KivLangEnv record that belongs to the same
// environment.
struct Lang {
    int readySlaves = 0;
    int readyTasks = 0;
};

// The env handed to a make-ready callback is the language's own pointer, not its KivLangEnv, so it
// casts straight back to Lang. The callbacks only count and never queue the slave or task, which
// is why a test can make the same slave ready more than once.
void count_slave_ready(SlaveVP *, void *env) { static_cast<Lang *>(env)->readySlaves += 1; }
void count_task_ready(void *, void *env) { static_cast<Lang *>(env)->readyTasks += 1; }
bool32 no_assignment(void *, AnimSlot *) { return 0; }

// A new fixture, and so a new fake process, is built for each test. The first language a test
// makes is therefore entry 0 of the process's list, and the ready counts start from nothing.
class LangEnvs : public RawRuntime {
protected:
    FakeProcess fake;
    KivProcess *process() { return &fake.process; }
    // Creates the environment under the given magic number, sets the counters, then fills in the
    // callbacks directly in the KivLangEnv instead of through the registration calls. That has to
    // happen before work is made ready, because the runtime reaches the language through these
    // fields.
    Lang *makeLang(int32 magic) {
        auto *lang = static_cast<Lang *>(Kiv_int__create_lang_env_in_process(sizeof(Lang), process(), magic));
        *lang = Lang{};
        KivLangEnv *proto = Kiv_int__give_proto_lang_env(lang);
        proto->makeSlaveReadyFn = &count_slave_ready;
        proto->makeTaskReadyFn = &count_task_ready;
        proto->workAssigner = &no_assignment;
        return lang;
    }
    // The registration calls and the lookups by magic number get only a slave, so they can find
    // the environment only through the process set here.
    SlaveVP *slaveInProcess() {
        SlaveVP *slave = makeSlave(&idle_fn, nullptr);
        slave->processSlaveIsIn = process();
        return slave;
    }
};

TEST_F(LangEnvs, EnvironmentsStandInCreationOrderAndRemovalKeepsTheOthersInOrder) {
    Lang *a = makeLang(3);
    Lang *b = makeLang(4);
    Lang *c = makeLang(5);
    ASSERT_EQ(process()->numLangEnvs, 3);
    // Removing entry 0 moves b from 1 to 0 and c from 2 to 1. The index stored in each environment
    // has to move with the list, or a later removal would work on the wrong entry.
    Kiv_int__remove_lang_env_from_process_and_free(a);
    ASSERT_EQ(process()->numLangEnvs, 2);
    EXPECT_EQ(process()->protoLangEnvsList[0], Kiv_int__give_proto_lang_env(b));
    EXPECT_EQ(process()->protoLangEnvsList[1], Kiv_int__give_proto_lang_env(c));
    EXPECT_EQ(Kiv_int__give_proto_lang_env(b)->idxInProcess, 0);
    EXPECT_EQ(Kiv_int__give_proto_lang_env(c)->idxInProcess, 1);
    EXPECT_EQ(Kiv_int__give_lang_env_from_process(process(), 3), nullptr);
    // Now c is the last entry, so nothing has to move and b must still be found by its number.
    Kiv_int__remove_lang_env_from_process_and_free(c);
    EXPECT_EQ(process()->numLangEnvs, 1);
    EXPECT_EQ(Kiv_int__give_lang_env_from_process(process(), 4), b);
}

TEST_F(LangEnvs, LookupFindsTheFirstOfADuplicateMagicNumberAndNothingForAnAbsentOne) {
    Lang *first = makeLang(9);
    Lang *second = makeLang(9);
    EXPECT_EQ(Kiv_int__give_lang_env_from_process(process(), 9), first);
    // The duplicate is still listed, at index 1, but a lookup by number stops at the first match.
    // It can only be reached through its own pointer.
    EXPECT_EQ(process()->protoLangEnvsList[1], Kiv_int__give_proto_lang_env(second));
    EXPECT_EQ(Kiv_int__give_lang_env_from_process(process(), 73), nullptr);
    EXPECT_EQ(Kiv_int__give_proto_lang_env_from_process(process(), 10), nullptr);
}

TEST_F(LangEnvs, MakeReadyCountsWorkPerLanguageAndEnvironmentsWithWorkPerProcess) {
    Lang *a = makeLang(3);
    Lang *b = makeLang(4);
    SlaveVP *s = slaveInProcess();
    // The first slave takes a's ready count from 0 to 1 and so raises the process's count of
    // environments with work to 1. The second takes a to 2 and leaves the process count alone, as
    // a already had work.
    Kiv_PI__make_slave_ready(s, a);
    Kiv_PI__make_slave_ready(slaveInProcess(), a);
    EXPECT_EQ(a->readySlaves, 2);
    EXPECT_EQ(Kiv_int__give_proto_lang_env(a)->numReadyWork, 2);
    EXPECT_EQ(process()->numEnvsWithWork, 1);
    int task = 0;
    // The address of a plain int will do as a task, since count_task_ready ignores it.
    Kiv_PI__make_task_ready(&task, b);
    EXPECT_EQ(b->readyTasks, 1);
    EXPECT_EQ(process()->numEnvsWithWork, 2);
    // Finds b by its number 4 through the slave's process. Slaves and tasks share one ready count,
    // so b reaches 2 with one of each, while the process still has two environments with work.
    Kiv_PI__make_slave_ready_for_lang(slaveInProcess(), 4);
    EXPECT_EQ(b->readySlaves, 1);
    EXPECT_EQ(Kiv_int__give_proto_lang_env(b)->numReadyWork, 2);
    EXPECT_EQ(process()->numEnvsWithWork, 2);
}

TEST_F(LangEnvs, WaitForWorkOfALanguageWithNoLiveWorkResumesInTheServicesLanguageAtOnce) {
    // Number 1 is the language in which a waiting slave is made ready again, so it must exist
    // before the wait is handled, even though the wait concerns the other language.
    Lang *services = makeLang(1);
    Lang *other = makeLang(6);
    SlaveVP *s = slaveInProcess();
    Kiv_PI__handle_wait_for_langlets_work_to_end(s, other);
    EXPECT_EQ(services->readySlaves, 1);
    // Live work is set by hand, as nothing runs here. With 2 units alive the same call must park
    // the slave in the language's waiting queue, so the services count stays at 1.
    Kiv_int__give_proto_lang_env(other)->numLiveWork = 2;
    Kiv_PI__handle_wait_for_langlets_work_to_end(s, other);
    EXPECT_EQ(services->readySlaves, 1);
    EXPECT_EQ(numInPrivQ(Kiv_int__give_proto_lang_env(other)->waitingForWorkToEndQ), 1);
}

TEST_F(LangEnvs, RegistrationStoresEachCallbackInItsField) {
    Lang *lang = makeLang(12);
    SlaveVP *s = slaveInProcess();
    // Lambdas without captures convert to plain function pointers, and the casts further down
    // repeat that conversion to get the same pointer for comparison.
    auto assigner = [](void *, AnimSlot *) -> bool32 { return 0; };
    auto shutdown = [](void *) {};
    auto creator = [](SlaveVP *) -> void * { return nullptr; };
    Kiv_SS__register_assigner(assigner, s, 12);
    Kiv_SS__register_lang_shutdown_handler(shutdown, s, 12);
    Kiv_SS__register_lang_data_creator(creator, s, 12);
    Kiv_SS__register_lang_meta_task_creator(creator, s, 12);
    Kiv_SS__register_make_slave_ready_fn(&count_slave_ready, s, 12);
    Kiv_SS__register_make_task_ready_fn(&count_task_ready, s, 12);
    KivLangEnv *proto = Kiv_int__give_proto_lang_env(lang);
    EXPECT_EQ(proto->workAssigner, static_cast<SlaveAssigner>(assigner));
    EXPECT_EQ(proto->shutdownHdlr, static_cast<LangShutdownHdlr>(shutdown));
    EXPECT_EQ(proto->langDataCreator, static_cast<LangDataCreator>(creator));
    EXPECT_EQ(proto->langMetaTaskCreator, static_cast<LangMetaTaskCreator>(creator));
    EXPECT_EQ(proto->makeSlaveReadyFn, &count_slave_ready);
    EXPECT_EQ(proto->makeTaskReadyFn, &count_task_ready);
    EXPECT_EQ(proto->processEnvIsIn, process());
}

TEST(LangEnvFatal, A65thEnvironmentInAProcessEndsTheProgram) {
    // Runs in a child process because the failing call ends the program. The numbers run from 2 to
    // 66, all different, so the limit is met by count alone: 64 creations succeed and the one with
    // i = 64 prints the message and exits with status 1.
    ChildResult r = runInChild([] {
        Kiv_SS__create_topEnv();
        FakeProcess fake;
        for (int i = 0; i < 65; ++i) Kiv_int__create_lang_env_in_process(8, &fake.process, i + 2);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a process holds at most 64 language environments\n");
}

// ---- meta tasks and language data -------------------------------------------------

int freerCalls;
// Counts calls and releases nothing itself. Tests set the counter to 0 just before the step they
// measure, since it is shared by all of them.
void counting_freer(void *) { freerCalls += 1; }
int creatorCalls;

// Called by the lookup when the slave has no record yet. It both creates the record and files it
// in the slave, under 12, which must be the number it is registered for or the next lookup would
// not find it.
void *data_creator(SlaveVP *slave) {
    creatorCalls += 1;
    return Kiv_PI__create_lang_data_in_slave(16, &counting_freer, slave, 12);
}

void *task_creator(SlaveVP *slave) {
    creatorCalls += 1;
    return Kiv_int__create_lang_meta_task_in_slave(16, &counting_freer, slave, 12);
}

using MetaTasks = LangEnvs;

TEST_F(MetaTasks, CreatorsAreCalledOnceAndTheFiledRecordIsFoundAfterwards) {
    makeLang(12);
    SlaveVP *s = slaveInProcess();
    Kiv_SS__register_lang_data_creator(&data_creator, s, 12);
    Kiv_SS__register_lang_meta_task_creator(&task_creator, s, 12);
    creatorCalls = 0;
    void *data = Kiv_int__give_lang_data_from_slave(s, 12);
    EXPECT_EQ(Kiv_int__give_lang_data_from_slave(s, 12), data);
    void *task = Kiv_int__give_lang_meta_task_from_slave(s, 12);
    EXPECT_EQ(Kiv_int__give_lang_meta_task_from_slave(s, 12), task);
    // Four lookups but two calls: one for the language data and one for the meta task. The second
    // lookup of each kind finds what the first one filed.
    EXPECT_EQ(creatorCalls, 2);
    KivMetaTask *prolog = Kiv_int__give_prolog_of_lang_meta_task(task);
    // Creating a meta task directly in a slave marks it as that slave's own and records the slave.
    // One made by Kiv_int__create_proto_meta_task starts as a SlotTask instead.
    EXPECT_EQ(prolog->taskType, GenericSlave);
    EXPECT_EQ(prolog->slaveAssignedTo, s);
    EXPECT_EQ(Kiv_PI__give_slave_lang_meta_task_is_assigned_to(task), s);
}

TEST_F(MetaTasks, NoDeleteFlagKeepsAMetaTaskAliveThroughRecyclingAndClearingItLetsItGo) {
    makeLang(12);
    SlaveVP *s = slaveInProcess();
    void *kept = Kiv_int__create_lang_meta_task_in_slave(16, &counting_freer, s, 12);
    Kiv_PI__create_lang_data_in_slave(16, nullptr, s, 13); // no freer: released without a call
    // With the flag set, recycling still takes the record out of the slave's collection but
    // neither calls its freer nor releases it. From then on the test's pointer is the only way to
    // reach it.
    Kiv_PI__set_no_del_flag_in_lang_meta_task(kept);
    freerCalls = 0;
    Kiv_int__recycle_slaveVP(s);
    EXPECT_EQ(freerCalls, 0);
    EXPECT_EQ(Kiv_int__lookup_elem_in_collection(12, reinterpret_cast<KivCollElem **>(s->metaTasks)), nullptr);
    EXPECT_EQ(Kiv_int__give_prolog_of_lang_meta_task(kept)->langMagicNumber, 12) << "still usable";
    Kiv_PI__clear_no_del_flag_in_lang_meta_task(kept);
    // The first recycling emptied the collection, so the record must be filed again before a
    // second recycling can find it. With the flag cleared, that one calls the freer once.
    Kiv_int__insert_lang_meta_task_into_slave(kept, s);
    Kiv_int__recycle_slaveVP(s);
    EXPECT_EQ(freerCalls, 1);
}

// Recycling finds a record in any slot of either collection (an empty
// collection is only tested, a non-empty one released and emptied).
TEST_F(MetaTasks, RecyclingReleasesARecordInAnySlotAndLeavesBothCollectionsEmpty) {
    // The slot is the low six bits of the number, so these cover both ends of the 64 slots and
    // both sides of the middle. -1 & 63 is 63, so a negative number shares the last slot.
    for (int32 magic : {0, 1, 3, 31, 32, 33, 62, 63, -1}) {
        for (bool asLangData : {false, true}) {
            SCOPED_TRACE(testing::Message() << "magic " << magic << (asLangData ? " lang data" : " meta task"));
            SlaveVP *s = slaveInProcess();
            if (asLangData)
                Kiv_PI__create_lang_data_in_slave(16, &counting_freer, s, magic);
            else
                Kiv_int__create_lang_meta_task_in_slave(16, &counting_freer, s, magic);
            freerCalls = 0;
            Kiv_int__recycle_slaveVP(s);
            EXPECT_EQ(freerCalls, 1);
            for (auto *coll : {reinterpret_cast<KivCollElem **>(s->langDatas),
                               reinterpret_cast<KivCollElem **>(s->metaTasks)})
                for (int32 key = 0; key < 64; ++key) EXPECT_EQ(Kiv_int__lookup_elem_in_collection(key, coll), nullptr);
        }
    }
}

TEST_F(MetaTasks, FilingATaskInASlaveReplacesItsMetaTaskOfTheSameLanguageOnly) {
    SlaveVP *s = slaveInProcess();
    // The first and third records have the same number, while 76 only shares their slot. Replacing
    // must compare whole numbers: second takes the place of first, and other stays filed beside
    // it.
    KivMetaTask *first = Kiv_int__create_proto_meta_task(8, &counting_freer, 12);
    KivMetaTask *other = Kiv_int__create_proto_meta_task(8, &counting_freer, 76); // same slot: 76 & 63 == 12
    KivMetaTask *second = Kiv_int__create_proto_meta_task(8, &counting_freer, 12);
    EXPECT_EQ(first->taskType, SlotTask);
    Kiv_int__insert_meta_task_into_slave(first, s);
    Kiv_int__insert_meta_task_into_slave(other, s);
    Kiv_int__insert_meta_task_into_slave(second, s);
    auto *coll = reinterpret_cast<KivCollElem **>(s->metaTasks);
    EXPECT_EQ(Kiv_int__lookup_elem_in_collection(12, coll), second);
    EXPECT_EQ(Kiv_int__lookup_elem_in_collection(76, coll), other);
    freerCalls = 0;
    // Being replaced left first without an owner, so the test frees it. This call takes the
    // language's pointer, hence the conversion from the prolog, and it runs the freer.
    Kiv_int__free_lang_meta_task(Kiv_int__give_lang_meta_task_of_prolog(first)); // unlinked, not released
    EXPECT_EQ(freerCalls, 1);
    // Unlike the call above, this one skips the freer, and it also unlinks the record from the
    // slave, so the slave is not left pointing at freed memory.
    Kiv_PI__free_proto_meta_task_by_langlet(second);
    EXPECT_EQ(freerCalls, 1) << "freed by the language without its freer";
    EXPECT_EQ(Kiv_int__lookup_elem_in_collection(12, coll), nullptr);
}

// One failing lookup: metaTask selects which of the two lookups runs, and message is the exact and
// entire output expected from the child.
struct FatalLookup {
    const char *name;
    bool metaTask;
    const char *message;
};

class MissingCreator : public ::testing::TestWithParam<FatalLookup> {};

TEST_P(MissingCreator, LookupWithoutACreatorEndsTheProgramWithItsMessage) {
    const FatalLookup &c = GetParam();
    ChildResult r = runInChild([&] {
        Kiv_SS__create_topEnv();
        FakeProcess fake;
        // The language exists but has no creators registered, so the lookup gets as far as needing
        // to create the record and ends the program there.
        Kiv_int__create_lang_env_in_process(8, &fake.process, 12);
        SlaveVP *s = Kiv_int__create_slaveVP_helper(&idle_fn, nullptr);
        s->processSlaveIsIn = &fake.process;
        if (c.metaTask)
            Kiv_int__give_lang_meta_task_from_slave(s, 12);
        else
            Kiv_int__give_lang_data_from_slave(s, 12);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.message);
}

INSTANTIATE_TEST_SUITE_P(Creators, MissingCreator,
                         ::testing::Values(FatalLookup{"metaTask", true, "register a meta task creator"},
                                           FatalLookup{"langData", false, "register a lang data creator"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the request chain ----------------------------------------------------------------

TEST(RequestChain, AllocatedRequestsComeOutBehindTheSentOneInOrder) {
    // Zeroed so that its request chain starts out empty, which the last take relies on to return
    // null.
    SlaveVP slave{};
    int first = 1, second = 2;
    // Each addition goes to the head of the chain, giving second, then first. The sent request is
    // then linked in front by hand, so the takes yield sent, second, first and finally null.
    Kiv_WL__add_lang_request_in_mallocd_KivReqst(&first, &slave);
    Kiv_WL__add_lang_request_in_mallocd_KivReqst(&second, &slave);
    KivReqst sent{};
    sent.reqType = Language;
    sent.nextReqst = slave.request;
    slave.request = &sent;
    EXPECT_EQ(Kiv_PI__take_next_request_out_of(&slave), &sent);
    KivReqst *a = Kiv_PI__take_next_request_out_of(&slave);
    KivReqst *b = Kiv_PI__take_next_request_out_of(&slave);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->langReq, &second);
    EXPECT_EQ(b->langReq, &first);
    EXPECT_EQ(a->reqType, Language);
    EXPECT_EQ(Kiv_PI__take_next_request_out_of(&slave), nullptr);
    // Taking a request out does not release it. The two allocated ones are freed here, while sent
    // lives on the stack and must not be.
    Kiv_int__free(a);
    Kiv_int__free(b);
}

TEST(RequestIds, TaskIdHoldsItsCountFirstAndStrDupCopiesExactly) {
    // Size 3 means three elements after the count, so valid indexes run from 0 to 3 and id[3] is
    // still inside the allocation.
    int32 *id = Kiv_WL__create_taskID_of_size(3);
    EXPECT_EQ(id[0], 3);
    id[3] = 42; // the last element is the caller's
    Kiv_WL__free(id);
    // Null is passed through as null, with nothing to free. The other results are allocations of
    // their own that the caller must free.
    EXPECT_EQ(Kiv_int__strDup(nullptr), nullptr);
    char *empty = Kiv_int__strDup("");
    EXPECT_EQ(empty[0], '\0');
    Kiv_int__free(empty);
    char *copy = Kiv_int__strDup("probe");
    EXPECT_STREQ(copy, "probe");
    Kiv_int__free(copy);
}

} // namespace
