// Integer histograms: binning, interval filters, the console report and the
// numbered data files.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Histogram/Histogram_int.h"
#include "child_process.h"

namespace fs = std::filesystem;

namespace {

// The histogram of the worked example: counts 2, 3 and 5 in three bins of
// width 10 from 0, centres 5, 15 and 25.
Histogram *makeExample(const char *name) {
    // The caller owns the result and frees it with freeHist.
    Histogram *h = makeFixedBinHist(3, 0, 10, name);
    for (int i = 0; i < 2; i++) addToHist(5, h);
    for (int i = 0; i < 3; i++) addToHist(15, h);
    for (int i = 0; i < 5; i++) addToHist(25, h);
    return h;
}

// Printing happens in a child process so that its output can be captured and compared as text. The
// check is an EXPECT because a function that returns a value cannot use ASSERT.
std::string printed(Histogram *h) {
    ChildResult r = runInChild([h] { printHist(h); });
    EXPECT_TRUE(r.exited);
    return r.out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so a
// comparison with "" does not show that a file exists.
std::string readFile(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

struct BinCase {
    int32 value;
    int32 bin;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BinCase.
// Failure messages then show the case in words instead of raw bytes.
void PrintTo(const BinCase &c, std::ostream *os) { *os << c.value << " in bin " << c.bin; }

class HistogramBinning : public ::testing::TestWithParam<BinCase> {};

// makeHistogram(10, 0, 105): width 10, range cut short at 100.
TEST_P(HistogramBinning, ValueLandsInItsBin) {
    Histogram *h = makeHistogram(10, 0, 105);
    ASSERT_EQ(h->binWidth, 10);
    ASSERT_EQ(h->endOfRange, 100);
    addToHist(GetParam().value, h);
    // Checks every bin, so a value counted twice or in a second bin fails as well.
    for (int32 i = 0; i < h->numBins; i++) EXPECT_EQ(h->bins[i], i == GetParam().bin ? 1 : 0) << i;
    freeHist(h);
}

// Values below the start count in bin 0 and values at or past the end in bin 9. 99 is the last
// value inside the range, while 100 and 104 lie past the shortened end but within the 105 that was
// asked for.
INSTANTIATE_TEST_SUITE_P(RangeEdges, HistogramBinning,
                         ::testing::Values(BinCase{-1, 0}, BinCase{INT_MIN, 0}, BinCase{0, 0},
                                           BinCase{9, 0}, BinCase{10, 1}, BinCase{99, 9},
                                           BinCase{100, 9}, BinCase{104, 9},
                                           BinCase{INT_MAX, 9}));

TEST(Histogram, ValueFarAboveANegativeStartGoesToTheTopBin) {
    // INT_MAX - (-10) does not fit in 32 bits.
    Histogram *h = makeFixedBinHist(4, -10, 5, nullptr);
    // The range is -10 to 9, and the true distance from its start is 2147483657. Wrapped to 32
    // bits that would be negative and point below the first bin instead of to bin 3.
    addToHist(INT_MAX, h);
    EXPECT_EQ(h->bins[3], 1);
    freeHist(h);
}

// 3 and 4 share bin 0, so adding one and subtracting the other cancels out. 500 lies past the
// range and is taken from the top bin, which had no count and drops to -1.
TEST(Histogram, SubtractingMirrorsAddingAndMayGoNegative) {
    Histogram *h = makeFixedBinHist(2, 0, 10, nullptr);
    addToHist(3, h);
    subFromHist(4, h);
    subFromHist(500, h);
    EXPECT_EQ(h->bins[0], 0);
    EXPECT_EQ(h->bins[1], -1);
    freeHist(h);
}

TEST(Histogram, IntervalsOutsideZeroToTenMillionAreIgnored) {
    Histogram *h = makeFixedBinHist(2, 0, 10, nullptr);
    // The end comes before the start, so the interval is not a length that can be counted.
    addIntervalToHist(500, 400, h);
    addIntervalToHist(0, 10000001, h);
    EXPECT_EQ(h->bins[0] + h->bins[1], 0);
    // Ten million itself is still accepted and lands in the top bin, while one more was ignored
    // above. The next interval has length 5 and goes to bin 0.
    addIntervalToHist(0, 10000000, h);
    addIntervalToHist(100, 105, h);
    // A stamp counter that wrapped between the two readings.
    addIntervalToHist(0xFFFFFFFEu, 3, h);
    EXPECT_EQ(h->bins[0], 2);
    EXPECT_EQ(h->bins[1], 1);
    // Subtracting applies the same limits: the first two calls change nothing, and only the third
    // takes the top bin from 1 back to 0.
    subIntervalFromHist(500, 400, h);
    subIntervalFromHist(0, 10000001, h);
    subIntervalFromHist(0, 10000000, h);
    EXPECT_EQ(h->bins[1], 0);
    freeHist(h);
}

// Shapes that could not count a value end the program before anything is
// made, whichever family or maker was asked.
struct RefusedShape {
    // Also becomes the end of the test's name through the generator at the bottom of the list, so
    // each label must be unique and made of letters and digits only.
    const char *label;
    std::function<void()> make;
    std::string message;
};
void PrintTo(const RefusedShape &c, std::ostream *os) { *os << c.label; }

class HistogramRefusedShape : public ::testing::TestWithParam<RefusedShape> {};

// The maker ends the process, so it has to run in a child. The output is compared whole, so a
// refused shape may print nothing besides its message.
TEST_P(HistogramRefusedShape, EndsTheProgramWithItsMessage) {
    ChildResult r = runInChild(GetParam().make);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().message);
}

// Each shape breaks one limit. A bin takes four bytes, so 536870911 bins need 2147483644 bytes and
// one more passes the 32-bit range. In RangeTooManyBins the width would be a valid 2, so only the
// bin count is at fault. RangeReversed gives a width of -5. EndPastInt32 would end at 2147483697,
// and RangeWiderThanAnyWidth would need a width of 4294967295.
INSTANTIATE_TEST_SUITE_P(
    BothFamilies, HistogramRefusedShape,
    ::testing::Values(
        RefusedShape{"NoBins", [] { makeFixedBinHist(0, 0, 10, "lat"); },
                     "makeFixedBinHist: histogram \"lat\" has 0 bins of width 10; it needs at "
                     "least 1 bin and a bin width of at least 1\n"},
        RefusedShape{"NegativeBins", [] { makeFixedBinHist(-3, 0, 10, nullptr); },
                     "makeFixedBinHist: histogram \"\" has -3 bins of width 10; it needs at "
                     "least 1 bin and a bin width of at least 1\n"},
        RefusedShape{"ZeroWidth", [] { makeFixedBinHist(4, 0, 0, "lat"); },
                     "makeFixedBinHist: histogram \"lat\" has 4 bins of width 0; it needs at "
                     "least 1 bin and a bin width of at least 1\n"},
        RefusedShape{"LongNameIsCut", [] {
                         // Sixty characters go in and the message shows the first 40. The negative
                         // width is what gets the shape refused, not the name's length.
                         std::string name(60, 'n');
                         makeFixedBinHist(4, 0, -2, name.data());
                     },
                     "makeFixedBinHist: histogram \"" + std::string(40, 'n') +
                         "\" has 4 bins of width -2; it needs at least 1 bin and a bin width "
                         "of at least 1\n"},
        RefusedShape{"ExtNoBins", [] { makeFixedBinHistExt(0, 0, 10, "lat"); },
                     "makeFixedBinHistExt: histogram \"lat\" has 0 bins of width 10; it needs "
                     "at least 1 bin and a bin width of at least 1\n"},
        RefusedShape{"ExtNegativeWidth", [] { makeFixedBinHistExt(4, 0, -4, nullptr); },
                     "makeFixedBinHistExt: histogram \"\" has 4 bins of width -4; it needs at "
                     "least 1 bin and a bin width of at least 1\n"},
        RefusedShape{"RangeNoBins", [] { makeHistogram(0, 0, 100); },
                     "makeHistogram: the range 0 to 100 cannot be cut into 0 bins; it needs at "
                     "least 1 bin and a bin width of at least 1\n"},
        // Width 5 / 10 rounds down to 0.
        RefusedShape{"RangeNarrowerThanBins", [] { makeHistogram(10, 0, 5); },
                     "makeHistogram: the range 0 to 5 cannot be cut into 10 bins; it needs at "
                     "least 1 bin and a bin width of at least 1\n"},
        RefusedShape{"RangeReversed", [] { makeHistogram(2, 10, 0); },
                     "makeHistogram: the range 10 to 0 cannot be cut into 2 bins; it needs at "
                     "least 1 bin and a bin width of at least 1\n"},
        // The bin array's size in bytes would pass the 32-bit range.
        RefusedShape{"TooManyBins", [] { makeFixedBinHist(1 << 29, 0, 1, "wide"); },
                     "makeFixedBinHist: histogram \"wide\" has 536870912 bins of width 1; it "
                     "needs at most 536870911 bins\n"},
        RefusedShape{"ExtTooManyBins", [] { makeFixedBinHistExt(INT_MAX, 0, 1, nullptr); },
                     "makeFixedBinHistExt: histogram \"\" has 2147483647 bins of width 1; it "
                     "needs at most 536870911 bins\n"},
        RefusedShape{"RangeTooManyBins", [] { makeHistogram(1 << 29, 0, 1 << 30); },
                     "makeHistogram: the range 0 to 1073741824 cannot be cut into 536870912 "
                     "bins; it needs at most 536870911 bins\n"},
        // The top bin's labels would wrap round.
        RefusedShape{"EndPastInt32", [] { makeFixedBinHist(1, 2147483597, 100, "top"); },
                     "makeFixedBinHist: histogram \"top\" has 1 bins of width 100 from "
                     "2147483597; it needs a range that ends at or below 2147483647\n"},
        RefusedShape{"ExtBinsTimesWidthPastInt32",
                     [] { makeFixedBinHistExt(3, 0, 1000000000, "top"); },
                     "makeFixedBinHistExt: histogram \"top\" has 3 bins of width 1000000000 "
                     "from 0; it needs a range that ends at or below 2147483647\n"},
        RefusedShape{"RangeWiderThanAnyWidth", [] { makeHistogram(1, INT_MIN, INT_MAX); },
                     "makeHistogram: the range -2147483648 to 2147483647 cannot be cut into 1 "
                     "bins; it needs a bin width of at most 2147483647\n"}),
    [](const auto &info) { return std::string(info.param.label); });

// Ten values in ten bins give width 1, the narrowest that is accepted, so each bin holds a single
// value.
TEST(Histogram, RangeJustWideEnoughForItsBinsCounts) {
    Histogram *h = makeHistogram(10, 0, 10);
    EXPECT_EQ(h->binWidth, 1);
    addToHist(3, h);
    EXPECT_EQ(h->bins[3], 1);
    freeHist(h);
}

// Ranges that reach either end of the 32-bit numbers, where a bin's start or
// the sum of its two labels does not fit in 32 bits.
TEST(HistogramReport, RangeAcrossAlmostAllIntegersKeepsItsLabels) {
    // The range ends at 2000000000, just within the limit. The sample lies 3500000000 above the
    // start, which 32 bits cannot hold, yet it must be counted in bin 3.
    Histogram *h = makeFixedBinHist(4, -2000000000, 1000000000, "wide");
    addToHist(1500000000, h);
    // The only sample is in the top bin, so the figure without that bin divides zero by zero, and
    // the report is expected to show it as -nan.
    EXPECT_EQ(printed(h), "histogram: wide\n"
                          "               num samples: 1 | expected value: 1500000000.00 \n"
                          "minus top bin, num samples: 0 | expected value: -nan \n"
                          "Single Bar Value: 1\n"
                          "bin range: -2000000000 - -1000000001 | 0.00\n"
                          "bin range: -1000000000 - -1 | 0.00\n"
                          "bin range: 0 - 999999999 | 0.00\n"
                          "bin range: 1000000000 - 1999999999 | 100.00-\n");
    freeHist(h);
}

TEST(Histogram, BothFamiliesKeepTheirOwnNameCopy) {
    char name[] = "lat";
    Histogram *plain = makeFixedBinHist(1, 0, 1, name);
    Histogram *ext = makeFixedBinHistExt(1, 0, 1, name);
    // Changes the caller's buffer after both histograms were made. A histogram that kept the
    // pointer would now be called "Xat".
    name[0] = 'X';
    EXPECT_STREQ(plain->name, "lat");
    EXPECT_STREQ(ext->name, "lat");
    freeHist(plain);
    // Each family has its own free function, and a histogram must go to the one that matches its
    // maker.
    freeHistExt(ext);

    Histogram *unnamed = makeFixedBinHistExt(1, 0, 1, nullptr);
    EXPECT_EQ(unnamed->name, nullptr);
    freeHistExt(unnamed);
}

// The expected value weighs each bin's centre by its count: 2 * 5 + 3 * 15 + 5 * 25 = 180 over 10
// samples gives 18. Without the top bin it is 55 over 5, which gives 11.
TEST(HistogramReport, WorkedExampleGivesFiguresWithAndWithoutTheTopBin) {
    Histogram *h = makeExample("lat");
    EXPECT_EQ(printed(h), "histogram: lat\n"
                          "               num samples: 10 | expected value: 18.00 \n"
                          "minus top bin, num samples: 5 | expected value: 11.00 \n"
                          "Single Bar Value: 1\n"
                          "bin range: 0 - 9 | 20.00--\n"
                          "bin range: 10 - 19 | 30.00---\n"
                          "bin range: 20 - 29 | 50.00-----\n");
    freeHist(h);
}

TEST(HistogramReport, UnnamedHistogramHasABareTitleAndNullPrintsNothing) {
    Histogram *h = makeFixedBinHist(2, 0, 10, nullptr);
    addToHist(1, h);
    addToHist(11, h);
    EXPECT_EQ(printed(h), "histogram: \n"
                          "               num samples: 2 | expected value: 10.00 \n"
                          "minus top bin, num samples: 1 | expected value: 5.00 \n"
                          "Single Bar Value: 1\n"
                          "bin range: 0 - 9 | 50.00-\n"
                          "bin range: 10 - 19 | 50.00-\n");
    EXPECT_EQ(printed(nullptr), "");
    freeHist(h);
}

// One bar-scaling case: the count of the tallest bin, the unit line the report must contain, and
// the number of dashes drawn for that bin.
struct BarCase {
    int32 maxHeight;
    const char *unitLine;
    size_t longestBar;
};
void PrintTo(const BarCase &c, std::ostream *os) { *os << "maxHeight " << c.maxHeight; }

class HistogramBars : public ::testing::TestWithParam<BarCase> {};

// Past 59 the unit is maxHeight / 60 in whole counts, while the printed
// value keeps its fraction.
TEST_P(HistogramBars, UnitFollowsTheTallestBin) {
    Histogram *h = makeFixedBinHist(2, 0, 10, nullptr);
    for (int32 i = 0; i < GetParam().maxHeight; i++) addToHist(0, h);
    // Puts one count in the other bin, so the first bin is the tallest and its bar sets the unit.
    addToHist(10, h);
    std::string out = printed(h);
    EXPECT_NE(out.find(GetParam().unitLine), std::string::npos) << out;
    size_t barStart = out.find("bin range: 0 - 9 | ");
    ASSERT_NE(barStart, std::string::npos);
    // The label "0 - 9" contains a dash of its own, so the search for the bar starts after the
    // '|'. From there to the end of the line there is nothing but dashes.
    size_t dashes = out.find('-', out.find('|', barStart));
    size_t lineEnd = out.find('\n', barStart);
    EXPECT_EQ(lineEnd - dashes, GetParam().longestBar);
    freeHist(h);
}

// At 119 the unit prints as 119 / 60 = 1.983, but bars are drawn with the whole number 1 and so
// reach 119 dashes. At 120 the unit becomes 2 and the bar falls back to 60.
INSTANTIATE_TEST_SUITE_P(Units, HistogramBars,
                         ::testing::Values(BarCase{59, "Single Bar Value: 1\n", 59},
                                           BarCase{60, "Single Bar Value: 1.000\n", 60},
                                           BarCase{119, "Single Bar Value: 1.983\n", 119},
                                           BarCase{120, "Single Bar Value: 2.000\n", 60}));

// Saving writes under ./histograms of the working directory, so each test
// runs in a fresh temporary directory of its own.
class HistogramFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kiv_hist_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Must be read before the directory changes, because TearDown returns to it. The working
        // directory belongs to the whole process, so these tests cannot share a process with
        // others running at the same time.
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the temporary directory before deleting it, so that the process is not left in a
        // directory that no longer exists.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    // Saves in a child to capture the console text. The file itself appears in the test's
    // directory, where the tests then read it.
    static std::string saved(Histogram *h) {
        ChildResult r = runInChild([h] { saveHistToFile(h); });
        EXPECT_TRUE(r.exited);
        return r.out;
    }
    fs::path dir_;
    fs::path previous_;
};

TEST_F(HistogramFile, WorkedExampleFileHoldsHeaderAndOneLinePerBin) {
    fs::create_directory("histograms");
    Histogram *h = makeExample("lat");
    EXPECT_EQ(saved(h), "Saving Hist to File: ./histograms/lat.0.dat ...\n");
    // The centre column is the whole-number middle of the two labels, so 0-9 gives 4. The expected
    // values above it use the centres 5, 15 and 25, so the two do not agree digit for digit.
    EXPECT_EQ(readFile("histograms/lat.0.dat"),
              "#\n# Histogram Name: lat\n"
              "# Expected Values\n"
              "#\tnum samples: 10 | expected value: 18.00 \n"
              "#\tminus top bin, num samples: 5 | expected value: 11.00 \n"
              "#\n# [Interval] [Center Value] [Count] [relative Count] [Width]\n"
              "0-9\t4\t2\t0.2000\t10\n"
              "10-19\t14\t3\t0.3000\t10\n"
              "20-29\t24\t5\t0.5000\t10\n");
    freeHist(h);
}

TEST_F(HistogramFile, CentersAtTheEndsOfTheIntegersDoNotWrap) {
    fs::create_directory("histograms");
    // Two bins of width 1 end exactly at 2147483647, the highest end allowed. The sum of a bin's
    // labels, such as 2147483646 twice, no longer fits in 32 bits, so the centre needs wider
    // arithmetic.
    Histogram *top = makeFixedBinHist(2, 2147483645, 1, "top");
    Histogram *bottom = makeFixedBinHist(1, INT_MIN, 2, "bottom");
    addToHist(INT_MAX, top);
    addToHist(INT_MIN, bottom);
    saved(top);
    saved(bottom);
    std::string topFile = readFile("histograms/top.0.dat");
    std::string bottomFile = readFile("histograms/bottom.0.dat");
    EXPECT_NE(topFile.find("\n2147483645-2147483645\t2147483645\t0\t0.0000\t1\n"
                           "2147483646-2147483646\t2147483646\t1\t1.0000\t1\n"),
              std::string::npos)
        << topFile;
    // The middle of the two labels is -2147483647.5, and the half is dropped toward zero. The
    // leading newline ties the match to the start of a line.
    EXPECT_NE(bottomFile.find("\n-2147483648--2147483647\t-2147483647\t1\t1.0000\t2\n"),
              std::string::npos)
        << bottomFile;
    freeHist(top);
    freeHist(bottom);
}

TEST_F(HistogramFile, EachSaveTakesTheNextFreeNumber) {
    fs::create_directory("histograms");
    Histogram *h = makeExample("lat");
    saved(h);
    // One more sample makes the second file differ from the first, so the last check shows that
    // the first save was not overwritten.
    addToHist(0, h);
    EXPECT_EQ(saved(h), "Saving Hist to File: ./histograms/lat.1.dat ...\n");
    EXPECT_NE(readFile("histograms/lat.0.dat"), readFile("histograms/lat.1.dat"));
    freeHist(h);
}

TEST_F(HistogramFile, WhenAllNumbersAreTakenTheLastIsOverwritten) {
    fs::create_directory("histograms");
    // Creates 255 empty files, numbers 0 to 254, so that no number is free. The search looks at
    // the files in the folder, not at anything kept in the histogram.
    for (int n = 0; n <= 254; n++) std::ofstream("histograms/lat." + std::to_string(n) + ".dat");
    Histogram *h = makeExample("lat");
    EXPECT_EQ(saved(h), "Saving Hist to File: ./histograms/lat.254.dat ...\n");
    // The file was created empty, so any text in it comes from this save.
    EXPECT_NE(readFile("histograms/lat.254.dat"), "");
    EXPECT_FALSE(fs::exists("histograms/lat.255.dat"));
    freeHist(h);
}

TEST_F(HistogramFile, MissingFolderIsReportedAndNothingIsWritten) {
    // The folder is deliberately not created. The line naming the file is printed before the
    // failure is noticed, so both messages are expected, and saving must not create the folder
    // itself.
    Histogram *h = makeExample("lat");
    EXPECT_EQ(saved(h), "Saving Hist to File: ./histograms/lat.0.dat ...\n"
                        "[!]No histogram was saved. To save histograms create folder "
                        "'histograms'.\n");
    EXPECT_TRUE(fs::is_empty(dir_));
    freeHist(h);
}

// The file name is built from the histogram's name, so without one there is nothing to save to.
// This case stays silent, unlike a name that is refused.
TEST_F(HistogramFile, UnnamedOrNullHistogramSavesNothingAndSaysNothing) {
    fs::create_directory("histograms");
    Histogram *h = makeFixedBinHist(3, 0, 10, nullptr);
    EXPECT_EQ(saved(h), "");
    EXPECT_EQ(saved(nullptr), "");
    EXPECT_TRUE(fs::is_empty("histograms"));
    freeHist(h);
}

// The longest path, that of file number 254, must fit 255 bytes: a name of
// 233 characters is the longest that is saved.
TEST_F(HistogramFile, LongestNameThatFitsIsSavedWhole) {
    fs::create_directory("histograms");
    // "./histograms/" takes 13 characters and ".254.dat" takes 8, so 233 more make 254, and the
    // terminating zero fills the 255th byte. The limit allows for the longest number even though
    // these saves use 0 and 1.
    std::string name(233, 'n');
    Histogram *h = makeFixedBinHist(1, 0, 1, name.data());
    EXPECT_EQ(saved(h), "Saving Hist to File: ./histograms/" + name + ".0.dat ...\n");
    EXPECT_EQ(saved(h), "Saving Hist to File: ./histograms/" + name + ".1.dat ...\n");
    EXPECT_TRUE(fs::exists("histograms/" + name + ".0.dat"));
    EXPECT_TRUE(fs::exists("histograms/" + name + ".1.dat"));
    freeHist(h);
}

TEST_F(HistogramFile, NameTooLongForAPathIsReportedAndNothingIsSaved) {
    fs::create_directory("histograms");
    // Just past the limit, and far past the size of any path buffer.
    for (size_t length : {234, 5000}) {
        // The letter changes after 40 characters, so the expected message shows exactly where the
        // name is cut. A length of 234 would need 256 bytes with the terminator, one too many.
        std::string name = std::string(40, 'a') + std::string(length - 40, 'z');
        Histogram *h = makeFixedBinHist(1, 0, 1, name.data());
        EXPECT_EQ(saved(h), "histogram name too long to save: " + std::string(40, 'a') + "...\n");
        EXPECT_TRUE(fs::is_empty("histograms")) << length;
        freeHist(h);
    }
}

// ./histograms/<name>.<n>.dat must stay inside ./histograms: a name with a
// '/' or a ".." is refused, the histogram unchanged, and nothing written.
class HistogramFileName : public HistogramFile,
                          public ::testing::WithParamInterface<const char *> {};

TEST_P(HistogramFileName, NameThatCouldLeaveTheFolderIsNotSaved) {
    // The subfolder exists so that "sub/x" would have a place to be written. Its refusal then
    // comes from the check on the name and not from a missing folder.
    fs::create_directories("histograms/sub");
    std::string name = GetParam();
    Histogram *h = makeFixedBinHist(1, 0, 1, name.data());
    EXPECT_EQ(saved(h), "histogram name with '/' or '..' unsafe to save: " + name + "...\n");
    EXPECT_TRUE(fs::is_empty("histograms/sub"));
    std::vector<fs::path> left;
    // Walks the whole temporary directory, not just histograms, so that a file written one level
    // up by a name like "../escape" would be found too.
    for (const auto &e : fs::recursive_directory_iterator(dir_)) left.push_back(e.path());
    EXPECT_EQ(left.size(), 2u) << "only histograms/ and histograms/sub/";
    freeHist(h);
}

// "a..b" could not leave the folder, but it is refused as well: two dots in a row are enough,
// wherever they stand in the name.
INSTANTIATE_TEST_SUITE_P(Names, HistogramFileName,
                         ::testing::Values("../escape", "sub/x", "/tmp/abs", "..", "a..b",
                                           "sub/../../escape"));

TEST_F(HistogramFile, SingleDotsInANameAreSaved) {
    fs::create_directory("histograms");
    Histogram *h = makeFixedBinHist(1, 0, 1, ".v1.2.");
    // The two dots in the path arise where the name's last dot meets the one before the number.
    // The check must therefore look at the name alone, because testing the finished path would
    // refuse this one.
    EXPECT_EQ(saved(h), "Saving Hist to File: ./histograms/.v1.2..0.dat ...\n");
    EXPECT_TRUE(fs::exists("histograms/.v1.2..0.dat"));
    freeHist(h);
}
