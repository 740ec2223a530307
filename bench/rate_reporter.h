#ifndef TILTARA_BENCH_RATE_REPORTER_H_
#define TILTARA_BENCH_RATE_REPORTER_H_

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The console report, keeping each run's bytes per second; `summary` prints the ratio lines
// from them once every benchmark has run.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  using Rates = std::map<std::string, double>;
  explicit RateReporter(std::function<void(Rates&)> summary) : summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    summary_(rate_);
  }

 private:
  std::function<void(Rates&)> summary_;
  Rates rate_;
};

}  // namespace bench

#endif  // TILTARA_BENCH_RATE_REPORTER_H_
