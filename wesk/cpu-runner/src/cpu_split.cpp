#include "cpu_split.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "cpu_util.h"

namespace wesk::cpu {

namespace {

const int kThreadNum = 4;

// Starts one task per range, in order, waits for all and rethrows the first failure.
void run_ranges(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, const TaskBody& body) {
  std::vector<std::future<void>> futures;
  futures.reserve(ranges.size());
  for (const auto& [begin, end] : ranges)
    futures.push_back(std::async(std::launch::async, [&body, begin = begin, end = end] { body(begin, end); }));
  std::exception_ptr failure;
  for (auto& future : futures) {
    try {
      future.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

int get_thread_num() { return kThreadNum; }

// A plain split is the pixel split of one-channel pixels.
void run_tasks(std::int64_t total, int tasks, const TaskBody& body) { run_pixel_tasks(total, 1, tasks, body); }

void run_tasks(std::int64_t total, const TaskBody& body) { run_tasks(total, get_thread_num(), body); }

int log_task_num() {
  const int threads = get_thread_num();
  return threads == 1 ? 1 : static_cast<int>(std::ceil(std::log(static_cast<double>(threads))));
}

void run_pixel_tasks(std::int64_t pixels, std::int64_t channels, int tasks, const TaskBody& body) {
  CHECK(tasks >= 1) << ", " << tasks << " < 1";
  pixels = std::max<std::int64_t>(pixels, 0);
  const std::int64_t total = channels > 0 ? pixels * channels : 0;
  const std::int64_t chunk = ceil_div(total, tasks);
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (int t = 0; t < tasks; ++t) {
    if (total == 0) {
      ranges.emplace_back(0, 0);
      continue;
    }
    // Pixels whose first element p * channels lies in [t * chunk, (t + 1) * chunk).
    const std::int64_t begin = std::min(pixels, ceil_div(t * chunk, channels));
    const std::int64_t end = std::min(pixels, ceil_div((t + 1) * chunk, channels));
    ranges.emplace_back(begin, std::max(begin, end));
  }
  run_ranges(ranges, body);
}

bool run_mode_splits(int run_mode) { return run_mode == 1 || run_mode == 3; }

void run_split(std::int64_t total, const TaskBody& body, int tasks) {
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode())) return run_tasks(total, tasks, body);
  body(0, std::max<std::int64_t>(total, 0));
}

}  // namespace wesk::cpu
