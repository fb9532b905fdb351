// The containers beside the standard library doing the same work, at three
// sizes each; the ratio table after the run gives kiv's time over the peer's.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>
#include "bench/support/ratio_report.h"
#include "kivhash.h"
#include "kivqueue.h"

namespace {

void *item(int64_t i) { return reinterpret_cast<void *>(i); }

// Steady state: one long-lived queue, n writes then n reads per iteration.
template <int64_t n>
void queueKiv(benchmark::State &state) {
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

template <int64_t n>
void queuePeer(benchmark::State &state) {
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
template <int64_t n>
void textHashKiv(benchmark::State &state) {
    const std::vector<std::string> keys = textKeys(n);
    for (auto _ : state) {
        HashTable *t = makeHashTable(16, noFree);
        for (size_t i = 0; i < keys.size(); i++)
            addValueIntoTable(keys[i].c_str(), item(int64_t(i)), t);
        for (const std::string &k : keys)
            benchmark::DoNotOptimize(getValueFromTable(k.c_str(), t));
        freeHashTable(t);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <int64_t n>
void textHashPeer(benchmark::State &state) {
    const std::vector<std::string> keys = textKeys(n);
    for (auto _ : state) {
        std::unordered_map<std::string, void *> t(16);
        for (size_t i = 0; i < keys.size(); i++)
            t[keys[i]] = item(int64_t(i));
        for (const std::string &k : keys)
            benchmark::DoNotOptimize(t.find(k)->second);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Word keys of two data words; the peer keys on the same 64 bits.
template <int64_t n>
void wordHashKiv(benchmark::State &state) {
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

template <int64_t n>
void wordHashPeer(benchmark::State &state) {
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

// One case per size: the ratio table pairs cases by name.
template <int64_t n>
void addCases(std::vector<kivbench::Case> &cases, const char *queue, const char *text, const char *word) {
    cases.push_back({queue, "n writes then n reads", queueKiv<n>, {{"std_deque", queuePeer<n>, 0}}});
    cases.push_back({text, "n inserts then n lookups", textHashKiv<n>,
                     {{"std_unordered_map", textHashPeer<n>, 0}}});
    cases.push_back({word, "n inserts then n lookups", wordHashKiv<n>,
                     {{"std_unordered_map", wordHashPeer<n>, 0}}});
}

} // namespace

int main(int argc, char **argv) {
    std::vector<kivbench::Case> cases;
    addCases<100>(cases, "queue_write_read_100", "text_hash_100", "word_hash_100");
    addCases<1000>(cases, "queue_write_read_1000", "text_hash_1000", "word_hash_1000");
    addCases<100000>(cases, "queue_write_read_100000", "text_hash_100000", "word_hash_100000");
    return kivbench::run(argc, argv, cases);
}
