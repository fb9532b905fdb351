// Saving an integer histogram to the next free numbered data file under
// ./histograms/, so that repeated runs keep their earlier files.
#include <cstdio>
#include <string>
#include "Histogram/Histogram_int.h"

namespace {

constexpr int kLastFileNumber = 254;

// Built to the name's length, so that no name is cut short.
std::string pathFor(const char *name, int number) {
    return std::string("./histograms/") + name + "." + std::to_string(number) + ".dat";
}

bool exists(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The first number whose file cannot be opened; when all exist, the last
// number is used again.
std::string nextFreePath(const char *name) {
    for (int n = 0; n < kLastFileNumber; n++) {
        std::string path = pathFor(name, n);
        if (!exists(path)) return path;
    }
    return pathFor(name, kLastFileNumber);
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
        int32 binStart = hist->startOfRange + i * hist->binWidth;
        int32 binEnd = binStart + hist->binWidth - 1;
        int32 count = hist->bins[i];
        std::fprintf(out, "%d-%d\t%d\t%d\t%.4f\t%d\n", binStart, binEnd, (binStart + binEnd) / 2,
                     count, count / s.total, binEnd - binStart + 1);
    }
}

} // namespace

extern "C" KIV_API void saveHistToFile(Histogram *hist) {
    if (!hist || !hist->name) return;
    std::string path = nextFreePath(hist->name);
    std::printf("Saving Hist to File: %s ...\n", path.c_str());
    FILE *out = std::fopen(path.c_str(), "w+");
    if (!out) {
        std::printf("[!]No histogram was saved. To save histograms create folder 'histograms'.\n");
        return;
    }
    writeHist(out, hist);
    std::fclose(out);
    std::fflush(stdout);
}
