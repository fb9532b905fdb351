// The containers beside the standard library doing the same work: each case
// is registered twice, as CASE/kiv and CASE/peer, and after the run a table
// gives kiv's time over the peer's for every case and size.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>
#include "kivhash.h"
#include "kivqueue.h"

namespace {

void *item(int64_t i) { return reinterpret_cast<void *>(i); }

// Steady state: one long-lived queue, n writes then n reads per iteration.
void queueKiv(benchmark::State &state) {
    const int64_t n = state.range(0);
    PrivQueueStruc *q = makePrivQ();
    for (auto _ : state) {
        for (int64_t i = 0; i < n; i++)
            writePrivQ(item(i), q);
        for (int64_t i = 0; i < n; i++)
            benchmark::DoNotOptimize(readPrivQ(q));
    }
    freePrivQ(q);
    state.SetItemsProcessed(state.iterations() * n);
}

void queuePeer(benchmark::State &state) {
    const int64_t n = state.range(0);
    std::deque<void *> q;
    for (auto _ : state) {
        for (int64_t i = 0; i < n; i++)
            q.push_back(item(i));
        for (int64_t i = 0; i < n; i++) {
            benchmark::DoNotOptimize(q.front());
            q.pop_front();
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Text keys vary in their first 8 bytes, the part the table hashes.
std::vector<std::string> textKeys(int64_t n) {
    std::vector<std::string> keys;
    for (int64_t i = 0; i < n; i++)
        keys.push_back(std::to_string(i * 7919) + ".probe");
    return keys;
}

void noFree(void *) {}

// A fresh table per iteration, grown from 16 buckets: n inserts, n lookups.
void textHashKiv(benchmark::State &state) {
    const std::vector<std::string> keys = textKeys(state.range(0));
    for (auto _ : state) {
        HashTable *t = makeHashTable(16, noFree);
        for (size_t i = 0; i < keys.size(); i++)
            addValueIntoTable(const_cast<char *>(keys[i].c_str()), item(int64_t(i)), t);
        for (const std::string &k : keys)
            benchmark::DoNotOptimize(getValueFromTable(const_cast<char *>(k.c_str()), t));
        freeHashTable(t);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void textHashPeer(benchmark::State &state) {
    const std::vector<std::string> keys = textKeys(state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::string, void *> t(16);
        for (size_t i = 0; i < keys.size(); i++)
            t[keys[i]] = item(int64_t(i));
        for (const std::string &k : keys)
            benchmark::DoNotOptimize(t.find(k)->second);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Word keys of two data words; the peer keys on the same 64 bits.
void wordHashKiv(benchmark::State &state) {
    const int64_t n = state.range(0);
    std::vector<uint32> keys;
    for (int64_t i = 0; i < n; i++)
        keys.insert(keys.end(), {2, uint32(i * 2654435761u), uint32(i)});
    for (auto _ : state) {
        HashTable *t = makeHashTable32(4, noFree);
        for (int64_t i = 0; i < n; i++)
            addValueIntoTable32(&keys[3 * i], item(i), t);
        for (int64_t i = 0; i < n; i++)
            benchmark::DoNotOptimize(getValueFromTable32(&keys[3 * i], t));
        freeHashTable(t);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void wordHashPeer(benchmark::State &state) {
    const int64_t n = state.range(0);
    std::vector<uint64_t> keys;
    for (int64_t i = 0; i < n; i++)
        keys.push_back(uint64_t(uint32(i)) << 32 | uint32(i * 2654435761u));
    for (auto _ : state) {
        std::unordered_map<uint64_t, void *> t(16);
        for (int64_t i = 0; i < n; i++)
            t[keys[i]] = item(i);
        for (int64_t i = 0; i < n; i++)
            benchmark::DoNotOptimize(t.find(keys[i])->second);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

struct Case {
    const char *name;
    void (*kiv)(benchmark::State &);
    void (*peer)(benchmark::State &);
};

const Case kCases[] = {
    {"queue_write_read", queueKiv, queuePeer},
    {"text_hash_insert_lookup", textHashKiv, textHashPeer},
    {"word_hash_insert_lookup", wordHashKiv, wordHashPeer},
};

// Passes every run on to the console and keeps its time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> nsPerIter;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                nsPerIter[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        std::printf("\n%-40s %12s %12s %10s\n", "case/size", "kiv ns", "peer ns", "kiv/peer");
        for (const auto &[name, kivNs] : nsPerIter) {
            const size_t at = name.find("/kiv/");
            if (at == std::string::npos)
                continue;
            const std::string size = name.substr(at + 5);
            const auto peer = nsPerIter.find(name.substr(0, at) + "/peer/" + size);
            if (peer == nsPerIter.end())
                continue;
            std::printf("%-40s %12.0f %12.0f %10.2f\n", (name.substr(0, at) + "/" + size).c_str(),
                        kivNs, peer->second, kivNs / peer->second);
        }
    }
};

} // namespace

int main(int argc, char **argv) {
    for (const Case &c : kCases) {
        for (const auto &[side, fn] : {std::pair{"kiv", c.kiv}, std::pair{"peer", c.peer}})
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + side).c_str(), fn)
                ->Arg(100)
                ->Arg(1000)
                ->Arg(100000);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
