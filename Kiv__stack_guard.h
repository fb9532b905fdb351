// Internal: a guard at the low end of every slave stack.  Nothing stops a
// slave from running past its 32 KiB, but the master that takes it up next
// finds the guard overwritten and ends the program naming the slave, instead
// of letting the heap next to the stack be corrupted silently.
#ifndef KIV__STACK_GUARD_H
#define KIV__STACK_GUARD_H

#include <cstdint>
#include <cstring>
#include "Kiv__structs__int.h"

inline constexpr uint64_t kKivStackGuard = 0x4b69765374616b21; // "!katSviK"
inline constexpr int kKivStackGuardWords = 2;

inline void kiv_lay_stack_guard(SlaveVP *slave) {
    uint64_t guard[kKivStackGuardWords] = {kKivStackGuard, kKivStackGuard};
    std::memcpy(slave->startOfStack, guard, sizeof guard);
}

inline bool kiv_stack_guard_intact(const SlaveVP *slave) {
    const auto *words = static_cast<const uint64_t *>(slave->startOfStack);
    return words[0] == kKivStackGuard && words[1] == kKivStackGuard;
}

[[noreturn]] void kiv_stack_overflowed(const SlaveVP *slave);

#endif
