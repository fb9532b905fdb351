// Saving an integer histogram to the next free numbered data file under
// ./histograms/, so that repeated runs keep their earlier files.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include "Histogram/Histogram_int.h"

namespace {

constexpr int kLastFileNumber = 254;
// Holds "./histograms/<name>.254.dat" for names of up to 233 characters.
constexpr int kPathBytes = 255;
// How much of a refused name the message shows.
constexpr int kShownNameChars = 40;

struct HistPath {
    char text[kPathBytes];
};

// Whether the path for the given number fits; a path that does not is cut
// short in the buffer, never written past it.
bool formPath(HistPath &path, const char *name, int number) {
    int needed = std::snprintf(path.text, sizeof path.text, "./histograms/%s.%d.dat", name, number);
    return needed >= 0 && needed < kPathBytes;
}

bool exists(const HistPath &path) {
    FILE *f = std::fopen(path.text, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The first number whose file cannot be opened; when all exist, the last
// number is used again.  The name must fit the path of the last number.
HistPath nextFreePath(const char *name) {
    HistPath path;
    for (int n = 0; n < kLastFileNumber; n++) {
        formPath(path, name, n);
        if (!exists(path)) return path;
    }
    formPath(path, name, kLastFileNumber);
    return path;
}

void writeHist(FILE *out, const Histogram *hist) {
    HistSummary s = summariseHist(hist);
    std::fprintf(out, "#\n# Histogram Name: %s\n", hist->name);
    std::fprintf(out, "# Expected Values\n");
    std::fprintf(out, "#\tnum samples: %d | expected value: %3.2f \n",
                 static_cast<int32>(s.total), s.expectedValue);
    std::fprintf(out, "#\tminus top bin, num samples: %d | expected value: %3.2f \n",
                 static_cast<int32>(s.totalMinusTop), s.expectedValueMinusTop);
    std::fprintf(out, "#\n# [Interval] [Center Value] [Count] [relative Count] [Width]\n");
    for (int32 i = 0; i < hist->numBins; i++) {
        int32 binStart = binStartOf(hist, i);
        int32 binEnd = binStart + hist->binWidth - 1;
        int32 count = hist->bins[i];
        // 64 bits: the sum of two labels near either end of the range.
        int32 center = static_cast<int32>((static_cast<int64_t>(binStart) + binEnd) / 2);
        std::fprintf(out, "%d-%d\t%d\t%d\t%.4f\t%d\n", binStart, binEnd, center, count,
                     count / s.total, binEnd - binStart + 1);
    }
}

// A name that would lead the path out of ./histograms.
bool leavesFolder(const char *name) {
    return std::strchr(name, '/') != nullptr || std::strstr(name, "..") != nullptr;
}

void refuseName(const char *why, const char *name) {
    std::printf("histogram name %s to save: %.*s...\n", why, kShownNameChars, name);
    std::fflush(stdout);
}

} // namespace

extern "C" KIV_API void saveHistToFile(Histogram *hist) {
    if (!hist || !hist->name) return;
    // The last number gives the longest path: when it fits, every one does.
    HistPath longest;
    if (!formPath(longest, hist->name, kLastFileNumber)) return refuseName("too long", hist->name);
    if (leavesFolder(hist->name)) return refuseName("with '/' or '..' unsafe", hist->name);
    HistPath path = nextFreePath(hist->name);
    std::printf("Saving Hist to File: %s ...\n", path.text);
    FILE *out = std::fopen(path.text, "w+");
    if (!out) {
        std::printf("[!]No histogram was saved. To save histograms create folder 'histograms'.\n");
        return;
    }
    writeHist(out, hist);
    std::fclose(out);
    std::fflush(stdout);
}
