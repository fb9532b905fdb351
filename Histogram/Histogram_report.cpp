// The console report of an integer histogram, and the summary figures that
// the report and the data file share.
#include <cstdint>
#include <cstdio>
#include "Histogram/Histogram_int.h"

HistSummary summariseHist(const Histogram *hist) {
    HistSummary s{};
    float32 weightedSum = 0;
    // The top bin also holds everything above the range, so the figures are
    // given once without it and once with it.
    for (int32 i = 0; i < hist->numBins; i++) {
        if (i == hist->numBins - 1) {
            s.totalMinusTop = s.total;
            s.expectedValueMinusTop = weightedSum / s.total;
        }
        int32 count = hist->bins[i];
        int32 binStart = binStartOf(hist, i);
        s.total += count;
        weightedSum = static_cast<float32>(weightedSum + (hist->binWidth / 2.0 + binStart) * count);
        if (count > s.maxHeight) s.maxHeight = count;
    }
    s.expectedValue = weightedSum / s.total;
    return s;
}

extern "C" KIV_API void printHist(Histogram *hist) {
    if (!hist) return;
    HistSummary s = summariseHist(hist);
    std::printf("histogram: %s\n", hist->name ? hist->name : "");
    std::printf("               num samples: %d | expected value: %3.2f \n",
                static_cast<int32>(s.total), s.expectedValue);
    std::printf("minus top bin, num samples: %d | expected value: %3.2f \n",
                static_cast<int32>(s.totalMinusTop), s.expectedValueMinusTop);
    // Bars stay between 60 and 119 characters once counts reach 60.
    int32 barUnit = 1;
    if (s.maxHeight <= 59) {
        std::printf("Single Bar Value: %i\n", 1);
    } else {
        barUnit = s.maxHeight / 60;
        std::printf("Single Bar Value: %0.3f\n", s.maxHeight / 60.0f);
    }
    for (int32 i = 0; i < hist->numBins; i++) {
        int32 count = hist->bins[i];
        int32 binStart = binStartOf(hist, i);
        // 64 bits: count * 100 overflows 32 bits above 21 million samples.
        float32 percent = static_cast<float32>(static_cast<int64_t>(count) * 100) / s.total;
        std::printf("bin range: %d - %d | %3.2f", binStart, binStart + hist->binWidth - 1, percent);
        for (int32 bar = count / barUnit; bar > 0; bar--) std::putchar('-');
        std::putchar('\n');
    }
}
