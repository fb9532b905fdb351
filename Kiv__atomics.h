// Internal: the few words that threads share outside the master lock (lock
// words, the slot fields the shutdown writes from the application thread)
// are accessed through these, whole and with the ordering named.
#ifndef KIV__ATOMICS_H
#define KIV__ATOMICS_H

#include <atomic>
#include <cstdint>

template <typename T>
inline T kiv_load(T &word, std::memory_order order = std::memory_order_relaxed) {
    return std::atomic_ref<T>(word).load(order);
}

template <typename T>
inline void kiv_store(T &word, T value, std::memory_order order = std::memory_order_relaxed) {
    std::atomic_ref<T>(word).store(value, order);
}

// One compare-and-swap of a lock word from 0 to 1, acquire on success.
inline bool kiv_try_lock(int &lockWord) {
    int expected = 0;
    return std::atomic_ref<int>(lockWord).compare_exchange_strong(
        expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

inline void kiv_unlock(int &lockWord) { kiv_store(lockWord, 0, std::memory_order_release); }

// Takes entry out of a table that others scan without the writer's lock:
// the entries behind it move down one by one, each whole, the freed last
// entry is cleared, then the count drops.  A reader sees every other entry
// at least once, and entry perhaps.
template <typename T>
inline void kiv_remove_published(T **table, int32_t &count, T *entry) {
    int32_t at = 0;
    while (table[at] != entry) ++at;
    for (; at + 1 < count; ++at) kiv_store(table[at], table[at + 1], std::memory_order_release);
    kiv_store(table[at], static_cast<T *>(nullptr), std::memory_order_release);
    kiv_store(count, count - 1, std::memory_order_release);
}

#endif
