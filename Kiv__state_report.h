// Internal: the report of what every process, language and slave is doing
// (Kiv__print_state), and the watchdog that prints it once the cores have
// been without work for KIV_STALL_REPORT seconds while work is still alive.
#ifndef KIV__STATE_REPORT_H
#define KIV__STATE_REPORT_H

// Prints the report from the records as they stand, without taking a lock.
void kiv_print_state(bool locking);

// Started by the runtime's start when KIV_STALL_REPORT is set; stopped (at
// once, joining the thread) by its shutdown.  Stopping one never started
// does nothing.
void kiv_start_stall_watchdog();
void kiv_stop_stall_watchdog();

#endif
