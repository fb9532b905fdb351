/* Internal header of the integer histograms: not installed. */
#ifndef HISTOGRAM_INT_H
#define HISTOGRAM_INT_H

#include <cstdint>
#include "Kiv__include/kivhistogram.h"

KIV_EXTERN_C_BEGIN

/* Fills a record whose bin array the caller has allocated for numBins
 * counts; takes nameCopy over. */
KIV_API void makeHist_helper(Histogram *hist, int32 numBins, int32 startOfRange, int32 binWidth,
                             char *nameCopy);
/* Counts may go negative. */
KIV_API void subFromHist(int32 value, Histogram *hist);

KIV_EXTERN_C_END

/* The figures that the console report and the data file both show.  They
 * are accumulated in single precision, bin by bin, so that both outputs give
 * the same digits. */
struct HistSummary {
    float32 total;          /* all samples */
    float32 expectedValue;  /* over all samples */
    float32 totalMinusTop;  /* all samples but those of the top bin */
    float32 expectedValueMinusTop;
    int32 maxHeight;        /* the largest count, at least 0 */
};

HistSummary summariseHist(const Histogram *hist);

/* The lowest value of bin i.  In 64 bits: i * binWidth may pass the 32-bit
 * range although the start of every bin, the range being refused otherwise,
 * is within it. */
inline int32 binStartOf(const Histogram *hist, int32 i) {
    return static_cast<int32>(hist->startOfRange + static_cast<int64_t>(i) * hist->binWidth);
}

#endif
