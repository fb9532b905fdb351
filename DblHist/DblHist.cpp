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

// No bins, or a width that is not a positive number, would leave a value
// without a bin at the first add.  Written so that a NaN width is refused.
void refuseShape(int32 numBins, float64 binWidth) {
    if (numBins >= 1 && binWidth > 0.0) return;
    char msg[kMessageBytes];
    std::snprintf(msg, sizeof msg,
                  "makeDblHistogram: %d bins of width %g; it needs at least 1 bin and a bin "
                  "width that is a positive number\n",
                  numBins, binWidth);
    Kiv_int__error(msg);
}

} // namespace

extern "C" {

KIV_API DblHist *makeDblHistogram(int32 numBins, float64 startOfRange, float64 binWidth) {
    refuseShape(numBins, binWidth);
    auto *hist = static_cast<DblHist *>(Kiv_WL__malloc(sizeof(DblHist)));
    hist->numBins = numBins;
    hist->startOfRange = startOfRange;
    hist->binWidth = binWidth;
    hist->endOfRange = numBins * binWidth + startOfRange;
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
