// Queries a slave makes without a request: work-unit sizing, core counts,
// primitive timing, IDs and the environment report.
#include <cstring>
#include <regex>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "child_process.h"
#include "services_harness.h"

namespace {

// Swaps the global environment for a zeroed one on the stack that has only the core count set, so
// the sizing calls run without the system being started. 24 units for 8 cores is three per core.
TEST(WorkUnits, SizingFollowsTheNumberOfCores) {
    TopEnv eightCores{};
    eightCores.num_cores = 8;
    TopEnv *saved = _KivTopEnv;
    _KivTopEnv = &eightCores;
    EXPECT_EQ(KivServ__giveIdealNumWorkUnits(), 24);
    EXPECT_EQ(KivServ__give_number_of_cores_to_schedule_onto(), 8);
    EXPECT_EQ(KivServ__giveMinWorkUnitCycles(0.0f), 20000);
    EXPECT_EQ(KivServ__giveMinWorkUnitCycles(50.0f), 20000);
    // Must run before eightCores goes out of scope, or the global would point at a dead object.
    // The checks above are EXPECT, so a failing one still gets here.
    _KivTopEnv = saved;
}

// The difference is taken in 32-bit unsigned arithmetic, so one wrap of the counter does no harm:
// 0x100 - 0xFFFFFF00 gives 0x200.
TEST(PrimitiveTiming, CountsWrapAroundModulo2To32) {
    struct Case {
        uint32 start, end;
        int32 cycles;
    };
    const Case cases[] = {
        {5, 10, 5},
        {0xFFFFFF00u, 0x100u, 0x200},       // the counter's low word wrapped
        {0x7FFFFFF0u, 0x80000010u, 0x20},   // across the sign of an int32
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(KivServ__cycles_between(c.start, c.end), c.cycles) << c.start;
}

TEST(PrimitiveTiming, ABeginMakesTheSlavesServicesDataAndTheEndCountsFromIt) {
    struct Seen {
        // These starting values differ from the expected ones, so a slave that never stored its
        // results fails the test.
        int32 cycles = -1;
        int32 highestTrans = 0;
        bool noOpenTrans = false;
    } seen;
    run_process([](void *d, SlaveVP *seed) {
        auto *s = static_cast<Seen *>(d);
        KivServ__begin_primitive(seed);
        s->cycles = KivServ__end_primitive_and_give_cycles(seed);
        auto *mine = static_cast<KivServLangData *>(Kiv_int__give_lang_data_from_slave(seed, 1));
        s->highestTrans = mine->highestTransEntered;
        s->noOpenTrans = mine->lastTransEntered == nullptr;
        Kiv__end_seedVP(seed);
    }, &seen);
    EXPECT_GT(seen.cycles, 0);
    EXPECT_LT(seen.cycles, 100000000);
    EXPECT_EQ(seen.highestTrans, -1);
    EXPECT_TRUE(seen.noOpenTrans);
}

TEST(SelfIds, ADkuTaskHasTheNullTaskIdAndASlaveWithoutServicesTaskIsRefused) {
    // Starts as a non-null marker, so the null found at the end must have been stored by the
    // kernel. It is static because the kernel, a lambda without captures, could not reach a plain
    // local.
    static int32 *kernelsId = reinterpret_cast<int32 *>(1);
    run_process([](void *, SlaveVP *seed) {
        DKUInstance *instance = KivServ__DKU_make_empty_DKU_instance(seed);
        KivServ__DKU_set_divider(instance, [](DKUPiece *p) { p->numChildren = 0; }, seed);
        KivServ__DKU_set_serial_kernel(instance, [](void *, SlaveVP *s) {
            kernelsId = KivServ__give_self_taskID(s);
            KivServ__DKU_end_serial_kernel(s);
        }, seed);
        DKUPiece *piece = KivServ__DKU_make_empty_DKU_piece();
        piece->dkuInstance = instance;
        KivServ__DKU_perform_work_on(piece, seed);
        // The piece and its instance are in use until the result is complete, so the frees come
        // after this wait.
        KivServ__DKU_wait_for_result_to_be_complete(piece, seed);
        Kiv_WL__free(piece);
        Kiv_WL__free(instance);
        Kiv__end_seedVP(seed);
    }, nullptr);
    EXPECT_EQ(kernelsId, nullptr);

    // The refusal ends the whole program with status 1, so it is provoked in a child whose status
    // and output can be read.
    ChildResult r = runInChild([] {
        run_process([](void *, SlaveVP *seed) { KivServ__give_self_taskID(seed); }, nullptr);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "register a meta task creator");
}

// ---- Environment report --------------------------------------------------

struct Report {
    std::string text;
    int32 lengthWord = -1;
};

// The report as a slave of a process gets it, after the application set the
// texts given (NULL: not set).
Report report_with(const char *appInfo, const char *inputInfo) {
    Report report;
    Kiv__start();
    if (appInfo != nullptr) Kiv__set_app_info(appInfo);
    if (inputInfo != nullptr) Kiv__set_input_info(inputInfo);
    Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
        auto *rep = static_cast<Report *>(d);
        char *text = KivServ___give_environment_string();
        rep->text = text;
        // The report's length sits in the four bytes before its text, and the allocated block
        // starts there too, which is why the free below takes text - 4 and not text.
        std::memcpy(&rep->lengthWord, text - 4, sizeof(int32));
        Kiv_WL__free(text - 4);
        Kiv__end_seedVP(seed);
    }, &report));
    Kiv__shutdown();
    return report;
}

// Returns the lines without their newlines. Text behind the last newline is not returned but fails
// the check: "a\nb" yields only "a", with from at 2 and a size of 3.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    EXPECT_EQ(from, text.size()) << "the report ends with a newline";
    return lines;
}

TEST(EnvironmentReport, SeventeenLinesWithNullMarkersForUnsetTexts) {
    Report report = report_with(nullptr, nullptr);
    // The copied string stops at the first zero byte, so equal lengths also show that none lies
    // inside the report.
    EXPECT_EQ(report.lengthWord, static_cast<int32>(report.text.size()));
    std::vector<std::string> lines = lines_of(report.text);
    ASSERT_EQ(lines.size(), 17u) << report.text;
    const std::string gcc = "# GCC VERSION: " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) +
                            "." + std::to_string(__GNUC_PATCHLEVEL__);
    // lines[3] is compared with itself here because the build date changes; the pattern below
    // checks its form instead, with a day such as " 5" or "15".
    const std::vector<std::string> expected = {
        "#", "# >> Build information <<", gcc, lines[3], "#", "# >> Hardware information <<",
        "# Hardware Architecture: x86_64", "# Number of Cores: 1", "#", "# >> Kiv Plugins <<", "# Language : ",
        "# Assigner: (null)", "#", "# >> Application <<", "# Name: (null)", "# Data Set:", "(null)"};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(# Build Date: [A-Z][a-z]{2} [ 123]\d \d{4} \d\d:\d\d:\d\d)")))
        << lines[3];
}

TEST(EnvironmentReport, ApplicationTextsAreShownAndAMultiLineInputKeepsItsLines) {
    Report report = report_with("matrix product", "A: 300 x 200\nB: 200 x 100");
    EXPECT_EQ(report.lengthWord, static_cast<int32>(report.text.size()));
    std::vector<std::string> lines = lines_of(report.text);
    // One line more than without texts, for the newline inside the input.
    ASSERT_EQ(lines.size(), 18u) << report.text;
    EXPECT_EQ(lines[14], "# Name: matrix product");
    EXPECT_EQ(lines[15], "# Data Set:");
    EXPECT_EQ(lines[16], "A: 300 x 200");
    EXPECT_EQ(lines[17], "B: 200 x 100");
}

TEST(EnvironmentReport, AnInputLongerThanTheUsualBlockIsKeptWhole) {
    const std::string input(20000, 'x');
    Report report = report_with("big", input.c_str());
    EXPECT_EQ(report.lengthWord, static_cast<int32>(report.text.size()));
    std::vector<std::string> lines = lines_of(report.text);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[16], input);
}

} // namespace
