// Magic-number collections: slot sharing, first-of-equal-keys, replace in the
// middle of a chain, and apply with a function that frees what it is given.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>
#include "Kiv.h"

namespace {

// An element with a payload behind its header, as the runtime's records are.
struct Elem {
    // The header comes first, so a pointer to it is also a pointer to the whole Elem; the apply
    // test relies on this when it casts the void * it is given back to Elem *.
    KivCollElem head;
    int tag;
};

// Each test gets a fresh collection of 64 slots, so a key's slot is its low six bits, key & 63.
struct CollectionTest : ::testing::Test {
    KivCollElem **coll = Kiv_int__make_collection_of_size(64);
    // Sized once and never grown, so pointers into it stay valid while elements are chained. A
    // test can take at most 16; the next at() would throw.
    std::vector<Elem> pool = std::vector<Elem>(16);
    int used = 0;

    // coll points at the first slot, but the block begins at the int32 size in front of it, and
    // that address must be freed. Elements are not freed here, as the pool owns them.
    void TearDown() override { Kiv_int__free(reinterpret_cast<char *>(coll) - sizeof(int32)); }

    // Takes the next unused element and sets its key without inserting it. Its link points at
    // itself, so an insert or replace that failed to set the link would leave a chain that never
    // ends.
    KivCollElem *elem(int32 key, int tag = 0) {
        Elem &e = pool.at(used++);
        e.head.hash = key;
        e.head.chained = reinterpret_cast<KivCollElem *>(&e); // must be overwritten
        e.tag = tag;
        return &e.head;
    }
    KivCollElem *insert(int32 key, int tag = 0) {
        KivCollElem *e = elem(key, tag);
        Kiv_int__insert_elem_into_collection(e, coll, key);
        return e;
    }
    void *lookup(int32 key) { return Kiv_int__lookup_elem_in_collection(key, coll); }
    // Reads a slot directly, bypassing lookup. The slots follow a lone int32, so they may not be
    // aligned for a pointer; memcpy reads them at any alignment.
    KivCollElem *slot(int i) {
        KivCollElem *p;
        std::memcpy(&p, reinterpret_cast<char *>(coll) + i * sizeof p, sizeof p);
        return p;
    }
};

} // namespace

TEST_F(CollectionTest, BlockHoldsItsSizeJustBeforeTheFirstSlot) {
    int32 size;
    std::memcpy(&size, reinterpret_cast<char *>(coll) - sizeof size, sizeof size);
    EXPECT_EQ(size, 64);
}

TEST_F(CollectionTest, NewCollectionFindsNothingAndAppliesToNothing) {
    for (int32 key : {0, 1, 63, 64, -1, INT32_MIN, INT32_MAX})
        EXPECT_EQ(lookup(key), nullptr) << key;
    // A lambda passed as a plain function cannot capture, so the counter is static, and is reset
    // in case the test runs again in one process.
    static int calls;
    calls = 0;
    Kiv_int__apply_Fn_to_all_in_collection([](void *) { calls++; }, coll);
    EXPECT_EQ(calls, 0);
}

// 1, 65 and 129 all give 1 under & 63. Looking up 129 therefore walks a chain of two and must
// compare whole keys to find nothing.
TEST_F(CollectionTest, KeysOneAndSixtyFiveShareSlotOne) {
    KivCollElem *a = insert(1), *b = insert(65);
    EXPECT_EQ(slot(1), a);
    EXPECT_EQ(a->chained, b);
    EXPECT_EQ(b->chained, nullptr);
    EXPECT_EQ(lookup(1), a);
    EXPECT_EQ(lookup(65), b);
    EXPECT_EQ(lookup(129), nullptr);

    Kiv_int__remove_elem_from_collection(1, coll);
    EXPECT_EQ(lookup(1), nullptr);
    EXPECT_EQ(lookup(65), b);
    EXPECT_EQ(slot(1), b);
}

// -1 & 63 is 63 and -64 & 63 is 0. Key 63 lands on the slot that holds -1, yet must not match it.
TEST_F(CollectionTest, NegativeKeysUseTheirLowSixBits) {
    KivCollElem *minusOne = insert(-1), *minusSixtyFour = insert(-64);
    EXPECT_EQ(slot(63), minusOne);
    EXPECT_EQ(slot(0), minusSixtyFour);
    EXPECT_EQ(lookup(-1), minusOne);
    EXPECT_EQ(lookup(63), nullptr);
}

// Equal keys are both kept in order of insertion, and a remove takes out just the first match.
TEST_F(CollectionTest, EqualKeysQueueUpBehindTheFirst) {
    KivCollElem *first = insert(7, 1), *second = insert(7, 2);
    EXPECT_EQ(lookup(7), first);
    Kiv_int__remove_elem_from_collection(7, coll);
    EXPECT_EQ(lookup(7), second);
    Kiv_int__remove_elem_from_collection(7, coll);
    EXPECT_EQ(lookup(7), nullptr);
}

TEST_F(CollectionTest, RemovingFromTheMiddleKeepsTheTail) {
    KivCollElem *a = insert(2), *b = insert(66), *c = insert(130);
    Kiv_int__remove_elem_from_collection(66, coll);
    EXPECT_EQ(a->chained, c);
    EXPECT_EQ(lookup(130), c);
    EXPECT_EQ(lookup(66), nullptr);
    EXPECT_EQ(b->chained, c); // unlinked, not cleared
}

TEST_F(CollectionTest, RemovingAnAbsentKeyChangesNothing) {
    KivCollElem *a = insert(3);
    Kiv_int__remove_elem_from_collection(67, coll); // same slot, other key
    Kiv_int__remove_elem_from_collection(4, coll);  // empty slot
    EXPECT_EQ(slot(3), a);
    EXPECT_EQ(a->chained, nullptr);
    EXPECT_EQ(slot(4), nullptr);
}

TEST_F(CollectionTest, ReplaceInTheMiddleKeepsWhatFollowsReachable) {
    KivCollElem *a = insert(5), *b = insert(69), *c = insert(133);
    KivCollElem *r = elem(69);
    Kiv_int__replace_or_insert_elem_into_collection(r, coll, 69);
    EXPECT_EQ(a->chained, r);
    EXPECT_EQ(r->chained, c);
    EXPECT_EQ(lookup(69), r);
    EXPECT_EQ(lookup(133), c);
    EXPECT_EQ(b->chained, c); // unlinked, left as it was
}

// With no element before the match, the slot itself must be redirected to r.
TEST_F(CollectionTest, ReplaceAtTheHeadOfAChain) {
    KivCollElem *a = insert(6), *b = insert(70);
    KivCollElem *r = elem(6);
    Kiv_int__replace_or_insert_elem_into_collection(r, coll, 6);
    EXPECT_EQ(slot(6), r);
    EXPECT_EQ(r->chained, b);
    EXPECT_EQ(lookup(70), b);
    EXPECT_EQ(a->chained, b); // unlinked, left as it was
}

TEST_F(CollectionTest, ReplaceOfAnAbsentKeyAppends) {
    KivCollElem *r = elem(8);
    Kiv_int__replace_or_insert_elem_into_collection(r, coll, 8);
    EXPECT_EQ(slot(8), r);
    EXPECT_EQ(r->chained, nullptr);

    // 73 & 63 is 9, so here the absent key meets an occupied slot and goes behind a.
    KivCollElem *a = insert(9), *s = elem(73);
    Kiv_int__replace_or_insert_elem_into_collection(s, coll, 73);
    EXPECT_EQ(a->chained, s);
    EXPECT_EQ(s->chained, nullptr);
}

// Fn frees each element; the walk must already hold the next link.
TEST_F(CollectionTest, ApplyVisitsEachElementOnceEvenWhenFnFreesIt) {
    // A multiset, since a plain set would hide an element visited twice.
    static std::multiset<int> seen;
    seen.clear();
    // Slot 0 gets a chain of three (0, 64, 128), slot 63 a chain of two (63, -1), and slots 1 and
    // 42 one element each.
    const int32 keys[] = {0, 64, 128, 1, 63, -1, 42};
    for (int tag = 0; tag < 7; tag++) {
        auto *e = static_cast<Elem *>(Kiv_WL__malloc(sizeof(Elem)));
        e->head.hash = keys[tag];
        e->tag = tag;
        Kiv_int__insert_elem_into_collection(&e->head, coll, keys[tag]);
    }
    Kiv_int__apply_Fn_to_all_in_collection(
        [](void *p) {
            seen.insert(static_cast<Elem *>(p)->tag);
            std::memset(p, 0xdd, sizeof(Elem)); // a stale link would now be garbage
            Kiv_WL__free(p);
        },
        coll);
    EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2, 3, 4, 5, 6}));
    Kiv_int__set_collection_to_empty(coll);
}

TEST_F(CollectionTest, EmptyingForgetsElementsWithoutTouchingThem) {
    KivCollElem *a = insert(10), *b = insert(74);
    Kiv_int__set_collection_to_empty(coll);
    EXPECT_EQ(lookup(10), nullptr);
    EXPECT_EQ(lookup(74), nullptr);
    EXPECT_EQ(a->chained, b);

    KivCollElem **other = Kiv_int__make_collection_of_size(64);
    // a still links to b from the first collection; the insert must clear that link, or b would
    // come along into the other one.
    Kiv_int__insert_elem_into_collection(a, other, 10);
    EXPECT_EQ(Kiv_int__lookup_elem_in_collection(10, other), a);
    EXPECT_EQ(a->chained, nullptr);
    Kiv_int__free(reinterpret_cast<char *>(other) - sizeof(int32));
}

// With 4 slots the mask is 3: 5 & 3 and 1 & 3 are both 1, whereas 64 slots would keep these keys
// apart.
TEST(CollectionSize, TheSizeSetsTheMask) {
    KivCollElem **coll = Kiv_int__make_collection_of_size(4);
    KivCollElem e{5, nullptr}, f{1, nullptr};
    Kiv_int__insert_elem_into_collection(&e, coll, 5);
    Kiv_int__insert_elem_into_collection(&f, coll, 1);
    EXPECT_EQ(e.chained, &f); // 5 and 1 share slot 1 of 4
    EXPECT_EQ(Kiv_int__lookup_elem_in_collection(1, coll), &f);
    Kiv_int__free(reinterpret_cast<char *>(coll) - sizeof(int32));
}
