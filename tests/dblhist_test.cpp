// Floating-point histograms: binning, and the bar print-out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Kiv__include/kivhistogram.h"
#include "child_process.h"

namespace {

constexpr float64 kInf = std::numeric_limits<float64>::infinity();
// Negating a NaN flips only its sign bit, so -kNaN in the case table is a second, distinct NaN and
// not an ordinary number.
constexpr float64 kNaN = std::numeric_limits<float64>::quiet_NaN();

// The histogram is filled by the caller and only printed in the child, whose whole output comes
// back as one string. The check is an EXPECT because an ASSERT does a bare return, which does not
// compile in a function that returns a value.
std::string printed(DblHist *h) {
    ChildResult r = runInChild([h] { printDblHist(h); });
    EXPECT_TRUE(r.exited);
    return r.out;
}

} // namespace

// One value and the index of the only bin that may count it.
struct DblBinCase {
    float64 value;
    int32 bin;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as the type it prints.
void PrintTo(const DblBinCase &c, std::ostream *os) { *os << c.value << " in bin " << c.bin; }

class DblHistBinning : public ::testing::TestWithParam<DblBinCase> {};

// Four bins of width 0.5 from 0.0.
TEST_P(DblHistBinning, ValueLandsInItsBin) {
    DblHist *h = makeDblHistogram(4, 0.0, 0.5);
    // The end is 0.0 + 4 * 0.5 = 2.0, which binary floating point holds exactly, so plain equality
    // is enough.
    ASSERT_EQ(h->endOfRange, 2.0);
    addToDblHist(GetParam().value, h);
    // Looking at all the bins also catches a value counted twice or in a second place. For 1.2 the
    // quotient is 1.2 / 0.5 = 2.4, so the counts must read 0, 0, 1, 0.
    for (int32 i = 0; i < h->numBins; i++) EXPECT_EQ(h->bins[i], i == GetParam().bin ? 1 : 0) << i;
    freeDblHist(h);
}

// A value on an inner edge belongs to the bin that starts there, so 0.5 goes to bin 1. Values
// below the start fall into bin 0, and the end itself (2.0) and everything above it fall into bin
// 3.
INSTANTIATE_TEST_SUITE_P(RangeEdges, DblHistBinning,
                         ::testing::Values(DblBinCase{0.0, 0}, DblBinCase{0.49, 0},
                                           DblBinCase{0.5, 1}, DblBinCase{1.2, 2},
                                           DblBinCase{-3.0, 0}, DblBinCase{-kInf, 0},
                                           DblBinCase{2.0, 3}, DblBinCase{7.5, 3},
                                           // Too far above the range for a 32-bit bin number.
                                           DblBinCase{1e300, 3}, DblBinCase{kInf, 3},
                                           // Not a number, of either sign.
                                           DblBinCase{kNaN, 0}, DblBinCase{-kNaN, 0}));

// Shapes that would leave some value without a bin (a width of 0 or NaN
// makes every bin number NaN or infinite; a start or end that is not finite
// does so for infinite values) or a bin array beyond the allocator.
struct RefusedDblShape {
    // Used as the test's name suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char *label;
    int32 numBins;
    float64 startOfRange;
    float64 binWidth;
    // The child's entire output, compared byte for byte with its newline.
    const char *message;
};
void PrintTo(const RefusedDblShape &c, std::ostream *os) { *os << c.label; }

class DblHistRefusedShape : public ::testing::TestWithParam<RefusedDblShape> {};

TEST_P(DblHistRefusedShape, EndsTheProgramWithItsMessage) {
    const RefusedDblShape &c = GetParam();
    // The result is dropped because the call is expected to end the child. If it returned, no
    // message would have been printed and the output check would fail.
    ChildResult r = runInChild([&c] { makeDblHistogram(c.numBins, c.startOfRange, c.binWidth); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.message);
}

// The bin count and width are judged before the range: a NaN width also gives a NaN end, yet it
// gets the width message. An infinite width counts as positive and is refused for its range
// instead. EndOverflows asks for 1 + 4 * 1e308, above the largest double of about 1.8e308. In
// TooManyBins, 536870912 bins of 4 bytes make 2147483648 bytes, one more than a signed 32-bit
// number holds.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DblHistRefusedShape,
    ::testing::Values(
        RefusedDblShape{"ZeroWidth", 4, 1.0, 0.0,
                        "makeDblHistogram: 4 bins of width 0; it needs at least 1 bin and a bin "
                        "width that is a positive number\n"},
        RefusedDblShape{"NegativeWidth", 4, 1.0, -0.5,
                        "makeDblHistogram: 4 bins of width -0.5; it needs at least 1 bin and a "
                        "bin width that is a positive number\n"},
        RefusedDblShape{"NaNWidth", 4, 1.0, kNaN,
                        "makeDblHistogram: 4 bins of width nan; it needs at least 1 bin and a "
                        "bin width that is a positive number\n"},
        RefusedDblShape{"NoBins", 0, 1.0, 0.5,
                        "makeDblHistogram: 0 bins of width 0.5; it needs at least 1 bin and a "
                        "bin width that is a positive number\n"},
        RefusedDblShape{"NaNStart", 4, kNaN, 0.5,
                        "makeDblHistogram: 4 bins of width 0.5 from nan; it needs a range that "
                        "starts and ends at finite numbers\n"},
        RefusedDblShape{"InfiniteStart", 4, kInf, 0.5,
                        "makeDblHistogram: 4 bins of width 0.5 from inf; it needs a range that "
                        "starts and ends at finite numbers\n"},
        RefusedDblShape{"MinusInfiniteStart", 4, -kInf, 0.5,
                        "makeDblHistogram: 4 bins of width 0.5 from -inf; it needs a range that "
                        "starts and ends at finite numbers\n"},
        RefusedDblShape{"InfiniteWidth", 4, 1.0, kInf,
                        "makeDblHistogram: 4 bins of width inf from 1; it needs a range that "
                        "starts and ends at finite numbers\n"},
        // Every number finite, but the end is past the largest double.
        RefusedDblShape{"EndOverflows", 4, 1.0, 1e308,
                        "makeDblHistogram: 4 bins of width 1e+308 from 1; it needs a range that "
                        "starts and ends at finite numbers\n"},
        // The bin array's size in bytes would pass the 32-bit range.
        RefusedDblShape{"TooManyBins", 1 << 29, 1.0, 0.5,
                        "makeDblHistogram: 536870912 bins of width 0.5; it needs at most "
                        "536870911 bins\n"}),
    [](const auto &info) { return std::string(info.param.label); });

// Ranges just inside the finite numbers are made, and count every value.
TEST(DblHist, WidestAndNarrowestFiniteRangesAreMade) {
    // The range runs from -1e307 to 1e307 with 0.0 as the inner edge: (0.0 + 1e307) / 1e307 = 1,
    // hence bin 1.
    DblHist *wide = makeDblHistogram(2, -1e307, 1e307);
    DblHist *narrow = makeDblHistogram(2, 0.0, 1e-300);
    for (float64 v : {-kInf, kInf, kNaN, 0.0}) {
        addToDblHist(v, wide);
        addToDblHist(v, narrow);
    }
    EXPECT_EQ(wide->bins[0], 2);   // -inf, NaN
    EXPECT_EQ(wide->bins[1], 2);   // inf, and 0.0 at the start of bin 1
    EXPECT_EQ(narrow->bins[0], 3); // -inf, NaN, 0.0
    // Only inf lands here. Together with the 3 in bin 0 this accounts for all four values, so none
    // was lost.
    EXPECT_EQ(narrow->bins[1], 1);
    freeDblHist(wide);
    freeDblHist(narrow);
}

TEST(DblHistPrint, BelowFortyItSaysSoAndPrintsBinsWithoutBars) {
    DblHist *h = makeDblHistogram(2, 0.0, 0.5);
    // A tallest bin of 39 is one short of the 40 at which bars are first printed, as the first
    // DblBarCase shows.
    for (int i = 0; i < 39; i++) addToDblHist(0.1, h);
    // This brings the total to 40 while the tallest bin stays at 39, so the expected error line
    // proves that the tallest bin decides and not the total.
    addToDblHist(0.7, h);
    EXPECT_EQ(printed(h), "histogram: \n"
                          "error printing histogram\n"
                          "bin range: 0.000000l - 0.500000l\n"
                          "bin range: 0.500000l - 1.000000l\n");
    freeDblHist(h);
}

// The first bin gets maxHeight values and the second always 20, so maxHeight has to be at least 20
// for the first to be the tallest. The other two fields are bar lengths in dashes.
struct DblBarCase {
    int32 maxHeight;
    size_t longestBar;
    size_t otherBar; // a bin of 20
};
void PrintTo(const DblBarCase &c, std::ostream *os) { *os << "maxHeight " << c.maxHeight; }

class DblHistBars : public ::testing::TestWithParam<DblBarCase> {};

// Both divisions drop the remainder: the unit is maxHeight / 40, and a bar has count / unit
// dashes.
TEST_P(DblHistBars, UnitIsTheTallestCountOverForty) {
    DblHist *h = makeDblHistogram(2, 0.0, 0.5);
    for (int32 i = 0; i < GetParam().maxHeight; i++) addToDblHist(0.0, h);
    // 0.5 is the start of the second bin, so none of these add to the first.
    for (int32 i = 0; i < 20; i++) addToDblHist(0.5, h);
    EXPECT_EQ(printed(h), "histogram: \n"
                          "bin range: 0.000000l - 0.500000l" +
                              std::string(GetParam().longestBar, '-') +
                              "\n"
                              "bin range: 0.500000l - 1.000000l" +
                              std::string(GetParam().otherBar, '-') + "\n");
    freeDblHist(h);
}

// 79 / 40 gives a unit of 1 and a bar of 79 dashes, while 80 gives a unit of 2 and a bar of 40.
// With 159 the unit is 3, so the bars have 159 / 3 = 53 and 20 / 3 = 6 dashes.
INSTANTIATE_TEST_SUITE_P(Units, DblHistBars,
                         ::testing::Values(DblBarCase{40, 40, 20}, DblBarCase{79, 79, 20},
                                           DblBarCase{80, 40, 10}, DblBarCase{159, 53, 6}));
