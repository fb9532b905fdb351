// Fuzzes the private queue against a std::deque.
//
// Script: one byte picks the starting queue, then one byte per operation
// (plus a count byte for the bursts).  After every operation the ring is
// walked from the slot after extractPos to insertPos and must hold exactly the
// model's elements in order; the slot count, numInPrivQ, isEmptyPrivQ and
// peekPrivQ must agree too.
//
// A new queue has 1024 slots, far more than a short script fills, so most
// scripts start from a queue laid out the way makePrivQ lays it out but with
// 3 to 16 slots and its empty position anywhere in the ring.  The operations
// take the slot count from the record, so such a queue behaves as a new one
// that had grown; growth and wrap-around then happen within a few bytes.  The
// bursts reach growth of a real 1024-slot queue as well.
#include <deque>
#include "fuzz/fuzz_support.h"
#include "Kiv__include/Kiv__memory.h"
#include "PrivateQueue/PrivateQueue__int.h"

namespace {

// Bursts stop here: enough for a 1024-slot queue to grow twice, while the
// walk after each operation stays cheap.
constexpr size_t kMaxElems = 5000;

struct Model {
    std::deque<void *> elems;
    long slots;
    uint32_t nextToken = 1;
};

long slotsOf(const PrivQueueStruc *Q) { return Q->endOfData - Q->startOfData + 1; }

void **after(void **s, const PrivQueueStruc *Q) { return s == Q->endOfData ? Q->startOfData : s + 1; }

bool full(const Model &m) { return static_cast<long>(m.elems.size()) == m.slots - 2; }

void checkCounts(PrivQueueStruc *Q, const Model &m) {
    FUZZ_CHECK(slotsOf(Q) == m.slots);
    FUZZ_CHECK(Q->extractPos >= Q->startOfData && Q->extractPos <= Q->endOfData);
    FUZZ_CHECK(Q->insertPos >= Q->startOfData && Q->insertPos <= Q->endOfData);
    FUZZ_CHECK(numInPrivQ(Q) == static_cast<int32>(m.elems.size()));
    FUZZ_CHECK(isEmptyPrivQ(Q) == (m.elems.empty() ? 1 : 0));
}

void checkAll(PrivQueueStruc *Q, const Model &m) {
    checkCounts(Q, m);
    void **p = after(Q->extractPos, Q);
    for (void *e : m.elems) {
        FUZZ_CHECK(p != Q->insertPos);
        FUZZ_CHECK(*p == e);
        p = after(p, Q);
    }
    FUZZ_CHECK(p == Q->insertPos);
    FUZZ_CHECK(peekPrivQ(Q) == (m.elems.empty() ? nullptr : m.elems.front()));
}

// Both growing writes double a full queue first.
void grewIfFull(Model &m) {
    if (full(m))
        m.slots *= 2;
}

void write(PrivQueueStruc *Q, Model &m, void *v) {
    grewIfFull(m);
    writePrivQ(v, Q);
    m.elems.push_back(v);
}

void push(PrivQueueStruc *Q, Model &m, void *v) {
    grewIfFull(m);
    pushPrivQ(v, Q);
    m.elems.push_front(v);
}

void read(PrivQueueStruc *Q, Model &m) {
    void *got = readPrivQ(Q);
    if (m.elems.empty()) {
        FUZZ_CHECK(got == nullptr);
    } else {
        FUZZ_CHECK(got == m.elems.front());
        m.elems.pop_front();
    }
}

PrivQueueStruc *smallQueue(int32 slots, int32 emptyAt) {
    auto *Q = static_cast<PrivQueueStruc *>(Kiv_WL__malloc(sizeof(PrivQueueStruc)));
    auto **buf = static_cast<void **>(Kiv_WL__malloc(slots * static_cast<int32>(sizeof(void *))));
    for (int32 i = 0; i < slots; i++)
        buf[i] = nullptr;
    Q->startOfData = buf;
    Q->endOfData = buf + slots - 1;
    Q->extractPos = buf + emptyAt;
    Q->insertPos = after(Q->extractPos, Q);
    return Q;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Script s(data, size);
    Model m;
    const uint8_t start = s.byte();
    PrivQueueStruc *Q;
    if (start < 32) {
        Q = makePrivQ();
        m.slots = 1024;
    } else {
        const int32 slots = 3 + start % 14;
        Q = smallQueue(slots, s.below(slots));
        m.slots = slots;
    }
    checkAll(Q, m);

    while (s.more()) {
        const uint8_t op = s.byte();
        switch (op % 8) {
        case 0:
            write(Q, m, token(m.nextToken++));
            break;
        case 1: {
            void *v = token(m.nextToken++);
            const bool wasFull = full(m);
            FUZZ_CHECK(writeIfSpacePrivQ(v, Q) == (wasFull ? 0 : 1));
            if (!wasFull)
                m.elems.push_back(v);
            break;
        }
        case 2:
            read(Q, m);
            break;
        case 3:
            FUZZ_CHECK(peekPrivQ(Q) == (m.elems.empty() ? nullptr : m.elems.front()));
            break;
        case 4:
            push(Q, m, token(m.nextToken++));
            break;
        case 5: {
            // Enough writes (or pushes) to fill and grow even a 1024-slot queue.
            const size_t n = 1 + s.byte() * 5;
            const bool atFront = op & 8;
            for (size_t i = 0; i < n && m.elems.size() < kMaxElems; i++) {
                if (atFront)
                    push(Q, m, token(m.nextToken++));
                else
                    write(Q, m, token(m.nextToken++));
                checkCounts(Q, m);
            }
            break;
        }
        case 6: {
            const int n = s.byte() * 5;
            for (int i = 0; i < n; i++) {
                read(Q, m);
                checkCounts(Q, m);
            }
            break;
        }
        case 7:
            // A stored NULL counts as an element; only read and peek cannot
            // tell it from an empty queue.
            if (op & 8)
                push(Q, m, nullptr);
            else
                write(Q, m, nullptr);
            break;
        }
        checkAll(Q, m);
    }

    while (!m.elems.empty()) {
        read(Q, m);
        checkCounts(Q, m);
    }
    FUZZ_CHECK(readPrivQ(Q) == nullptr);
    freePrivQ(Q);
    return 0;
}
