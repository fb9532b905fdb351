// I/O for slaves: a pipe read by one slave and written by another (the reader
// waiting first, so that its core must run the writer meanwhile), a file
// written and read back, a loopback TCP connection accepted and connected by
// two slaves exchanging bytes, readiness waits, and failures answered as
// negative errno values.  Each case runs under a watchdog in a child.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include "sanitized.h"
#include "services_harness.h"
#include "watched_run.h"

namespace {

constexpr int kWatchdogSecs = scaled(60, 240);

struct PipeTalk {
    int fds[2];
    char got[6] = {};
    int64_t readAnswer = 0, writeAnswer = 0, waitAnswer = 0;
};


class Io : public ::testing::TestWithParam<int> {};

TEST_P(Io, APipeCarriesBytesBetweenSlavesWhileTheReaderWaits) {
    const int cores = GetParam();
    run_watched([cores] {
        PipeTalk t;
        if (pipe(t.fds) != 0) std::abort();
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            testlang_start(seed);
            testlang_create_slave([](void *d, SlaveVP *s) {
                auto *t = static_cast<PipeTalk *>(d);
                t->waitAnswer = KivServ__io_wait(t->fds[0], POLLIN, -1, s);
                t->readAnswer = KivServ__io_read(t->fds[0], t->got, 5, s);
                testlang_end_slave(s);
            }, d, seed);
            // On one core, this runs only while the reader waits off the core.
            testlang_create_slave([](void *d, SlaveVP *s) {
                auto *t = static_cast<PipeTalk *>(d);
                t->writeAnswer = KivServ__io_write(t->fds[1], "hello", 5, s);
                testlang_end_slave(s);
            }, d, seed);
            Kiv__end_seedVP(seed);
        }, &t));
        Kiv__shutdown();
        child_expect(t.writeAnswer == 5 && t.readAnswer == 5, "write " + std::to_string(t.writeAnswer) + ", read " +
                                                                  std::to_string(t.readAnswer));
        child_expect((t.waitAnswer & POLLIN) != 0, "readiness " + std::to_string(t.waitAnswer));
        child_expect(std::string(t.got) == "hello", std::string("read \"") + t.got + "\"");
    }, kWatchdogSecs);
}

struct FileTalk {
    std::string path;
    int64_t wrote = 0, read = 0, closed = -1, badRead = 0, badClose = 0, timedOut = -1;
    char back[8] = {};
};

TEST_P(Io, AFileIsWrittenAndReadBackAndFailuresAreNegativeErrnos) {
    const int cores = GetParam();
    run_watched([cores] {
        FileTalk f;
        char path[] = "/tmp/kiv-io-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) std::abort();
        close(fd);
        f.path = path;
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *f = static_cast<FileTalk *>(d);
            testlang_start(seed);
            const int fd = open(f->path.c_str(), O_RDWR | O_TRUNC);
            f->wrote = KivServ__io_write(fd, "bytes!", 6, seed);
            lseek(fd, 0, SEEK_SET);
            f->read = KivServ__io_read(fd, f->back, sizeof f->back, seed);
            f->closed = KivServ__io_close(fd, seed);
            f->badRead = KivServ__io_read(fd, f->back, 1, seed);
            f->badClose = KivServ__io_close(-1, seed);
            int never[2];
            if (pipe(never) != 0) std::abort();
            f->timedOut = KivServ__io_wait(never[0], POLLIN, 20, seed);
            close(never[0]);
            close(never[1]);
            Kiv__end_seedVP(seed);
        }, &f));
        Kiv__shutdown();
        unlink(path);
        child_expect(f.wrote == 6 && f.read == 6 && std::string(f.back, 6) == "bytes!", "file round trip");
        child_expect(f.closed == 0, "close " + std::to_string(f.closed));
        child_expect(f.badRead == -EBADF && f.badClose == -EBADF,
                     "on a closed descriptor: " + std::to_string(f.badRead) + ", " + std::to_string(f.badClose));
        child_expect(f.timedOut == 0, "a wait with nothing to read answered " + std::to_string(f.timedOut));
    }, kWatchdogSecs);
}

struct Loopback {
    int listener = -1;
    sockaddr_in addr{};
    int64_t accepted = -1, connected = -1, sent = 0, received = 0, echoed = 0, gotBack = 0, refused = 0;
    char atServer[4] = {}, atClient[4] = {};
};

TEST_P(Io, ALoopbackConnectionIsAcceptedAndCarriesBytesBothWays) {
    const int cores = GetParam();
    run_watched([cores] {
        Loopback l;
        l.listener = socket(AF_INET, SOCK_STREAM, 0);
        l.addr.sin_family = AF_INET;
        l.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        l.addr.sin_port = 0;
        socklen_t len = sizeof l.addr;
        if (bind(l.listener, reinterpret_cast<sockaddr *>(&l.addr), sizeof l.addr) != 0 || listen(l.listener, 4) != 0 ||
            getsockname(l.listener, reinterpret_cast<sockaddr *>(&l.addr), &len) != 0)
            std::abort();
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            testlang_start(seed);
            testlang_create_slave([](void *d, SlaveVP *s) { // the server: accepts first, then echoes
                auto *l = static_cast<Loopback *>(d);
                uint32 len = sizeof(sockaddr_in);
                sockaddr_in peer{};
                l->accepted = KivServ__io_accept(l->listener, &peer, &len, s);
                const int c = static_cast<int>(l->accepted);
                l->received = KivServ__io_recv(c, l->atServer, 3, MSG_WAITALL, s);
                l->echoed = KivServ__io_send(c, l->atServer, 3, 0, s);
                KivServ__io_close(c, s);
                testlang_end_slave(s);
            }, d, seed);
            testlang_create_slave([](void *d, SlaveVP *s) {
                auto *l = static_cast<Loopback *>(d);
                const int c = socket(AF_INET, SOCK_STREAM, 0);
                l->connected = KivServ__io_connect(c, &l->addr, sizeof l->addr, s);
                l->sent = KivServ__io_send(c, "abc", 3, 0, s);
                l->gotBack = KivServ__io_recv(c, l->atClient, 3, MSG_WAITALL, s);
                KivServ__io_close(c, s);
                const int late = socket(AF_INET, SOCK_STREAM, 0);
                close(l->listener); // nobody listens any more
                l->refused = KivServ__io_connect(late, &l->addr, sizeof l->addr, s);
                close(late);
                testlang_end_slave(s);
            }, d, seed);
            Kiv__end_seedVP(seed);
        }, &l));
        Kiv__shutdown();
        child_expect(l.accepted >= 0 && l.connected == 0, "accept " + std::to_string(l.accepted) + ", connect " +
                                                              std::to_string(l.connected));
        child_expect(l.sent == 3 && l.received == 3 && l.echoed == 3 && l.gotBack == 3, "three bytes each way");
        child_expect(std::string(l.atServer, 3) == "abc" && std::string(l.atClient, 3) == "abc", "the bytes");
        child_expect(l.refused == -ECONNREFUSED, "connect without a listener: " + std::to_string(l.refused));
    }, kWatchdogSecs);
}

INSTANTIATE_TEST_SUITE_P(Cores, Io, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return std::to_string(info.param) + "cores"; });

} // namespace
