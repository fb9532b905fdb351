// A program that stops inside a slave, for the debugger test: the backtrace
// from there must reach the slave's birth function and end cleanly.
#include "Kiv.h"

extern "C" [[gnu::noinline]] void stop_here_in_slave(int depth) {
    asm volatile("" ::"r"(depth) : "memory");
}

extern "C" [[gnu::noinline]] void nested_call(int depth) {
    stop_here_in_slave(depth);
    asm volatile("" ::: "memory");
}

extern "C" void seed_birth_function(void *, SlaveVP *seed) {
    nested_call(2);
    Kiv__end_seedVP(seed);
}

int main() {
    Kiv__start();
    Kiv__wait_for_process_to_end(Kiv__create_process(&seed_birth_function, nullptr));
    Kiv__shutdown();
    return 0;
}
