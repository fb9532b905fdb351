// Magic-number collections: fixed-size chained tables of intrusive elements.
//
// The block is an int32 size followed at once by the slots, and callers hold
// the address of the first slot.  That puts every slot 4 bytes off pointer
// alignment, so slots are read and written with memcpy; the elements' own
// links are aligned and used directly.  The key picks the slot unhashed.
#include <cstring>
#include <immintrin.h>
#include "Kiv__structs__int.h"

namespace {

int32 sizeOf(KivCollElem **coll) {
    int32 n;
    std::memcpy(&n, reinterpret_cast<char *>(coll) - sizeof(int32), sizeof n);
    return n;
}

// A place that holds a link: a slot or an element's chained field.
KivCollElem *linkAt(void *place) {
    KivCollElem *p;
    std::memcpy(&p, place, sizeof p);
    return p;
}

void setLinkAt(void *place, KivCollElem *elem) { std::memcpy(place, &elem, sizeof elem); }

void *slotAt(KivCollElem **coll, int32 idx) {
    return reinterpret_cast<char *>(coll) + static_cast<size_t>(idx) * sizeof(KivCollElem *);
}

// Every collection the runtime makes has 64 slots, 512 bytes: tested in 16
// loads of 32 bytes where the processor has AVX2, else in 32 of 16.  (The
// slots are 4 bytes off alignment, so every load is an unaligned one.)
constexpr int32 kCommonSize = 64;

[[gnu::target("avx2")]] bool commonSizeIsEmptyAvx2(const char *slots) {
    const auto *at = reinterpret_cast<const __m256i *>(slots);
    __m256i any = _mm256_loadu_si256(at);
#pragma GCC unroll 16
    for (int i = 1; i < 16; ++i) any = _mm256_or_si256(any, _mm256_loadu_si256(at + i));
    return _mm256_testz_si256(any, any) != 0;
}

bool commonSizeIsEmptySse2(const char *slots) {
    const auto *at = reinterpret_cast<const __m128i *>(slots);
    __m128i any = _mm_loadu_si128(at);
#pragma GCC unroll 32
    for (int i = 1; i < 32; ++i) any = _mm_or_si128(any, _mm_loadu_si128(at + i));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

const bool haveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

} // namespace

// Many slaves end with both collections empty: testing whole words costs a
// fraction of walking every slot's chain to find nothing.
bool kiv_collection_is_empty(KivCollElem **coll) {
    const char *slot = reinterpret_cast<const char *>(coll);
    const int32 size = sizeOf(coll);
    if (size == kCommonSize) return haveAvx2 ? commonSizeIsEmptyAvx2(slot) : commonSizeIsEmptySse2(slot);
    const char *end = slot + static_cast<size_t>(size) * sizeof(KivCollElem *);
    uint64_t any = 0;
    for (; slot < end; slot += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, slot, sizeof word);
        any |= word;
    }
    return any == 0;
}

namespace {

void *slotOf(int32 hash, KivCollElem **coll) { return slotAt(coll, hash & (sizeOf(coll) - 1)); }

// The place that points at the first element with this key, or the null link
// that ends its slot's chain.
void *placeOfFirst(int32 hash, KivCollElem **coll) {
    void *place = slotOf(hash, coll);
    for (KivCollElem *e = linkAt(place); e && e->hash != hash; e = e->chained)
        place = &e->chained;
    return place;
}

void *endOfChain(void *place) {
    for (KivCollElem *e = linkAt(place); e; e = e->chained)
        place = &e->chained;
    return place;
}

} // namespace

extern "C" KIV_API KivCollElem **Kiv_int__make_collection_of_size(int32 numInColl) {
    const size_t slotBytes = static_cast<size_t>(numInColl) * sizeof(KivCollElem *);
    auto *block = static_cast<char *>(Kiv_int__malloc(sizeof(int32) + slotBytes));
    std::memcpy(block, &numInColl, sizeof numInColl);
    std::memset(block + sizeof(int32), 0, slotBytes);
    return reinterpret_cast<KivCollElem **>(block + sizeof(int32));
}

// Appends after any elements with the same key, so the first one filed stays
// the one that lookups find.
extern "C" KIV_API void Kiv_int__insert_elem_into_collection(KivCollElem *elem, KivCollElem **coll,
                                                           int32 hash) {
    elem->chained = nullptr;
    setLinkAt(endOfChain(slotOf(hash, coll)), elem);
}

// The replaced element is only unlinked: its owner frees it, and its own link
// is left as it was.
extern "C" KIV_API void Kiv_int__replace_or_insert_elem_into_collection(KivCollElem *elem,
                                                                      KivCollElem **coll,
                                                                      int32 hash) {
    void *place = placeOfFirst(hash, coll);
    KivCollElem *old = linkAt(place);
    elem->chained = old ? old->chained : nullptr;
    setLinkAt(place, elem);
}

extern "C" KIV_API void *Kiv_int__lookup_elem_in_collection(int32 hash, KivCollElem **coll) {
    return kiv_collection_lookup(hash, coll);
}

extern "C" KIV_API void Kiv_int__remove_elem_from_collection(int32 hash, KivCollElem **coll) {
    void *place = placeOfFirst(hash, coll);
    if (KivCollElem *victim = linkAt(place))
        setLinkAt(place, victim->chained);
}

// The link is read before Fn runs, so Fn may free the element it is given.
extern "C" KIV_API void Kiv_int__apply_Fn_to_all_in_collection(void (*Fn)(void *),
                                                             KivCollElem **coll) {
    const int32 n = sizeOf(coll);
    for (int32 i = 0; i < n; i++) {
        KivCollElem *next;
        for (KivCollElem *e = linkAt(slotAt(coll, i)); e; e = next) {
            next = e->chained;
            Fn(e);
        }
    }
}

extern "C" KIV_API void Kiv_int__set_collection_to_empty(KivCollElem **coll) {
    std::memset(coll, 0, static_cast<size_t>(sizeOf(coll)) * sizeof(KivCollElem *));
}
