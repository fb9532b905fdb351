/* A load generator for an echo server on 127.0.0.1: a number of connections
 * spread over a few threads, each thread driving its share through epoll on
 * non-blocking sockets.  Every connection sends a message, waits until all of
 * it has come back and checks every byte (each message's bytes are its own,
 * so bytes of another connection or message are caught), then sends the
 * next. */
#ifndef KIV_EXAMPLES_ECHO_LOAD_H
#define KIV_EXAMPLES_ECHO_LOAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EchoClient EchoClient;

typedef struct EchoReport {
    int64_t roundTrips; /* messages that came back whole and right */
    double seconds;     /* from the first message sent to the last one back */
    char error[160];    /* what went wrong; "" when nothing did */
} EchoReport;

/* Connects connections sockets to 127.0.0.1:port, for threads threads.
 * NULL on failure, with report->error saying why. */
EchoClient *echo_client_connect(uint16_t port, int connections, int threads, EchoReport *report);

/* Every connection sends messages messages of bytes bytes, one at a time;
 * 0 once all have come back right, -1 when one did not or limitSecs passed
 * first (report->error says which).  May be called again on the same
 * connections. */
int echo_client_run(EchoClient *client, int messages, int bytes, double limitSecs, EchoReport *report);

/* Closes the connections: the server sees each peer close. */
void echo_client_close(EchoClient *client);

/* Connects, runs once and closes. */
int echo_load(uint16_t port, int connections, int threads, int messages, int bytes, double limitSecs,
              EchoReport *report);

#ifdef __cplusplus
}
#endif

#endif
