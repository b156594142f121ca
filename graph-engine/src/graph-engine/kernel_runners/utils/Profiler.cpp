/*
 * Gathers durations in nanoseconds and reports them as one log line in microseconds. A Scope reads
 * the steady clock when built and again when destroyed, then passes the difference to record(),
 * which appends it to samples_. The Profiler's destructor logs the summary, so every Scope must
 * end before its Profiler does. The append takes no lock, so callers must not record into one
 * Profiler from several threads at once.
 */
#include "graph-engine/kernel_runners/utils/Profiler.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <iomanip>
#include <numeric>
#include <sstream>

#include "graph-engine/settings.hpp"

namespace {

constexpr size_t kReservedSamples = 256;

}  // namespace

Profiler::Scope::Scope(Profiler* profiler) : profiler_(profiler) {
  // With a null profiler the clock is not read, and the destructor returns before it would use
  // start_.
  if (profiler_ != nullptr) start_ = std::chrono::steady_clock::now();
}

Profiler::Scope::~Scope() {
  if (profiler_ == nullptr) return;
  profiler_->record(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
}

Profiler::Profiler(std::string name, bool enabled, std::string tag)
    : name_(std::move(name)), tag_(std::move(tag)), enabled_(enabled) {
  // Spares the first 256 samples a reallocation between timings.
  if (enabled_) samples_.reserve(kReservedSamples);
}

Profiler::~Profiler() {
  if (enabled_ && !samples_.empty()) print_summary();
}

void Profiler::record(std::int64_t duration_ns) { samples_.push_back(duration_ns); }

std::string Profiler::summary_line() const {
  if (samples_.empty()) return {};
  // Sorting a copy leaves samples_ in recording order.
  std::vector<std::int64_t> sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  const size_t count = sorted.size();
  const auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  const double sum = std::accumulate(sorted.begin(), sorted.end(), 0.0,
                                     [](double acc, std::int64_t ns) { return acc + static_cast<double>(ns); });
  const double first = us(sorted.front());
  const double avg = sum / static_cast<double>(count) / 1000.0;
  // Integer division picks an existing sample without interpolation: 10 samples give index 5 for
  // p50 and index 9 for p90 and p95.
  const double p50 = us(sorted[count * 50 / 100]);
  const double p90 = us(sorted[count * 90 / 100]);
  const double p95 = us(sorted[std::min(count * 95 / 100, count - 1)]);

  std::ostringstream line;
  line << std::fixed << std::setprecision(3) << "[" << tag_ << " PROFILING]" << "  name=" << std::left << std::setw(44)
       << name_ << std::right << "  count=" << std::setw(6) << count;
  const std::pair<const char*, double> values[] = {
      {"  first=", first}, {"  avg=", avg}, {"  p50=", p50}, {"  p90=", p90}, {"  p95=", p95}};
  for (const auto& [label, value] : values) line << label << std::setw(10) << value << "us";
  return line.str();
}

void Profiler::print_summary() {
  // The setting silences only the log; samples are still collected.
  if (samples_.empty() || GraphEngine::ENABLE_GRAPH_ENGINE_PROFILING == 0) return;
  LOG(INFO) << summary_line();
}
