#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tarq/export.h"

// Durations of one named activity (a tensor's pad, a kernel's run), in steady-clock
// nanoseconds in the order recorded. An enabled profiler with samples prints its summary
// once, when it is destroyed. Not locked: its scopes close on one thread at a time.
class BRELAN_EXPORT Profiler {
 public:
  // Times one stretch of work into a profiler (none: nothing is recorded).
  class BRELAN_EXPORT Scope {
   public:
    explicit Scope(Profiler* profiler);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Profiler* profiler_;
    std::chrono::steady_clock::time_point start_;
  };

  // An enabled profiler reserves room for 256 samples.
  Profiler(std::string name, bool enabled, std::string tag);
  ~Profiler();

  void record(std::int64_t duration_ns);
  const std::vector<std::int64_t>& samples() const { return samples_; }

  // "[<tag> PROFILING]  name=<name, 44 left>  count=<6>  first=<10>us  avg=...us
  // p50=...us  p90=...us  p95=...us" in microseconds with 3 decimals; "" without
  // samples.
  std::string summary_line() const;
  // Logs summary_line() at INFO when ENABLE_GRAPH_ENGINE_PROFILING is on and there are
  // samples.
  void print_summary();

 private:
  std::string name_;
  std::string tag_;
  bool enabled_;
  std::vector<std::int64_t> samples_;
};
