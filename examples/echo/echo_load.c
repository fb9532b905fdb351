/* The load generator's connections and threads. */
#define _GNU_SOURCE
#include "echo_load.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Loads an echo server from a few threads and checks each byte that returns. echo_client_connect
   deals the connections out to workers, each with its own epoll set; echo_client_run starts one
   thread per worker, joins them and adds up their round trips. In a thread, drive sends each
   connection's first message, then epoll events lead to receive and send_some, and a whole reply
   sets off the next send. The workers share the client: its run settings are written before the
   threads start, and its stopped flag is read and set atomically while they run. */
enum { EVENTS = 256, POLL_MS = 100 };

typedef struct Connection {
    int fd, index;
    int message, sent, got; /* the message under way, and how far it has gone out and come back */
    int waitsToSend;        /* EPOLLOUT is asked for */
} Connection;

/* While its thread runs, only that thread changes these fields; echo_client_run reads the results
   after pthread_join, so they need no lock. */
typedef struct Worker {
    EchoClient *client;
    pthread_t thread;
    int epfd;
    Connection *conns;
    int count, unfinished;
    int64_t roundTrips;
    char error[160];
    /* One message long and shared by the worker's connections, so nothing in them may be relied on
       from one call to the next. */
    unsigned char *out, *in;
} Worker;

struct EchoClient {
    Worker *workers;
    int threads;
    /* this run's */
    int messages, bytes;
    double deadline;
    int stopped; /* a worker failed: the others give up too */
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void note(char *error, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    /* sizeof does not evaluate the null pointer. The limit also fits Worker.error, which has the
       same 160 bytes. */
    vsnprintf(error, sizeof((EchoReport *)0)->error, fmt, args);
    va_end(args);
}

/* Byte i of message m of connection c. */
static unsigned char expected(const Connection *c, int i) {
    /* Wraps at 256: connection 10, message 2, byte 5 gives 310 + 14 + 5 = 329, stored as 73. */
    return (unsigned char)(c->index * 31 + c->message * 7 + i);
}

static int want_output(Worker *w, Connection *c, int wanted) {
    /* waitsToSend mirrors the epoll registration, which saves a system call when nothing changes. */
    if (c->waitsToSend == wanted) return 0;
    struct epoll_event ev = {.events = EPOLLIN | (wanted ? EPOLLOUT : 0), .data.ptr = c};
    c->waitsToSend = wanted;
    return epoll_ctl(w->epfd, EPOLL_CTL_MOD, c->fd, &ev);
}

/* Sends what the socket takes of the message; 0, or -1 with the error noted. */
static int send_some(Worker *w, Connection *c) {
    const int bytes = w->client->bytes;
    /* Only the unsent rest is rebuilt, since other connections may have overwritten out since the
       last call. */
    for (int i = c->sent; i < bytes; ++i) w->out[i] = expected(c, i);
    while (c->sent < bytes) {
        /* MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
           end the process. */
        const ssize_t n = send(c->fd, w->out + c->sent, (size_t)(bytes - c->sent), MSG_NOSIGNAL);
        /* c->sent keeps the place; drive calls again once the socket is writable. */
        if (n < 0 && errno == EAGAIN) return want_output(w, c, 1);
        if (n < 0) {
            note(w->error, "connection %d, message %d: send: %s", c->index, c->message, strerror(errno));
            return -1;
        }
        c->sent += (int)n;
    }
    /* Left on, EPOLLOUT would wake epoll_wait again and again, as an idle socket is nearly always
       writable. */
    return want_output(w, c, 0);
}

/* Takes what has come back and checks it; sends the next message once one is whole. */
static int receive(Worker *w, Connection *c) {
    const int bytes = w->client->bytes;
    while (c->message < w->client->messages) {
        /* Asks for no more than the rest of this message, so one read never spans two messages. */
        const ssize_t n = recv(c->fd, w->in, (size_t)(bytes - c->got), 0);
        if (n < 0 && errno == EAGAIN) return 0;
        if (n <= 0) {
            note(w->error, "connection %d, message %d: %s", c->index, c->message,
                 n == 0 ? "closed by the server" : strerror(errno));
            return -1;
        }
        for (int i = 0; i < n; ++i)
            if (w->in[i] != expected(c, c->got + i)) {
                note(w->error, "connection %d, message %d: byte %d came back as %d, not %d", c->index, c->message,
                     c->got + i, w->in[i], expected(c, c->got + i));
                return -1;
            }
        c->got += (int)n;
        if (c->got < bytes) continue;
        w->roundTrips += 1;
        c->message += 1;
        c->sent = c->got = 0;
        /* Reached once per connection and run, because the loop ends at the last message. */
        if (c->message == w->client->messages) w->unfinished -= 1;
        else if (send_some(w, c) != 0) return -1;
    }
    return 0;
}

static int stopped(EchoClient *client) { return __atomic_load_n(&client->stopped, __ATOMIC_RELAXED); }

static void *drive(void *arg) {
    pthread_setname_np(pthread_self(), "echo-load");
    Worker *w = arg;
    EchoClient *client = w->client;
    struct epoll_event events[EVENTS];
    int failed = 0;
    for (int i = 0; i < w->count && client->messages > 0 && !failed; ++i) failed = send_some(w, &w->conns[i]) != 0;
    while (!failed && w->unfinished > 0 && !stopped(client)) {
        /* The timeout lets the deadline and the stopped flag be checked even when no events come. */
        const int n = epoll_wait(w->epfd, events, EVENTS, POLL_MS);
        if (now() > client->deadline) {
            note(w->error, "%d of %d connections unfinished after the time limit", w->unfinished, w->count);
            failed = 1;
        }
        for (int i = 0; i < n && !failed; ++i) {
            Connection *c = events[i].data.ptr;
            /* Errors and hang-ups go to receive as well, where recv gives the reason. */
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) failed = receive(w, c) != 0;
            if (!failed && (events[i].events & EPOLLOUT)) failed = send_some(w, c) != 0;
        }
    }
    if (failed) __atomic_store_n(&client->stopped, 1, __ATOMIC_RELAXED);
    return NULL;
}

static int connect_one(uint16_t port) {
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    /* Blocking while it connects, then non-blocking for epoll. */
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        /* close may change errno, which the caller turns into the report's message. */
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

EchoClient *echo_client_connect(uint16_t port, int connections, int threads, EchoReport *report) {
    memset(report, 0, sizeof *report);
    if (threads > connections) threads = connections;
    if (threads < 1) threads = 1;
    EchoClient *client = calloc(1, sizeof *client);
    client->threads = threads;
    client->workers = calloc((size_t)threads, sizeof(Worker));
    for (int t = 0; t < threads; ++t) {
        Worker *w = &client->workers[t];
        w->client = client;
        w->epfd = epoll_create1(EPOLL_CLOEXEC);
        /* Room for the uneven share: 10 connections on 4 threads give 3 slots each, and workers 0
           and 1 fill theirs. The array must not move later, as epoll holds pointers into it. */
        w->conns = calloc((size_t)(connections / threads + 1), sizeof(Connection));
    }
    for (int i = 0; i < connections; ++i) {
        Worker *w = &client->workers[i % threads];
        Connection *c = &w->conns[w->count];
        c->index = i;
        c->fd = connect_one(port);
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        if (c->fd < 0 || epoll_ctl(w->epfd, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
            note(report->error, "connection %d of %d to port %d: %s", i, connections, port, strerror(errno));
            if (c->fd >= 0) close(c->fd);
            echo_client_close(client);
            return NULL;
        }
        /* Counted only once connected and registered, so echo_client_close never meets a half-made
           connection; the failure path above closes that one itself. */
        w->count += 1;
    }
    return client;
}

int echo_client_run(EchoClient *client, int messages, int bytes, double limitSecs, EchoReport *report) {
    memset(report, 0, sizeof *report);
    client->messages = messages;
    client->bytes = bytes;
    client->stopped = 0;
    const double start = now();
    client->deadline = start + limitSecs;
    for (int t = 0; t < client->threads; ++t) {
        Worker *w = &client->workers[t];
        w->roundTrips = 0;
        w->unfinished = messages > 0 ? w->count : 0;
        w->error[0] = '\0';
        w->out = malloc((size_t)bytes);
        w->in = malloc((size_t)bytes);
        /* waitsToSend is not reset, because the epoll registration outlives the run. */
        for (int i = 0; i < w->count; ++i) w->conns[i].message = w->conns[i].sent = w->conns[i].got = 0;
        pthread_create(&w->thread, NULL, &drive, w);
    }
    for (int t = 0; t < client->threads; ++t) {
        Worker *w = &client->workers[t];
        pthread_join(w->thread, NULL);
        report->roundTrips += w->roundTrips;
        /* The first failed worker in worker order is reported, not the first in time. */
        if (report->error[0] == '\0' && w->error[0] != '\0') memcpy(report->error, w->error, sizeof w->error);
        free(w->out);
        free(w->in);
    }
    report->seconds = now() - start;
    return report->error[0] == '\0' ? 0 : -1;
}

void echo_client_close(EchoClient *client) {
    for (int t = 0; t < client->threads; ++t) {
        Worker *w = &client->workers[t];
        for (int i = 0; i < w->count; ++i) close(w->conns[i].fd);
        close(w->epfd);
        free(w->conns);
    }
    free(client->workers);
    free(client);
}

int echo_load(uint16_t port, int connections, int threads, int messages, int bytes, double limitSecs,
              EchoReport *report) {
    EchoClient *client = echo_client_connect(port, connections, threads, report);
    if (client == NULL) return -1;
    const int result = echo_client_run(client, messages, bytes, limitSecs, report);
    echo_client_close(client);
    return result;
}
