// Internal: the one way the runtime ends the program on a fatal error.
#ifndef KIV__FATAL_H
#define KIV__FATAL_H

// Returns only on the first thread to meet a fatal error; any other thread
// (cores failing at the same moment) stops here for good, printing nothing,
// so that the program's output ends with one whole message.
void kiv_claim_fatal_end();

// Claims the end, prints the formatted message on standard output and ends
// the program with status 1.
[[noreturn]] void kiv_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
