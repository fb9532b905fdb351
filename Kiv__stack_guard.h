// Internal: slave stacks, each with a guard zone of inaccessible pages right
// below it, so that a slave running past the low end of its stack faults at
// once instead of writing over whatever lies below.
#ifndef KIV__STACK_GUARD_H
#define KIV__STACK_GUARD_H

#include <cstddef>
#include "Kiv__structs__int.h"

// Frames up to this size cannot step over the zone without touching it.
inline constexpr size_t kKivStackGuardBytes = 64 * 1024;
inline constexpr size_t kKivMinStackBytes = 16 * 1024;
inline constexpr size_t kKivMaxStackBytes = size_t{1} << 30;

// The stack size chosen for the next runtime: set by Kiv__set_slave_stack_size,
// else by KIV_STACK_SIZE, else the build's default.  Fatal on a bad
// KIV_STACK_SIZE.
size_t kiv_slave_stack_bytes();

// Gives the slave a stack: sets startOfStack, and the size and chunk in its
// side record.  The first stack taken while none is in use settles the size
// (kiv_slave_stack_bytes) for every stack taken until none is in use again.  Callers hold the master
// lock or run while no core controller does.
void kiv_take_stack(SlaveVP *slave);
// The stack goes back to the pool for the next slave; once no stack is in
// use, all the pool's memory goes back to the system.
void kiv_give_back_stack(SlaveVP *slave);

// The slave whose stack or guard zone holds addr, or null.  Safe in a signal
// handler on a core controller's thread.
struct KivStackHit {
    SlaveVP *slave;
    bool inGuard;
};
KivStackHit kiv_find_stack(const void *addr);

#endif
