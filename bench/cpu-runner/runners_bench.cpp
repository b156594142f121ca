// Host threads each driving a CPU runner over a copy of its own of a small residual network
// (input 1x28x28x32 NHWC, two blocks of conv2d 3x3 + relu, conv2d 3x3, add, relu, then the
// average pool, flatten and a matmul to 100 classes) at the same time. Runners over
// different graphs share no kernel or buffer, so their jobs run side by side.
//
// Per run mode and host-thread count: inferences per second of all threads together beside
// one thread's, and the process's CPU time (user + system) per inference. Every output
// must have the bits of the first run (mode 0 and 3 give the same); a difference fails.
//
//   runners_bench [--threads 1,8] [--modes 0,3] [--runs N] [--rounds R]
//
// Pinned to as many free cores as threads it shows how the throughput grows with the host
// threads; pinned to fewer cores (e.g. 8 threads on 2) it shows what the four-task mode
// costs in CPU time when more threads are runnable than there are cores.
#include <sys/resource.h>

#include <barrier>
#include <thread>

#include "network_bench.h"

namespace {

using namespace network_bench;

constexpr int kSize = 28;
constexpr int kChannels = 32;
constexpr int kBlocks = 2;
constexpr int kClasses = 100;

struct Copy {
  Network net;
  std::unique_ptr<CPURunner> runner;
  std::vector<wesk::TensorBuffer*> inputs, outputs;
};

std::vector<int> parse_list(const std::string& list) {
  std::vector<int> values;
  for (size_t p = 0; p < list.size();) {
    const size_t q = list.find(',', p);
    values.push_back(std::stoi(list.substr(p, q - p)));
    p = q == std::string::npos ? list.size() : q + 1;
  }
  return values;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void infer(Copy& copy) {
  const auto [job, status] = copy.runner->execute_async(copy.inputs, copy.outputs);
  if (status != 0 || copy.runner->wait(job, 0) != 0) {
    std::fprintf(stderr, "inference failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threads{1, 8}, modes{0, 3};
  int runs = 200, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--threads") {
      threads = parse_list(v);
    } else if (a == "--modes") {
      modes = parse_list(v);
    } else if (a == "--runs") {
      runs = std::stoi(v);
    } else if (a == "--rounds") {
      rounds = std::stoi(v);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const int most = *std::max_element(threads.begin(), threads.end());
  // One copy per thread, each its own graph: the same weights and input, other ops.
  std::vector<std::unique_ptr<Copy>> copies;
  for (int t = 0; t < most; ++t) {
    auto copy = std::make_unique<Copy>();
    copy->net = residual_network("runners_bench", 2026, kSize, kChannels, kBlocks, kClasses);
    copy->runner = std::make_unique<CPURunner>(copy->net.subgraph, nullptr);
    copy->inputs = copy->runner->get_inputs();
    copy->outputs = copy->runner->get_outputs();
    put_floats(copy->inputs.at(0), copy->net.input_values);
    copies.push_back(std::move(copy));
  }
  CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  std::vector<float> reference;
  std::printf("%d inferences per thread and round, median of %d rounds\n", runs, rounds);
  std::printf("%6s %8s %14s %12s %16s\n", "mode", "threads", "inferences/s", "x 1 thread", "CPU ms/inference");
  for (int mode : modes) {
    settings.set_run_mode(mode);
    double first_rate = 0;
    for (int count : threads) {
      std::vector<double> rates, cpu_ms;
      for (int r = 0; r < rounds; ++r) {
        std::barrier start(count + 1);
        std::vector<std::thread> hosts;
        std::atomic<int> wrong{0};
        for (int t = 0; t < count; ++t)
          hosts.emplace_back([&, t] {
            Copy& copy = *copies[static_cast<size_t>(t)];
            infer(copy);  // warm
            start.arrive_and_wait();
            for (int i = 0; i < runs; ++i) infer(copy);
            const std::vector<float> out = get_floats(copy.outputs.at(0), kClasses);
            if (!reference.empty() && std::memcmp(out.data(), reference.data(), sizeof(float) * kClasses) != 0)
              ++wrong;
          });
        start.arrive_and_wait();
        const double cpu0 = cpu_seconds();
        const std::int64_t t0 = steady_now_ns();
        for (std::thread& host : hosts) host.join();
        const double seconds = (steady_now_ns() - t0) * 1e-9;
        const double cpu = cpu_seconds() - cpu0;
        if (wrong.load() != 0) {
          std::fprintf(stderr, "mode %d, %d threads: an output differs from the first run's\n", mode, count);
          return 1;
        }
        if (reference.empty()) reference = get_floats(copies[0]->outputs.at(0), kClasses);
        const double inferences = static_cast<double>(count) * runs;
        rates.push_back(inferences / seconds);
        cpu_ms.push_back(cpu * 1e3 / inferences);
      }
      const double rate = median(rates);
      if (first_rate == 0) first_rate = rate;
      std::printf("%6d %8d %14.1f %12.2f %16.3f\n", mode, count, rate, rate / first_rate, median(cpu_ms));
    }
  }
  return 0;
}
