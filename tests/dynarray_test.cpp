// The dynamic array: growth through the owner's pointer, exact growth by index,
// and both allocation families.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include "kivdynarray.h"
#include "Kiv__memory.h"
#include "DynArray/DynArray__int.h"

namespace {

// Makes a recognisable element out of a number. The pointer refers to no memory and may only be
// compared, so arrays of such items are deep-freed with a function that does nothing.
void *item(intptr_t i) { return reinterpret_cast<void *>(i); }

struct Family {
    const char *name;
    // Takes the address of the owner's array pointer, which lets a later growth replace the block
    // behind it.
    PrivDynArrayInfo *(*make)(void ***, int32);
    int32 (*add)(void *, PrivDynArrayInfo *);
    void (*grow)(PrivDynArrayInfo *, int32);
    // Has to match the allocator behind make, add and grow, because it frees both the block and
    // the info.
    void (*release)(void *);
};

const Family kFamilies[] = {
    {"Plain", makePrivDynArrayOfSize, addToDynArray, increaseSizeOfDynArrayTo, Kiv_WL__free},
    {"Ext", makePrivDynArrayOfSize_Ext, addToDynArray_Ext, increaseSizeOfDynArrayTo_Ext, std::free},
};

// Runs over both families; each fixture frees its array the family's way.
class DynArrayFamilies : public ::testing::TestWithParam<Family> {
  protected:
    // The info keeps the address of this member, so after any growth it already points at the new
    // block.
    void **array = nullptr;
    PrivDynArrayInfo *info = nullptr;
    // Each test calls this first, since add and grow work on info.
    void make(int32 size) { info = GetParam().make(&array, size); }
    int32 add(intptr_t v) { return GetParam().add(item(v), info); }
    void grow(int32 n) { GetParam().grow(info, n); }
    // The block and its info are separate allocations. Reading array only now frees the current
    // block, not one that growth has replaced.
    void TearDown() override {
        GetParam().release(array);
        GetParam().release(info);
    }
};

} // namespace

TEST_P(DynArrayFamilies, AddDoublesAndMovesTheOwnersPointer) {
    make(1);
    // The single slot is still free, so the first add fills it without growing.
    EXPECT_EQ(add(10), 0);
    EXPECT_EQ(info->sizeOfArray, 1);
    void **firstBlock = array;

    EXPECT_EQ(add(11), 1);
    EXPECT_EQ(info->sizeOfArray, 2);
    // The elements now live in a different block, so a copy of the pointer taken before an add may
    // be stale after it.
    EXPECT_NE(array, firstBlock);
    EXPECT_EQ(*info->addrOfPtrToArray, array);

    EXPECT_EQ(add(12), 2);
    EXPECT_EQ(info->sizeOfArray, 4);
    EXPECT_EQ(info->numInArray, 3);
    EXPECT_EQ(array[0], item(10));
    EXPECT_EQ(array[1], item(11));
    EXPECT_EQ(array[2], item(12));
}

TEST_P(DynArrayFamilies, AddGrowsFromEightAtTheNinthElement) {
    make(8);
    for (intptr_t i = 0; i < 8; i++)
        add(i);
    EXPECT_EQ(info->sizeOfArray, 8);
    EXPECT_EQ(add(8), 8);
    EXPECT_EQ(info->sizeOfArray, 16);
    // These 24 adds bring the count to 33. The 17th element doubles 16 slots to 32 and the 33rd
    // doubles them to 64.
    for (intptr_t i = 9; i < 33; i++)
        add(i);
    EXPECT_EQ(info->sizeOfArray, 64);
    for (intptr_t i = 0; i < 33; i++)
        ASSERT_EQ(array[i], item(i));
}

// Doubling 0 slots would leave no room; an add must grow to one slot rather
// than write past the empty block.
TEST_P(DynArrayFamilies, AddToAnArrayOfSizeZeroGrowsToOneSlot) {
    make(0);
    EXPECT_EQ(add(5), 0);
    EXPECT_EQ(info->sizeOfArray, 1);
    EXPECT_EQ(array[0], item(5));
    EXPECT_EQ(add(6), 1);
    EXPECT_EQ(info->sizeOfArray, 2);
}

TEST_P(DynArrayFamilies, IncreaseCopiesSlotsBeyondTheCountAndNeverShrinks) {
    make(4);
    array[3] = item(33); // filled by the owner, not counted
    void **block = array;
    // A request for the present size or less must leave both the block and its size alone.
    grow(4);
    grow(2);
    EXPECT_EQ(array, block);
    EXPECT_EQ(info->sizeOfArray, 4);
    // Growth by request is exact: 6 slots, not the 8 that doubling would give.
    grow(6);
    EXPECT_EQ(info->sizeOfArray, 6);
    EXPECT_EQ(info->numInArray, 0);
    // The count is still 0, so this slot survives only if growth copies all the old slots and not
    // just the counted ones.
    EXPECT_EQ(array[3], item(33));
}

INSTANTIATE_TEST_SUITE_P(Both, DynArrayFamilies, ::testing::ValuesIn(kFamilies),
                         [](const auto &p) { return std::string(p.param.name); });

namespace {

struct PlainArray : ::testing::Test {
    void **array = nullptr;
    PrivDynArrayInfo *info = nullptr;
    // Fills the array with item(0) up to item(used - 1). Callers keep used within size, so the
    // array starts out without having grown.
    void make(int32 size, int32 used) {
        info = makePrivDynArrayOfSize(&array, size);
        for (intptr_t i = 0; i < used; i++)
            addToDynArray(item(i), info);
    }
    // A test that has already freed its array sets info to null to prevent a second free here.
    void TearDown() override {
        if (info)
            freeDynArrayDeep(info, [](void *) {});
    }
};

// The callback receives nothing but the element, so results are collected in this global, which
// each test clears before use.
std::vector<void *> visited;
void visit(void *e) { visited.push_back(e); }

} // namespace

TEST_F(PlainArray, HighestIndexGrowsExactlyOrLowersTheCount) {
    make(4, 2);
    // Index 9 needs 10 slots, and exactly 10 are made.
    makeHighestDynArrayIndexBe(info, 9);
    EXPECT_EQ(info->sizeOfArray, 10);
    EXPECT_EQ(info->numInArray, 10);
    EXPECT_EQ(array[1], item(1));
    // make is about to overwrite info, so the first array has to be released here.
    freeDynArrayDeep(info, [](void *) {});

    make(32, 20);
    // Lowering the highest index to 9 cuts the count from 20 to 10 but keeps all 32 slots.
    makeHighestDynArrayIndexBe(info, 9);
    EXPECT_EQ(info->sizeOfArray, 32);
    EXPECT_EQ(info->numInArray, 10);
}

TEST_F(PlainArray, HighestIndexAtLeastOnlyRaises) {
    make(8, 6);
    // A count of 6 already means a highest index of 5, so nothing changes until index 6 is asked
    // for.
    makeHighestDynArrayIndexBeAtLeast(info, 5);
    EXPECT_EQ(info->numInArray, 6);
    makeHighestDynArrayIndexBeAtLeast(info, 2);
    EXPECT_EQ(info->numInArray, 6);
    makeHighestDynArrayIndexBeAtLeast(info, 6);
    EXPECT_EQ(info->numInArray, 7);
}

TEST_F(PlainArray, ForAllVisitsTheUsedElementsInOrder) {
    make(4, 0);
    visited.clear();
    forAllInDynArrayDo(info, visit);
    EXPECT_TRUE(visited.empty());

    for (intptr_t i = 1; i <= 5; i++)
        addToDynArray(item(i), info);
    forAllInDynArrayDo(info, visit);
    EXPECT_EQ(visited, (std::vector<void *>{item(1), item(2), item(3), item(4), item(5)}));
}

TEST_F(PlainArray, ForAllRereadsTheCountBeforeEachCall) {
    // Static because a lambda without captures can still use it.
    static PrivDynArrayInfo *shrinking;
    make(4, 4);
    shrinking = info;
    visited.clear();
    forAllInDynArrayDo(info, [](void *e) {
        visited.push_back(e);
        // The first call lowers the count to 2, so the loop visits index 1 and stops at index 2. A
        // count read once at the start would give 4 visits.
        shrinking->numInArray = 2;
    });
    EXPECT_EQ(visited.size(), 2u);
}

TEST_F(PlainArray, DeepFreeHandsEveryUsedElementToTheFreeFunction) {
    make(2, 0);
    for (int i = 0; i < 3; i++)
        addToDynArray(Kiv_WL__malloc(16), info); // leak-checked under ASan
    freeDynArrayDeep(info, Kiv_WL__free);
    info = nullptr;
}

TEST_F(PlainArray, FlatFreeLeavesTheBlockWithTheOwner) {
    make(4, 3);
    // Only the info goes; array still points at a live block with its elements in place.
    freeDynArrayFlat(info);
    EXPECT_EQ(array[2], item(2));
    // Wrapping starts the count at 0 whatever the slots hold, so the next add overwrites slot 0
    // and leaves slot 2 as it was.
    info = makePrivDynArrayInfoFrom(&array, 4); // the owner wraps its block again
    EXPECT_EQ(info->numInArray, 0);
    EXPECT_EQ(addToDynArray(item(7), info), 0);
    EXPECT_EQ(array[0], item(7));
    EXPECT_EQ(array[2], item(2));
}

TEST(DynArrayInfoFrom, WrapsWithoutTouchingTheOwnersPointer) {
    // Allocated with the plain family's allocator, because the plain functions later replace and
    // free this block.
    void **array = static_cast<void **>(Kiv_WL__malloc(2 * sizeof(void *)));
    void **before = array;
    PrivDynArrayInfo *info = makePrivDynArrayInfoFrom(&array, 2);
    EXPECT_EQ(array, before);
    EXPECT_EQ(info->sizeOfArray, 2);
    // The third add finds both slots used and doubles them to 4, moving the local array pointer
    // through the address given at wrapping.
    for (intptr_t i = 0; i < 3; i++)
        addToDynArray(item(i), info);
    EXPECT_EQ(info->sizeOfArray, 4);
    EXPECT_EQ(array[2], item(2));
    freeDynArrayDeep(info, [](void *) {});
}
