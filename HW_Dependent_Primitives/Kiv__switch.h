// Internal: the two sides of a context switch as the runtime's C++ code uses
// them, and the per-slave side record that debugging tools need.
//
// The switch primitives keep only rsp, rbp and the resume address, so each
// call site declares every other general register clobbered: the compiler
// then saves the callee-saved ones once in the enclosing function's prologue
// and keeps no value in them across the switch.  Code using these must be
// compiled with -mno-red-zone, since the call pushes below the stack pointer.
//
// In sanitizer builds each switch is announced to the sanitizer from the same
// frame as the switch; in other builds the hooks are empty and the switch is
// the bare call.
#ifndef KIV__SWITCH_H
#define KIV__SWITCH_H

#include <cstddef>
#include "Kiv__structs__int.h"

#if defined(KIV_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(KIV_TSAN_FIBERS)
#include <sanitizer/tsan_interface.h>
#endif

// Kept in the same block as the SlaveVP, right behind it, so the record's own
// layout stays as applications see it.
struct SlaveVPExt {
    size_t stackBytes;
    struct KivStackChunk *stackChunk; // where the stack pool keeps the stack
#if defined(KIV_ASAN_FIBERS)
    void *fakeStack;
    const void *ctlrStackBottom;
    size_t ctlrStackSize;
#endif
#if defined(KIV_TSAN_FIBERS)
    void *tsanFiber;
    void *tsanCtlrFiber;
    unsigned tsanBirthsOnFiber; // birth frames laid since the fiber was made
#endif
    unsigned valgrindStackId;
    // Set while the slave is ready and not yet placed (Kiv__plugin_checks.h).
    bool readyMark;
    // The language it was last made ready in, for debuggers (scripts/gdb/kiv.py).
    int32 readyLang;
    // Links of the registry of all slaves (Kiv__registry.h).
    SlaveVP *nextSlave;
    SlaveVP *prevSlave;
    bool processEndedUnder; // its process ended while it sat in a slot (Kiv__registry.h)
    // Set while a request is handled on the slave's own stack and the slave
    // may stop there (Kiv__requests_here.h): until its core has left the
    // stack, no other core may switch into the slave or recycle it.
    bool leavingStack;
};

inline SlaveVPExt *kiv_slave_ext(SlaveVP *slave) { return reinterpret_cast<SlaveVPExt *>(slave + 1); }

#define KIV_SWITCH_CLOBBERS                                                                    \
    "rax", "rbx", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",   \
        "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", \
        "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

// Enters a switch as a call would, but pushes the return address itself: a
// real call would leave its address on the return-stack predictor, where the
// other side's pop + jmp never takes it off, and every later return on both
// sides would then be mispredicted.
#define KIV_SWITCH_CALL(primitive) \
    "leaq 1f(%%rip), %%rax\n\tpushq %%rax\n\tjmp " primitive "\n1:"

// Core-controller side: run the slave until it switches back.
[[gnu::always_inline]] inline void kiv_switch_into_slave(SlaveVP *slave) {
#if defined(KIV_ASAN_FIBERS)
    void *fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, slave->startOfStack, kiv_slave_ext(slave)->stackBytes);
#endif
#if defined(KIV_TSAN_FIBERS)
    kiv_slave_ext(slave)->tsanCtlrFiber = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(kiv_slave_ext(slave)->tsanFiber, 0);
#endif
    SlaveVP *arg = slave;
    asm volatile(KIV_SWITCH_CALL("switchToSlv") : "+D"(arg) : : KIV_SWITCH_CLOBBERS);
#if defined(KIV_ASAN_FIBERS)
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
}

// Slave side: hand control back to the core controller that runs the slave;
// returns when a core controller switches into it again.
[[gnu::always_inline]] inline void kiv_switch_to_core_ctlr(SlaveVP *slave) {
#if defined(KIV_ASAN_FIBERS)
    SlaveVPExt *ext = kiv_slave_ext(slave);
    __sanitizer_start_switch_fiber(&ext->fakeStack, ext->ctlrStackBottom, ext->ctlrStackSize);
#endif
#if defined(KIV_TSAN_FIBERS)
    __tsan_switch_to_fiber(kiv_slave_ext(slave)->tsanCtlrFiber, 0);
#endif
    SlaveVP *arg = slave;
    asm volatile(KIV_SWITCH_CALL("switchToCoreCtlr") : "+D"(arg) : : KIV_SWITCH_CLOBBERS);
#if defined(KIV_ASAN_FIBERS)
    __sanitizer_finish_switch_fiber(ext->fakeStack, &ext->ctlrStackBottom, &ext->ctlrStackSize);
#endif
}

// Side-record life, called when a slave's stack is made (the record cleared
// but for its stack fields) and given back.
void kiv_fiber_stack_made(SlaveVP *slave);
void kiv_fiber_stack_freed(SlaveVP *slave);

#endif
