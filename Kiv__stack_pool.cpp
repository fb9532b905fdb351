// The pool of slave stacks behind Kiv__stack_guard.h.
//
// A system call costs more than all the rest of making a slave, so stacks are
// cut from chunks mapped a few dozen at a time.  Where the kernel has guard
// markers (Linux 6.13 on), one call guards all the zones of a chunk without
// splitting its mapping; elsewhere each zone takes an mprotect, and a mapping
// of its own in the kernel's count.  A freed stack waits on a list, kept in
// its own lowest bytes, for the next slave.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <valgrind/valgrind.h>
#include "Kiv__stack_guard.h"
#include "Kiv__atomics.h"
#include "Kiv__fatal.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

struct KivStackChunk {
    KivStackChunk *next;
    char *base;
    size_t slotBytes; // guard zone + stack
    int numSlots;
    int numCut;       // slots handed out at least once
    SlaveVP **owners; // per slot; null while the stack is free
};

namespace {

constexpr size_t kChunkBytes = 8 * 1024 * 1024;
constexpr int kMaxSlotsPerChunk = 64;

struct FreeStack {
    FreeStack *next;
    KivStackChunk *chunk;
};

// Newest first.  The fault handler walks it on other threads, so a chunk is
// complete before it is published; chunks go only when no stack is in use,
// and so no slave runs.
std::atomic<KivStackChunk *> chunks{nullptr};
FreeStack *freeStacks = nullptr;
size_t stacksInUse = 0;
// The size of every stack in use, settled when the first one is taken (by
// Kiv__start, as everything is given back by Kiv__shutdown).
size_t stackBytes = 0;

[[noreturn]] void no_memory_for_stacks() {
    kiv_claim_fatal_end();
    std::perror("Kiv_int__malloc stack");
    std::exit(1);
}

char *guard_zone(const KivStackChunk *chunk, int slot) { return chunk->base + slot * chunk->slotBytes; }

bool guard_with_markers(const KivStackChunk *chunk) {
    if (RUNNING_ON_VALGRIND) return false; // it knows neither call, and warns of each
    iovec zones[kMaxSlotsPerChunk];
    for (int i = 0; i < chunk->numSlots; ++i) zones[i] = {guard_zone(chunk, i), kKivStackGuardBytes};
    // The pidfd is opened each time: one kept open would name the parent in a forked child.
    int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (self < 0) return false;
    long guarded = syscall(SYS_process_madvise, self, zones, chunk->numSlots, MADV_GUARD_INSTALL, 0);
    close(self);
    return guarded == static_cast<long>(chunk->numSlots * kKivStackGuardBytes);
}

void guard_with_mprotect(const KivStackChunk *chunk) {
    for (int i = 0; i < chunk->numSlots; ++i)
        if (mprotect(guard_zone(chunk, i), kKivStackGuardBytes, PROT_NONE) != 0) no_memory_for_stacks();
}

KivStackChunk *map_chunk() {
    const size_t slotBytes = kKivStackGuardBytes + stackBytes;
    const int numSlots =
        static_cast<int>(std::clamp<size_t>(kChunkBytes / slotBytes, 1, kMaxSlotsPerChunk));
    void *base = mmap(nullptr, numSlots * slotBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) no_memory_for_stacks();
    auto *chunk = static_cast<KivStackChunk *>(Kiv_int__malloc(sizeof(KivStackChunk) + numSlots * sizeof(SlaveVP *)));
    chunk->base = static_cast<char *>(base);
    chunk->slotBytes = slotBytes;
    chunk->numSlots = numSlots;
    chunk->numCut = 0;
    chunk->owners = reinterpret_cast<SlaveVP **>(chunk + 1);
    std::memset(chunk->owners, 0, numSlots * sizeof(SlaveVP *));
    if (!guard_with_markers(chunk)) guard_with_mprotect(chunk);
    chunk->next = chunks.load(std::memory_order_relaxed);
    chunks.store(chunk, std::memory_order_release);
    return chunk;
}

int slot_of(const KivStackChunk *chunk, const void *addr) {
    return static_cast<int>((static_cast<const char *>(addr) - chunk->base) / chunk->slotBytes);
}

void release_all_chunks() {
    KivStackChunk *chunk = chunks.exchange(nullptr, std::memory_order_acquire);
    while (chunk != nullptr) {
        KivStackChunk *next = chunk->next;
        munmap(chunk->base, chunk->numSlots * chunk->slotBytes);
        Kiv_int__free(chunk);
        chunk = next;
    }
    freeStacks = nullptr;
}

} // namespace

void kiv_take_stack(SlaveVP *slave) {
    if (stacksInUse == 0) stackBytes = kiv_slave_stack_bytes();
    KivStackChunk *chunk;
    char *stack;
    if (freeStacks != nullptr) {
        chunk = freeStacks->chunk;
        stack = reinterpret_cast<char *>(freeStacks);
        freeStacks = freeStacks->next;
    } else {
        chunk = chunks.load(std::memory_order_relaxed);
        if (chunk == nullptr || chunk->numCut == chunk->numSlots) chunk = map_chunk();
        stack = guard_zone(chunk, chunk->numCut++) + kKivStackGuardBytes;
    }
    kiv_store(chunk->owners[slot_of(chunk, stack)], slave, std::memory_order_release);
    slave->startOfStack = stack;
    SlaveVPExt *ext = kiv_slave_ext(slave);
    ext->stackBytes = stackBytes;
    ext->stackChunk = chunk;
    stacksInUse += 1;
}

void kiv_give_back_stack(SlaveVP *slave) {
    KivStackChunk *chunk = kiv_slave_ext(slave)->stackChunk;
    kiv_store(chunk->owners[slot_of(chunk, slave->startOfStack)], static_cast<SlaveVP *>(nullptr));
    if (--stacksInUse == 0) {
        release_all_chunks();
        return;
    }
#if defined(KIV_ASAN_FIBERS)
    // The frames the slave left keep their redzones poisoned.
    __asan_unpoison_memory_region(slave->startOfStack, stackBytes);
#endif
    auto *free = static_cast<FreeStack *>(slave->startOfStack);
    free->next = freeStacks;
    free->chunk = chunk;
    freeStacks = free;
}

KivStackHit kiv_find_stack(const void *addr) {
    const auto *at = static_cast<const char *>(addr);
    for (KivStackChunk *chunk = chunks.load(std::memory_order_acquire); chunk != nullptr; chunk = chunk->next) {
        if (at < chunk->base || at >= chunk->base + chunk->numSlots * chunk->slotBytes) continue;
        const int slot = slot_of(chunk, at);
        return {kiv_load(chunk->owners[slot], std::memory_order_acquire),
                at < guard_zone(chunk, slot) + kKivStackGuardBytes};
    }
    return {nullptr, false};
}
