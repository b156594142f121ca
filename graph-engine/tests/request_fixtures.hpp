#pragma once

// Fixtures of the tests of one runner serving several request threads: a device kernel that
// copies the input region of the patched packet into its output region, which a test can
// hold at a gate, slow down at random or run a hook in; KVU graphs whose packet programs
// that copy; and the buffers of one request with the bytes it must get back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "dorv/testing.h"
#include "graph-engine/host_buffer.hpp"
#include "graph-engine/kernel_runner.hpp"
#include "graph-engine/kernel_runner_factory.hpp"
#include "kvu_run_fixtures.hpp"

namespace graph_engine_test {

// The bytes the device kernel copies: one [1, 4, 4, 4] 8-bit tensor.
inline constexpr std::uint32_t kCopyBytes = 64;

// The device's KVU kernel for these tests. Every run copies the packet's input region into
// its output region in small pieces, yielding between them (jobs that overlap meet there).
class CopyDevice {
 public:
  // Registers the kernel under kKvuKernel; a reset of the device removes it.
  void install() {
    std::shared_ptr<State> state = state_;
    dorv::testing::register_kernel(kKvuKernel, [state](dorv::testing::kernel_call& call) { state->run(call); });
  }

  // Runs that reach the device wait there until open_gate().
  void close_gate() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->gate_closed = true;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->gate_closed = false;
    }
    state_->changed.notify_all();
  }
  // In a forked child: the gate opens without waking anyone (the runs that waited at it
  // are the parent's).
  void open_gate_in_child() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->gate_closed = false;
    state_->held = 0;
  }
  // Whether `count` runs wait at the gate, within the hang guard.
  bool wait_until_held(int count) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, brelan_test::kHangGuard, [&] { return state_->held >= count; });
  }
  // How many runs wait at the gate now.
  int held_now() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->held;
  }
  // One run in `one_in` (picked at random) sleeps a random time of up to `us` microseconds
  // first (0: none).
  void set_max_delay_us(int us, int one_in = 1) {
    state_->one_in.store(one_in);
    state_->max_delay_us.store(us);
  }
  // Called in each run before the copy, on the thread that waits for the run; a hook that
  // throws fails the run.
  void set_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hook = std::make_shared<std::function<void()>>(std::move(hook));
  }
  int runs() const { return state_->runs.load(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool gate_closed = false;
    int held = 0;
    std::shared_ptr<std::function<void()>> hook;
    std::atomic<int> max_delay_us{0};
    std::atomic<int> one_in{1};
    std::atomic<int> runs{0};
    std::atomic<unsigned> seed{1};

    void run(dorv::testing::kernel_call& call) {
      ++runs;
      std::shared_ptr<std::function<void()>> my_hook;
      {
        std::unique_lock<std::mutex> lock(mutex);
        my_hook = hook;
        if (gate_closed) {
          ++held;
          changed.notify_all();
          changed.wait(lock, [this] { return !gate_closed; });
          --held;
        }
      }
      if (const int most = max_delay_us.load(); most > 0) {
        std::minstd_rand random(seed.fetch_add(1));
        if (random() % static_cast<unsigned>(std::max(1, one_in.load())) == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(random() % static_cast<unsigned>(most)));
      }
      if (my_hook && *my_hook) (*my_hook)();
      const auto packet = call.buffer(7);
      const auto* words = reinterpret_cast<const std::uint32_t*>(packet.data());
      const auto source = call.at_address(CopyPacket::address_at(words, 2), words[18]);
      const auto target = call.at_address(CopyPacket::address_at(words, 10), words[18]);
      for (std::size_t at = 0; at < source.size(); at += 8) {
        std::memcpy(target.data() + at, source.data() + at, std::min<std::size_t>(8, source.size() - at));
        std::this_thread::yield();
      }
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A KVU subgraph "kvu" of one input and one output of kCopyBytes, both at offset 0 of their
// registers, whose packet copies the one into the other.
inline std::unique_ptr<KvuGraph> make_copy_kvu_graph() {
  auto g = make_simple_kvu_graph();
  set_control_packet(g->npu, CopyPacket::make(0, 0, kCopyBytes).bytes());
  return g;
}

// make_copy_kvu_graph with a TestKernelRunner child "plus_one" after the KVU child: the
// graph runner's job writes the KVU result into a buffer list of its own, which the second
// kernel runner reads (each byte plus one) into the caller's output.
inline std::unique_ptr<KvuGraph> make_copy_then_plus_one_graph() {
  auto g = make_copy_kvu_graph();
  tarq::Op* plus = g->builder.node("plus", {g->ops[0]}, {1, 4, 4, 4});
  g->builder.place(plus);
  g->builder.child({plus}, "plus_one")->set_attr("kernel", std::string("TestKernelRunner"));
  return g;
}

// kCopyBytes that no other seed gives: the seed's four bytes, then a walk from them.
inline std::vector<std::int8_t> request_bytes(std::uint32_t seed) {
  std::vector<std::int8_t> bytes(kCopyBytes);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    bytes[k] = static_cast<std::int8_t>(k < 4 ? (seed >> (8 * k)) & 0xFF : (seed * 131u + k * 7u) & 0xFF);
  }
  return bytes;
}

// One request's buffers of its own (host memory, never the runner's), its input filled
// from the seed and its output cleared. `added`: what the runner adds to each byte.
struct Request {
  Request(const std::vector<const tarq::Tensor*>& inputs, const std::vector<const tarq::Tensor*>& outputs,
          std::uint32_t seed_, int added_ = 0)
      : seed(seed_), added(added_), in(make_host_buffers(inputs)), out(make_host_buffers(outputs)) {
    put_bytes(in[0].get(), request_bytes(seed));
  }
  template <typename Runner>
  Request(Runner& runner, std::uint32_t seed_, int added_ = 0)
      : Request(runner.get_input_tensors(), runner.get_output_tensors(), seed_, added_) {}

  std::vector<wesk::TensorBuffer*> inputs() const { return {in[0].get()}; }
  std::vector<wesk::TensorBuffer*> outputs() const { return {out[0].get()}; }
  // Whether the output holds this request's bytes.
  bool answered() const {
    std::vector<std::int8_t> want = request_bytes(seed);
    for (std::int8_t& b : want) b = static_cast<std::int8_t>(b + added);
    return bytes_of(out[0].get()) == want;
  }

  std::uint32_t seed;
  int added;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> in;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> out;
};

// A kernel runner whose run calls a hook first, then writes each input plus one into its
// output, as TestKernelRunner does; made for "TestKernelRunner" children while it lives.
class HookKernelRunners {
 public:
  using Hook = std::function<void(const tarq::Subgraph*)>;

  explicit HookKernelRunners(Hook hook) : hook_(std::make_shared<Hook>(std::move(hook))) {
    KernelRunnerFactory::register_builtin_creators();
    saved_ = KernelRunnerFactory::find_creator("TestKernelRunner");
    std::shared_ptr<Hook> shared = hook_;
    KernelRunnerFactory::register_creator("TestKernelRunner", [shared](Engine* engine, const tarq::Subgraph* subgraph,
                                                                       tarq::Attrs*) {
      return std::unique_ptr<KernelRunner>(new Runner(engine, subgraph, shared));
    });
  }
  ~HookKernelRunners() { KernelRunnerFactory::register_creator("TestKernelRunner", saved_); }

 private:
  class Runner : public HostKernelRunner {
   public:
    Runner(Engine* engine, const tarq::Subgraph* subgraph, std::shared_ptr<Hook> hook)
        : HostKernelRunner(engine, subgraph), hook_(std::move(hook)) {}
    ~Runner() override { end_jobs(); }
    void run(const Buffers& inputs, const Buffers& outputs) override {
      (*hook_)(subgraph_);
      for (size_t i = 0; i < inputs.size() && i < outputs.size(); ++i) {
        const auto [in, in_size] = inputs[i]->data({});
        const auto [out, out_size] = outputs[i]->data({});
        for (size_t k = 0; k < in_size && k < out_size; ++k)
          reinterpret_cast<std::uint8_t*>(out)[k] = static_cast<std::uint8_t>(reinterpret_cast<std::uint8_t*>(in)[k] + 1);
      }
    }

   private:
    std::shared_ptr<Hook> hook_;
  };

  std::shared_ptr<Hook> hook_;
  KernelRunnerCreator saved_;
};

}  // namespace graph_engine_test
