// The task split's own cost beside its work. Splits of one to four tasks, each task busy for
// a fixed time, with a serial gap between splits as an inference has between its ops:
//   - the time from a split's start to each task's start ("start"), from each task's end to
//     the split's end ("end"), and the split's time beyond its work ("over"): medians and
//     90th percentiles over the splits, in microseconds;
//   - the wake-ups through the kernel (the process's voluntary context switches) per split.
// Then inferences of several splits with gaps, as a runner's job drives them (inside a
// SplitRun) and as bare kernel calls do (without one): time and wake-ups per inference.
//
//   split_bench [--splits N] [--work-us W] [--gaps 0,20,200] [--inferences I] [--ops S]
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  split_costs(o);
  inference_costs(o);
  return 0;
}
