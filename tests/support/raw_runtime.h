// A top environment without core-controller threads: the test thread plays
// the core controller, switching into slaves itself.
#ifndef KIV_TESTS_RAW_RUNTIME_H
#define KIV_TESTS_RAW_RUNTIME_H

#include <gtest/gtest.h>
#include "Kiv__structs__int.h"
#include "Kiv__process.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"

class RawRuntime : public ::testing::Test {
protected:
    void SetUp() override { Kiv_SS__create_topEnv(); }
    void TearDown() override { Kiv_SS__cleanup_at_end_of_shutdown(); }

    AnimSlot *slot() { return _KivTopEnv->allAnimSlots[0]; }

    // A slave that suspends into this test's slot.
    SlaveVP *makeSlave(BirthFnPtr fn, void *data) {
        SlaveVP *slave = Kiv_int__create_slaveVP_helper(fn, data);
        slave->animSlotAssignedTo = slot();
        return slave;
    }

    // Runs the slave until it suspends; returns whether it marked the slot done.
    bool runUntilSuspended(SlaveVP *slave) {
        slot()->workIsDone = 0;
        kiv_switch_into_slave(slave);
        return slot()->workIsDone == 1;
    }
};

// A process record with its two language tables, for tests that use
// environments without a running runtime.
struct FakeProcess {
    // The record with room for the runtime's side record behind it, cleared:
    // not ended, its lock free.
    alignas(16) unsigned char storage[sizeof(KivProcess) + sizeof(KivProcessExt)]{};
    KivProcess &process = *reinterpret_cast<KivProcess *>(storage);
    FakeProcess() {
        process.langEnvs = reinterpret_cast<KivLangEnv **>(Kiv_int__make_collection_of_size(64));
        process.protoLangEnvsList = static_cast<KivLangEnv **>(Kiv_WL__malloc(64 * sizeof(KivLangEnv *)));
    }
    ~FakeProcess() {
        while (process.numLangEnvs > 0)
            Kiv_int__remove_lang_env_from_process_and_free(Kiv_int__give_lang_env(process.protoLangEnvsList[0]));
        Kiv_WL__free(process.protoLangEnvsList);
        Kiv_int__free(reinterpret_cast<char *>(process.langEnvs) - sizeof(int32));
    }
};

#endif
