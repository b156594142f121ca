// The task split's own cost beside its work. Splits of one to four tasks, each task busy for
// a fixed time, with a serial gap between splits as an inference has between its ops:
//   - the time from a split's start to each task's start ("start"), from each task's end to
//     the split's end ("end"), and the split's time beyond its work ("over"): medians and
//     90th percentiles over the splits, in microseconds;
//   - the wake-ups through the kernel (the process's voluntary context switches) per split.
// Then inferences of several splits with gaps, as a runner's job drives them (inside a
// SplitRun) and as bare kernel calls do (without one): time and wake-ups per inference.
// Then, as Google Benchmark counters, how often the pool's workers slept between the splits
// of an inference and outside one (BM_WorkerWakeUpsPerSplit).
//
//   split_bench [--splits N] [--work-us W] [--gaps 0,20,200] [--inferences I] [--ops S]
//               [--tables 0] [--benchmark_...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_split.h"
#include "cpu_util.h"

using namespace wesk::cpu;

namespace {

struct Options {
  int splits = 2000;
  double work_us = 20;
  std::vector<double> gaps_us{0, 20, 200};
  int inferences = 300;
  int ops = 20;
  bool tables = true;
};

std::vector<double> parse_list(const std::string& list) {
  std::vector<double> values;
  for (size_t p = 0; p < list.size();) {
    const size_t q = list.find(',', p);
    values.push_back(std::stod(list.substr(p, q - p)));
    p = q == std::string::npos ? list.size() : q + 1;
  }
  return values;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      std::exit(2);
    }
    const std::string v = argv[++i];
    if (a == "--splits") {
      o.splits = std::stoi(v);
    } else if (a == "--work-us") {
      o.work_us = std::stod(v);
    } else if (a == "--gaps") {
      o.gaps_us = parse_list(v);
    } else if (a == "--inferences") {
      o.inferences = std::stoi(v);
    } else if (a == "--ops") {
      o.ops = std::stoi(v);
    } else if (a == "--tables") {
      o.tables = std::stoi(v) != 0;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

// Busy until `ns` nanoseconds after `from`: work that takes its time wherever it runs.
void busy_until(std::int64_t from, double ns) {
  while (static_cast<double>(steady_now_ns() - from) < ns) {
  }
}

long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5));
  return values[at];
}

// One split of `tasks` tasks of `work_ns` each: the times of its start, of each task's start
// and end, and of its end.
struct SplitTimes {
  std::int64_t start = 0, end = 0;
  std::vector<std::int64_t> task_start, task_end;
};

void timed_split(int tasks, double work_ns, SplitTimes& t) {
  t.task_start.assign(static_cast<size_t>(tasks), 0);
  t.task_end.assign(static_cast<size_t>(tasks), 0);
  t.start = steady_now_ns();
  run_task_list(tasks, [&t, work_ns](std::int64_t i) {
    const std::int64_t begin = steady_now_ns();
    t.task_start[static_cast<size_t>(i)] = begin;
    busy_until(begin, work_ns);
    t.task_end[static_cast<size_t>(i)] = steady_now_ns();
  });
  t.end = steady_now_ns();
}

void split_costs(const Options& o) {
  std::printf("splits of 1 to 4 tasks, each busy %.0f us, %d splits per row; times in us (median / 90th "
              "percentile)\n",
              o.work_us, o.splits);
  std::printf("%5s %7s %15s %15s %15s %15s %15s %15s %10s\n", "tasks", "gap us", "over", "start task 1",
              "start task 2", "start task 3", "end first", "end last", "wake/split");
  const double work_ns = o.work_us * 1e3;
  for (double gap_us : o.gaps_us) {
    for (int tasks = 1; tasks <= get_thread_num(); ++tasks) {
      SplitTimes t;
      for (int warm = 0; warm < 50; ++warm) timed_split(tasks, work_ns, t);
      std::vector<double> over, end_first, end_last;
      std::vector<std::vector<double>> start(static_cast<size_t>(tasks));
      const long switches = voluntary_switches();
      for (int s = 0; s < o.splits; ++s) {
        busy_until(steady_now_ns(), gap_us * 1e3);
        timed_split(tasks, work_ns, t);
        over.push_back(static_cast<double>(t.end - t.start) * 1e-3 - o.work_us);
        for (int k = 0; k < tasks; ++k)
          start[static_cast<size_t>(k)].push_back(static_cast<double>(t.task_start[static_cast<size_t>(k)] - t.start) * 1e-3);
        const auto [first, last] = std::minmax_element(t.task_end.begin(), t.task_end.end());
        end_first.push_back(static_cast<double>(t.end - *first) * 1e-3);
        end_last.push_back(static_cast<double>(t.end - *last) * 1e-3);
      }
      const double wakes = static_cast<double>(voluntary_switches() - switches) / o.splits;
      auto cell = [](const std::vector<double>& v) {
        char text[32];
        if (v.empty())
          std::snprintf(text, sizeof(text), "-");
        else
          std::snprintf(text, sizeof(text), "%.2f / %.2f", quantile(v, 0.5), quantile(v, 0.9));
        return std::string(text);
      };
      std::printf("%5d %7.0f %15s %15s %15s %15s %15s %15s %10.2f\n", tasks, gap_us, cell(over).c_str(),
                  cell(tasks > 1 ? start[1] : std::vector<double>{}).c_str(),
                  cell(tasks > 2 ? start[2] : std::vector<double>{}).c_str(),
                  cell(tasks > 3 ? start[3] : std::vector<double>{}).c_str(), cell(end_first).c_str(),
                  cell(end_last).c_str(), wakes);
    }
  }
}

// Inferences of `ops` four-task splits with a gap before each, as a runner's job runs them
// (in a SplitRun) or as bare kernel calls do.
void inference_costs(const Options& o) {
  std::printf("\ninferences of %d four-task splits (each task busy %.0f us) with a gap before each; %d "
              "inferences per row\n",
              o.ops, o.work_us, o.inferences);
  std::printf("%7s %10s %14s %14s %16s\n", "gap us", "in a run", "ms/inference", "over ms", "wake/inference");
  const double work_ns = o.work_us * 1e3;
  for (double gap_us : o.gaps_us) {
    for (bool in_run : {false, true}) {
      auto infer = [&] {
        auto body = [&] {
          for (int op = 0; op < o.ops; ++op) {
            busy_until(steady_now_ns(), gap_us * 1e3);
            run_task_list(get_thread_num(), [work_ns](std::int64_t) { busy_until(steady_now_ns(), work_ns); });
          }
        };
        if (!in_run) return body();
        SplitRun run;
        body();
      };
      for (int warm = 0; warm < 5; ++warm) infer();
      std::vector<double> ms;
      const long switches = voluntary_switches();
      for (int i = 0; i < o.inferences; ++i) {
        const std::int64_t t0 = steady_now_ns();
        infer();
        ms.push_back(static_cast<double>(steady_now_ns() - t0) * 1e-6);
      }
      const double wakes = static_cast<double>(voluntary_switches() - switches) / o.inferences;
      const double ideal_ms = o.ops * (gap_us + o.work_us) * 1e-3;
      std::printf("%7.0f %10s %14.3f %14.3f %16.2f\n", gap_us, in_run ? "yes" : "no", quantile(ms, 0.5),
                  quantile(ms, 0.5) - ideal_ms, wakes);
    }
  }
}

// The context switches of the pool's workers (this process's "cpu-split-" threads) so far:
// voluntary ones, each a sleep in the kernel that a wake-up ends, and involuntary ones, where
// the worker lost its core to another thread.
struct Switches {
  long sleeps = 0;
  long lost = 0;
};
std::map<pid_t, Switches> worker_switches() {
  std::map<pid_t, Switches> workers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("cpu-split-", 0) != 0) continue;
    std::ifstream status(entry.path() / "status");
    Switches& s = workers[static_cast<pid_t>(std::stol(entry.path().filename().string()))];
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.sleeps = std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.lost = std::stol(line.substr(27));
    }
  }
  return workers;
}

// Splits of get_thread_num() empty tasks, each after a pause of pause_us that the caller
// spends busy (an op between two splits), with a SplitRun open across all of them or not.
// The pause is longer than the workers' spin outside an inference and shorter than the one
// inside, so in a run on free cores the workers find each split awake (few wake-ups per
// split) and outside one they sleep before each. Where the machine has fewer free cores than
// the pool has threads, workers that find their core wanted sleep on purpose: then the
// wake-ups rise and lost_cores_per_split shows why. Counters per split: the wake-ups of all
// workers, of the worker that slept most, the workers' lost cores, and the tasks the workers
// ran (the caller takes the tasks of workers that stay asleep, whose wake-ups then stay few).
void BM_WorkerWakeUpsPerSplit(benchmark::State& state) {
  const bool in_run = state.range(0) != 0;
  const double pause_ns = static_cast<double>(state.range(1)) * 1e3;
  const int tasks = get_thread_num();
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<long> worker_tasks{0};
  auto split = [&] {
    run_task_list(tasks, [&](std::int64_t) {
      if (std::this_thread::get_id() != caller) worker_tasks.fetch_add(1, std::memory_order_relaxed);
    });
  };
  split();  // the pool runs
  std::optional<SplitRun> run;
  if (in_run) run.emplace();
  split();
  worker_tasks = 0;
  const std::map<pid_t, Switches> before = worker_switches();
  for (auto _ : state) {
    busy_until(steady_now_ns(), pause_ns);
    split();
  }
  const std::map<pid_t, Switches> after = worker_switches();
  run.reset();
  long all = 0, most = 0, lost = 0;
  for (const auto& [thread, now] : after) {
    const auto was = before.find(thread);
    if (was == before.end()) continue;
    const long sleeps = now.sleeps - was->second.sleeps;
    all += sleeps;
    most = std::max(most, sleeps);
    lost += now.lost - was->second.lost;
  }
  using benchmark::Counter;
  state.counters["wakeups_per_split"] = Counter(static_cast<double>(all), Counter::kAvgIterations);
  state.counters["most_worker_wakeups_per_split"] = Counter(static_cast<double>(most), Counter::kAvgIterations);
  state.counters["lost_cores_per_split"] = Counter(static_cast<double>(lost), Counter::kAvgIterations);
  state.counters["worker_tasks_per_split"] =
      Counter(static_cast<double>(worker_tasks.load()), Counter::kAvgIterations);
}
BENCHMARK(BM_WorkerWakeUpsPerSplit)
    ->ArgNames({"in_run", "pause_us"})
    ->Args({1, 300})
    ->Args({0, 300})
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Google Benchmark takes its own flags (--benchmark_filter, ...) out of argv first.
  benchmark::Initialize(&argc, argv);
  const Options o = parse(argc, argv);
  if (o.tables) {
    split_costs(o);
    inference_costs(o);
    std::printf("\n");
    std::fflush(stdout);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
