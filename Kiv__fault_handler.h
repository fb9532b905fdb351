// Internal: how the runtime meets faults (SIGSEGV, SIGBUS) in its slaves.
#ifndef KIV__FAULT_HANDLER_H
#define KIV__FAULT_HANDLER_H

// Called by each core controller as its thread starts: gives the thread an
// alternate signal stack (a slave that overflowed has none left) and installs
// the runtime's handler in front of the one found there.
void kiv_catch_slave_faults_on_this_thread();

#endif
