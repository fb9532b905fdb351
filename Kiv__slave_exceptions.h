// Internal: what becomes of a C++ exception that leaves a slave's function.
#ifndef KIV__SLAVE_EXCEPTIONS_H
#define KIV__SLAVE_EXCEPTIONS_H

// Puts the runtime's terminate handler in front of the one found there
// (unless it is there already), so that an exception escaping a slave ends
// the program with one message naming the slave; any other call of
// std::terminate goes on to the handler found.  Called at each start.
void kiv_report_exceptions_escaping_slaves();

#endif
