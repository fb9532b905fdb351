// The private queue: order, the two always-empty slots, and growth from each
// shape a full ring can have.
#include <gtest/gtest.h>
#include <cstdint>
#include <deque>
#include <vector>
#include "kivqueue.h"

namespace {

void *item(intptr_t i) { return reinterpret_cast<void *>(i); }

int32 slotsOf(const PrivQueueStruc *Q) { return static_cast<int32>(Q->endOfData - Q->startOfData) + 1; }

struct QueueTest : ::testing::Test {
    PrivQueueStruc *Q = makePrivQ();
    void TearDown() override { freePrivQ(Q); }

    // Reads everything and returns it in the order read.
    std::vector<intptr_t> drain() {
        std::vector<intptr_t> got;
        while (!isEmptyPrivQ(Q))
            got.push_back(reinterpret_cast<intptr_t>(readPrivQ(Q)));
        return got;
    }
};

std::vector<intptr_t> range(intptr_t from, intptr_t to) {
    std::vector<intptr_t> v;
    for (intptr_t i = from; i < to; i++)
        v.push_back(i);
    return v;
}

} // namespace

TEST_F(QueueTest, NewQueueIsEmptyAndReadsNull) {
    EXPECT_EQ(slotsOf(Q), 1024);
    EXPECT_TRUE(isEmptyPrivQ(Q));
    EXPECT_EQ(numInPrivQ(Q), 0);
    EXPECT_EQ(readPrivQ(Q), nullptr);
    EXPECT_EQ(peekPrivQ(Q), nullptr);
    EXPECT_TRUE(isEmptyPrivQ(Q)); // the failed read moved nothing
}

TEST_F(QueueTest, PeekLeavesTheFrontInPlace) {
    writePrivQ(item(7), Q);
    writePrivQ(item(8), Q);
    EXPECT_EQ(peekPrivQ(Q), item(7));
    EXPECT_EQ(peekPrivQ(Q), item(7));
    EXPECT_EQ(readPrivQ(Q), item(7));
    EXPECT_EQ(numInPrivQ(Q), 1);
}

TEST_F(QueueTest, AStoredNullIsCountedThoughReadCannotTellIt) {
    writePrivQ(nullptr, Q);
    EXPECT_FALSE(isEmptyPrivQ(Q));
    EXPECT_EQ(numInPrivQ(Q), 1);
    EXPECT_EQ(readPrivQ(Q), nullptr);
    EXPECT_TRUE(isEmptyPrivQ(Q));
}

TEST_F(QueueTest, HoldsTwoLessThanItsSlotsThenGrowsOnTheNextWrite) {
    for (intptr_t i = 1; i <= 1022; i++)
        writePrivQ(item(i), Q);
    EXPECT_EQ(slotsOf(Q), 1024);
    EXPECT_EQ(numInPrivQ(Q), 1022);
    EXPECT_EQ(writeIfSpacePrivQ(item(-1), Q), 0u);
    EXPECT_EQ(numInPrivQ(Q), 1022);

    writePrivQ(item(1023), Q);
    EXPECT_EQ(slotsOf(Q), 2048);
    EXPECT_EQ(numInPrivQ(Q), 1023);
    EXPECT_EQ(drain(), range(1, 1024));
}

TEST_F(QueueTest, WriteIfSpaceAppendsWhenThereIsRoom) {
    EXPECT_EQ(writeIfSpacePrivQ(item(3), Q), 1u);
    EXPECT_EQ(readPrivQ(Q), item(3));
}

TEST_F(QueueTest, PushPutsAtTheFront) {
    writePrivQ(item(1), Q);
    writePrivQ(item(2), Q);
    pushPrivQ(item(9), Q);
    EXPECT_EQ(drain(), (std::vector<intptr_t>{9, 1, 2}));

    pushPrivQ(item(5), Q);
    EXPECT_EQ(readPrivQ(Q), item(5));
}

// extractPos starts at the first slot, so a push wraps it to the last one and
// the following read must wrap forward again.
TEST_F(QueueTest, PushAndReadWrapAroundTheEndsOfTheBuffer) {
    ASSERT_EQ(Q->extractPos, Q->startOfData);
    pushPrivQ(item(4), Q);
    EXPECT_EQ(Q->extractPos, Q->endOfData);
    EXPECT_EQ(numInPrivQ(Q), 1);
    EXPECT_EQ(readPrivQ(Q), item(4));
    EXPECT_EQ(Q->extractPos, Q->startOfData);
}

TEST_F(QueueTest, CountIsRightAboveAndBelowTheExtractPosition) {
    for (intptr_t i = 0; i < 1000; i++)
        writePrivQ(item(i), Q);
    for (int i = 0; i < 990; i++)
        readPrivQ(Q);
    ASSERT_GT(Q->insertPos, Q->extractPos);
    EXPECT_EQ(numInPrivQ(Q), 10);

    for (intptr_t i = 1000; i < 1050; i++) // insertPos wraps below extractPos
        writePrivQ(item(i), Q);
    ASSERT_LT(Q->insertPos, Q->extractPos);
    EXPECT_EQ(numInPrivQ(Q), 60);
    EXPECT_EQ(slotsOf(Q), 1024);
    EXPECT_EQ(drain(), range(990, 1050));
}

// The back is where writes go: popping takes the newest write first, wraps
// insertPos back over the start of the buffer, and meets an empty queue.
TEST_F(QueueTest, PopBackTakesFromTheBackAcrossTheBufferStart) {
    EXPECT_EQ(popBackPrivQ(Q), nullptr);
    for (intptr_t i = 0; i < 1022; i++) writePrivQ(item(i), Q);
    for (int i = 0; i < 1020; i++) readPrivQ(Q);
    writePrivQ(item(1022), Q);
    writePrivQ(item(1023), Q); // insertPos now below extractPos
    ASSERT_LT(Q->insertPos, Q->extractPos);
    EXPECT_EQ(popBackPrivQ(Q), item(1023));
    EXPECT_EQ(popBackPrivQ(Q), item(1022)); // across the buffer's start
    EXPECT_EQ(popBackPrivQ(Q), item(1021));
    pushPrivQ(item(7), Q);
    EXPECT_EQ(drain(), (std::vector<intptr_t>{7, 1020}));
    EXPECT_EQ(popBackPrivQ(Q), nullptr);
}

// Growth must keep the order however the full ring lies in the buffer.  Each
// case brings extractPos to a given slot, fills the ring, and then grows it by
// a write; a model deque says what must come out.
class QueueGrowthFromFull : public QueueTest, public ::testing::WithParamInterface<int> {
  protected:
    std::deque<intptr_t> model;
    intptr_t next = 0;
    void write() {
        writePrivQ(item(next), Q);
        model.push_back(next++);
    }
    void push() {
        pushPrivQ(item(next), Q);
        model.push_front(next++);
    }
    void read() {
        EXPECT_EQ(readPrivQ(Q), item(model.front()));
        model.pop_front();
    }
};

TEST_P(QueueGrowthFromFull, KeepsEveryElementInOrder) {
    const int extractIdx = GetParam();
    if (extractIdx == 1023)
        push(); // from slot 0 a push moves extractPos back to the last slot
    else
        for (int i = 0; i < extractIdx; i++) {
            write();
            read();
        }
    ASSERT_EQ(Q->extractPos - Q->startOfData, extractIdx);
    while (numInPrivQ(Q) < 1022)
        write();
    ASSERT_EQ(writeIfSpacePrivQ(item(-1), Q), 0u);

    write();
    push(); // the grown ring takes a push at its front as well
    EXPECT_EQ(slotsOf(Q), 2048);
    EXPECT_EQ(numInPrivQ(Q), 1024);
    EXPECT_EQ(drain(), std::vector<intptr_t>(model.begin(), model.end()));
}

// 0: unwrapped; 1 and 500: insertPos just before extractPos inside the
// buffer; 1023: extractPos is the last slot.
INSTANTIATE_TEST_SUITE_P(ExtractSlot, QueueGrowthFromFull, ::testing::Values(0, 1, 500, 1023));

TEST_F(QueueTest, PushIntoAFullQueueGrowsIt) {
    for (intptr_t i = 0; i < 1022; i++)
        writePrivQ(item(i), Q);
    pushPrivQ(item(-1), Q);
    EXPECT_EQ(slotsOf(Q), 2048);
    std::vector<intptr_t> want{-1};
    for (intptr_t i = 0; i < 1022; i++)
        want.push_back(i);
    EXPECT_EQ(drain(), want);
}

TEST_F(QueueTest, KeepsGrowingByDoubling) {
    for (intptr_t i = 0; i < 5000; i++)
        writePrivQ(item(i), Q);
    EXPECT_EQ(slotsOf(Q), 8192);
    EXPECT_EQ(drain(), range(0, 5000));
}
