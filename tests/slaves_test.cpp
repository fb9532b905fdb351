// Slaves and the raw switch, with the test thread as the core controller.
#include <cstdint>
#include <thread>
#include <vector>
#include "raw_runtime.h"
#include "child_process.h"

// ---- birth: arguments and alignment -----------------------------------------

// Shared with the assembly below, hence C names at file scope.
extern "C" {
uintptr_t entryRsp;
void entry_probe_birth(void *data, SlaveVP *slave);
void registers_birth(void *data, SlaveVP *slave);
void record_birth(void *data, SlaveVP *slave);
}

namespace {
void *seenData;
SlaveVP *seenSlave;
} // namespace

extern "C" void record_birth(void *data, SlaveVP *slave) {
    seenData = data;
    seenSlave = slave;
    for (;;) Kiv_WL__suspend_slaveVP_and_send_req(slave);
}

// Notes the stack pointer exactly as the birth function receives it.
asm(R"(
    .text
    .p2align 4
    .globl entry_probe_birth
    .hidden entry_probe_birth
entry_probe_birth:
    movq %rsp, entryRsp(%rip)
    jmp record_birth
)");

namespace {

using SlaveBirth = RawRuntime;

TEST_F(SlaveBirth, FirstSwitchRunsBirthFunctionWithDataAndSlaveAtCallAlignment) {
    int data = 7;
    SlaveVP *slave = makeSlave(&entry_probe_birth, &data);
    EXPECT_TRUE(runUntilSuspended(slave));
    EXPECT_EQ(seenData, &data);
    EXPECT_EQ(seenSlave, slave);
    EXPECT_EQ(entryRsp % 16, 8u);
    // The frame starts at the top of the slave's own stack.
    uintptr_t top = reinterpret_cast<uintptr_t>(slave->startOfStack) + KIV_SLAVE_STACK_BYTES;
    EXPECT_EQ(top - entryRsp, 24u);
}

TEST_F(SlaveBirth, BirthFrameHoldsFunctionDataAndSlave) {
    int data = 3;
    SlaveVP *slave = makeSlave(&record_birth, &data);
    void **frame = static_cast<void **>(slave->stackPtr);
    EXPECT_EQ(slave->framePtr, slave->stackPtr);
    EXPECT_EQ(frame[0], reinterpret_cast<void *>(&record_birth));
    EXPECT_EQ(frame[1], &data);
    EXPECT_EQ(frame[2], slave);
    EXPECT_EQ(slave->resumeInstrPtr, reinterpret_cast<void *>(&startUpBirthFn));
    EXPECT_EQ(slave->typeOfVP, SlotTaskSlv);
    EXPECT_EQ(slave->request, nullptr);
    EXPECT_EQ(slave->animSlotAssignedTo, slot());
}

TEST_F(SlaveBirth, ConsecutiveSlavesGetConsecutiveNumbersAndCountNoProcess) {
    KivProcess process{};
    SlaveVP *a = Kiv_int__create_slaveVP_helper(&record_birth, nullptr);
    SlaveVP *b = Kiv_int__create_slaveVP_helper(&record_birth, nullptr);
    EXPECT_EQ(b->slaveNum, a->slaveNum + 1);
    EXPECT_EQ(process.numLiveGenericSlvs, 0);
    SlaveVP *c = Kiv_int__create_slaveVP(&record_birth, nullptr, &process);
    EXPECT_EQ(c->slaveNum, b->slaveNum + 1);
    EXPECT_EQ(process.numLiveGenericSlvs, 1);
}

TEST_F(SlaveBirth, ApplicationSlavesAreNumberedFromZero) {
    // Start-up made the per-core slaves and then reset the counter.
    EXPECT_EQ(Kiv_int__create_slaveVP_helper(&record_birth, nullptr)->slaveNum, 0);
}

// ---- suspend and resume: callee-saved registers -------------------------------

struct RegisterRecord {
    uint64_t after[5];
};

// Fills rbx and r12-r15 with known values, suspends, and stores what the five
// registers hold when the slave goes on; then suspends for good.
asm(R"(
    .text
    .p2align 4
    .globl registers_birth
    .hidden registers_birth
registers_birth:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rdi
    pushq %rsi
    movabsq $0x1111111111111111, %rbx
    movabsq $0x1212121212121212, %r12
    movabsq $0x1313131313131313, %r13
    movabsq $0x1414141414141414, %r14
    movabsq $0x1515151515151515, %r15
    movq %rsi, %rdi
    call Kiv_WL__suspend_slaveVP_and_send_req@PLT
    movq 8(%rsp), %rax
    movq %rbx, 0(%rax)
    movq %r12, 8(%rax)
    movq %r13, 16(%rax)
    movq %r14, 24(%rax)
    movq %r15, 32(%rax)
1:  movq 0(%rsp), %rdi
    call Kiv_WL__suspend_slaveVP_and_send_req@PLT
    jmp 1b
)");

// The controller side trashes its own callee-saved registers between the
// switches, as a core controller running other slaves would.
void trash_callee_saved() {
    asm volatile(
        "movq $-1, %%rbx\n movq $-1, %%r12\n movq $-1, %%r13\n movq $-1, %%r14\n movq $-1, %%r15" ::
            : "rbx", "r12", "r13", "r14", "r15");
}

using SlaveSuspend = RawRuntime;

TEST_F(SlaveSuspend, ResumedSlaveFindsItsCalleeSavedRegistersIntact) {
    RegisterRecord rec{};
    SlaveVP *slave = makeSlave(&registers_birth, &rec);
    ASSERT_TRUE(runUntilSuspended(slave));
    trash_callee_saved();
    ASSERT_TRUE(runUntilSuspended(slave));
    const uint64_t want[5] = {0x1111111111111111, 0x1212121212121212, 0x1313131313131313,
                              0x1414141414141414, 0x1515151515151515};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rec.after[i], want[i]) << "register " << i;
}

TEST_F(SlaveSuspend, SlaveResumedFromAnotherThreadGoesOnAfterItsSuspend) {
    RegisterRecord rec{};
    SlaveVP *slave = makeSlave(&registers_birth, &rec);
    ASSERT_TRUE(runUntilSuspended(slave));
    bool done = false;
    std::thread other([&] { done = runUntilSuspended(slave); });
    other.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(rec.after[0], 0x1111111111111111u);
    EXPECT_EQ(rec.after[4], 0x1515151515151515u);
}

// A slave that counts its passes; the controller keeps its own locals and
// callee-saved values across every switch.
void counting_birth(void *data, SlaveVP *slave) {
    int *count = static_cast<int *>(data);
    for (;;) {
        *count += 1;
        Kiv_WL__suspend_slaveVP_and_send_req(slave);
    }
}

TEST_F(SlaveSuspend, ControllerContinuesAfterItsSwitchWithItsStateIntact) {
    int count = 0;
    SlaveVP *slave = makeSlave(&counting_birth, &count);
    volatile uint64_t local = 0xfeedface;
    for (int i = 1; i <= 100; ++i) {
        ASSERT_TRUE(runUntilSuspended(slave));
        ASSERT_EQ(count, i);
    }
    EXPECT_EQ(local, 0xfeedfaceu);
    EXPECT_EQ(slave->resumeInstrPtr, reinterpret_cast<void *>(&SlvReturn));
}

TEST_F(SlaveSuspend, ManySlavesInterleaveEachOnItsOwnStack) {
    std::vector<int> counts(8, 0);
    std::vector<SlaveVP *> slaves;
    for (int &c : counts) slaves.push_back(makeSlave(&counting_birth, &c));
    for (int round = 0; round < 3; ++round)
        for (SlaveVP *s : slaves) ASSERT_TRUE(runUntilSuspended(s));
    for (int c : counts) EXPECT_EQ(c, 3);
}

// ---- laying the birth frame again ---------------------------------------------

uintptr_t frameOfSecondBirth;

void second_birth(void *data, SlaveVP *slave) {
    frameOfSecondBirth = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    *static_cast<int *>(data) = 99;
    for (;;) Kiv_WL__suspend_slaveVP_and_send_req(slave);
}

TEST_F(SlaveSuspend, LayingTheBirthFrameAgainStartsTheNewFunctionAtTheTop) {
    int count = 0;
    SlaveVP *slave = makeSlave(&counting_birth, &count);
    ASSERT_TRUE(runUntilSuspended(slave));
    KivReqst stale{};
    slave->request = &stale;
    int marker = 0;
    Kiv_int__reset_slaveVP_to_BirthFn(slave, &second_birth, &marker);
    EXPECT_EQ(slave->request, nullptr) << "the chain pointed into the abandoned stack";
    ASSERT_TRUE(runUntilSuspended(slave));
    EXPECT_EQ(marker, 99);
    EXPECT_EQ(count, 1) << "the old function must not go on";
    uintptr_t top = reinterpret_cast<uintptr_t>(slave->startOfStack) + KIV_SLAVE_STACK_BYTES;
    EXPECT_EQ(top - frameOfSecondBirth, 32u); // the pushed rbp, just below word 0
}

// ---- redirection ------------------------------------------------------------

struct Redirected {
    void *p1 = nullptr;
    void *p2 = nullptr;
    int calls = 0;
};

Redirected redirected;

void one_param_fn(void *p1) {
    redirected.p1 = p1;
    redirected.calls += 1;
}

void two_param_fn(void *p1, void *p2) {
    redirected.p1 = p1;
    redirected.p2 = p2;
    redirected.calls += 1;
}

TEST_F(SlaveSuspend, RedirectedSlaveCallsTheFunctionThenGoesOnWhereItWas) {
    RegisterRecord rec{};
    SlaveVP *slave = makeSlave(&registers_birth, &rec);
    ASSERT_TRUE(runUntilSuspended(slave));
    void *savedSp = slave->stackPtr;
    int a = 0, b = 0;
    redirected = {};
    Kiv_int__point_slaveVP_to_TwoParamFn(slave, reinterpret_cast<void *>(&two_param_fn), &a, &b);
    EXPECT_EQ(slave->resumeInstrPtr, reinterpret_cast<void *>(&jmpToTwoParamFn));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slave->stackPtr) % 16, reinterpret_cast<uintptr_t>(savedSp) % 16);
    ASSERT_TRUE(runUntilSuspended(slave));
    EXPECT_EQ(redirected.calls, 1);
    EXPECT_EQ(redirected.p1, &a);
    EXPECT_EQ(redirected.p2, &b);
    // The slave went on after its suspend with its registers as it left them.
    EXPECT_EQ(rec.after[0], 0x1111111111111111u);
    EXPECT_EQ(rec.after[3], 0x1414141414141414u);
}

TEST_F(SlaveSuspend, RedirectionBeforeTheFirstSwitchRunsBeforeTheBirthFunction) {
    int count = 0;
    SlaveVP *slave = makeSlave(&counting_birth, &count);
    int a = 0;
    redirected = {};
    Kiv_int__point_slaveVP_to_OneParamFn(slave, reinterpret_cast<void *>(&one_param_fn), &a);
    ASSERT_TRUE(runUntilSuspended(slave));
    EXPECT_EQ(redirected.calls, 1);
    EXPECT_EQ(redirected.p1, &a);
    EXPECT_EQ(count, 1);
}

// ---- the return-address pair ----------------------------------------------------

void *savedReturn;
volatile int bodyRuns;
volatile int passes;

[[gnu::noinline]] void skippable() {
    Kiv_int__save_return_into_ptd_to_loc_then_do_ret(&savedReturn);
    bodyRuns = bodyRuns + 1;
}

// The call must not be a tail call: the primitive rewrites the return
// address of the frame it is called from.
[[gnu::noinline, gnu::optimize("no-optimize-sibling-calls")]] void returns_to_saved() {
    Kiv_int__return_to_addr_in_ptd_to_loc(&savedReturn);
}

TEST(ReturnAddress, ReturnToTheSavedAddressLandsAfterTheSavingCall) {
    bodyRuns = 0;
    passes = 0;
    skippable();
    // Reached twice: once from skippable(), once from returns_to_saved().
    passes = passes + 1;
    if (passes == 1) returns_to_saved();
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(bodyRuns, 1);
}

// ---- failure paths ----------------------------------------------------------

TEST(SlaveFatal, BirthFunctionThatReturnsEndsTheProgramWithAMessage) {
    ChildResult r = runInChild([] {
        Kiv_SS__create_topEnv();
        SlaveVP *slave = Kiv_int__create_slaveVP_helper([](void *, SlaveVP *) {}, nullptr);
        slave->animSlotAssignedTo = _KivTopEnv->allAnimSlots[0];
        kiv_switch_into_slave(slave);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a birth function returned; it must end with an end request\n");
}

} // namespace
