// The peak resident set while host threads first ask a fresh CPU runner for its host input
// buffers at once (a server whose first requests arrive together): per round a runner over
// one "identity" op with an input of --mib MiB is built, the process's peak is reset, and
// --threads threads released together each call get_inputs(). Prints per round how far the
// peak rose above the resident set before, in MiB and in sets of the runner's host input
// buffers (one set: --mib MiB), then the median of the rounds.
//
//   first_buffers_bench [--threads 8] [--mib 64] [--rounds 5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpu_runner.h"
#include "platform/os/process_memory.h"
#include "tarq/graph/graph.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

std::unique_ptr<tarq::Attrs> tensor_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

// The kernel's peak resident set starts again from the resident set now.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// How far the peak rose above the resident set before, in bytes, while `threads` threads
// first asked a fresh runner over an input of `mib` MiB for its input buffers at once.
double peak_growth(int threads, int mib) {
  std::unique_ptr<tarq::Graph> graph = tarq::Graph::create("first_buffers");
  tarq::Op* x = graph->add_op("x", "data", tensor_attrs({mib * 256 * 1024}), {});
  tarq::Op* id = graph->add_op("id", "identity", tensor_attrs({mib * 256 * 1024}), {{"input", {x}}});
  tarq::Subgraph* root = graph->get_root_subgraph();
  root->create_children();
  tarq::Subgraph* sg = graph->get_leaf_subgraph(id);
  sg->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
  auto runner = std::make_unique<wesk::cpu::CPURunner>(sg, nullptr);
  const auto before = platform::os::process_memory();
  if (!before || !reset_peak()) {
    std::fprintf(stderr, "no process memory figures\n");
    std::exit(1);
  }
  std::latch start(threads);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&] {
      start.arrive_and_wait();
      if (runner->get_inputs().size() != 1) std::exit(1);
    });
  for (std::thread& t : callers) t.join();
  const auto after = platform::os::process_memory();
  if (!after) std::exit(1);
  return static_cast<double>(after->peak_working_set) - static_cast<double>(before->working_set);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 8, mib = 64, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--threads") {
      threads = v;
    } else if (a == "--mib") {
      mib = v;
    } else if (a == "--rounds") {
      rounds = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::vector<double> growths;
  for (int r = 0; r < rounds; ++r) {
    const double growth = peak_growth(threads, mib);
    growths.push_back(growth);
    std::printf("round %d: peak +%.1f MiB (%.2f sets)\n", r, growth / kMiB, growth / kMiB / mib);
  }
  std::sort(growths.begin(), growths.end());
  const double median = growths[growths.size() / 2];
  std::printf("%d threads, input %d MiB: median peak +%.1f MiB (%.2f sets)\n", threads, mib, median / kMiB,
              median / kMiB / mib);
  return 0;
}
