/* Histograms: Histogram counts integer samples, DblHist double samples, each
 * in equal-width bins over a range.  Values below the range are counted in
 * the first bin and values at or above its end in the last.
 *
 * Histogram reports itself on standard output (printHist) and saves itself
 * to "./histograms/<name>.<n>.dat", taking the first free n from 0 to 254
 * (saveHistToFile).  DblHist is only printed.
 *
 * Memory: makeHistogram, makeFixedBinHist and makeDblHistogram allocate
 * through Kiv_WL__malloc and are given back with freeHist / freeDblHist;
 * makeFixedBinHistExt uses the platform's malloc and is given back with
 * freeHistExt.  A histogram keeps its own copy of its name.
 *
 * No operation takes a lock: one histogram is filled by one thread at a
 * time, or under the caller's lock. */
#ifndef KIVHISTOGRAM_H
#define KIVHISTOGRAM_H

#include "Kiv__export.h"
#include "Kiv__primitive_data_types.h"

KIV_EXTERN_C_BEGIN

/* The most bins a histogram of either kind may have: its array of int32
 * counts must be at most 2^31 - 1 bytes long. */
#define KIV_HIST_MAX_BINS 536870911

/* Bin i covers startOfRange + i * binWidth to startOfRange + (i + 1) *
 * binWidth - 1; endOfRange is one past the last value of the last bin. */
typedef struct Histogram Histogram;
struct Histogram {
    char *name; /* NULL for an unnamed histogram */
    int32 startOfRange;
    int32 endOfRange;
    int32 numBins;
    int32 binWidth;
    int32 *bins;
};

/* Bin i covers startOfRange + i * binWidth up to the next bin's start. */
typedef struct DblHist {
    float64 startOfRange;
    float64 endOfRange;
    int32 numBins;
    float64 binWidth;
    int32 *bins;
} DblHist;

/* A histogram needs at least 1 bin and a bin width of at least 1, at most
 * KIV_HIST_MAX_BINS bins, and a range that ends (startOfRange + numBins *
 * binWidth) at or below 2147483647.  Any other shape (also a range narrower
 * than numBins) ends the program with status 1 and a message on standard
 * output that names the maker and the unmet need, e.g.
 * "makeFixedBinHist: histogram \"lat\" has 0 bins of width 10; it needs at
 * least 1 bin and a bin width of at least 1\n" (the name is cut at 40
 * characters; a range that ends too high is shown with " from <start>"
 * after the width); makeHistogram says "the range <start> to <end> cannot be
 * cut into <numBins> bins" instead. */

/* binWidth = (endOfRange - startOfRange) / numBins, rounded down; a range
 * that does not divide evenly is cut short at the top.  Unnamed. */
KIV_API Histogram *makeHistogram(int32 numBins, int32 startOfRange, int32 endOfRange);
/* name is copied; NULL makes an unnamed histogram. */
KIV_API Histogram *makeFixedBinHist(int32 numBins, int32 startOfRange, int32 binWidth, const char *name);
KIV_API Histogram *makeFixedBinHistExt(int32 numBins, int32 startOfRange, int32 binWidth,
                                       const char *name);

KIV_API void addToHist(int32 value, Histogram *hist);
/* Counts endIntvl - startIntvl, taken as a signed number; a negative interval
 * or one above 10,000,000 is ignored. */
KIV_API void addIntervalToHist(uint32 startIntvl, uint32 endIntvl, Histogram *hist);
KIV_API void subIntervalFromHist(int32 startIntvl, int32 endIntvl, Histogram *hist);

/* Console report: sample counts and expected values (also without the top
 * bin), then one bar per bin.  NULL prints nothing. */
KIV_API void printHist(Histogram *hist);
/* Writes the next free numbered data file.  NULL or an unnamed histogram is
 * skipped silently; without a ./histograms folder a message says so.  A name
 * of more than 233 characters does not fit a data-file path, and one with a
 * '/' or a ".." could lead out of ./histograms: nothing is saved, and
 * "histogram name too long to save: <its first 40 characters>...\n" or
 * "histogram name with '/' or '..' unsafe to save: <the same>...\n" is
 * printed on standard output. */
KIV_API void saveHistToFile(Histogram *hist);
KIV_API void freeHist(Histogram *hist);
KIV_API void freeHistExt(Histogram *hist);

/* A number of bins below 1, or a bin width that is not a positive number
 * (0, negative or NaN), ends the program with status 1 and the message
 * "makeDblHistogram: <numBins> bins of width <binWidth as %g>; it needs at
 * least 1 bin and a bin width that is a positive number\n"; more than
 * KIV_HIST_MAX_BINS bins with "...; it needs at most 536870911 bins\n"; a
 * start or end of range (numBins * binWidth + startOfRange) that is not
 * finite with "makeDblHistogram: <numBins> bins of width <binWidth> from
 * <startOfRange>; it needs a range that starts and ends at finite
 * numbers\n". */
KIV_API DblHist *makeDblHistogram(int32 numBins, float64 startOfRange, float64 binWidth);
/* A value that is not a number is counted in bin 0, like one below the
 * range. */
KIV_API void addToDblHist(float64 value, DblHist *hist);
/* One bar per bin, 40 to 79 characters for the tallest; below a count of 40
 * it says "error printing histogram" and prints the bins without bars. */
KIV_API void printDblHist(DblHist *hist);
KIV_API void freeDblHist(DblHist *hist);

/* Hands a histogram made by makeHistogram or makeFixedBinHist (not the Ext
 * family) to the runtime.  Kiv__shutdown prints every registered histogram,
 * then saves every one, then frees every one, each time in the order of
 * registration.  Call between Kiv__start and Kiv__shutdown, from an
 * application thread or a slave; the histogram then belongs to the runtime,
 * and nobody fills it once Kiv__shutdown has begun. */
KIV_API void Kiv__register_histogram_for_shutdown(Histogram *hist);

KIV_EXTERN_C_END

#endif
