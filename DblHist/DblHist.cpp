// Histograms of double samples, printed as text bars.
#include <cmath>
#include <cstdio>
#include "Kiv__include/Kiv.h"
#include "Kiv__include/Kiv__memory.h"
#include "Kiv__include/kivhistogram.h"

namespace {

constexpr int kMessageBytes = 160;

// The bin is found in double precision and compared with the number of bins
// before it is made an integer: a value far above the range would not fit
// in 32 bits.  A NaN compares false with everything, so it is sent to bin 0
// before it reaches the conversion, where it would give any index at all.
int32 binOf(float64 value, const DblHist *hist) {
    if (std::isnan(value) || value < hist->startOfRange) return 0;
    float64 bin = (value - hist->startOfRange) / hist->binWidth;
    return bin >= hist->numBins ? hist->numBins - 1 : static_cast<int32>(bin);
}

constexpr const char *kFiniteRangeNeed = "a range that starts and ends at finite numbers";

// The first shape requirement that the histogram fails, or null.
const char *unmetNeed(int32 numBins, float64 startOfRange, float64 binWidth, float64 endOfRange) {
    // No bins, or a width that is not a positive number, would leave a value
    // without a bin at the first add.  Written so that a NaN width is refused.
    if (!(numBins >= 1 && binWidth > 0.0))
        return "at least 1 bin and a bin width that is a positive number";
    if (numBins > KIV_HIST_MAX_BINS) return "at most 536870911 bins";
    // A start or end that is not finite (an infinite width gives an infinite
    // end) makes the bin of some value NaN.
    if (!std::isfinite(startOfRange) || !std::isfinite(endOfRange)) return kFiniteRangeNeed;
    return nullptr;
}

// Refused before anything is allocated; the start is shown when the range
// is what is wrong.
void refuseShape(int32 numBins, float64 startOfRange, float64 binWidth, float64 endOfRange) {
    const char *need = unmetNeed(numBins, startOfRange, binWidth, endOfRange);
    if (!need) return;
    char from[40] = "";
    if (need == kFiniteRangeNeed) std::snprintf(from, sizeof from, " from %g", startOfRange);
    char msg[kMessageBytes];
    std::snprintf(msg, sizeof msg, "makeDblHistogram: %d bins of width %g%s; it needs %s\n",
                  numBins, binWidth, from, need);
    Kiv_int__error(msg);
}

} // namespace

extern "C" {

KIV_API DblHist *makeDblHistogram(int32 numBins, float64 startOfRange, float64 binWidth) {
    float64 endOfRange = numBins * binWidth + startOfRange;
    refuseShape(numBins, startOfRange, binWidth, endOfRange);
    auto *hist = static_cast<DblHist *>(Kiv_WL__malloc(sizeof(DblHist)));
    hist->numBins = numBins;
    hist->startOfRange = startOfRange;
    hist->binWidth = binWidth;
    hist->endOfRange = endOfRange;
    hist->bins = static_cast<int32 *>(Kiv_WL__malloc(numBins * static_cast<int32>(sizeof(int32))));
    for (int32 i = 0; i < numBins; i++) hist->bins[i] = 0;
    return hist;
}

KIV_API void addToDblHist(float64 value, DblHist *hist) { hist->bins[binOf(value, hist)]++; }

KIV_API void printDblHist(DblHist *hist) {
    int32 maxHeight = 0;
    for (int32 i = 0; i < hist->numBins; i++)
        if (hist->bins[i] > maxHeight) maxHeight = hist->bins[i];
    // Bars stay between 40 and 79 characters once counts reach 40.
    float64 barUnit = maxHeight / 40;
    std::printf("histogram: \n");
    if (barUnit == 0) std::printf("error printing histogram\n");
    for (int32 i = 0; i < hist->numBins; i++) {
        float64 binStart = hist->startOfRange + i * hist->binWidth;
        std::printf("bin range: %.6fl - %.6fl", binStart, binStart + hist->binWidth);
        int32 barLength = barUnit == 0 ? 0 : static_cast<int32>(hist->bins[i] / barUnit);
        for (int32 bar = 0; bar < barLength; bar++) std::putchar('-');
        std::putchar('\n');
    }
}

KIV_API void freeDblHist(DblHist *hist) {
    Kiv_WL__free(hist->bins);
    Kiv_WL__free(hist);
}

} // extern "C"
