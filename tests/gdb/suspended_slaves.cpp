// A program that stops with slaves in every state, for the debugger
// commands' test.  On one core the order is exact: when the breakpoint slave
// stops, the seed waits in a join, the receiver in a channel receive, and a
// slave made last is ready and not yet started.
#include "Pipes.h"

extern "C" [[gnu::noinline]] void stop_with_slaves_suspended() { asm volatile("" ::: "memory"); }

extern "C" [[gnu::noinline]] void wait_in_receive(PipesChannel *channel, SlaveVP *self) {
    Pipes__receive(channel, self);
    asm volatile("" ::: "memory");
}

extern "C" void receiver_fn(void *channel, SlaveVP *self) { wait_in_receive(static_cast<PipesChannel *>(channel), self); }

extern "C" void last_made_fn(void *, SlaveVP *) {}

extern "C" void stopper_fn(void *channel, SlaveVP *self) {
    Pipes__create_slave(&last_made_fn, nullptr, self);
    stop_with_slaves_suspended();
    Pipes__send(static_cast<PipesChannel *>(channel), nullptr, self);
}

extern "C" void seed_fn(void *, SlaveVP *self) {
    Pipes__start(self);
    PipesChannel *channel = Pipes__make_channel(self);
    Pipes__create_slave(&receiver_fn, channel, self);
    Pipes__create_slave(&stopper_fn, channel, self);
    Pipes__join(self);
    Pipes__end(self);
    Kiv__end_seedVP(self);
}

int main() {
    Kiv__start_with_num_cores(1);
    Kiv__wait_for_process_to_end(Kiv__create_process(&seed_fn, nullptr));
    Kiv__shutdown();
    return 0;
}
