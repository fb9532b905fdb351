// A one-byte send and recv round trip over a Unix socketpair, the far end
// echoed by a pthread blocked in recv: from a slave on 1 core through each
// I/O backend (KIV_IO), and beside it from a pthread with the plain blocking
// system calls.  An iteration is 1000 round trips; round_trip is the time
// of one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Kiv.h"
#include "langlets/KivServ__wrapper_library.h"

namespace {

constexpr int kRoundTrips = 1000;

// The far end: echoes every byte until the near end closes.
struct Echo {
    int near = -1;
    int far = -1;
    std::thread peer;

    Echo() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
        near = sv[0];
        far = sv[1];
        peer = std::thread([this] {
            char byte;
            while (recv(far, &byte, 1, 0) == 1) send(far, &byte, 1, 0);
        });
    }
    ~Echo() {
        shutdown(near, SHUT_WR);
        peer.join();
        close(near);
        close(far);
    }
};

void report(benchmark::State &state) {
    state.counters["round_trip"] = benchmark::Counter(double(state.iterations()) * kRoundTrips,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void roundTripsInSlave(void *data, SlaveVP *seed) {
    const int fd = *static_cast<int *>(data);
    char byte = 'x';
    for (int i = 0; i < kRoundTrips; ++i) {
        KivServ__io_send(fd, &byte, 1, 0, seed);
        KivServ__io_recv(fd, &byte, 1, 0, seed);
    }
    Kiv__end_seedVP(seed);
}

void roundTripKiv(benchmark::State &state, const char *backend) {
    setenv("KIV_IO", backend, 1); // read at the first call after the start
    Echo echo;
    Kiv__start_with_num_cores(1);
    for (auto _ : state) Kiv__wait_for_process_to_end(Kiv__create_process(&roundTripsInSlave, &echo.near));
    Kiv__shutdown();
    report(state);
}

void roundTripUring(benchmark::State &state) { roundTripKiv(state, "uring"); }
void roundTripThreads(benchmark::State &state) { roundTripKiv(state, "threads"); }

void roundTripPthread(benchmark::State &state) {
    Echo echo;
    char byte = 'x';
    for (auto _ : state)
        for (int i = 0; i < kRoundTrips; ++i) {
            send(echo.near, &byte, 1, 0);
            recv(echo.near, &byte, 1, 0);
        }
    report(state);
}

} // namespace

BENCHMARK(roundTripUring)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(roundTripThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(roundTripPthread)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
