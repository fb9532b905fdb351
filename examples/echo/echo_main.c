/* kiv_echo: a TCP echo server on Kiv, with a slave per connection, and its
 * load generator.
 *
 *   kiv_echo serve [port [connections [cores]]]
 *       echoes on 127.0.0.1:port (0, the default: any free port, printed)
 *       until connections connections have come and gone (0, the default:
 *       until SIGINT or SIGTERM), on cores cores (default 2)
 *   kiv_echo load port [connections [messages [bytes]]]
 *       connections connections (default 50) each send messages messages
 *       (default 100) of bytes bytes (default 64) and check every byte that
 *       comes back; prints the round trips per second
 *   kiv_echo selftest [cores [connections [messages [bytes]]]]
 *       both in one program; exits 0 when every byte came back and the
 *       server saw every connection
 *
 * The load is bounded in time: a run that has not finished within a minute
 * fails. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "Kiv.h"
#include "echo_load.h"
#include "echo_server.h"

enum { LOAD_THREADS = 2, LIMIT_SECS = 60 };

static EchoServer server;

static void on_signal(int sig) {
    (void)sig;
    echo_server_stop(&server);
}

static int arg(int argc, char **argv, int i, int otherwise) { return argc > i ? atoi(argv[i]) : otherwise; }

static int listen_for(EchoServer *s, int port, int64_t connections) {
    uint16_t got = 0;
    const int fd = echo_listen((uint16_t)port, &got);
    if (fd < 0) {
        printf("listen on 127.0.0.1:%d: %s\n", port, strerror(-fd));
        return -1;
    }
    memset(s, 0, sizeof *s);
    s->listener = fd;
    s->maxConnections = connections;
    printf("listening on 127.0.0.1:%u\n", got);
    fflush(stdout);
    return got;
}

static void print_served(const EchoServer *s) {
    printf("served %lld connections, %lld bytes echoed, %lld failed\n", (long long)s->accepted,
           (long long)s->bytesEchoed, (long long)s->failures);
}

static int print_load(int result, int connections, int messages, int bytes, const EchoReport *r) {
    if (result != 0) {
        printf("load: %s\n", r->error);
        return 1;
    }
    printf("%d connections x %d messages of %d bytes: %lld round trips in %.3f s, %.0f round trips/s\n", connections,
           messages, bytes, (long long)r->roundTrips, r->seconds, (double)r->roundTrips / r->seconds);
    return 0;
}

static int serve(int argc, char **argv) {
    if (listen_for(&server, arg(argc, argv, 2, 0), arg(argc, argv, 3, 0)) < 0) return 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = &on_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    Kiv__start_with_num_cores(arg(argc, argv, 4, 2));
    Kiv__wait_for_process_to_end(Kiv__create_process(&echo_server_seed, &server));
    Kiv__shutdown();
    print_served(&server);
    return server.failures == 0 ? 0 : 1;
}

static int load(int argc, char **argv) {
    if (argc < 3) {
        printf("usage: kiv_echo load port [connections [messages [bytes]]]\n");
        return 1;
    }
    const int connections = arg(argc, argv, 3, 50), messages = arg(argc, argv, 4, 100), bytes = arg(argc, argv, 5, 64);
    EchoReport report;
    const int result = echo_load((uint16_t)atoi(argv[2]), connections, LOAD_THREADS, messages, bytes, LIMIT_SECS, &report);
    return print_load(result, connections, messages, bytes, &report);
}

static int check(int ok, const char *what) {
    printf("  %-52s %s\n", what, ok ? "ok" : "WRONG");
    return ok;
}

static int self_test(int argc, char **argv) {
    const int cores = arg(argc, argv, 2, 2), connections = arg(argc, argv, 3, 50);
    const int messages = arg(argc, argv, 4, 100), bytes = arg(argc, argv, 5, 64);
    const int port = listen_for(&server, 0, connections);
    if (port < 0) return 1;
    Kiv__start_with_num_cores(cores);
    KivProcess *process = Kiv__create_process(&echo_server_seed, &server);
    EchoReport report;
    const int result = echo_load((uint16_t)port, connections, LOAD_THREADS, messages, bytes, LIMIT_SECS, &report);
    if (result != 0) echo_server_stop(&server); /* connections the load left open would hold the server */
    Kiv__wait_for_process_to_end(process);
    Kiv__shutdown();
    int failed = print_load(result, connections, messages, bytes, &report);
    print_served(&server);
    failed |= !check(server.accepted == connections, "the server accepted every connection");
    failed |= !check(server.bytesEchoed == (int64_t)connections * messages * bytes, "it echoed every byte");
    failed |= !check(server.failures == 0, "no connection failed");
    return failed;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "serve") == 0) return serve(argc, argv);
    if (strcmp(mode, "load") == 0) return load(argc, argv);
    if (strcmp(mode, "selftest") == 0) return self_test(argc, argv);
    printf("usage: kiv_echo serve [port [connections [cores]]]\n"
           "       kiv_echo load port [connections [messages [bytes]]]\n"
           "       kiv_echo selftest [cores [connections [messages [bytes]]]]\n");
    return 1;
}
