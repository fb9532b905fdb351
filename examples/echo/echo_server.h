/* A TCP echo server on Kiv: one slave accepts, and every accepted connection
 * is served by a slave of its own, which receives and sends back all it got
 * until the peer closes.  Slaves are Pipes slaves; their I/O is the services
 * language's (KivServ__io_...), so a slave waiting for its peer leaves its
 * core to the others. */
#ifndef KIV_EXAMPLES_ECHO_SERVER_H
#define KIV_EXAMPLES_ECHO_SERVER_H

#include <stdint.h>
#include "Kiv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EchoConnection EchoConnection;

typedef struct EchoServer {
    /* Set by the application before the process starts. */
    int listener;            /* a listening socket (echo_listen); the server closes it */
    int64_t maxConnections;  /* stop accepting after this many; 0: until echo_server_stop */
    /* Filled in by the server; read once its process has ended. */
    int64_t accepted;
    int64_t bytesEchoed;
    int64_t failures;        /* connections ended by an error other than the peer closing */
    /* The server's own. */
    int stopAsked;
    EchoConnection *open;    /* the connections being served, under transaction 0 */
} EchoServer;

/* A socket listening on 127.0.0.1:port (0: any free port), the port it got
 * in *gotPort; -errno on failure. */
int echo_listen(uint16_t port, uint16_t *gotPort);

/* The seed of the server's process: Kiv__create_process(echo_server_seed, server).
 * The process ends once the server has stopped accepting and its last
 * connection has ended. */
void echo_server_seed(void *server, SlaveVP *seed);

/* Stops accepting and shuts down the open connections, within a tenth of a
 * second.  From any thread, and from a signal handler. */
void echo_server_stop(EchoServer *server);

#ifdef __cplusplus
}
#endif

#endif
