// Fuzzes the magic-number collections against a per-slot std::list model.
//
// A pool of 12 heap elements is linked in and out of one collection of 1 to
// 64 slots.  After every operation the size prolog must be intact, every
// slot's chain must be exactly its model list (same elements, same order,
// each element's key in the right slot), lookups of every key must find the
// model's first match, and elements outside the collection must be exactly as
// they were left: the collection links and unlinks, it never writes an element
// it does not hold.
//
// Keys come from a small set with many shared slots (1, 65, -63 ...), the
// extremes and a negative key that lands in the last slot, so repeated keys,
// shared chains and replacement in mid-chain are common.  One operation
// releases every element from inside apply: reading a link after the call
// would be a use after free.
#include <algorithm>
#include <climits>
#include <cstring>
#include <list>
#include <vector>
#include "fuzz/fuzz_support.h"
#include "Kiv__structs__int.h"

namespace {

constexpr int kPool = 12;
constexpr int32 kKeys[] = {0, 1, 2, 3, 63, 64, 65, 127, 128, -1, -63, -64, INT32_MIN, INT32_MAX, 0x100001, 5};

struct Elem {
    KivCollElem hdr; // first, as in the runtime's records
    int id;
};

struct Model {
    int32 size;
    std::vector<std::list<Elem *>> slots;
    Elem *pool[kPool];
    bool linked[kPool] = {};
    KivCollElem leftAs[kPool]; // an unlinked element's fields, which must stay
};

std::vector<Elem *> visited;
void recordVisit(void *e) { visited.push_back(static_cast<Elem *>(e)); }
void releaseVisit(void *e) {
    visited.push_back(static_cast<Elem *>(e));
    std::free(e);
}

KivCollElem *slotHead(KivCollElem **coll, int32 i) {
    KivCollElem *p;
    std::memcpy(&p, reinterpret_cast<char *>(coll) + static_cast<size_t>(i) * sizeof p, sizeof p);
    return p;
}

int32 slotOf(const Model &m, int32 key) { return key & (m.size - 1); }

Elem *firstWithKey(Model &m, int32 key) {
    for (Elem *e : m.slots[slotOf(m, key)])
        if (e->hdr.hash == key)
            return e;
    return nullptr;
}

void unlinkInModel(Model &m, Elem *e) {
    m.slots[slotOf(m, e->hdr.hash)].remove(e);
    m.linked[e->id] = false;
}

void leaveAlone(Model &m, Elem *e) { m.leftAs[e->id] = e->hdr; }

Elem *newElem(int id) {
    auto *e = static_cast<Elem *>(std::malloc(sizeof(Elem)));
    e->hdr.hash = 0;
    e->hdr.chained = reinterpret_cast<KivCollElem *>(token(0x7000 + id)); // stale link
    e->id = id;
    return e;
}

// A free element, searching from the one the script names.
Elem *pickFree(Model &m, unsigned from) {
    for (int i = 0; i < kPool; i++) {
        const int id = static_cast<int>((from + i) % kPool);
        if (!m.linked[id])
            return m.pool[id];
    }
    return nullptr;
}

void check(KivCollElem **coll, Model &m) {
    int32 prolog;
    std::memcpy(&prolog, reinterpret_cast<char *>(coll) - sizeof prolog, sizeof prolog);
    FUZZ_CHECK(prolog == m.size);
    for (int32 i = 0; i < m.size; i++) {
        KivCollElem *e = slotHead(coll, i);
        for (Elem *me : m.slots[i]) {
            FUZZ_CHECK(e == &me->hdr);
            FUZZ_CHECK(slotOf(m, e->hash) == i);
            e = e->chained;
        }
        FUZZ_CHECK(e == nullptr);
    }
    for (int id = 0; id < kPool; id++) {
        if (m.linked[id])
            continue;
        FUZZ_CHECK(m.pool[id]->hdr.hash == m.leftAs[id].hash);
        FUZZ_CHECK(m.pool[id]->hdr.chained == m.leftAs[id].chained);
    }
    for (int32 key : kKeys) {
        Elem *want = firstWithKey(m, key);
        FUZZ_CHECK(Kiv_int__lookup_elem_in_collection(key, coll) == (want ? &want->hdr : nullptr));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Script s(data, size);
    Model m;
    m.size = int32{1} << s.below(7);
    m.slots.resize(m.size);
    for (int id = 0; id < kPool; id++) {
        m.pool[id] = newElem(id);
        leaveAlone(m, m.pool[id]);
    }
    KivCollElem **coll = Kiv_int__make_collection_of_size(m.size);
    check(coll, m);

    while (s.more()) {
        const uint8_t op = s.byte() % 8;
        const unsigned which = s.below(kPool);
        const int32 key = kKeys[s.below(16)];
        switch (op) {
        case 0: {
            Elem *e = pickFree(m, which);
            if (!e)
                break;
            e->hdr.hash = key; // the inserter sets the key
            Kiv_int__insert_elem_into_collection(&e->hdr, coll, key);
            m.slots[slotOf(m, key)].push_back(e);
            m.linked[e->id] = true;
            break;
        }
        case 1: {
            Elem *e = pickFree(m, which);
            if (!e)
                break;
            e->hdr.hash = key;
            auto &chain = m.slots[slotOf(m, key)];
            if (Elem *old = firstWithKey(m, key)) {
                // The replaced element keeps its own link as it was.
                leaveAlone(m, old);
                *std::find(chain.begin(), chain.end(), old) = e;
                m.linked[old->id] = false;
            } else {
                chain.push_back(e);
            }
            m.linked[e->id] = true;
            Kiv_int__replace_or_insert_elem_into_collection(&e->hdr, coll, key);
            break;
        }
        case 2: {
            Elem *want = firstWithKey(m, key);
            FUZZ_CHECK(Kiv_int__lookup_elem_in_collection(key, coll) == (want ? &want->hdr : nullptr));
            break;
        }
        case 3: {
            Elem *victim = firstWithKey(m, key);
            Kiv_int__remove_elem_from_collection(key, coll);
            if (victim) {
                unlinkInModel(m, victim);
                leaveAlone(m, victim); // from here on nothing may touch it
            }
            break;
        }
        case 4: {
            visited.clear();
            Kiv_int__apply_Fn_to_all_in_collection(recordVisit, coll);
            std::vector<Elem *> want;
            for (auto &chain : m.slots)
                want.insert(want.end(), chain.begin(), chain.end());
            FUZZ_CHECK(visited == want);
            break;
        }
        case 5: {
            // Release every element from inside apply, then forget them, as
            // a slave's records are given back when it is recycled.
            visited.clear();
            std::vector<Elem *> want;
            std::vector<int> ids;
            for (auto &chain : m.slots) {
                for (Elem *e : chain) {
                    want.push_back(e);
                    ids.push_back(e->id);
                }
            }
            Kiv_int__apply_Fn_to_all_in_collection(releaseVisit, coll);
            FUZZ_CHECK(visited == want);
            Kiv_int__set_collection_to_empty(coll);
            for (int id : ids) {
                m.pool[id] = newElem(id);
                m.linked[id] = false;
                leaveAlone(m, m.pool[id]);
            }
            for (auto &chain : m.slots)
                chain.clear();
            break;
        }
        case 6:
            // Emptying forgets the elements and leaves them as they were.
            for (auto &chain : m.slots) {
                for (Elem *e : chain) {
                    leaveAlone(m, e);
                    m.linked[e->id] = false;
                }
                chain.clear();
            }
            Kiv_int__set_collection_to_empty(coll);
            break;
        case 7: {
            const int32 anyKey = static_cast<int32>(s.word());
            Elem *want = firstWithKey(m, anyKey);
            FUZZ_CHECK(Kiv_int__lookup_elem_in_collection(anyKey, coll) == (want ? &want->hdr : nullptr));
            break;
        }
        }
        check(coll, m);
    }

    Kiv_int__free(reinterpret_cast<char *>(coll) - sizeof(int32));
    for (Elem *e : m.pool)
        std::free(e);
    return 0;
}
