// A TCP echo server on 2 cores under 1, 100 and 1000 concurrent connections:
// the example's Kiv server (examples/echo, a slave per connection on 2 core
// controllers) beside Boost.Asio (an io_context run by 2 threads, async
// accept, read and write) and beside a thread per connection (blocking recv
// and send), all three on the same 2 processors.  One load generator
// (examples/echo/echo_load.h: epoll over non-blocking sockets, on the other
// processors) drives each side the same way: every connection sends a
// 64-byte message, waits for all of it to come back, checks it and sends the
// next.  An iteration is every connection's messages; the round trips per
// second are a counter and, after the run, a table of Kiv's over each peer's
// (with 1000 connections Kiv's must be at least Asio's).
//
// The process is kept to the 4 least busy processors (support/cores.h): the
// first 2 for the servers, the rest for the load; with fewer than 3 nothing
// is measured, with 3 the load has one thread.
#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Kiv.h"
#include "echo_load.h"
#include "echo_server.h"
#include "support/cores.h"
#include "support/ratio_report.h"

namespace {

constexpr int kServerCores = 2;
constexpr int kBytes = 64;
constexpr double kLimitSecs = 20; // an iteration takes well under a second

cpu_set_t serverProcessors, loadProcessors;
int loadThreads = 2;

// Round trips per iteration, in all: about 20,000 with many connections, a
// few thousand one at a time on a single connection.
constexpr int messagesFor(int connections) { return connections == 1 ? 5000 : 20000 / connections; }

// The calling thread, and the threads it starts meanwhile, on other processors.
class OnProcessors {
  public:
    explicit OnProcessors(const cpu_set_t &set) {
        pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    ~OnProcessors() { pthread_setaffinity_np(pthread_self(), sizeof before_, &before_); }
    OnProcessors(const OnProcessors &) = delete;
    OnProcessors &operator=(const OnProcessors &) = delete;

  private:
    cpu_set_t before_;
};

void noDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects the load to a server listening on port, runs the iterations and
// closes the connections, after which every server ends.
void driveLoad(benchmark::State &state, uint16_t port, int connections) {
    OnProcessors onLoad(loadProcessors);
    EchoReport report;
    EchoClient *client = echo_client_connect(port, connections, loadThreads, &report);
    if (client == nullptr) {
        state.SkipWithError(report.error);
        return;
    }
    const int messages = messagesFor(connections);
    double seconds = 0;
    int64_t roundTrips = 0;
    for (auto _ : state) {
        if (echo_client_run(client, messages, kBytes, kLimitSecs, &report) != 0) {
            state.SkipWithError(report.error);
            break;
        }
        seconds += report.seconds;
        roundTrips += report.roundTrips;
    }
    echo_client_close(client);
    state.counters["round_trips_per_s"] = seconds > 0 ? double(roundTrips) / seconds : 0;
}

int listenOrSkip(benchmark::State &state, uint16_t &port) {
    const int fd = echo_listen(0, &port);
    if (fd < 0) state.SkipWithError("listen failed");
    return fd;
}

// ---- Kiv --------------------------------------------------------------------

template <int connections>
void echoKiv(benchmark::State &state) {
    EchoServer server{};
    uint16_t port = 0;
    if ((server.listener = listenOrSkip(state, port)) < 0) return;
    server.maxConnections = connections;
    // The core controllers pin themselves to the first two processors.
    Kiv__start_with_num_cores(kServerCores);
    KivProcess *process = Kiv__create_process(&echo_server_seed, &server);
    driveLoad(state, port, connections);
    echo_server_stop(&server); // in case the load did not make all its connections
    Kiv__wait_for_process_to_end(process);
    Kiv__shutdown();
    if (server.failures != 0) state.SkipWithError("a connection failed at the server");
}

// ---- Boost.Asio -------------------------------------------------------------

namespace asio = boost::asio;
using asio::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
    void read() {
        socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                std::size_t n) {
            if (!ec) self->write(n);
        });
    }

  private:
    void write(std::size_t n) {
        asio::async_write(socket_, asio::buffer(buf_, n),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (!ec) self->read();
                          });
    }
    tcp::socket socket_;
    char buf_[16384];
};

// Accepts `left` more connections, then closes the acceptor.
void acceptAsio(tcp::acceptor &acceptor, int left) {
    acceptor.async_accept([&acceptor, left](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) {
            noDelay(socket.native_handle());
            std::make_shared<Session>(std::move(socket))->read();
        }
        if (left > 1) acceptAsio(acceptor, left - 1);
        else acceptor.close();
    });
}

template <int connections>
void echoAsio(benchmark::State &state) {
    asio::io_context context(kServerCores);
    uint16_t port = 0;
    const int fd = listenOrSkip(state, port);
    if (fd < 0) return;
    tcp::acceptor acceptor(context, tcp::v4(), fd);
    acceptAsio(acceptor, connections);
    std::vector<std::thread> threads;
    {
        OnProcessors onServer(serverProcessors);
        for (int i = 0; i < kServerCores; ++i)
            threads.emplace_back([&context] {
                pthread_setname_np(pthread_self(), "asio-server");
                context.run();
            });
    }
    driveLoad(state, port, connections);
    if (acceptor.is_open()) asio::post(context, [&acceptor] { acceptor.close(); });
    for (std::thread &t : threads) t.join(); // run() returns once every session has seen its peer close
}

// ---- a thread per connection ------------------------------------------------

bool sendAll(int fd, const char *buf, ssize_t count) {
    for (ssize_t sent = 0, n; sent < count; sent += n)
        if ((n = send(fd, buf + sent, size_t(count - sent), MSG_NOSIGNAL)) <= 0) return false;
    return true;
}

void echoOnThread(int fd) {
    char buf[16384];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0 && sendAll(fd, buf, n);) {
    }
    close(fd);
}

template <int connections>
void echoThreads(benchmark::State &state) {
    uint16_t port = 0;
    const int listener = listenOrSkip(state, port);
    if (listener < 0) return;
    std::thread acceptor;
    {
        OnProcessors onServer(serverProcessors);
        acceptor = std::thread([listener] {
            std::vector<std::thread> served;
            for (int i = 0; i < connections; ++i) {
                const int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) break;
                noDelay(fd);
                served.emplace_back(&echoOnThread, fd);
            }
            for (std::thread &t : served) t.join();
        });
    }
    driveLoad(state, port, connections);
    shutdown(listener, SHUT_RDWR); // wakes an accept still waiting for a connection the load did not make
    acceptor.join();
    close(listener);
}

// ---- the processors ---------------------------------------------------------

// The first kServerCores of the processors kept, for the servers, and the
// rest for the load; false when there are too few.
bool splitProcessors(int processors) {
    if (processors < kServerCores + 1) {
        std::printf("skipping every echo case: only %d processors (%d for the servers, 1 or more for the load)\n",
                    processors, kServerCores);
        return false;
    }
    cpu_set_t kept;
    sched_getaffinity(0, sizeof kept, &kept);
    CPU_ZERO(&serverProcessors);
    CPU_ZERO(&loadProcessors);
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &kept)) CPU_SET(cpu, seen++ < kServerCores ? &serverProcessors : &loadProcessors);
    loadThreads = processors - kServerCores;
    if (loadThreads < 2) std::printf("only %d processors: the load runs on one thread\n", processors);
    return true;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char **argv) {
    raiseDescriptorLimit();
    if (!splitProcessors(kivbench::keepToQuietProcessors(kServerCores + 2))) return kivbench::run(argc, argv, {});
    const std::string one = kivbench::onCores("echo_1_connection", kServerCores);
    const std::string hundred = kivbench::onCores("echo_100_connections", kServerCores);
    const std::string thousand = kivbench::onCores("echo_1000_connections", kServerCores);
    const std::vector<const char *> peers = {"asio", "thread_per_connection"};
    auto echoCase = [&](const std::string &name, const char *unit, kivbench::Fn kiv, kivbench::Fn asio,
                        kivbench::Fn threads) {
        return kivbench::Case{.name = name.c_str(),
                              .unit = unit,
                              .kiv = kiv,
                              .peers = {{peers[0], asio, 0}, {peers[1], threads, 0}}};
    };
    kivbench::Derived derived;
    derived.throughputs = {
        {.name = "echo_1_connection", .unit = "round trip", .workPerIteration = messagesFor(1),
         .cores = {kServerCores}, .peers = peers},
        {.name = "echo_100_connections", .unit = "round trip", .workPerIteration = 100.0 * messagesFor(100),
         .cores = {kServerCores}, .peers = peers},
        // The target is Asio's alone.
        {.name = "echo_1000_connections", .unit = "round trip", .workPerIteration = 1000.0 * messagesFor(1000),
         .cores = {kServerCores}, .peers = {peers[0]}, .overPeers = {{kServerCores, 1.0}}},
        {.name = "echo_1000_connections", .unit = "round trip", .workPerIteration = 1000.0 * messagesFor(1000),
         .cores = {kServerCores}, .peers = {peers[1]}},
    };
    return kivbench::run(argc, argv,
                         {
                             echoCase(one, "5,000 round trips", &echoKiv<1>, &echoAsio<1>, &echoThreads<1>),
                             echoCase(hundred, "100 x 200 round trips", &echoKiv<100>, &echoAsio<100>,
                                      &echoThreads<100>),
                             echoCase(thousand, "1000 x 20 round trips", &echoKiv<1000>, &echoAsio<1000>,
                                      &echoThreads<1000>),
                         },
                         derived);
}
