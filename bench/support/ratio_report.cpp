/*
 * Registers each side of each case as a benchmark named "case/side", runs them, and sets Kiv's
 * figures against the peers' in tables. RatioReporter gathers one figure per name while the
 * library runs; the row builders then find the figures by rebuilding the same names, so
 * registration and lookup must agree on the spelling. A side without a figure, filtered out or
 * failed, drops its rows and is no error. The finished rows are printed and, on request, appended
 * to a report.
 */
#include "ratio_report.h"
#include "collect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unistd.h>
#include <utility>

namespace kivbench {
namespace {

// One row of a table, as printed and as written to KIV_BENCH_REPORT.
struct Row {
    // All columns are finished text. Target and verdict are either both set or both empty.
    std::string operation, kiv, peer, peerFigure, ratio, target, verdict;
};

// The format must hold exactly one conversion for a double; text beyond 63 characters is cut off.
std::string format(const char *fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

std::string duration(double ns) {
    // Microseconds start at 10,000 ns, not 1,000: 9,999 gives "9999.0 ns", 25,000 gives "25.00 us"
    // and 2,500,000 gives "2.50 ms".
    if (ns >= 1e6) return format("%.2f ms", ns / 1e6);
    if (ns >= 1e4) return format("%.2f us", ns / 1e3);
    return format("%.1f ns", ns);
}

std::string cores(int n) { return std::to_string(n) + (n == 1 ? " core" : " cores"); }

// "<= 0.30" or ">= 0.90" with its verdict; empty without a target.
void judge(Row &row, double ratio, double bound, bool atMost) {
    row.ratio = format("%.3f", ratio);
    if (bound <= 0) return;
    row.target = format(atMost ? "<= %.2f" : ">= %.2f", bound);
    // The verdict uses the unrounded ratio: 0.3004 against a bound of 0.30 prints as 0.300 and is
    // still MISSED.
    row.verdict = (atMost ? ratio <= bound : ratio >= bound) ? "met" : "MISSED";
}

// Passes every run on to the console and keeps, per benchmark, the median of
// its repetitions (or its only run when it was not repeated).
// Passes every run on to the console and keeps, per benchmark, the median of
// its repetitions (or its only run when it was not repeated): of its time,
// and of each of its counters.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    using ConsoleReporter::ConsoleReporter;
    // Both maps are keyed by "case/side". They are filled during the run and only read afterwards,
    // so the pointers that median and figure return into them stay valid.
    std::map<std::string, double> nsPerIter;
    std::map<std::string, std::map<std::string, double>> counters;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // A run that ended in an error has no usable time; leaving it out makes its lookups
            // return null.
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // With 7 repetitions the single runs are passed over and the median aggregate is kept.
            // With one repetition the library makes no aggregates, so the run itself is taken.
            if (!median && !(r.run_type == Run::RT_Iteration && r.repetitions <= 1)) continue;
            // The function name is the name as registered. The full run name would also carry
            // suffixes such as "/real_time", and the lookups would miss it.
            const std::string name = r.run_name.function_name;
            nsPerIter[name] = r.GetAdjustedRealTime();
            for (const auto &[counter, value] : r.counters) counters[name][counter] = value.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const double *median(const std::string &name) const {
        auto it = nsPerIter.find(name);
        return it == nsPerIter.end() ? nullptr : &it->second;
    }

    // The figure that the case compares, of one side.
    const double *figure(const Case &c, const char *side) const {
        const std::string name = std::string(c.name) + "/" + side;
        // Without a counter the case compares times. With one, a side that did not report that
        // counter has no figure.
        if (c.counter == nullptr) return median(name);
        auto run = counters.find(name);
        if (run == counters.end()) return nullptr;
        auto it = run->second.find(c.counter);
        return it == run->second.end() ? nullptr : &it->second;
    }

    static std::string shown(const Case &c, double value) {
        // A counter without a unit is shown as a duration, so its value has to be in nanoseconds.
        if (c.counter == nullptr || c.counterUnit == nullptr) return duration(value);
        return format("%.3f ", value) + c.counterUnit;
    }

    std::vector<Row> ratioRows(const std::vector<Case> &cases) const {
        std::vector<Row> rows;
        for (const Case &c : cases) {
            // These ratios are Kiv's figure over the peer's, so less is better: 30 ns beside 300
            // ns gives 0.100, which meets a target of 0.15.
            const double *kiv = figure(c, c.side);
            if (kiv == nullptr) continue;
            const std::string operation = std::string(c.name) + " (" + c.unit + ")" +
                                          (std::strcmp(c.side, "kiv") != 0 ? " [" + std::string(c.side) + "]" : "");
            for (const Peer &p : c.peers) {
                const double *peer = figure(c, p.name);
                if (peer == nullptr) continue;
                Row row{operation, shown(c, *kiv), p.name, shown(c, *peer), "", "", ""};
                judge(row, *kiv / *peer, p.target, true);
                rows.push_back(row);
            }
            if (c.bound > 0) {
                // The bound stands in as a peer, in the unit of the figure, with a target of 1.
                // For a bound of 20e6 ns, a Kiv time of 12 ms gives 0.600 and is met.
                Row row{operation, shown(c, *kiv), "bound", shown(c, c.bound), "", "", ""};
                judge(row, *kiv / c.bound, 1.0, true);
                rows.push_back(row);
            }
        }
        return rows;
    }

    // Speed-ups on each number of cores after the first, kiv's beside each
    // peer's.
    std::vector<Row> scalingRows(const Scaling &s) const {
        std::vector<Row> rows;
        // Time on the first core count over time on n, so the first entry of cores is the base:
        // 100 ns there and 25 ns on n make 4. Zero means that one of the two times is absent, and
        // the callers skip it.
        auto speedUp = [&](const char *side, int n) -> double {
            const double *base = median(onCores(s.name, s.cores.front()) + "/" + side);
            const double *onN = median(onCores(s.name, n) + "/" + side);
            return base != nullptr && onN != nullptr ? *base / *onN : 0;
        };
        for (size_t i = 1; i < s.cores.size(); ++i) {
            const int n = s.cores[i];
            const double kiv = speedUp("kiv", n);
            if (kiv == 0) continue;
            for (const char *peer : s.peers) {
                const double other = speedUp(peer, n);
                if (other == 0) continue;
                Row row{std::string(s.name) + " speed-up on " + cores(n),
                        format("%.2fx", kiv), peer, format("%.2fx", other), "", "", ""};
                // Only one peer on one core count carries the target; the other rows pass 0 and
                // show the ratio alone.
                const bool targeted = s.targetPeer != nullptr && n == s.targetCores &&
                                      std::strcmp(s.targetPeer, peer) == 0;
                judge(row, kiv / other, targeted ? s.minRatio : 0, false);
                rows.push_back(row);
            }
        }
        return rows;
    }

    // Throughput on each number of cores beside each peer's, then kiv's on
    // the counts of overBase over its own on the first.
    std::vector<Row> throughputRows(const Throughput &t) const {
        std::vector<Row> rows;
        auto perSecond = [&](const char *side, int n) -> double {
            const double *ns = median(onCores(t.name, n) + "/" + side);
            // With perCore the work grows with the cores: 1,000 items per core on 4 cores in 2e6
            // ns are 4,000 items, or 2e6 per second.
            const double work = t.perCore ? t.workPerIteration * n : t.workPerIteration;
            return ns != nullptr ? work / *ns * 1e9 : 0;
        };
        // Both figures of a row in one unit: thousands when both are below a
        // million, where "0.04 M/s" would say little.
        auto rates = [&](double a, double b) {
            // 500,000 beside 40,000 shows as "500.00 k/s" and "40.00 k/s"; 2,000,000 beside 40,000
            // keeps both in M/s.
            const bool thousands = a < 1e6 && b < 1e6;
            auto shown = [thousands](double perSec) {
                return thousands ? format("%.2f k/s", perSec / 1e3) : format("%.2f M/s", perSec / 1e6);
            };
            return std::make_pair(shown(a), shown(b));
        };
        auto bound = [](const std::vector<Target> &targets, int n) {
            for (const Target &target : targets)
                if (target.cores == n) return target.minRatio;
            // Zero tells judge that there is no target for this core count.
            return 0.0;
        };
        for (int n : t.cores) {
            const double kiv = perSecond("kiv", n);
            if (kiv == 0) continue;
            for (const char *peer : t.peers) {
                const double other = perSecond(peer, n);
                if (other == 0) continue;
                const auto [kivShown, otherShown] = rates(kiv, other);
                Row row{std::string(t.name) + " " + t.unit + "s on " + cores(n), kivShown, peer, otherShown, "", "",
                        ""};
                judge(row, kiv / other, bound(t.overPeers, n), false);
                rows.push_back(row);
            }
        }
        // The list of core counts must not be empty, because front() needs an element.
        const int base = t.cores.front();
        const double kivBase = perSecond("kiv", base);
        for (const Target &target : t.overBase) {
            const double kivTarget = perSecond("kiv", target.cores);
            // A target's core count needs a run of its own under that name, or its rate is 0 and
            // the row is left out.
            if (kivBase == 0 || kivTarget == 0) continue;
            const auto [targetShown, baseShown] = rates(kivTarget, kivBase);
            Row row{std::string(t.name) + " " + t.unit + "s on " + cores(target.cores) + " vs " + cores(base),
                    targetShown, "kiv on " + cores(base), baseShown, "", "", ""};
            judge(row, kivTarget / kivBase, target.minRatio, false);
            rows.push_back(row);
        }
        return rows;
    }
};

void print(const char *title, const std::vector<Row> &rows) {
    if (rows.empty()) return;
    std::printf("\n%-58s %12s  %-22s %12s %9s  %s\n", title, "kiv", "peer", "peer", "ratio", "target");
    for (const Row &r : rows)
        std::printf("%-58s %12s  %-22s %12s %9s  %s%s%s\n", r.operation.c_str(), r.kiv.c_str(), r.peer.c_str(),
                    r.peerFigure.c_str(), r.ratio.c_str(), r.target.c_str(), r.target.empty() ? "" : " ",
                    r.verdict.c_str());
    // Flushing puts the table out before appendToReport can write an error to stderr.
    std::fflush(stdout);
}

void appendToReport(const char *program, const std::vector<Row> &rows) {
    const char *path = std::getenv("KIV_BENCH_REPORT");
    if (path == nullptr || *path == '\0' || rows.empty()) return;
    // Append mode lets several programs, run one after another, collect their rows in one file.
    // Each row has eight tab-separated columns led by the program's name, with no heading line.
    FILE *f = std::fopen(path, "a");
    if (f == nullptr) {
        std::perror(path);
        return;
    }
    for (const Row &r : rows)
        std::fprintf(f, "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", program, r.operation.c_str(), r.kiv.c_str(),
                     r.peer.c_str(), r.peerFigure.c_str(), r.ratio.c_str(), r.target.c_str(), r.verdict.c_str());
    std::fclose(f);
}

bool given(int argc, char **argv, const char *flag) {
    // Compares only the start of each argument, so "--benchmark_repetitions" also finds
    // "--benchmark_repetitions=3".
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    return false;
}

} // namespace

std::string onCores(const char *name, int n) {
    // Gives "name/1core" or "name/4cores". The scaling and throughput rows look cases up by this
    // spelling, so cases meant for them must be named through it.
    return std::string(name) + "/" + std::to_string(n) + (n == 1 ? "core" : "cores");
}

int run(int argc, char **argv, const std::vector<Case> &cases, const Derived &derived) {
    for (const Case &c : cases) {
        auto reg = [&c](const std::string &side, Fn fn) {
            // Real time is measured because much of the work can run on threads other than the one
            // that runs the loop, whose own CPU time would leave it out.
            benchmark::internal::Benchmark *b =
                benchmark::RegisterBenchmark((std::string(c.name) + "/" + side).c_str(), fn)->UseRealTime();
            if (c.minTime > 0) b->MinTime(c.minTime);
        };
        reg(c.side, c.kiv);
        for (const Peer &p : c.peers) reg(p.name, p.fn);
    }
    // Initialize removes the flags it recognises from the array it is given. Working on a copy
    // keeps argv whole for the later colour check and for the program's name.
    std::vector<char *> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=7";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    // The defaults come as a set: if the caller chooses the repetitions, neither interleaving nor
    // aggregates-only is added. Interleaving mixes the repetitions of different benchmarks, which
    // spreads a slow drift of the machine over all sides.
    if (!given(argc, argv, "--benchmark_repetitions")) {
        args.push_back(repetitions);
        if (!given(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleave);
        if (!given(argc, argv, "--benchmark_report_aggregates_only")) args.push_back(aggregatesOnly);
    }
    // The count is taken before the closing null is added, as with argc and argv.
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    // Colour only on a terminal, as the library's own console output does.
    const bool colour = isatty(STDOUT_FILENO) && !given(argc, argv, "--benchmark_color=false");
    RatioReporter reporter(colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<Row> rows = reporter.ratioRows(cases);
    print("case (one iteration)", rows);
    std::vector<Row> derivedRows;
    for (const Scaling &s : derived.scalings) {
        std::vector<Row> more = reporter.scalingRows(s);
        derivedRows.insert(derivedRows.end(), more.begin(), more.end());
    }
    for (const Throughput &t : derived.throughputs) {
        std::vector<Row> more = reporter.throughputRows(t);
        derivedRows.insert(derivedRows.end(), more.begin(), more.end());
    }
    print("speed-up / throughput", derivedRows);
    // Joined only after both tables are printed, so the report receives all rows in one call.
    rows.insert(rows.end(), derivedRows.begin(), derivedRows.end());
    // Keeps what follows the last slash: "bench/sleep_bench" is reported as "sleep_bench".
    const char *slash = std::strrchr(argv[0], '/');
    appendToReport(slash != nullptr ? slash + 1 : argv[0], rows);

    // This is the divisor for the collected instruction count, summed over every loop that ran
    // inside a Collected block.
    if (RUNNING_ON_VALGRIND) std::printf("\ncollected iterations: %lld\n", collectedIterations);
    benchmark::Shutdown();
    return 0;
}

} // namespace kivbench
