// One switch round trip: the core-controller side switches into a slave, the
// slave suspends at once and switches back.  Kiv's is driven by a plain loop
// on the benchmark thread, with a top environment but no core-controller
// thread, beside the same round trip with Boost.Context's fiber and with
// swapcontext.
//
// Boost.Context's switch saves the callee-saved registers itself, Kiv's
// leaves them to its callers: switch_round_trip_saving_registers is Kiv's
// round trip with that cost on both sides, for the like-for-like comparison.
//
// A second case runs two copies of the switch pair that differ only in how
// they return into their callers (pop + indirect jmp, or ret; see
// support/switch_return_forms.S), for the choice of form in the runtime.
#include <benchmark/benchmark.h>
#include <boost/context/fiber.hpp>
#include <cstdlib>
#include <ucontext.h>
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"
#include "support/collect.h"
#include "support/ratio_report.h"

namespace {

// A slave in the core's slot of a top environment made without threads; the
// benchmark thread plays the core controller.
struct RawSlave {
    SlaveVP *slave;
    RawSlave(BirthFnPtr fn) {
        Kiv_SS__create_topEnv();
        slave = Kiv_int__create_slaveVP_helper(fn, nullptr);
        slave->animSlotAssignedTo = _KivTopEnv->allAnimSlots[0];
    }
    ~RawSlave() { Kiv_SS__cleanup_at_end_of_shutdown(); }
};

void suspendForever(void *, SlaveVP *slave) {
    for (;;) Kiv_WL__suspend_slaveVP_and_send_req(slave);
}

void kivRoundTrip(benchmark::State &state) {
    RawSlave raw(&suspendForever);
    kiv_switch_into_slave(raw.slave); // to its first suspend
    kivbench::Collected collected(state);
    for (auto _ : state) kiv_switch_into_slave(raw.slave);
}

// The round trip as a caller that keeps values of its own in registers
// makes it: five values live across every switch, whose clobbers make the
// compiler store them before it and load them after (the switch itself keeps
// rbp).  The slave's side already saves and restores all six callee-saved
// registers in Kiv_WL__suspend_slaveVP_and_send_req.  A caller saving them in
// a function of its own around the switch would also add a mispredicted
// return on each side, since both sides' calls would straddle the switch.
void kivRoundTripSavingRegisters(benchmark::State &state) {
    RawSlave raw(&suspendForever);
    kiv_switch_into_slave(raw.slave); // to its first suspend
    long a = 1, b = 2, c = 3, d = 4, e = 5;
    kivbench::Collected collected(state);
    for (auto _ : state) {
        asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e));
        kiv_switch_into_slave(raw.slave);
        asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e));
    }
}

namespace ctx = boost::context;

void boostContextRoundTrip(benchmark::State &state) {
    ctx::fiber f{[](ctx::fiber &&back) {
        for (;;) back = std::move(back).resume();
        return std::move(back);
    }};
    f = std::move(f).resume();
    {
        kivbench::Collected collected(state);
        for (auto _ : state) f = std::move(f).resume();
    }
}

ucontext_t mainCtx, coCtx;

void swapBack() {
    for (;;) swapcontext(&coCtx, &mainCtx);
}

void swapcontextRoundTrip(benchmark::State &state) {
    constexpr size_t kStack = 65536;
    void *stack = std::malloc(kStack);
    getcontext(&coCtx);
    coCtx.uc_stack.ss_sp = stack;
    coCtx.uc_stack.ss_size = kStack;
    coCtx.uc_link = nullptr;
    makecontext(&coCtx, &swapBack, 0);
    {
        kivbench::Collected collected(state);
        for (auto _ : state) swapcontext(&mainCtx, &coCtx);
    }
    std::free(stack); // the context is abandoned where it stands
}

// ---- the two return forms ----------------------------------------------

// The slave side of each copy, built as the runtime's suspend is; CALL is
// how both sides enter the switch.
#define CALL_BY_CALL(fn) "call " fn
// A call that the return-stack predictor does not see: the return address is
// pushed by hand, so the one ret per round trip (the suspend's own) finds
// the slave loop's return address on top of the predictor's stack.
#define CALL_BY_PUSH_JMP(fn) "lea 1f(%%rip), %%rax\n\tpush %%rax\n\tjmp " fn "\n1:"
#define ROUND_TRIP(name, form, CALL)                                                       \
    [[gnu::noinline]] void suspend_##name(SlaveVP *slave) {                                \
        kiv_store(slave->animSlotAssignedTo->workIsDone, 1);                               \
        SlaveVP *arg = slave;                                                              \
        asm volatile(CALL("bench_switchToCoreCtlr_" #form) : "+D"(arg) : : KIV_SWITCH_CLOBBERS); \
    }                                                                                      \
    void suspendForever_##name(void *, SlaveVP *slave) {                                   \
        for (;;) suspend_##name(slave);                                                    \
    }                                                                                      \
    void roundTrip_##name(benchmark::State &state) {                                       \
        RawSlave raw(&suspendForever_##name);                                              \
        SlaveVP *arg = raw.slave;                                                          \
        asm volatile(CALL("bench_switchToSlv_" #form) : "+D"(arg) : : KIV_SWITCH_CLOBBERS); \
        kivbench::Collected collected(state);                                              \
        for (auto _ : state) {                                                             \
            arg = raw.slave;                                                               \
            asm volatile(CALL("bench_switchToSlv_" #form) : "+D"(arg) : : KIV_SWITCH_CLOBBERS); \
        }                                                                                  \
    }

ROUND_TRIP(popjmp, popjmp, CALL_BY_CALL)
ROUND_TRIP(ret, ret, CALL_BY_CALL)
ROUND_TRIP(popjmp_pushed, popjmp, CALL_BY_PUSH_JMP)

} // namespace

int main(int argc, char **argv) {
    return kivbench::run(
        argc, argv,
        {
            {"switch_round_trip", "switch into slave + back", &kivRoundTrip,
             {{"boost_context", &boostContextRoundTrip, 0.75}, {"swapcontext", &swapcontextRoundTrip, 0}}},
            {"switch_round_trip_saving_registers", "switch into slave + back, registers saved",
             &kivRoundTripSavingRegisters, {{"boost_context", &boostContextRoundTrip, 0}}},
            {"switch_return_form", "switch into slave + back", &roundTrip_ret,
             {{"pop_jmp", &roundTrip_popjmp, 0}}, "ret"},
            {"switch_call_sites", "switch into slave + back", &roundTrip_popjmp_pushed,
             {{"call", &roundTrip_popjmp, 0}, {"boost_context", &boostContextRoundTrip, 0.75}}, "push_jmp"},
        });
}
