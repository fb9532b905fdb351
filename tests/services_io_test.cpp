// I/O for slaves: a pipe read by one slave and written by another (the reader
// waiting first, so that its core must run the writer meanwhile), a file
// written and read back, a loopback TCP connection accepted and connected by
// two slaves exchanging bytes, readiness waits, failures answered as
// negative errno values, hundreds of receivers waiting at once, and calls
// still pending when their process ends or the runtime shuts down.  Each
// case runs under a watchdog in a child.  CTest runs the program once as it
// is and once with KIV_IO=threads.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>
#include "child_process.h"
#include "sanitized.h"
#include "services_harness.h"
#include "watched_run.h"

namespace {

constexpr int kWatchdogSecs = scaled(60, 240);

void close_both(const int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

// Shared by the slaves of a case and the code that checks it. got is zero-filled and one byte
// longer than the five read, so it stays a terminated string whatever the read delivers.
struct PipeTalk {
    int fds[2];
    char got[6] = {};
    int64_t readAnswer = 0, writeAnswer = 0, waitAnswer = 0;
};


// The parameter is the number of cores the runtime starts with.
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
                // The limit of -1 means none, so the slave stays off its core until the writer has
                // run. The answer is a mask as poll gives it, which is why the check tests the
                // POLLIN bit instead of comparing for equality.
                t->waitAnswer = KivServ__io_wait(t->fds[0], POLLIN, -1, s);
                t->readAnswer = KivServ__io_read(t->fds[0], t->got, 5, s);
                testlang_end_slave(s);
            }, d, seed);
            // On one core, this runs only while the reader waits off the core.
            testlang_create_slave([](void *d, SlaveVP *s) {
                auto *t = static_cast<PipeTalk *>(d);
                // Five bytes fit into an empty pipe, so the write completes whether or not the
                // reader has reached its read.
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

// Each answer starts at a value its check rejects: closed and timedOut at -1 because 0 is
// expected, the others at 0 because a count or a negative errno is. A call that never ran
// therefore fails the case.
struct FileTalk {
    std::string path;
    int64_t wrote = 0, read = 0, closed = -1, badRead = 0, badClose = 0, timedOut = -1;
    char back[8] = {};
};

TEST_P(Io, AFileIsWrittenAndReadBackAndFailuresAreNegativeErrnos) {
    const int cores = GetParam();
    run_watched([cores] {
        FileTalk f;
        // mkstemp replaces the X's in place, so path must be a writable array and holds the real
        // name afterwards, for the open in the seed and the unlink at the end.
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
            // Write and read share the file offset. After six bytes it stands at 6, where a read
            // would find the end of the file and answer 0.
            lseek(fd, 0, SEEK_SET);
            // Asks for eight bytes of a file that holds six, so the expected answer of 6 also
            // covers a short read at the end of a file.
            f->read = KivServ__io_read(fd, f->back, sizeof f->back, seed);
            f->closed = KivServ__io_close(fd, seed);
            // fd still holds the number just closed. The seed must open nothing between the close
            // and this read, or the number could name a new file and the read would not answer
            // -EBADF.
            f->badRead = KivServ__io_read(fd, f->back, 1, seed);
            f->badClose = KivServ__io_close(-1, seed);
            int never[2];
            if (pipe(never) != 0) std::abort();
            // Both ends stay open during the wait. With the writing end closed, poll would report
            // a hang-up at once and the answer would be a mask instead of the 0 that stands for a
            // limit reached.
            f->timedOut = KivServ__io_wait(never[0], POLLIN, 20, seed);
            close_both(never);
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

// addr is filled in before the runtime starts and only read by the client. accepted holds the new
// descriptor or a negative errno, so its check is for 0 or more, while a successful connect
// answers exactly 0.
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
        // Port 0 lets the kernel pick a free port, so runs side by side do not collide.
        // getsockname then writes the chosen port back into addr, where the client finds it.
        l.addr.sin_port = 0;
        socklen_t len = sizeof l.addr;
        // The socket listens before either slave exists, so a client that connects before the
        // server reaches its accept is held in the backlog and not refused.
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
                // TCP keeps no message boundaries, so "abc" may arrive in pieces. MSG_WAITALL
                // holds the answer back until all three bytes are there, here and in the client's
                // receive.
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
                // Receiving the echo also orders the two slaves: the server has accepted by then,
                // so closing the listener further down cannot disturb its accept.
                l->gotBack = KivServ__io_recv(c, l->atClient, 3, MSG_WAITALL, s);
                KivServ__io_close(c, s);
                // Created while the listener is still open, so the two have different descriptor
                // numbers.
                const int late = socket(AF_INET, SOCK_STREAM, 0);
                close(l->listener); // nobody listens any more
                // The port in addr has no listener now, and loopback answers such a connect with a
                // reset at once, giving -ECONNREFUSED without a long wait.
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

// ---- failures ------------------------------------------------------------------

struct Failure {
    const char *what;
    int64_t (*call)(SlaveVP *s); // sets its descriptors up and closes them
    // Compared exactly. It is a negative errno for calls that fail, but the readiness wait does
    // not fail: it succeeds with the positive mask POLLNVAL.
    int64_t expected;
};

int64_t send_to_a_closed_peer(SlaveVP *s) { // answers -EPIPE, raises no SIGPIPE
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    // With the peer gone the send fails at once. The default action of SIGPIPE ends a process, so
    // a signal raised here would end the child before any answer could be compared.
    close(sv[1]);
    const int64_t r = KivServ__io_send(sv[0], "x", 1, 0, s);
    close(sv[0]);
    return r;
}

// A byte received on the first of the two, which are closed then.
int64_t recv_one_and_close(const int fds[2], SlaveVP *s) {
    char c;
    const int64_t r = KivServ__io_recv(fds[0], &c, 1, 0, s);
    close_both(fds);
    return r;
}

// The kernel rejects the descriptor's type before it looks for data, so the call answers although
// the pipe is empty and its writing end still open.
int64_t recv_on_a_pipe(SlaveVP *s) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    return recv_one_and_close(p, s);
}

// Nobody writes to the pair, so a receive that waited for data in spite of the flag would never
// return, and the watchdog would end the case.
int64_t recv_with_nothing_on_a_non_blocking_socket(SlaveVP *s) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) std::abort();
    return recv_one_and_close(sv, s);
}

// The first receive waits for a byte sent later through the ring, which
// leaves the socket empty; the descriptor made non-blocking after that must
// still answer at once.
int64_t recv_on_a_socket_made_non_blocking_after_a_wait(SlaveVP *s) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    // A plain thread sends the byte, because the seed is the only slave here and is itself held in
    // the receive. The 20 ms give that receive time to find the socket empty and start waiting.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (write(sv[1], "x", 1) != 1) std::abort();
    });
    char c;
    const int64_t first = KivServ__io_recv(sv[0], &c, 1, 0, s);
    // Joined before either return: destroying a std::thread that is still joinable terminates the
    // program, and the thread uses sv by reference.
    later.join();
    // An unexpected first answer is handed on as it is, so the failure message shows that value
    // instead of the second receive's.
    if (first != 1) return first;
    // The present flags are read first and O_NONBLOCK added to them, as F_SETFL replaces the whole
    // set of status flags.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    return recv_one_and_close(sv, s);
}

int64_t accept_on_a_socket_that_does_not_listen(SlaveVP *s) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // accept takes null for both address arguments when the caller does not want to know the peer.
    const int64_t r = KivServ__io_accept(fd, nullptr, nullptr, s);
    close(fd);
    return r;
}

// Opening a directory for reading succeeds; it is the read that fails with EISDIR.
int64_t read_a_directory(SlaveVP *s) {
    const int fd = open("/", O_RDONLY | O_DIRECTORY);
    char c;
    const int64_t r = KivServ__io_read(fd, &c, 1, s);
    close(fd);
    return r;
}

// The descriptor is open but only for reading, and a write through it gives EBADF just as a closed
// one would.
int64_t write_into_the_reading_end(SlaveVP *s) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    const int64_t r = KivServ__io_write(p[0], "x", 1, s);
    close_both(p);
    return r;
}

int64_t wait_on_a_closed_descriptor(SlaveVP *s) { // as poll answers it
    int p[2];
    if (pipe(p) != 0) std::abort();
    close_both(p);
    // A closed descriptor is reported at once, so the limit of 1000 should play no part. If it
    // did, the answer would be 0, which differs from POLLNVAL.
    return KivServ__io_wait(p[0], POLLIN, 1000, s);
}

// The datagram socket was never connected and a plain send names no destination, which gives
// EDESTADDRREQ.
int64_t send_without_an_address(SlaveVP *s) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int64_t r = KivServ__io_send(fd, "x", 1, 0, s);
    close(fd);
    return r;
}

// The row number is also the index into the answers. Array and loops take their length from
// std::size, so a new case needs only its function and its row here.
const Failure kFailures[] = {
    {"send to a closed peer", &send_to_a_closed_peer, -EPIPE},
    {"recv on a pipe", &recv_on_a_pipe, -ENOTSOCK},
    {"recv with nothing on a non-blocking socket", &recv_with_nothing_on_a_non_blocking_socket, -EAGAIN},
    {"recv on a socket made non-blocking after a wait", &recv_on_a_socket_made_non_blocking_after_a_wait, -EAGAIN},
    {"accept on a socket that does not listen", &accept_on_a_socket_that_does_not_listen, -EINVAL},
    {"read a directory", &read_a_directory, -EISDIR},
    {"write into a pipe's reading end", &write_into_the_reading_end, -EBADF},
    {"wait on a closed descriptor", &wait_on_a_closed_descriptor, POLLNVAL},
    {"send on a datagram socket without an address", &send_without_an_address, -EDESTADDRREQ},
};

TEST_P(Io, FailuresComeBackAsTheSystemCallsGiveThem) {
    const int cores = GetParam();
    run_watched([cores] {
        int64_t got[std::size(kFailures)];
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *got = static_cast<int64_t *>(d);
            // The calls run one after another in the seed itself, which is why this case needs no
            // test language and creates no slaves.
            for (size_t i = 0; i < std::size(kFailures); ++i) got[i] = kFailures[i].call(seed);
            Kiv__end_seedVP(seed);
        }, got));
        Kiv__shutdown();
        for (size_t i = 0; i < std::size(kFailures); ++i)
            child_expect(got[i] == kFailures[i].expected, std::string(kFailures[i].what) + ": " +
                                                              std::to_string(got[i]) + ", not " +
                                                              std::to_string(kFailures[i].expected));
    }, kWatchdogSecs);
}

// ---- many waiting at once ----------------------------------------------------------

// Every receiver waits before the writer serves them, last first, each in
// turn answering before the next is served: with a thread per waiting call
// and a bounded pool, the last ones' calls would queue behind the first.
constexpr int kReceivers = 300;

// waiting does two jobs: it hands each receiver its index and tells the seed how many have
// arrived. Receivers use side 0 of their pair and the seed side 1, and received[i] is written only
// by the receiver that drew i.
struct Crowd {
    int pairs[kReceivers][2];
    std::atomic<int> waiting{0};
    int received[kReceivers] = {};
    int answered = 0;
};

TEST_P(Io, HundredsOfSlavesWaitInRecvAtOnceAndAreEachServed) {
    const int cores = GetParam();
    run_watched([cores] {
        auto crowd = std::make_unique<Crowd>();
        // 300 pairs keep 600 descriptors open at once, so a larger kReceivers also depends on the
        // process's descriptor limit.
        for (auto &pair : crowd->pairs)
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *crowd = static_cast<Crowd *>(d);
            testlang_start(seed);
            for (int i = 0; i < kReceivers; ++i) {
                testlang_create_slave([](void *d, SlaveVP *s) {
                    auto *crowd = static_cast<Crowd *>(d);
                    // The slave counts itself just before its receive. Bytes sent in the short
                    // time between stay in the socket buffer, so the receive still finds them.
                    const int i = crowd->waiting.fetch_add(1);
                    char got[4];
                    // Two sends make one answer.
                    crowd->received[i] = static_cast<int>(KivServ__io_recv(crowd->pairs[i][0], got, 4, MSG_WAITALL, s));
                    // Answers with the first byte received, the 'a' of "ab", which the seed looks
                    // for.
                    KivServ__io_send(crowd->pairs[i][0], got, 1, 0, s);
                    testlang_end_slave(s);
                }, d, seed);
            }
            while (crowd->waiting.load() < kReceivers) testlang_yield(seed);
            for (int i = kReceivers - 1; i >= 0; --i) {
                // Two separate sends of two bytes. A receive that ignored MSG_WAITALL could answer
                // 2 after the first one, and the count of fours at the end would fall short of
                // 300.
                KivServ__io_send(crowd->pairs[i][1], "ab", 2, 0, seed);
                KivServ__io_send(crowd->pairs[i][1], "cd", 2, 0, seed);
                char back;
                // Adds 1 when the comparison holds. The && matters: back is set only if a byte
                // arrived, so it must not be looked at otherwise.
                crowd->answered += KivServ__io_recv(crowd->pairs[i][1], &back, 1, 0, seed) == 1 && back == 'a';
            }
            // A receiver may have answered without having ended yet, so the seed waits for all of
            // them before it ends itself.
            testlang_wait_for_work_to_end(seed);
            Kiv__end_seedVP(seed);
        }, crowd.get()));
        Kiv__shutdown();
        child_expect(crowd->answered == kReceivers, std::to_string(crowd->answered) + " receivers answered");
        child_expect(std::count(std::begin(crowd->received), std::end(crowd->received), 4) == kReceivers,
                     "a receiver got less than its four bytes");
        for (auto &pair : crowd->pairs) close_both(pair);
    }, kWatchdogSecs);
}

// ---- limits on readiness waits -------------------------------------------------------

// Waits with a limit on pipes nobody writes, from slaves on every core at
// once, while pairs of slaves beside them bounce a byte over pipes (each
// read waits on the ring): every wait must end at its limit.  A wait and
// its limit go to the kernel as two linked entries, and cores submit each
// other's entries; one that entered the kernel with a count read before
// another core added entries passed a wait without its limit, which then
// never ended.
constexpr int kLimitedWaiters = 32;
// With 32 waiters this makes 32 * 40 = 1280 waits, each of which must be counted as ended at its
// limit.
constexpr int kWaitsEach = 40;
constexpr int kBouncingPairs = 16;
// With 16 pairs this makes 16 * 400 = 6400 bounces. Each is a write and a read on both sides, so
// 25600 calls run beside the waits.
constexpr int kBounces = 400;

// The writing ends of quiet stay open and unused, as a closed one would end the waits early with a
// hang-up. there carries bytes from pinger to ponger and back the other way. Each role draws from
// its own counter, so pinger i and ponger i get the same pipes.
struct LimitedWaits {
    int quiet[kLimitedWaiters][2];
    int there[kBouncingPairs][2], back[kBouncingPairs][2];
    std::atomic<int> nextWaiter{0}, nextPinger{0}, nextPonger{0};
    std::atomic<int> endedAtTheLimit{0}, bounced{0};
};

void wait_at_limits(void *d, SlaveVP *s) {
    auto *w = static_cast<LimitedWaits *>(d);
    const int fd = w->quiet[w->nextWaiter.fetch_add(1)][0];
    // Only the answer 0 counts. A readiness mask or a negative errno leaves the total below 1280
    // and shows up as a missing wait.
    for (int n = 0; n < kWaitsEach; ++n) w->endedAtTheLimit += KivServ__io_wait(fd, POLLIN, 1, s) == 0;
    testlang_end_slave(s);
}

void ping_over_pipes(void *d, SlaveVP *s) {
    auto *w = static_cast<LimitedWaits *>(d);
    const int i = w->nextPinger.fetch_add(1);
    char byte = 'x';
    for (int n = 0; n < kBounces; ++n)
        w->bounced += KivServ__io_write(w->there[i][1], &byte, 1, s) == 1 && KivServ__io_read(w->back[i][0], &byte, 1, s) == 1;
    testlang_end_slave(s);
}

// The ponger reads first while the pinger writes first; if both began with a read, neither would
// ever get a byte. It counts nothing itself, as the pinger counts a bounce once the reply is back.
void pong_over_pipes(void *d, SlaveVP *s) {
    auto *w = static_cast<LimitedWaits *>(d);
    const int i = w->nextPonger.fetch_add(1);
    char byte;
    for (int n = 0; n < kBounces; ++n)
        if (KivServ__io_read(w->there[i][0], &byte, 1, s) != 1 || KivServ__io_write(w->back[i][1], &byte, 1, s) != 1) break;
    testlang_end_slave(s);
}

TEST_P(Io, ReadinessWaitsWithALimitEndAtItWhileEveryCoreSubmits) {
    const int cores = GetParam();
    run_watched([cores] {
        auto w = std::make_unique<LimitedWaits>();
        for (auto &p : w->quiet)
            if (pipe(p) != 0) std::abort();
        for (int i = 0; i < kBouncingPairs; ++i)
            if (pipe(w->there[i]) != 0 || pipe(w->back[i]) != 0) std::abort();
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            testlang_start(seed);
            for (int i = 0; i < kLimitedWaiters; ++i) testlang_create_slave(&wait_at_limits, d, seed);
            for (int i = 0; i < kBouncingPairs; ++i) {
                testlang_create_slave(&ping_over_pipes, d, seed);
                testlang_create_slave(&pong_over_pipes, d, seed);
            }
            // Waits for 32 waiters and 2 * 16 bouncing slaves, 64 in all. The totals are checked
            // after this, when nobody adds to them any more.
            testlang_wait_for_work_to_end(seed);
            Kiv__end_seedVP(seed);
        }, w.get()));
        Kiv__shutdown();
        child_expect(w->endedAtTheLimit == kLimitedWaiters * kWaitsEach,
                     std::to_string(w->endedAtTheLimit) + " waits ended at their limit");
        child_expect(w->bounced == kBouncingPairs * kBounces, std::to_string(w->bounced) + " bounces");
        for (auto &p : w->quiet) close_both(p);
        for (int i = 0; i < kBouncingPairs; ++i) {
            close_both(w->there[i]);
            close_both(w->back[i]);
        }
    }, kWatchdogSecs);
}

// ---- pending at the end ------------------------------------------------------------

// Slaves waiting for ever: in recv on a socket nobody writes, in accept on
// a listener nobody connects to, in readiness waits with and without a
// limit, and in read on a pipe nobody writes.
constexpr int kStuck = 5;

// tickets and started are separate counters because a slave draws its index before it has stored
// its pointer. Once started is 5, all entries of slaves are filled in; tickets at 5 would not
// promise that.
struct Stuck {
    int pair[2];
    int pipe[2];
    int listener;
    std::atomic<int> tickets{0};
    std::atomic<int> started{0}; // slaves that have noted themselves
    SlaveVP *slaves[kStuck] = {};
    std::atomic<int> returned{0};
};

void make_stuck_fds(Stuck &st) {
    st.listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks one, and since it is never asked for, no client
    // connects.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, st.pair) != 0 || pipe(st.pipe) != 0 ||
        bind(st.listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(st.listener, 4) != 0)
        std::abort();
}

// Called only after the shutdown, when no pending call uses these descriptors any longer.
void close_stuck_fds(Stuck &st) {
    for (int fd : {st.pair[0], st.pair[1], st.pipe[0], st.pipe[1], st.listener}) close(fd);
}

void get_stuck(void *d, SlaveVP *s) {
    auto *st = static_cast<Stuck *>(d);
    const int i = st->tickets.fetch_add(1);
    st->slaves[i] = s;
    // Must come after the pointer is stored: others read slaves as soon as this count is complete.
    st->started.fetch_add(1);
    // The buffer lies on the slave's own stack, and a pending receive or read may write to it. The
    // slave can therefore be reused only once its call is over.
    char buf[1];
    // Cases 0 and 2 wait on the same socket, and cases 3 and 4 on the same pipe, so ending the
    // calls has to release two slaves for one descriptor.
    switch (i) {
    case 0: KivServ__io_recv(st->pair[0], buf, 1, 0, s); break;
    case 1: KivServ__io_accept(st->listener, nullptr, nullptr, s); break;
    case 2: KivServ__io_wait(st->pair[0], POLLIN, -1, s); break;
    case 3: KivServ__io_wait(st->pipe[0], POLLIN, 600000, s); break;
    default: KivServ__io_read(st->pipe[0], buf, 1, s); break;
    }
    // Reached only if a call came back and its slave ran on, so the cases expect this count to
    // stay 0.
    st->returned.fetch_add(1);
    testlang_end_slave(s);
}

// A slave out of every slot has had its request handled: its call is pending.
bool some_in_a_slot(const Stuck *st) {
    // Looks at each core's slot for one of the five pointers. The caller asks only once started
    // has reached kStuck, so no entry of slaves is still null.
    for (int32 c = 0; c < _KivTopEnv->num_cores; ++c)
        if (std::count(std::begin(st->slaves), std::end(st->slaves),
                       kiv_load(_KivTopEnv->allAnimSlots[c]->slaveAssignedToSlot, std::memory_order_acquire)) != 0)
            return true;
    return false;
}

// Returns once all five slaves have noted themselves and left the slots. The first condition alone
// is not enough, as a slave counts itself before it makes its call. The seed yields meanwhile,
// since on one core the slaves can run only when it gives way.
void create_stuck_slaves(Stuck *st, SlaveVP *seed) {
    testlang_start(seed);
    for (int i = 0; i < kStuck; ++i) testlang_create_slave(&get_stuck, st, seed);
    while (st->started.load() < kStuck || some_in_a_slot(st)) testlang_yield(seed);
}

TEST_P(Io, CallsPendingWhenTheirProcessEndsFromInsideReleaseTheirSlaves) {
    const int cores = GetParam();
    run_watched([cores] {
        Stuck st;
        make_stuck_fds(st);
        Kiv__start_with_num_cores(cores);
        KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
            create_stuck_slaves(static_cast<Stuck *>(d), seed);
            // Ends the process while its five slaves are still waiting, so nothing in the case
            // itself ever completes their calls.
            Kiv__end_process_from_inside(seed);
        }, &st);
        Kiv__wait_for_process_to_end(p);
        Kiv__free_process(p); // once every call is over
        // Taken after the free, when the calls are over, and before the next process is created,
        // which could take slaves out of the queue again.
        const std::vector<SlaveVP *> recycled = recycled_slaves();
        // The runtime goes on serving I/O for other processes.
        PipeTalk t;
        if (pipe(t.fds) != 0) std::abort();
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *t = static_cast<PipeTalk *>(d);
            // The seed writes first and then reads its own bytes back from the pipe buffer, so one
            // slave is enough to show that I/O still works.
            t->writeAnswer = KivServ__io_write(t->fds[1], "again", 5, seed);
            t->readAnswer = KivServ__io_read(t->fds[0], t->got, 5, seed);
            Kiv__end_seedVP(seed);
        }, &t));
        Kiv__shutdown();
        for (SlaveVP *slave : st.slaves)
            child_expect(std::count(recycled.begin(), recycled.end(), slave) == 1, "a pending slave was not recycled");
        // Together with the recycling check this tells a released slave from a resumed one: it
        // must be in the queue without having run past its call.
        child_expect(st.returned.load() == 0, "a slave ran on after its process ended");
        child_expect(t.readAnswer == 5 && std::string(t.got) == "again", "I/O after the end");
        close_stuck_fds(st);
    }, kWatchdogSecs);
}

TEST_P(Io, AShutdownEndsCallsThatWouldNeverCompleteAndALaterStartServesIoAgain) {
    const int cores = GetParam();
    run_watched([cores] {
        Stuck st;
        make_stuck_fds(st);
        Kiv__start_with_num_cores(cores);
        // The process is not waited for: its seed ends, but five slaves stay blocked for good, so
        // it would never finish by itself.
        Kiv__create_process([](void *d, SlaveVP *seed) {
            create_stuck_slaves(static_cast<Stuck *>(d), seed);
            Kiv__end_seedVP(seed);
        }, &st);
        while (st.started.load() < kStuck) sched_yield();
        // started says only that every slave is about to make its call, so the shutdown may meet
        // some calls pending and others not yet handed over. It must return in both situations.
        Kiv__shutdown();
        PipeTalk t;
        if (pipe(t.fds) != 0) std::abort();
        // A second start within the same program, so anything the first run's I/O left behind
        // would show in the write and read below.
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *t = static_cast<PipeTalk *>(d);
            t->writeAnswer = KivServ__io_write(t->fds[1], "again", 5, seed);
            t->readAnswer = KivServ__io_read(t->fds[0], t->got, 5, seed);
            Kiv__end_seedVP(seed);
        }, &t));
        Kiv__shutdown();
        child_expect(st.returned.load() == 0, "a slave ran on after the shutdown");
        child_expect(t.readAnswer == 5 && std::string(t.got) == "again", "I/O after a new start");
        close_stuck_fds(st);
    }, kWatchdogSecs);
}

// Every Io case runs three times, named after its cores, such as 2cores.
INSTANTIATE_TEST_SUITE_P(Cores, Io, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return std::to_string(info.param) + "cores"; });

TEST(IoChoice, AnUnknownKivIoValueEndsTheProgramNamingTheValues) {
    expect_exit_with_message([] {
        // The last argument makes setenv replace a value that is already set, as in the CTest run
        // with KIV_IO=threads. It must come before the runtime starts.
        setenv("KIV_IO", "fast", 1);
        // The seed makes one I/O call, so a backend has to be chosen. Its descriptor of -1 does
        // not matter, as the program is expected to end with the message first.
        run_process([](void *, SlaveVP *seed) { KivServ__io_close(-1, seed); }, nullptr);
    }, "KIV_IO=fast: no such I/O backend; the values are \"uring\" and \"threads\"\n");
}

} // namespace
