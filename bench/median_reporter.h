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

}  // namespace tarn::bench

#endif  // TARN_BENCH_MEDIAN_REPORTER_H_
