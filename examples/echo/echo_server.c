/* The echo server's slaves: the seed accepts, each connection's slave echoes. */
#define _GNU_SOURCE
#include "echo_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include "Pipes.h"
#include "langlets/KivServ__wrapper_library.h"

enum {
    STOP_CHECK_MS = 100,  /* how long a wait for a connection lasts before the stop flag is read again */
    BUFFER_BYTES = 16384,
    OPEN_LIST = 0         /* the transaction that guards the list of open connections */
};

struct EchoConnection {
    int fd;
    EchoServer *server;
    EchoConnection *prev, *next;
    char buf[BUFFER_BYTES];
};

int echo_listen(uint16_t port, uint16_t *gotPort) {
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int one = 1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, (struct sockaddr *)&addr, &len) != 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    *gotPort = ntohs(addr.sin_port);
    return fd;
}

void echo_server_stop(EchoServer *server) { __atomic_store_n(&server->stopAsked, 1, __ATOMIC_RELAXED); }

static int stop_asked(EchoServer *server) { return __atomic_load_n(&server->stopAsked, __ATOMIC_RELAXED); }

/* 0 once all of it is sent, or the negative errno that stopped it. */
static int64_t send_all(int fd, const char *buf, int64_t count, SlaveVP *self) {
    while (count > 0) {
        const int64_t n = KivServ__io_send(fd, buf, (uint64)count, 0, self);
        if (n == -EINTR) continue;
        if (n < 0) return n;
        buf += n;
        count -= n;
    }
    return 0;
}

/* A peer that resets or shuts its end mid-send has closed; anything else failed. */
static int failed(int64_t answer) { return answer < 0 && answer != -ECONNRESET && answer != -EPIPE; }

static void serve(void *arg, SlaveVP *self) {
    EchoConnection *c = arg;
    EchoServer *s = c->server;
    int64_t echoed = 0, n = 0, sent = 0;
    while (sent == 0 && (n = KivServ__io_recv(c->fd, c->buf, sizeof c->buf, 0, self)) != 0) {
        if (n == -EINTR) continue;
        if (n < 0) break;
        sent = send_all(c->fd, c->buf, n, self);
        if (sent == 0) echoed += n;
    }
    KivServ__start_transaction(OPEN_LIST, self);
    if (c->prev != NULL) c->prev->next = c->next;
    else s->open = c->next;
    if (c->next != NULL) c->next->prev = c->prev;
    s->bytesEchoed += echoed;
    s->failures += failed(n) || failed(sent);
    KivServ__end_transaction(OPEN_LIST, self);
    /* Closed only once off the list, so that a stop never shuts a reused descriptor. */
    KivServ__io_close(c->fd, self);
    free(c);
}

/* Hands an accepted connection to a slave of its own. */
static void start_serving(EchoServer *s, int fd, SlaveVP *seed) {
    EchoConnection *c = malloc(sizeof *c);
    c->fd = fd;
    c->server = s;
    c->prev = NULL;
    KivServ__start_transaction(OPEN_LIST, seed);
    c->next = s->open;
    if (s->open != NULL) s->open->prev = c;
    s->open = c;
    KivServ__end_transaction(OPEN_LIST, seed);
    Pipes__create_slave(&serve, c, seed);
}

static void accept_connections(EchoServer *s, SlaveVP *seed) {
    while (!stop_asked(s) && (s->maxConnections == 0 || s->accepted < s->maxConnections)) {
        /* A wait with a time limit, so that a stop is seen while nobody connects. */
        const int64_t ready = KivServ__io_wait(s->listener, POLLIN, STOP_CHECK_MS, seed);
        if (ready == 0 || ready == -EINTR) continue;
        const int64_t fd = ready < 0 ? ready : KivServ__io_accept(s->listener, NULL, NULL, seed);
        if (fd == -ECONNABORTED || fd == -EINTR) continue;
        if (fd < 0) { /* the listener is broken or descriptors ran out: stop accepting */
            s->failures += 1;
            break;
        }
        s->accepted += 1;
        start_serving(s, (int)fd, seed);
    }
    KivServ__io_close(s->listener, seed);
}

/* Returns once no connection is open, having shut them all down if a stop
 * was asked for meanwhile. */
static void wait_for_connections(EchoServer *s, SlaveVP *seed) {
    for (;;) {
        const int stopping = stop_asked(s);
        KivServ__start_transaction(OPEN_LIST, seed);
        const int anyOpen = s->open != NULL;
        if (stopping)
            for (EchoConnection *c = s->open; c != NULL; c = c->next) shutdown(c->fd, SHUT_RDWR);
        KivServ__end_transaction(OPEN_LIST, seed);
        if (!anyOpen || stopping) return;
        KivServ__sleep_for(STOP_CHECK_MS * 1000, seed);
    }
}

void echo_server_seed(void *server, SlaveVP *seed) {
    EchoServer *s = server;
    Pipes__start(seed);
    accept_connections(s, seed);
    wait_for_connections(s, seed);
    Pipes__join(seed);
    Pipes__end(seed);
    Kiv__end_seedVP(seed);
}
