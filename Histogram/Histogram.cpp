// Integer histograms: making, counting and freeing, in two allocation
// families (the runtime's allocator, and the platform's for code that runs
// outside the runtime's memory).
#include "Histogram/Histogram_int.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "Kiv__include/Kiv.h"

namespace {

constexpr int kMessageBytes = 256;
static_assert(KIV_HIST_MAX_BINS == INT32_MAX / sizeof(int32));

constexpr const char *kRangeEndNeed = "a range that ends at or below 2147483647";

// The first shape requirement that numBins bins of binWidth from
// startOfRange fail, or null.  The width is 64 bits wide so that
// makeHistogram can ask about a width it has not yet narrowed.
const char *unmetNeed(int32 numBins, int32 startOfRange, int64_t binWidth) {
    // Without bins, or with bins narrower than one value, the first add
    // would divide by zero or index outside the bins.
    if (numBins < 1 || binWidth < 1) return "at least 1 bin and a bin width of at least 1";
    if (binWidth > INT32_MAX) return "a bin width of at most 2147483647";
    if (numBins > KIV_HIST_MAX_BINS) return "at most 536870911 bins";
    // endOfRange and every bin's labels are int32s.
    if (startOfRange + numBins * binWidth > INT32_MAX) return kRangeEndNeed;
    return nullptr;
}

// Refused before anything is allocated; the start is shown when the range
// is what is wrong.
void refuseShape(const char *maker, int32 numBins, int32 startOfRange, int32 binWidth,
                 const char *name) {
    const char *need = unmetNeed(numBins, startOfRange, binWidth);
    if (!need) return;
    char from[32] = "";
    if (need == kRangeEndNeed) std::snprintf(from, sizeof from, " from %d", startOfRange);
    char msg[kMessageBytes];
    std::snprintf(msg, sizeof msg, "%s: histogram \"%.40s\" has %d bins of width %d%s; it needs %s\n",
                  maker, name ? name : "", numBins, binWidth, from, need);
    Kiv_int__error(msg);
}

int32 binOf(int32 value, const Histogram *hist) {
    if (value < hist->startOfRange) return 0;
    // 64 bits: value - startOfRange may not fit in 32.
    int64_t bin = (static_cast<int64_t>(value) - hist->startOfRange) / hist->binWidth;
    return bin >= hist->numBins ? hist->numBins - 1 : static_cast<int32>(bin);
}

// The interval operations count only plausible lengths: a negative one comes
// from a wrapped or misordered pair of stamps.
bool isCountable(int32 interval) { return interval >= 0 && interval <= 10000000; }

} // namespace

extern "C" {

KIV_API void makeHist_helper(Histogram *hist, int32 numBins, int32 startOfRange, int32 binWidth,
                             char *nameCopy) {
    hist->numBins = numBins;
    hist->binWidth = binWidth;
    hist->endOfRange = static_cast<int32>(startOfRange + static_cast<int64_t>(numBins) * binWidth);
    hist->startOfRange = startOfRange;
    hist->name = nameCopy;
    for (int32 i = 0; i < numBins; i++) hist->bins[i] = 0;
}

KIV_API Histogram *makeFixedBinHist(int32 numBins, int32 startOfRange, int32 binWidth, const char *name) {
    refuseShape("makeFixedBinHist", numBins, startOfRange, binWidth, name);
    auto *hist = static_cast<Histogram *>(Kiv_WL__malloc(sizeof(Histogram)));
    hist->bins =
        static_cast<int32 *>(Kiv_WL__malloc(numBins * static_cast<int32>(sizeof(int32))));
    makeHist_helper(hist, numBins, startOfRange, binWidth, Kiv_int__strDup(name));
    return hist;
}

KIV_API Histogram *makeHistogram(int32 numBins, int32 startOfRange, int32 endOfRange) {
    // 64 bits: the range may not fit in 32, and its width per bin may not either.
    int64_t binWidth =
        numBins < 1 ? 0 : (static_cast<int64_t>(endOfRange) - startOfRange) / numBins;
    if (const char *need = unmetNeed(numBins, startOfRange, binWidth)) {
        char msg[kMessageBytes];
        std::snprintf(msg, sizeof msg,
                      "makeHistogram: the range %d to %d cannot be cut into %d bins; it needs %s\n",
                      startOfRange, endOfRange, numBins, need);
        Kiv_int__error(msg);
    }
    return makeFixedBinHist(numBins, startOfRange, static_cast<int32>(binWidth), nullptr);
}

KIV_API Histogram *makeFixedBinHistExt(int32 numBins, int32 startOfRange, int32 binWidth,
                                       const char *name) {
    refuseShape("makeFixedBinHistExt", numBins, startOfRange, binWidth, name);
    auto *hist = static_cast<Histogram *>(std::malloc(sizeof(Histogram)));
    hist->bins = static_cast<int32 *>(std::malloc(numBins * sizeof(int32)));
    makeHist_helper(hist, numBins, startOfRange, binWidth, name ? strdup(name) : nullptr);
    return hist;
}

KIV_API void addToHist(int32 value, Histogram *hist) { hist->bins[binOf(value, hist)]++; }

KIV_API void subFromHist(int32 value, Histogram *hist) { hist->bins[binOf(value, hist)]--; }

KIV_API void addIntervalToHist(uint32 startIntvl, uint32 endIntvl, Histogram *hist) {
    int32 interval = static_cast<int32>(endIntvl - startIntvl);
    if (isCountable(interval)) addToHist(interval, hist);
}

KIV_API void subIntervalFromHist(int32 startIntvl, int32 endIntvl, Histogram *hist) {
    // Unsigned subtraction: the difference of two stamps may wrap.
    int32 interval =
        static_cast<int32>(static_cast<uint32>(endIntvl) - static_cast<uint32>(startIntvl));
    if (isCountable(interval)) subFromHist(interval, hist);
}

KIV_API void freeHist(Histogram *hist) {
    Kiv_WL__free(hist->bins);
    if (hist->name) Kiv_int__free(hist->name); // from Kiv_int__strDup
    Kiv_WL__free(hist);
}

KIV_API void freeHistExt(Histogram *hist) {
    std::free(hist->bins);
    std::free(hist->name);
    std::free(hist);
}

} // extern "C"
