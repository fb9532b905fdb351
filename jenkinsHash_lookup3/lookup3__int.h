// Internal to the hash libraries: lookup3's word hash for callers inside this
// library, which reach it directly instead of through an exported entry point.
#ifndef LOOKUP3__INT_H
#define LOOKUP3__INT_H

#include <cstddef>
#include <cstdint>

uint32_t lookup3HashWords(const uint32_t *k, size_t length, uint32_t initval);

// The word-keyed hash table's initial value: it makes the start state
// 0x513fb792 + 4 * length.
constexpr uint32_t kJenkHash32Init = 0x7291f8a3;

#endif
