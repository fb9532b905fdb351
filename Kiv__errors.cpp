// Fatal errors: the runtime's only error model.  Misuse prints its message as
// it stands and ends the program with status 1; exit() flushes stdout.
#include <cstdio>
#include <cstdlib>
#include "Kiv__structs__int.h"
#include "Kiv__stack_guard.h"

extern "C" KIV_API void Kiv_int__throw_exception(char *msgStr, SlaveVP *, KivExcp *) {
    std::printf("%s", msgStr);
    std::exit(1);
}

void kiv_stack_overflowed(const SlaveVP *slave) {
    std::printf("slave %d overflowed its stack of %d bytes\n", slave->slaveNum, KIV_SLAVE_STACK_BYTES);
    std::exit(1);
}

extern "C" KIV_API void Kiv_int__error(char *msgStr) {
    std::printf("%s", msgStr);
    std::exit(1);
}
