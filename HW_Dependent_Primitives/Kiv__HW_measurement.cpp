// Processor queries.
#include <cpuid.h>
#include "Kiv__structs__int.h"

// Wraps the CPUID instruction with subleaf 0; the core count is bits 16 to 23 of leaf 1's EBX.
extern "C" KIV_API void cpuID(unsigned int i, unsigned int *regs) {
    __cpuid_count(i, 0, regs[0], regs[1], regs[2], regs[3]);
}

extern "C" KIV_API int32 giveNumLogicalCores() {
    unsigned int regs[4];
    cpuID(1, regs);
    return static_cast<int32>((regs[1] >> 16) & 0xFF);
}

extern "C" KIV_API void setup_perf_counters() {}
