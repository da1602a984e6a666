// Console output of a benchmark program that measures against a peer in the
// same run: a run whose name holds the peer's marker sets the yardstick for
// the runs of its group after it, and each of those gets one counter with its
// ratio to the peer.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelto::bench {

class PeerRatioReporter : public benchmark::ConsoleReporter {
 public:
  // by_argument: runs are grouped by the part of their name from the first
  // '/' (the benchmark's arguments), else all runs form one group.
  // peer_over_run: the counter is peer time / run time (a share of the peer's
  // speed), else run time / peer time.
  PeerRatioReporter(std::string peer_marker, std::string counter, bool by_argument, bool peer_over_run)
      : peer_marker_(std::move(peer_marker)),
        counter_(std::move(counter)),
        by_argument_(by_argument),
        peer_over_run_(peer_over_run) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> copy = runs;
    for (Run& run : copy) {
      const std::string name = run.benchmark_name();
      const size_t slash = by_argument_ ? name.find('/') : std::string::npos;
      const std::string group = slash == std::string::npos ? std::string() : name.substr(slash);
      const double ns = run.GetAdjustedRealTime();
      if (name.find(peer_marker_) != std::string::npos) {
        peer_ns_[group] = ns;
      } else if (auto it = peer_ns_.find(group); it != peer_ns_.end() && it->second > 0 && ns > 0) {
        run.counters[counter_] = benchmark::Counter(peer_over_run_ ? it->second / ns : ns / it->second);
      }
    }
    ConsoleReporter::ReportRuns(copy);
  }

 private:
  std::string peer_marker_;                 // part of the peer run's name
  std::string counter_;                     // name of the ratio counter
  bool by_argument_;                        // group runs by their arguments
  bool peer_over_run_;                      // direction of the ratio
  std::map<std::string, double> peer_ns_;   // time of the latest peer run per group
};

// The main function of such a program.
inline int RunWithReporter(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelto::bench
