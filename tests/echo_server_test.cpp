// The example echo server (examples/echo) under load: 1000 connections at
// once, each echoing its messages while the others wait in recv, every byte
// checked by the epoll load generator; and a stop that shuts the open
// connections down.  Each case runs under a watchdog in a child; the load has
// a time limit of its own, so that a server that stalls fails with a note.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>
#include "Kiv.h"
#include "echo_load.h"
#include "echo_server.h"
#include "sanitized.h"
#include "watched_run.h"

namespace {

constexpr int kConnections = 1000;
constexpr int kMessages = scaled(20, 4);
constexpr int kBytes = 100;
constexpr int kLoadLimitSecs = scaled(60, 240);
constexpr int kWatchdogSecs = kLoadLimitSecs + 60;

// Each connection costs a descriptor on both sides, and the test's own
// take a few more.  Answers how many the process may now have open.
rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}
constexpr rlim_t kDescriptorsNeeded = 2 * kConnections + 64;

uint16_t listenOn(EchoServer &server, int64_t maxConnections) {
    uint16_t port = 0;
    server.listener = echo_listen(0, &port);
    server.maxConnections = maxConnections;
    if (server.listener < 0) child_expect(false, "listen: " + std::to_string(server.listener));
    return port;
}

int connectTo(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

class EchoServerOn : public ::testing::TestWithParam<int> {};

TEST_P(EchoServerOn, AThousandConnectionsAtOnceGetEveryByteBack) {
    const int cores = GetParam();
    // Raised here, in the parent: the child inherits it.
    const rlim_t open = raiseDescriptorLimit();
    if (open < kDescriptorsNeeded)
        GTEST_SKIP() << "needs " << kDescriptorsNeeded << " open descriptors, the hard limit allows " << open;
    run_watched([cores] {
        EchoServer server{};
        const uint16_t port = listenOn(server, kConnections);
        Kiv__start_with_num_cores(cores);
        KivProcess *process = Kiv__create_process(&echo_server_seed, &server);
        EchoReport report;
        const int result = echo_load(port, kConnections, 2, kMessages, kBytes, kLoadLimitSecs, &report);
        if (result != 0) echo_server_stop(&server);
        Kiv__wait_for_process_to_end(process);
        Kiv__shutdown();
        child_expect(result == 0, std::string("load: ") + report.error);
        child_expect(report.roundTrips == int64_t{kConnections} * kMessages,
                     std::to_string(report.roundTrips) + " round trips");
        child_expect(server.accepted == kConnections, "accepted " + std::to_string(server.accepted));
        child_expect(server.bytesEchoed == int64_t{kConnections} * kMessages * kBytes,
                     "echoed " + std::to_string(server.bytesEchoed) + " bytes");
        child_expect(server.failures == 0, std::to_string(server.failures) + " connections failed");
    }, kWatchdogSecs);
}

TEST_P(EchoServerOn, AStopShutsTheOpenConnectionsAndTheListener) {
    const int cores = GetParam();
    run_watched([cores] {
        EchoServer server{};
        const uint16_t port = listenOn(server, 0);
        Kiv__start_with_num_cores(cores);
        KivProcess *process = Kiv__create_process(&echo_server_seed, &server);
        std::vector<int> peers;
        for (int i = 0; i < 3; ++i) peers.push_back(connectTo(port));
        // Once one has been echoed all three have been accepted, in order.
        char back[2] = {};
        const bool echoed = send(peers[2], "hi", 2, 0) == 2 && recv(peers[2], back, 2, MSG_WAITALL) == 2;
        echo_server_stop(&server);
        Kiv__wait_for_process_to_end(process);
        Kiv__shutdown();
        child_expect(echoed && std::string(back, 2) == "hi", "the echo before the stop");
        for (int fd : peers) {
            char byte;
            child_expect(fd >= 0 && recv(fd, &byte, 1, 0) == 0, "a peer did not see its connection end");
            close(fd);
        }
        child_expect(connectTo(port) < 0, "the listener is still open");
        child_expect(server.accepted == 3 && server.failures == 0,
                     "accepted " + std::to_string(server.accepted) + ", failed " + std::to_string(server.failures));
    }, kWatchdogSecs);
}

INSTANTIATE_TEST_SUITE_P(Cores, EchoServerOn, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return std::to_string(info.param) + "cores"; });

} // namespace
