// The statistics as a table on standard output: one row per figure, one
// column per core, then the threads outside the cores and the total.
#include <cstdio>
#include "Kiv__stats.h"
#include "Kiv__structs__int.h"

namespace {

// Indexed by request kind, so an entry's position is its meaning. Sixteen names are given: with a
// larger KIV_STATS_REQUEST_KINDS the remaining entries would be null and reach printf's %s.
const char *const kRequestNames[KIV_STATS_REQUEST_KINDS] = {
    "none",     "task create", "task end", "slave create",  "slave end",   "language", "service",
    "hardware", "I/O",         "OS call",  "lang shutdown", "process end", "shutdown", "kind 13",
    "kind 14",  "kind 15"};

// Counts, counts made only with KIV_STATS=1, and times.
enum class Shown { Count, TimedCount, Time };

struct Row {
    const char *label;
    // A plain function pointer, so the lambdas in kRows must capture nothing.
    uint64 (*of)(const KivStats &);
    Shown shown;
};

// Printed in this order; two leading spaces indent a label under the row above. A Time getter
// returns nanoseconds although its label says ms: print_cell converts.
const Row kRows[] = {
    {"master passes", [](const KivStats &s) { return s.masterPasses; }, Shown::Count},
    {"slaves made new", [](const KivStats &s) { return s.slavesMadeNew; }, Shown::Count},
    {"slaves recycled", [](const KivStats &s) { return s.slavesRecycled; }, Shown::Count},
    {"tasks on slot slaves", [](const KivStats &s) { return s.tasksOnSlotSlaves; }, Shown::Count},
    {"  turned into slaves", [](const KivStats &s) { return s.tasksTurnedIntoSlaves; }, Shown::Count},
    {"steals", [](const KivStats &s) { return s.steals; }, Shown::Count},
    {"rests", [](const KivStats &s) { return s.rests; }, Shown::Count},
    {"global lock waits", [](const KivStats &s) { return s.lockWaits[KIV_STATS_GLOBAL_LOCK]; }, Shown::Count},
    {"process lock waits", [](const KivStats &s) { return s.lockWaits[KIV_STATS_PROCESS_LOCKS]; }, Shown::Count},
    {"global lock wait ms", [](const KivStats &s) { return s.lockWaitNs[KIV_STATS_GLOBAL_LOCK]; }, Shown::Time},
    {"process lock wait ms", [](const KivStats &s) { return s.lockWaitNs[KIV_STATS_PROCESS_LOCKS]; }, Shown::Time},
    {"global lock holds", [](const KivStats &s) { return s.globalLockTakes; }, Shown::TimedCount},
    {"global lock held ms", [](const KivStats &s) { return s.globalLockHoldNs; }, Shown::Time},
    {"idle ms", [](const KivStats &s) { return s.idleNs; }, Shown::Time},
    {"  parked ms", [](const KivStats &s) { return s.parkedNs; }, Shown::Time},
};

// The longest label, "requests: lang shutdown", takes 23 of these characters.
constexpr int kLabelWidth = 26;
// A minimum for printf: a wider number is printed whole and pushes the rest of its row to the
// right.
constexpr int kColumnWidth = 12;

void print_cell(uint64 value, bool isTime) {
    // Times arrive in nanoseconds and print as milliseconds: 2500000 gives 2.500.
    if (isTime)
        std::printf("%*.3f", kColumnWidth, static_cast<double>(value) / 1e6);
    else
        std::printf("%*llu", kColumnWidth, static_cast<unsigned long long>(value));
}

// Takes any callable, because the rows of kRows pass function pointers while the request rows pass
// a lambda that captures its kind. perCore must hold at least sum.numCores entries.
template <typename Of>
void print_row(const char *label, const KivStatsSummary &sum, const KivStats *perCore, Of of, bool isTime) {
    std::printf("%-*s", kLabelWidth, label);
    for (int32 c = 0; c < sum.numCores; ++c) print_cell(of(perCore[c]), isTime);
    print_cell(of(sum.outside), isTime);
    print_cell(of(sum.total), isTime);
    std::printf("\n");
}

} // namespace

// A kind outside the table is named "none", like kind 0, so the index stays in range whatever the
// caller passes.
const char *kiv_request_kind_name(int kind) {
    return kRequestNames[kind >= 0 && kind < KIV_STATS_REQUEST_KINDS ? kind : 0];
}

extern "C" KIV_API void Kiv__print_stats() {
    KivStatsSummary sum;
    // Asked first without an array, only for numCores, which sizes the array for the second call.
    Kiv__give_stats(&sum, nullptr, 0);
    auto *perCore = static_cast<KivStats *>(Kiv_int__malloc(sizeof(KivStats) * static_cast<size_t>(sum.numCores)));
    Kiv__give_stats(&sum, perCore, sum.numCores);
    std::printf("Kiv statistics: %d %s, %.3f s%s\n", sum.numCores, sum.numCores == 1 ? "core" : "cores",
                static_cast<double>(sum.elapsedNs) / 1e9, sum.timed ? "" : " (times only with KIV_STATS=1)");
    std::printf("%-*s", kLabelWidth, "");
    char heading[24];
    for (int32 c = 0; c < sum.numCores; ++c) {
        std::snprintf(heading, sizeof heading, "core %d", c);
        std::printf("%*s", kColumnWidth, heading);
    }
    std::printf("%*s%*s\n", kColumnWidth, "outside", kColumnWidth, "total");
    for (int k = 0; k < KIV_STATS_REQUEST_KINDS; ++k) {
        // Kinds that nothing sent stay out of the table.
        if (sum.total.requests[k] == 0) continue;
        // Exactly the label column plus the terminator, so snprintf cuts a longer name before it
        // could shift the columns.
        char label[kLabelWidth + 1];
        std::snprintf(label, sizeof label, "requests: %s", kRequestNames[k]);
        print_row(label, sum, perCore, [k](const KivStats &s) { return s.requests[k]; }, false);
    }
    // Without timing, the six Time and TimedCount rows are left out and the nine Count rows
    // remain.
    for (const Row &row : kRows)
        if (row.shown == Shown::Count || sum.timed) print_row(row.label, sum, perCore, row.of, row.shown == Shown::Time);
    Kiv_int__free(perCore);
}
