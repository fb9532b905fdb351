// Fuzzes the dynamic array against a model of its block.
//
// The model is the block slot by slot, each slot either a known value or
// unknown (never written: the array neither clears new blocks nor the slots it
// newly counts), plus the element count.  After every operation the owner's
// own pointer must show every known slot, the record must hold the model's
// count and size, and the block may have moved only if it grew.
//
// Script: one byte picks how the array is made (plain, wrapped around an
// owner's block, or the platform-malloc _Ext family), its size 0..8 and how it
// is freed at the end (deep or flat), then
// one or two bytes per operation.  Indices and sizes are drawn near the
// current count and size, so growth, no-op growth and lowering all happen.
// _Ext arrays only use operations that stay in their family: the index
// setters grow through the plain family, so they are kept to the current size.
#include <cstdlib>
#include <optional>
#include <vector>
#include "fuzz/fuzz_support.h"
#include "Kiv__include/Kiv__memory.h"
#include "DynArray/DynArray__int.h"

namespace {

// Alternating exact growth and doubling would otherwise double the block every
// two operations; operations that would grow it past this are skipped.
constexpr int32 kMaxSlots = 4096;

enum class Family { Plain, Wrapped, Ext };

struct Model {
    std::vector<std::optional<void *>> block; // one entry per slot
    int32 num = 0;
    uint32_t nextToken = 1;
};

// What forAllInDynArrayDo and freeDynArrayDeep hand to the callbacks.
std::vector<void *> calls;
PrivDynArrayInfo *lowering = nullptr; // record the lowering callback shrinks
size_t lowerAtCall = 0;
int32 lowerTo = 0;

void record(void *e) { calls.push_back(e); }

void recordAndLower(void *e) {
    calls.push_back(e);
    if (calls.size() == lowerAtCall)
        lowering->numInArray = lowerTo;
}

void check(PrivDynArrayInfo *info, void **const &owner, const Model &m) {
    FUZZ_CHECK(info->addrOfPtrToArray == &owner);
    FUZZ_CHECK(info->numInArray == m.num);
    FUZZ_CHECK(info->sizeOfArray == static_cast<int32>(m.block.size()));
    for (size_t i = 0; i < m.block.size(); i++)
        if (m.block[i])
            FUZZ_CHECK(owner[i] == *m.block[i]);
}

// Calls seen for the in-use slots 0 .. upTo - 1.
void checkCalls(const Model &m, int32 upTo) {
    FUZZ_CHECK(calls.size() == static_cast<size_t>(upTo));
    for (int32 i = 0; i < upTo; i++)
        if (m.block[i])
            FUZZ_CHECK(calls[i] == *m.block[i]);
}

void growModel(Model &m, int32 newSize) {
    if (newSize > static_cast<int32>(m.block.size()))
        m.block.resize(newSize);
}

int32 nearEdge(Script &s, const Model &m) {
    const uint8_t b = s.byte();
    const int32 base = (b & 1) ? static_cast<int32>(m.block.size()) : m.num;
    const int32 v = base + static_cast<int32>((b >> 1) % 12) - 4;
    return v < -1 ? -1 : v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Script s(data, size);
    Model m;
    const uint8_t start = s.byte();
    const Family fam = start % 3 == 0 ? Family::Plain : start % 3 == 1 ? Family::Wrapped : Family::Ext;
    const int32 initial = (start / 3) % 9;

    void **owner = nullptr;
    PrivDynArrayInfo *info;
    m.block.resize(initial);
    if (fam == Family::Wrapped) {
        owner = static_cast<void **>(Kiv_WL__malloc(initial * static_cast<int32>(sizeof(void *))));
        for (int32 i = 0; i < initial; i++)
            m.block[i] = owner[i] = token(m.nextToken++);
        info = makePrivDynArrayInfoFrom(&owner, initial);
    } else if (fam == Family::Plain) {
        info = makePrivDynArrayOfSize(&owner, initial);
    } else {
        info = makePrivDynArrayOfSize_Ext(&owner, initial);
    }
    check(info, owner, m);

    while (s.more()) {
        void **const blockBefore = owner;
        const size_t sizeBefore = m.block.size();
        const uint8_t op = s.byte();
        switch (op % 8) {
        case 0:
        case 7: {
            void *v = (op % 8 == 7) ? nullptr : token(m.nextToken++);
            if (m.num >= static_cast<int32>(m.block.size()) && 2 * static_cast<int32>(m.block.size()) > kMaxSlots)
                break;
            if (m.num >= static_cast<int32>(m.block.size()))
                growModel(m, m.block.empty() ? 1 : 2 * static_cast<int32>(m.block.size()));
            const int32 idx = fam == Family::Ext ? addToDynArray_Ext(v, info) : addToDynArray(v, info);
            FUZZ_CHECK(idx == m.num);
            m.block[m.num++] = v;
            break;
        }
        case 1: {
            const int32 newSize = static_cast<int32>(m.block.size()) + static_cast<int32>(s.below(12)) - 4;
            if (newSize < 0 || newSize > kMaxSlots)
                break;
            if (fam == Family::Ext)
                increaseSizeOfDynArrayTo_Ext(info, newSize);
            else
                increaseSizeOfDynArrayTo(info, newSize);
            growModel(m, newSize);
            break;
        }
        case 2:
        case 3: {
            int32 idx = nearEdge(s, m);
            if (fam == Family::Ext && idx >= static_cast<int32>(m.block.size()))
                idx = static_cast<int32>(m.block.size()) - 1;
            if (idx >= kMaxSlots)
                break;
            if (op % 8 == 2) {
                makeHighestDynArrayIndexBe(info, idx);
                growModel(m, idx + 1); // exactly, no doubling
                m.num = idx + 1;
            } else {
                makeHighestDynArrayIndexBeAtLeast(info, idx);
                if (m.num <= idx) {
                    growModel(m, idx + 1);
                    m.num = idx + 1;
                }
            }
            break;
        }
        case 4: {
            // The owner writes through its own pointer, also past the count;
            // growth must carry such slots over.
            if (m.block.empty())
                break;
            const size_t i = s.below(256) % m.block.size();
            m.block[i] = owner[i] = token(m.nextToken++);
            break;
        }
        case 5:
            calls.clear();
            forAllInDynArrayDo(info, record);
            checkCalls(m, m.num);
            break;
        case 6: {
            // The callback lowers the count part-way; the walk must stop at
            // the new count.
            if (m.num == 0)
                break;
            calls.clear();
            lowering = info;
            lowerAtCall = 1 + s.below(static_cast<unsigned>(m.num));
            lowerTo = static_cast<int32>(s.below(static_cast<unsigned>(m.num) + 1));
            forAllInDynArrayDo(info, recordAndLower);
            const int32 upTo = lowerTo > static_cast<int32>(lowerAtCall) ? lowerTo : static_cast<int32>(lowerAtCall);
            checkCalls(m, upTo);
            m.num = lowerTo;
            break;
        }
        }
        if (m.block.size() == sizeBefore)
            FUZZ_CHECK(owner == blockBefore);
        check(info, owner, m);
    }

    if (fam == Family::Ext) {
        std::free(owner);
        std::free(info);
    } else if ((start / 27) & 1) {
        calls.clear();
        freeDynArrayDeep(info, record);
        checkCalls(m, m.num);
    } else {
        // The block outlives the record and stays the owner's.
        freeDynArrayFlat(info);
        for (size_t i = 0; i < m.block.size(); i++)
            if (m.block[i])
                FUZZ_CHECK(owner[i] == *m.block[i]);
        Kiv_WL__free(owner);
    }
    return 0;
}
