// Laying a slave's birth frame and redirecting a suspended slave; the record
// offsets the assembly relies on are checked here.
#include <cstdint>
#include <valgrind/valgrind.h>
#include "Kiv__structs__int.h"
#include "HW_Dependent_Primitives/Kiv__asm_offsets.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"

static_assert(offsetof(SlaveVP, stackPtr) == SLV_STACK_PTR);
static_assert(offsetof(SlaveVP, framePtr) == SLV_FRAME_PTR);
static_assert(offsetof(SlaveVP, resumeInstrPtr) == SLV_RESUME_INSTR_PTR);
static_assert(offsetof(SlaveVP, coreCtlrFramePtr) == SLV_CORE_CTLR_FRAME_PTR);
static_assert(offsetof(SlaveVP, coreCtlrStackPtr) == SLV_CORE_CTLR_STACK_PTR);

extern "C" void Kiv_int__redirect_return();

extern "C" KIV_API void Kiv_int__reset_slaveVP_to_BirthFn(SlaveVP *slaveVP, BirthFnPtr fnPtr,
                                                          void *dataParam) {
#if defined(KIV_ASAN_FIBERS)
    // The frames abandoned here leave their redzones poisoned.
    __asan_unpoison_memory_region(slaveVP->startOfStack, kiv_slave_ext(slaveVP)->stackBytes);
#endif
#if defined(KIV_TSAN_FIBERS)
    // The abandoned frames stay on the fiber's record of calls, so a slot
    // slave that runs task after task would overflow it: every so many
    // births the slave gets a fresh fiber (one per birth costs a mapping each).
    SlaveVPExt *ext = kiv_slave_ext(slaveVP);
    if (++ext->tsanBirthsOnFiber >= 256) {
        __tsan_destroy_fiber(ext->tsanFiber);
        ext->tsanFiber = __tsan_create_fiber(0);
        ext->tsanBirthsOnFiber = 0;
    }
#endif
    // Word 0 at the highest address at least 24 bytes below the block's end
    // that is 8 mod 16: the alignment a function sees on entry.
    uintptr_t end = reinterpret_cast<uintptr_t>(slaveVP->startOfStack) + kiv_slave_ext(slaveVP)->stackBytes;
    uintptr_t word0 = ((end - 24 - 8) & ~uintptr_t{15}) + 8;
    void **frame = reinterpret_cast<void **>(word0);
    frame[0] = reinterpret_cast<void *>(fnPtr);
    frame[1] = dataParam;
    frame[2] = slaveVP;
    slaveVP->stackPtr = frame;
    slaveVP->framePtr = frame;
    slaveVP->resumeInstrPtr = reinterpret_cast<void *>(&startUpBirthFn);
    // The frames the request chain pointed into are gone with the old stack.
    slaveVP->request = nullptr;
}

// Lays the redirection words described in Kiv__primitives_asm.S below the
// slave's saved stack pointer.
static void point_slave_to_fn(SlaveVP *slave, void (*trampoline)(), void *fnPtr, void *param1,
                              void *param2) {
    char *s = static_cast<char *>(slave->stackPtr);
    auto word = [s](int bytesBelow) { return reinterpret_cast<void **>(s - bytesBelow); };
    *word(REDIRECT_RESUME_INSTR) = slave->resumeInstrPtr;
    *word(REDIRECT_SLAVE) = slave;
    *word(REDIRECT_PARAM2) = param2;
    *word(REDIRECT_PARAM1) = param1;
    *word(REDIRECT_FN) = fnPtr;
    *word(REDIRECT_RETURN_ADDR) = reinterpret_cast<void *>(&Kiv_int__redirect_return);
    slave->stackPtr = word(REDIRECT_RETURN_ADDR);
    slave->resumeInstrPtr = reinterpret_cast<void *>(trampoline);
}

extern "C" KIV_API void Kiv_int__point_slaveVP_to_OneParamFn(SlaveVP *slaveVP, void *fnPtr,
                                                             void *param) {
    point_slave_to_fn(slaveVP, &jmpToOneParamFn, fnPtr, param, nullptr);
}

extern "C" KIV_API void Kiv_int__point_slaveVP_to_TwoParamFn(SlaveVP *slaveVP, void *fnPtr,
                                                             void *param1, void *param2) {
    point_slave_to_fn(slaveVP, &jmpToTwoParamFn, fnPtr, param1, param2);
}

// Reached from the birth trampoline when a birth function returns, which
// would otherwise run on whatever the stack holds.
extern "C" [[noreturn]] void Kiv_int__birth_fn_returned() {
    Kiv_int__error("a birth function returned; it must end with an end request\n");
}

#if defined(KIV_ASAN_FIBERS)
extern "C" void Kiv_int__fiber_entered_first_time(SlaveVP *slave) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    __sanitizer_finish_switch_fiber(nullptr, &ext->ctlrStackBottom, &ext->ctlrStackSize);
}
#endif

void kiv_fiber_stack_made(SlaveVP *slave) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    if (RUNNING_ON_VALGRIND) {
        char *start = static_cast<char *>(slave->startOfStack);
        ext->valgrindStackId = VALGRIND_STACK_REGISTER(start, start + ext->stackBytes);
    }
#if defined(KIV_TSAN_FIBERS)
    ext->tsanFiber = __tsan_create_fiber(0);
#endif
}

void kiv_fiber_stack_freed(SlaveVP *slave) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    if (RUNNING_ON_VALGRIND) VALGRIND_STACK_DEREGISTER(ext->valgrindStackId);
#if defined(KIV_TSAN_FIBERS)
    __tsan_destroy_fiber(ext->tsanFiber);
#endif
}
