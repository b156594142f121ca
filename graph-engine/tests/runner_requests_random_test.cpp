// One runner of each kind that shares its jobs' state (a KVU kernel runner, an inline and an
// asynchronous graph runner) serving request threads at random, against a plain model:
// execute_async + wait, execute_and_wait and run, with and without time limits, on a device
// slowed at random, beside a thread that builds, uses and destroys runners of its own. The
// model checks that every answered request holds its own bytes, that a request's buffers
// are never written (nor its input read) after the runner said they were free again, that a
// timed-out request's output holds its own bytes or is untouched, and that every job id
// comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph_engine_test/host_memory.hpp"
#include "guarded_bytes.hpp"
#include "request_fixtures.hpp"
#include "test_util.hpp"

namespace graph_engine_test {
namespace {

using Buffers = std::vector<wesk::TensorBuffer*>;

constexpr std::int8_t kReused = 0x5A;

// A request on memory of its own that faults once freed: a job that reads or writes it
// after that ends the test.
class GuardedRequest {
 public:
  // `added`: what the runner adds to each byte.
  GuardedRequest(const tarq::Tensor* input, const tarq::Tensor* output, std::uint32_t seed, int added)
      : in_memory_(std::make_unique<GuardedBytes>(kCopyBytes)),
        out_memory_(std::make_unique<GuardedBytes>(kCopyBytes)),
        in_(input, in_memory_->data(), kCopyBytes),
        out_(output, out_memory_->data(), kCopyBytes),
        want_(request_bytes(seed)) {
    std::memcpy(in_memory_->data(), want_.data(), kCopyBytes);
    for (std::int8_t& b : want_) b = static_cast<std::int8_t>(b + added);
    out_memory_->fill(0);
  }

  Buffers inputs() { return {&in_}; }
  Buffers outputs() { return {&out_}; }
  bool answered() const { return std::memcmp(out_memory_->data(), want_.data(), kCopyBytes) == 0; }
  // What a job that timed out may leave: its own bytes, or nothing.
  bool answered_or_untouched() const {
    return answered() || std::all_of(out_memory_->data(), out_memory_->data() + kCopyBytes,
                                     [](std::uint8_t b) { return b == 0; });
  }
  // The caller takes the buffers back: frees them, or writes them anew.
  void take_back(bool free_memory) {
    if (free_memory) {
      in_memory_.reset();
      out_memory_.reset();
      return;
    }
    in_memory_->fill(static_cast<std::uint8_t>(kReused));
    out_memory_->fill(static_cast<std::uint8_t>(kReused));
    reused_ = true;
  }
  // Whether nothing wrote the buffers since they were written anew.
  bool still_as_reused() const {
    if (!reused_) return true;
    const auto all = [](const GuardedBytes& m) {
      return std::all_of(m.data(), m.data() + kCopyBytes, [](std::uint8_t b) { return b == std::uint8_t{kReused}; });
    };
    return all(*in_memory_) && all(*out_memory_);
  }

 private:
  std::unique_ptr<GuardedBytes> in_memory_;
  std::unique_ptr<GuardedBytes> out_memory_;
  ViewBuffer in_;
  ViewBuffer out_;
  std::vector<std::int8_t> want_;
  bool reused_ = false;
};

using RequestPtr = std::shared_ptr<GuardedRequest>;

// What the model keeps and counts, for all threads.
struct Model {
  std::mutex mutex;
  // The order of time-outs and starts of jobs, across threads.
  std::atomic<std::uint64_t> clock{0};
  std::vector<RequestPtr> reused;
  int wrong = 0;
  int failed = 0;
  int torn = 0;
  int timed_out = 0;
  std::string first_error;

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    ++failed;
    if (first_error.empty()) first_error = what;
  }
  void count_wrong() {
    std::lock_guard<std::mutex> lock(mutex);
    ++wrong;
  }
};

// One runner under test, through its entry points, and the requests of it that timed out
// whose buffers it has not said are free yet.
struct Target {
  std::string name;
  std::function<const tarq::Tensor*(bool input)> tensor;
  std::function<std::uint32_t(const Buffers&, const Buffers&)> start;
  std::function<void(std::uint32_t, int)> wait;
  std::function<void(const Buffers&, const Buffers&, int)> execute_and_wait;
  std::function<void(const Buffers&, const Buffers&)> run;
  std::function<void()> wait_for_timed_out;
  // Jobs go to the engine (else they run inline and never time out).
  bool asynchronous = true;
  // What the runner adds to each byte.
  int added = 0;

  struct Pending {
    RequestPtr request;
    std::uint64_t timed_out_at;
  };
  std::mutex mutex;
  std::vector<Pending> pending;

  void add_pending(RequestPtr request, Model& model) {
    const std::uint64_t at = model.clock.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    pending.push_back({std::move(request), at});
  }
  // The runner said: the buffers of the requests that timed out before `moment` are free.
  void free_before(std::uint64_t moment, Model& model, std::minstd_rand& random) {
    std::vector<Pending> freed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto keep = std::stable_partition(pending.begin(), pending.end(),
                                        [moment](const Pending& p) { return p.timed_out_at >= moment; });
      freed.assign(keep, pending.end());
      pending.erase(keep, pending.end());
    }
    for (Pending& p : freed) {
      if (!p.request->answered_or_untouched()) {
        std::lock_guard<std::mutex> lock(model.mutex);
        ++model.torn;
      }
      const bool free_memory = random() % 2 == 0;
      p.request->take_back(free_memory);
      if (!free_memory) {
        std::lock_guard<std::mutex> lock(model.mutex);
        model.reused.push_back(p.request);
      }
    }
  }
};

// One request of a thread on `target`, by an entry point picked at random.
void serve_one(Target& target, Model& model, std::minstd_rand& random, std::uint32_t seed) {
  auto request = std::make_shared<GuardedRequest>(target.tensor(true), target.tensor(false), seed, target.added);
  const int limit = 1 << (random() % 4);  // 1 to 8 ms
  const std::uint64_t started_at = model.clock.fetch_add(1);
  // A job of the runner started after `started_at` was collected: the time-outs before it
  // are over.
  const auto collected = [&] {
    if (!request->answered()) model.count_wrong();
    if (target.asynchronous) target.free_before(started_at, model, random);
  };
  try {
    switch (random() % (target.asynchronous ? 6 : 3)) {
      case 0:
        target.wait(target.start(request->inputs(), request->outputs()), brelan_test::kHangGuardMs);
        collected();
        break;
      case 1:
        target.execute_and_wait(request->inputs(), request->outputs(), brelan_test::kHangGuardMs);
        collected();
        break;
      case 2:
        target.run(request->inputs(), request->outputs());
        if (!request->answered()) model.count_wrong();
        break;
      case 3:
      case 4:
        try {
          target.execute_and_wait(request->inputs(), request->outputs(), limit);
          collected();
        } catch (const EngineTimeoutError&) {
          {
            std::lock_guard<std::mutex> lock(model.mutex);
            ++model.timed_out;
          }
          target.add_pending(request, model);
        }
        break;
      default: {
        // A plain wait that times out keeps the job: the next wait collects it.
        const std::uint32_t id = target.start(request->inputs(), request->outputs());
        try {
          target.wait(id, limit);
        } catch (const EngineTimeoutError&) {
          target.wait(id, brelan_test::kHangGuardMs);
        }
        collected();
        break;
      }
    }
  } catch (const std::exception& e) {
    model.fail(target.name + ": " + e.what());
  }
}

class RunnerRequestsRandomTest : public KvuRunTest {
 protected:
  void SetUp() override {
    KvuRunTest::SetUp();
    KernelRunnerFactory::register_builtin_creators();
    device_.install();
  }

  static std::unique_ptr<tarq::Attrs> graph_attrs(bool async) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("kupabin_raw_data", kvu_kupabin());
    if (async) attrs->set_attr("async_exec", true);
    return attrs;
  }

  template <typename Runner>
  static void bind(Target& target, Runner& runner, bool asynchronous, int added) {
    target.tensor = [&runner](bool input) {
      return input ? runner.get_input_tensors()[0] : runner.get_output_tensors()[0];
    };
    target.start = [&runner](const Buffers& in, const Buffers& out) { return runner.execute_async(in, out).first; };
    target.wait = [&runner](std::uint32_t id, int limit) { runner.wait(id, limit); };
    target.execute_and_wait = [&runner](const Buffers& in, const Buffers& out, int limit) {
      runner.execute_and_wait(in, out, limit);
    };
    target.run = [&runner](const Buffers& in, const Buffers& out) { runner.run(in, out); };
    target.wait_for_timed_out = [&runner] { runner.wait_for_timed_out_jobs(); };
    target.asynchronous = asynchronous;
    target.added = added;
  }

  CopyDevice device_;
  ScopedEnv no_hang_{"ZOLT_DISABLE_ML_DEBUG_HANG", "1"};
};

TEST_F(RunnerRequestsRandomTest, RequestThreadsOnSharedRunnersAgainstAModel) {
  constexpr int kThreads = 4;
  constexpr int kRequests = 100;
  // The graph runners' jobs run the KVU child, then add one in a second kernel runner.
  auto g = make_copy_then_plus_one_graph();
  Engine engine(3);
  const std::size_t process_ids_before = Engine::instance()->ids_in_use();
  Model model;
  // The device is slow at random: one run in three takes up to 6 ms.
  device_.set_max_delay_us(6000, 3);

  auto kvu_attributes = kvu_attrs(g->npu);
  KvuKernelRunner kvu(&engine, g->npu, kvu_attributes.get());
  auto inline_attributes = graph_attrs(false);
  GraphRunner inline_graph(g->builder.root(), inline_attributes.get(), false);
  auto async_attributes = graph_attrs(true);
  GraphRunner async_graph(g->builder.root(), async_attributes.get(), false);
  std::vector<std::unique_ptr<Target>> targets;
  for (int k = 0; k < 3; ++k) targets.push_back(std::make_unique<Target>());
  targets[0]->name = "KVU kernel runner";
  bind(*targets[0], kvu, true, 0);
  targets[1]->name = "inline graph runner";
  bind(*targets[1], inline_graph, false, 1);
  targets[2]->name = "asynchronous graph runner";
  bind(*targets[2], async_graph, true, 1);

  std::atomic<bool> serving{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t) * 104729u + 17u);
      for (int k = 0; k < kRequests; ++k) {
        Target& target = *targets[random() % targets.size()];
        if (random() % 10 == 0 && target.asynchronous) {
          // The runner says which time-outs are over.
          const std::uint64_t before = model.clock.fetch_add(1);
          target.wait_for_timed_out();
          target.free_before(before, model, random);
          continue;
        }
        serve_one(target, model, random, static_cast<std::uint32_t>((t + 1) * 100000 + k));
      }
    });
  }
  // Runners built, used and destroyed beside them; a destroyed runner's time-outs are over.
  std::thread builder([&] {
    std::minstd_rand random(99);
    for (int round = 0; serving.load() && round < 40; ++round) {
      Target target;
      target.name = "runner built beside";
      std::unique_ptr<tarq::Attrs> attrs;
      std::unique_ptr<KvuKernelRunner> own_kvu;
      std::unique_ptr<GraphRunner> own_graph;
      switch (round % 3) {
        case 0:
          attrs = kvu_attrs(g->npu);
          own_kvu = std::make_unique<KvuKernelRunner>(&engine, g->npu, attrs.get());
          bind(target, *own_kvu, true, 0);
          break;
        default:
          attrs = graph_attrs(round % 3 == 1);
          own_graph = std::make_unique<GraphRunner>(g->builder.root(), attrs.get(), false);
          bind(target, *own_graph, round % 3 == 1, 1);
          break;
      }
      for (int k = 0; k < 3; ++k) serve_one(target, model, random, static_cast<std::uint32_t>(900000 + round * 10 + k));
      own_kvu.reset();
      own_graph.reset();
      target.free_before(model.clock.fetch_add(1), model, random);
    }
  });
  for (std::thread& thread : threads) thread.join();
  serving = false;
  builder.join();
  device_.set_max_delay_us(0);
  for (auto& target : targets) {
    const std::uint64_t before = model.clock.fetch_add(1);
    target->wait_for_timed_out();
    std::minstd_rand random(5);
    target->free_before(before, model, random);
  }
  // More jobs after the last take-back: none of the old ones may write there now.
  for (auto& target : targets) {
    std::minstd_rand random(6);
    for (int k = 0; k < 3; ++k) serve_one(*target, model, random, static_cast<std::uint32_t>(990000 + k));
  }
  int overwritten = 0;
  for (const RequestPtr& request : model.reused) overwritten += request->still_as_reused() ? 0 : 1;

  EXPECT_EQ(model.failed, 0) << model.first_error;
  EXPECT_EQ(model.wrong, 0);
  EXPECT_EQ(model.torn, 0);
  EXPECT_EQ(overwritten, 0);
  EXPECT_TRUE(brelan_test::eventually([&] { return engine.ids_in_use() == 0; })) << engine.ids_in_use();
  EXPECT_TRUE(brelan_test::eventually([&] { return Engine::instance()->ids_in_use() == process_ids_before; }))
      << Engine::instance()->ids_in_use() << " ids in use, " << process_ids_before << " before";
  std::printf("%d requests timed out, %zu taken back and written anew\n", model.timed_out, model.reused.size());
}

}  // namespace
}  // namespace graph_engine_test
