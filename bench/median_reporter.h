// Console reporter that also keeps the median real time of every repeated run, keyed by the
// run's name (with "/args" when it has arguments), for the ratio tables the programs print.
#ifndef TARN_BENCH_MEDIAN_REPORTER_H_
#define TARN_BENCH_MEDIAN_REPORTER_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tarn::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        const std::string& args = r.run_name.args;
        medians[r.run_name.function_name + (args.empty() ? "" : "/" + args)] =
            r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

// Runs the registered benchmarks, nine repetitions each reported as aggregates, the repetitions
// of all of them in random order so a machine that slows down or speeds up midway weighs on
// ours and the peers alike (flags given on the command line still win), and returns the
// medians.
inline std::map<std::string, double> RunWithMedians(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  args.insert(args.begin() + 1, "--benchmark_repetitions=9");
  args.insert(args.begin() + 2, "--benchmark_report_aggregates_only=true");
  args.insert(args.begin() + 3, "--benchmark_enable_random_interleaving=true");
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  int cargc = static_cast<int>(cargs.size());
  benchmark::Initialize(&cargc, cargs.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter.medians;
}

}  // namespace tarn::bench

#endif  // TARN_BENCH_MEDIAN_REPORTER_H_
