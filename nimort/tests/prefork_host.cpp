// A pre-fork server over the runtime's C interface, as a host would write one: the process
// loads its models (a subgraph on the CPU backend whose count buffer the worker pool makes,
// one on the emulated device with two slots, a super subgraph), serves requests on several
// threads and keeps serving while it forks workers at random moments. Each worker serves
// requests on threads of its own on the runners it inherited (also ones a parent thread was
// running or had bound at the fork) and on runners of its own, may fork workers of its own,
// destroys some runners (one only by its static destructors at the end), and ends by
// std::exit() or by returning from main. Every output is compared with its reference.
//
//   nimort_prefork_host <root folder holding fmt.so> <report file> <seed>
//
// Each process appends one line "ok <workers it forked>" to the report file at its end
// when every request it served, and every worker it forked, ended right; the status is 0
// then. The test (NimortPreFork) counts the lines.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/prefork_host.h"
#include "capi_fixture_lib.h"
#include "dorv/testing.h"
#include "nimort/nimort.h"

namespace {

constexpr uint32_t kAddN = 64;
constexpr int64_t kAddShape[] = {kAddN};
constexpr int64_t kCopyShape[] = {1, 128};

std::string g_root;
std::string g_report;

// One model of the host, as bytes the runners read in place.
struct Model {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};
Model g_produced_add, g_device_add, g_copy;

enum class Kind { produced_add, device_add, copy };

// A runner of one of the models; made and initialized (bad() where a call failed).
class Runner {
 public:
  explicit Runner(Kind kind) : kind_(kind) {
    nimort_runtime_config_handle config = nullptr;
    if (nimort_runtime_config_create(&config) != 0) return;
    bool made = false;
    if (kind == Kind::copy) {
      made = nimort_super_subgraph_runner_create_from_buffer(g_copy.data, g_copy.size, config, &super_) == 0;
      const uint32_t state[] = {3};
      made = made && nimort_super_subgraph_runner_init(super_) == 0 &&
             nimort_super_subgraph_runner_initialize_state_table(super_, state, 1) == 0;
    } else {
      const bool device = kind == Kind::device_add;
      const Model& model = device ? g_device_add : g_produced_add;
      made = nimort_runtime_config_set_backend(config, device ? NIMORT_BACKEND_DORV : NIMORT_BACKEND_CPU) == 0 &&
             nimort_runtime_config_set_num_runners(config, device ? 2 : 1) == 0 &&
             nimort_runtime_config_set_root_dir(config, g_root.c_str()) == 0 &&
             nimort_subgraph_runner_create_from_buffer(model.data, model.size, "add", nullptr, config, nullptr, &plain_) == 0 &&
             nimort_subgraph_runner_init(plain_) == 0;
    }
    nimort_runtime_config_destroy(config);
    if (!made) {
      std::fprintf(stderr, "prefork host %d: a runner could not be made: %s\n", static_cast<int>(::getpid()),
                   nimort_last_error());
      destroy();
    }
  }
  ~Runner() { destroy(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool bad() const { return plain_ == nullptr && super_ == nullptr; }

  // Destroys the runner now, whoever else still holds this object (a worker's inherited
  // runners are held by its parent's threads too, which are not in the worker).
  void destroy() {
    nimort_subgraph_runner_destroy(plain_);
    nimort_super_subgraph_runner_destroy(super_);
    plain_ = nullptr;
    super_ = nullptr;
  }

  // One request with inputs of `seed`: whether it ran and gave the reference's output.
  bool serve(uint32_t seed) const {
    if (bad()) return false;
    return kind_ == Kind::copy ? copy(seed) : add(seed);
  }

 private:
  bool add(uint32_t seed) const {
    std::vector<float> a(kAddN), b(kAddN), out(kAddN, -1.0f);
    for (uint32_t i = 0; i < kAddN; ++i) {
      a[i] = static_cast<float>((seed * 7 + i * 13) % 101) * 0.75f - 30.0f;
      b[i] = static_cast<float>((seed * 11 + i * 5) % 89) * 1.25f - 50.0f;
    }
    nimort_tensor_handle ta = nullptr, tb = nullptr, to = nullptr;
    bool right = nimort_tensor_create(a.data(), kAddShape, 1, "float32", &ta) == 0 &&
                 nimort_tensor_create(b.data(), kAddShape, 1, "float32", &tb) == 0 &&
                 nimort_tensor_create(out.data(), kAddShape, 1, "float32", &to) == 0 &&
                 nimort_subgraph_runner_bind_input(plain_, 0, ta) == 0 &&
                 nimort_subgraph_runner_bind_input(plain_, 1, tb) == 0 &&
                 nimort_subgraph_runner_bind_output(plain_, 0, to) == 0 && nimort_subgraph_runner_run(plain_) == 0;
    for (uint32_t i = 0; right && i < kAddN; ++i) right = out[i] == nimort_test_add_reference(a[i], b[i]);
    nimort_tensor_destroy(ta);
    nimort_tensor_destroy(tb);
    nimort_tensor_destroy(to);
    return right;
  }

  bool copy(uint32_t seed) const {
    std::vector<uint8_t> in(128), out(128, 0);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    nimort_tensor_handle tin = nullptr, tout = nullptr;
    const bool ran = nimort_tensor_create(in.data(), kCopyShape, 2, "uint8", &tin) == 0 &&
                     nimort_tensor_create(out.data(), kCopyShape, 2, "uint8", &tout) == 0 &&
                     nimort_super_subgraph_runner_bind_input(super_, 0, tin) == 0 &&
                     nimort_super_subgraph_runner_bind_output(super_, 0, tout) == 0 &&
                     nimort_super_subgraph_runner_run(super_) == 0;
    nimort_tensor_destroy(tin);
    nimort_tensor_destroy(tout);
    return ran && out == in;
  }

  Kind kind_;
  nimort_subgraph_runner_handle plain_ = nullptr;
  nimort_super_subgraph_runner_handle super_ = nullptr;
};

// The runners a process serves on: what it inherited and what it made.
using Runners = std::vector<std::shared_ptr<Runner>>;

std::shared_ptr<Runner> make_runner(Kind kind) {
  auto runner = std::make_shared<Runner>(kind);
  return runner->bad() ? nullptr : runner;
}

using brelan_test::RequestThreads;

// Threads serving requests on random runners of `runners`.
RequestThreads* serve_on(const Runners& runners, int count, long requests, unsigned seed) {
  return new RequestThreads(count, requests, seed, [runners](std::mt19937& rng) {
    return runners[rng() % runners.size()]->serve(static_cast<uint32_t>(rng()));
  });
}

// A runner the static destructors destroy, at the process's end.
struct KeptToTheEnd {
  std::shared_ptr<Runner> runner;
} g_kept;

int worker_main(int depth, unsigned seed, Runners inherited);

// A worker: serves on threads of its own over the runners it inherited and runners of its
// own, forks workers of its own while the first level deep, destroys some runners, and
// ends by std::exit() or by returning its status to main.
int worker_main(int depth, unsigned seed, Runners inherited) {
  std::mt19937 rng(seed);
  bool right = true;
  // Runners of its own, among them one of the pool-made model: the pool serves the worker
  // on threads of the worker's.
  Runners own;
  for (const Kind kind : {Kind::produced_add, Kind::copy, Kind::device_add}) {
    if (std::shared_ptr<Runner> made = make_runner(kind)) {
      own.push_back(std::move(made));
    } else {
      right = false;
    }
  }
  Runners all = inherited;
  all.insert(all.end(), own.begin(), own.end());
  RequestThreads* servers = serve_on(all, 2, 20, seed);
  std::vector<pid_t> workers;
  const int forks = depth == 1 ? static_cast<int>(rng() % 3) : 0;
  const int status = brelan_test::fork_workers(
      forks, rng, *servers, workers, [depth, &all](unsigned child) { return worker_main(depth + 1, child, all); });
  if (status >= 0) return status;
  right = servers->finish() && right;
  delete servers;
  // Some inherited runners go now; all of them in every other worker, whose runners then
  // hold the last references to the runtime's worker pool: the last of them, which the
  // static destructors destroy, ends the pool.
  const bool all_go = rng() % 2 == 0;
  for (const std::shared_ptr<Runner>& runner : inherited)
    if (all_go || rng() % 2 == 0) runner->destroy();
  for (const std::shared_ptr<Runner>& runner : own) right = runner->serve(static_cast<uint32_t>(rng())) && right;
  if (!own.empty()) g_kept.runner = own[rng() % own.size()];
  own.clear();
  all.clear();
  right = brelan_test::reap_workers(workers) && right;
  const int end = !right ? 3 : brelan_test::add_report_line(g_report, forks) ? 0 : 4;
  if (rng() % 2 == 0) std::exit(end);
  return end;
}

// The first process: serves on its runners on three threads while it forks workers, in
// rounds; a runner is made and destroyed between rounds.
int serve(unsigned seed) {
  std::mt19937 rng(seed);
  constexpr int kRounds = 4, kWorkersPerRound = 5;
  Runners runners;
  for (const Kind kind : {Kind::produced_add, Kind::device_add, Kind::copy}) {
    std::shared_ptr<Runner> made = make_runner(kind);
    if (!made) return 2;
    runners.push_back(std::move(made));
  }
  bool right = true;
  std::vector<pid_t> workers;
  int forked = 0;
  for (int round = 0; round < kRounds; ++round) {
    RequestThreads* servers = serve_on(runners, 3, 0, seed + static_cast<unsigned>(round));
    const int status = brelan_test::fork_workers(kWorkersPerRound, rng, *servers, workers,
                                                 [&runners](unsigned child) { return worker_main(1, child, runners); });
    if (status >= 0) return status;  // a worker that returned
    forked += kWorkersPerRound;
    right = servers->finish() && right;
    delete servers;
    std::shared_ptr<Runner> passing = make_runner(static_cast<Kind>(round % 3));
    right = passing && passing->serve(static_cast<uint32_t>(round)) && right;
  }
  right = brelan_test::reap_workers(workers) && right;
  return !right ? 3 : brelan_test::add_report_line(g_report, forked) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <root folder holding fmt.so> <report file> <seed>\n", argv[0]);
    return 64;
  }
  g_root = argv[1];
  g_report = argv[2];
  // The pool has workers, and the archive's formatter library may be loaded.
  ::setenv("NIMORT_NUM_THREADS", "4", 1);
  ::setenv("NIMORT_ALLOW_ARCHIVE_NATIVE_CODE", "1", 1);
  dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  if (nimort_test_produced_add_archive(kAddN, &g_produced_add.data, &g_produced_add.size) != 0 ||
      nimort_test_device_add_archive(kAddN, &g_device_add.data, &g_device_add.size) != 0 ||
      nimort_test_copy_archive(&g_copy.data, &g_copy.size) != 0) {
    std::fprintf(stderr, "the fixture's archives cannot be made\n");
    return 65;
  }
  return serve(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
}
