// The allocator library: every block is 16-aligned, holds its whole size
// without touching any other live block, and may be given back on another
// thread than the one that made it, also more blocks than a thread keeps for
// reuse and by threads that then end.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include <utility>
#include <valgrind/valgrind.h>
#include "Kiv__memory.h"

namespace {

struct Block {
    unsigned char *at;
    size_t size;
};

// Fills every block with a pattern of its own index.
void fill(const std::vector<Block> &blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i].at, static_cast<int>(i * 7 + 1), blocks[i].size);
}

// Every block aligned, still holding its own pattern, and apart from the others.
void expectIntactAndApart(std::vector<Block> blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block &b = blocks[i];
        ASSERT_EQ(reinterpret_cast<uintptr_t>(b.at) % 16, 0u) << "size " << b.size;
        const auto want = static_cast<unsigned char>(i * 7 + 1);
        for (size_t j = 0; j < b.size; ++j) ASSERT_EQ(b.at[j], want) << "block " << i << " byte " << j;
    }
    std::sort(blocks.begin(), blocks.end(), [](const Block &a, const Block &b) { return a.at < b.at; });
    for (size_t i = 1; i < blocks.size(); ++i)
        ASSERT_LE(blocks[i - 1].at + blocks[i - 1].size, blocks[i].at) << "blocks overlap";
}

std::vector<Block> make(const std::vector<size_t> &sizes) {
    std::vector<Block> blocks;
    for (size_t s : sizes) {
        auto *at = static_cast<unsigned char *>(Kiv_int__malloc(s));
        EXPECT_NE(at, nullptr) << "size " << s;
        blocks.push_back({at, s});
    }
    return blocks;
}

void giveBack(const std::vector<Block> &blocks) {
    for (const Block &b : blocks) Kiv_int__free(b.at);
}

// Sizes around every boundary of the small blocks, and large ones (a slave
// stack among them).
const std::vector<size_t> kSizes = {0, 1, 8, 15, 16, 17, 31, 32, 33, 84, 96, 255, 256, 257,
                                    496, 511, 512, 513, 1000, 4096, 32768, 200000};

std::vector<size_t> repeated(const std::vector<size_t> &sizes, int times) {
    std::vector<size_t> all;
    for (int t = 0; t < times; ++t) all.insert(all.end(), sizes.begin(), sizes.end());
    return all;
}

} // namespace

TEST(Allocator, BlocksOfEverySizeAreAlignedWholeAndApart) {
    std::vector<Block> first = make(repeated(kSizes, 4));
    fill(first);
    expectIntactAndApart(first);
    // Given back and made again: reused blocks behave as new ones, also
    // while blocks of the first round are alive next to them.
    std::vector<Block> kept(first.begin(), first.begin() + static_cast<long>(first.size() / 2));
    giveBack({first.begin() + static_cast<long>(first.size() / 2), first.end()});
    std::vector<Block> second = make(repeated(kSizes, 2));
    std::vector<Block> all = kept;
    all.insert(all.end(), second.begin(), second.end());
    fill(all);
    expectIntactAndApart(all);
    giveBack(all);
    Kiv_int__free(nullptr); // as free(NULL): nothing happens
}

// Far more blocks of one size than any thread keeps for reuse, alive at once,
// given back and made again.
TEST(Allocator, ManyBlocksAliveAtOnceStayApartAcrossRounds) {
    for (size_t size : {size_t{24}, size_t{96}, size_t{512}}) {
        SCOPED_TRACE(size);
        for (int round = 0; round < 3; ++round) {
            std::vector<Block> blocks = make(std::vector<size_t>(20000, size));
            fill(blocks);
            expectIntactAndApart(blocks);
            giveBack(blocks);
        }
    }
}

// Blocks of 32 to 512 bytes, made in a row, given back and made again, never
// share a cache line with each other: cores that write neighbouring records
// must not wait on each other.  Under the sanitizers and memcheck every block
// comes from the platform allocator, as it is.
TEST(Allocator, BlocksOf32BytesOrMoreHaveCacheLinesOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator places blocks";
#endif
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "memcheck's allocator places blocks";
    std::vector<size_t> sizes;
    for (size_t s = 32; s <= 512; s += 16) sizes.insert(sizes.end(), 40, s);
    for (int round = 0; round < 2; ++round) {
        std::vector<Block> blocks = make(sizes);
        std::vector<std::pair<uintptr_t, uintptr_t>> lines; // first and last line of each block
        for (const Block &b : blocks) {
            const auto at = reinterpret_cast<uintptr_t>(b.at);
            lines.push_back({at / 64, (at + b.size - 1) / 64});
        }
        std::sort(lines.begin(), lines.end());
        for (size_t i = 1; i < lines.size(); ++i) ASSERT_LT(lines[i - 1].second, lines[i].first) << "blocks share a line";
        giveBack(blocks);
    }
}

// Made on one thread, given back on another that goes on using the
// allocator and ends; then made again on the first.
TEST(Allocator, BlocksGivenBackOnAnotherThreadServeBothThreads) {
    for (int round = 0; round < 8; ++round) {
        std::vector<Block> mine = make(repeated(kSizes, 20));
        fill(mine);
        std::vector<Block> theirs;
        std::thread other([&] {
            giveBack(mine);
            theirs = make(repeated(kSizes, 12));
            fill(theirs);
            std::vector<Block> scratch = make(repeated(kSizes, 4));
            giveBack(scratch);
        });
        other.join();
        std::vector<Block> again = make(repeated(kSizes, 20));
        std::vector<Block> all = theirs;
        all.insert(all.end(), again.begin(), again.end());
        fill(all);
        ASSERT_NO_FATAL_FAILURE(expectIntactAndApart(all));
        giveBack(all);
    }
}

// Several threads at once, each giving back what the next one made.
TEST(Allocator, ThreadsPassingBlocksRoundARingStayConsistent) {
    constexpr int kThreads = 6, kRounds = 200, kPerRound = 64;
    std::vector<std::vector<Block>> inbox(kThreads);
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    std::atomic<int> turn{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                while (turn.load() % kThreads != t) std::this_thread::yield();
                // Give back what the previous thread left here, after checking it.
                for (size_t i = 0; i < inbox[t].size(); ++i) {
                    const Block &b = inbox[t][i];
                    for (size_t j = 0; j < b.size; ++j)
                        if (b.at[j] != static_cast<unsigned char>(t + i)) failures[t] += 1;
                    Kiv_int__free(b.at);
                }
                inbox[t].clear();
                std::vector<Block> made;
                for (int i = 0; i < kPerRound; ++i) {
                    size_t size = kSizes[static_cast<size_t>(r + i) % 20]; // the small and middle sizes
                    auto *at = static_cast<unsigned char *>(Kiv_int__malloc(size));
                    made.push_back({at, size});
                }
                const int next = (t + 1) % kThreads;
                for (size_t i = 0; i < made.size(); ++i)
                    std::memset(made[i].at, static_cast<int>(next + i), made[i].size);
                inbox[next] = std::move(made);
                turn.fetch_add(1);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        giveBack(inbox[t]);
    }
}

// A thread that makes and gives back more blocks of a size at a time than
// its list first holds (a spawner's batch of task records) comes to be
// served from its own list alone: what it handed over would otherwise go to
// whichever thread took from the central list next, and it would be served
// blocks that other threads had last written.
TEST(Allocator, AThreadCyclingMoreThanItsListHeldKeepsItsOwnBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator places blocks";
#endif
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "memcheck's allocator places blocks";
    constexpr size_t kSize = 144;   // 1280 fit the first bound, fewer than the cycle
    constexpr int kCycle = 1500;
    constexpr int kRounds = 40;     // the list grows by a batch of 64 a round
    std::thread([&] {
        std::vector<Block> othersKept;
        std::vector<unsigned char *> last;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<Block> mine = make(std::vector<size_t>(kCycle, kSize));
            std::vector<unsigned char *> at;
            for (const Block &b : mine) at.push_back(b.at);
            std::sort(at.begin(), at.end());
            if (round == kRounds - 1) {
                EXPECT_EQ(at, last) << "the last round was served blocks of the round before and no others";
            }
            last = std::move(at);
            giveBack(mine);
            // Another thread takes what the central list holds (a thread
            // has a list once it has given a block back).
            std::thread([&] {
                Kiv_int__free(Kiv_int__malloc(kSize));
                std::vector<Block> theirs = make(std::vector<size_t>(256, kSize));
                othersKept.insert(othersKept.end(), theirs.begin(), theirs.end());
            }).join();
        }
        giveBack(othersKept);
    }).join();
}
