#include "ratio_report.h"
#include "collect.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>

namespace kivbench {
namespace {

// Passes every run on to the console and keeps, per benchmark, the median of
// its repetitions (or its only run when it was not repeated).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    using ConsoleReporter::ConsoleReporter;
    std::map<std::string, double> nsPerIter;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                nsPerIter[name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
                nsPerIter[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios(const std::vector<Case> &cases) const {
        if (nsPerIter.empty()) return;
        std::printf("\n%-26s %-34s %-8s %9s  %-20s %9s %9s  %s\n", "case", "one iteration", "side", "ns",
                    "peer", "peer ns", "ratio", "target");
        for (const Case &c : cases) {
            const auto kiv = nsPerIter.find(std::string(c.name) + "/" + c.side);
            if (kiv == nsPerIter.end()) continue;
            for (const Peer &p : c.peers) {
                const auto peer = nsPerIter.find(std::string(c.name) + "/" + p.name);
                if (peer == nsPerIter.end()) continue;
                const double ratio = kiv->second / peer->second;
                char target[32] = "";
                if (p.target > 0)
                    std::snprintf(target, sizeof target, "<= %.2f %s", p.target, ratio <= p.target ? "met" : "MISSED");
                std::printf("%-26s %-34s %-8s %9.1f  %-20s %9.1f %9.3f  %s\n", c.name, c.unit, c.side, kiv->second,
                            p.name, peer->second, ratio, target);
            }
        }
        std::fflush(stdout);
    }
};

bool given(int argc, char **argv, const char *flag) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    return false;
}

} // namespace

int run(int argc, char **argv, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/" + c.side).c_str(), c.kiv)->UseRealTime();
        for (const Peer &p : c.peers)
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + p.name).c_str(), p.fn)->UseRealTime();
    }
    std::vector<char *> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=7";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    if (!given(argc, argv, "--benchmark_repetitions")) {
        args.push_back(repetitions);
        if (!given(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleave);
        if (!given(argc, argv, "--benchmark_report_aggregates_only")) args.push_back(aggregatesOnly);
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    // Colour only on a terminal, as the library's own console output does.
    const bool colour = isatty(STDOUT_FILENO) && !given(argc, argv, "--benchmark_color=false");
    RatioReporter reporter(colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(cases);
    if (RUNNING_ON_VALGRIND) std::printf("\ncollected iterations: %lld\n", collectedIterations);
    benchmark::Shutdown();
    return 0;
}

} // namespace kivbench
