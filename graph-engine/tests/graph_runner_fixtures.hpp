#pragma once

// Fixtures of the graph-runner tests: stand-ins for the NPU kernel runners that record
// what they are given, graphs of placed tensors whose children choose kernel runners,
// device objects of a host's own, and a test base on a fresh registry.

#include <gtest/gtest.h>

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_fixtures.hpp"
#include "dorv/dorv.h"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/kernel_runner.hpp"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph-engine/kernel_runners/CpuKernelRunner.hpp"
#include "graph-engine/kernel_runners/TestKernelRunner.hpp"
#include "graph_engine_test/subgraph_builder.hpp"
#include "tarq/attrs/attrs.h"

namespace graph_engine_test {

// The runner attributes a stand-in saw when it was made.
struct KvuCreation {
  std::string kind;
  const tarq::Subgraph* subgraph = nullptr;
  tarq::Attrs* attrs = nullptr;
  Engine* engine = nullptr;
  std::optional<int> ctx_idx;
  std::optional<bool> default_initialize;
  std::optional<bool> bypass_pad;
  dorv::hw_context* hw_context = nullptr;
  dorv::kernel* kernel = nullptr;
};

// What the stand-ins saw and did, and how they behave. Runners are made, run and
// destroyed on any thread (engine workers too): the stand-ins write the three records
// through the add_ functions, under the mutex. The test reads the records once the
// runners are done, and sets the failure sets and sizes before it makes them.
struct KvuLog {
  std::vector<KvuCreation> created;
  // "<subgraph>:<operation>", in call order.
  std::vector<std::string> calls;
  // Subgraph names, read by each stand-in as it is destroyed.
  std::vector<std::string> destroyed;
  // Subgraphs whose stand-in throws when made, or at its run.
  std::set<std::string> fail_creation;
  std::set<std::string> fail_run;
  // get_input_buffer_size / get_output_buffer_size per subgraph (0 when absent).
  std::map<std::string, std::uint32_t> input_bo_size;
  std::map<std::string, std::uint32_t> output_bo_size;
  // The stand-in of this subgraph stops in its run until open_gate (empty: none stops).
  std::string held_run;

  void add_created(const KvuCreation& creation) {
    std::lock_guard<std::mutex> lock(mutex);
    created.push_back(creation);
  }
  void add_call(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  void add_destroyed(std::string subgraph) {
    std::lock_guard<std::mutex> lock(mutex);
    destroyed.push_back(std::move(subgraph));
  }

  // Called by a held run: waits for open_gate.
  void hold() {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    gate.notify_all();
    gate.wait(lock, [this] { return gate_open; });
  }
  // Returns once a run stops at the gate.
  void wait_until_held() {
    std::unique_lock<std::mutex> lock(mutex);
    gate.wait(lock, [this] { return held; });
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex);
    gate_open = true;
    gate.notify_all();
  }
  size_t destroyed_count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return destroyed.size();
  }

  std::vector<std::string> calls_of(const std::string& subgraph) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.compare(0, subgraph.size() + 1, subgraph + ":") == 0) out.push_back(call.substr(subgraph.size() + 1));
    }
    return out;
  }

  mutable std::mutex mutex;
  std::condition_variable gate;
  bool held = false;
  bool gate_open = false;
};

// Stands in for the NPU kernel runners: each run writes every input plus one per byte
// into the output of the same index, like TestKernelRunner, and records the call.
class StubKvuRunner : public HostKernelRunner {
 public:
  StubKvuRunner(Engine* engine, const tarq::Subgraph* subgraph, std::shared_ptr<KvuLog> log, std::string kind)
      : HostKernelRunner(engine, subgraph), log_(std::move(log)), kind_(std::move(kind)) {
    make_own_buffers();
  }
  ~StubKvuRunner() override {
    end_jobs();
    log_->add_destroyed(subgraph_->get_name());
  }

  const std::string& kind() const { return kind_; }
  // A pointer standing for a buffer object of this runner; never dereferenced.
  dorv::bo* token() { return reinterpret_cast<dorv::bo*>(this); }

  void run(const Buffers& inputs, const Buffers& outputs) override {
    record("run");
    if (subgraph_->get_name() == log_->held_run) log_->hold();
    if (log_->fail_run.count(subgraph_->get_name()) != 0) throw std::runtime_error("stub run failed: " + subgraph_->get_name());
    for (size_t i = 0; i < inputs.size() && i < outputs.size(); ++i) {
      const auto [in, in_size] = inputs[i]->data({});
      const auto [out, out_size] = outputs[i]->data({});
      for (size_t k = 0; k < in_size && k < out_size; ++k) {
        reinterpret_cast<std::uint8_t*>(out)[k] = static_cast<std::uint8_t>(reinterpret_cast<std::uint8_t*>(in)[k] + 1);
      }
    }
  }
  void set_input_ptrs(const std::vector<void*>& ptrs) override { record("set_input_ptrs", ptrs.size()); }
  void set_output_ptrs(const std::vector<void*>& ptrs) override { record("set_output_ptrs", ptrs.size()); }
  std::uint32_t get_input_buffer_size() override {
    record("get_input_buffer_size");
    return size_of(log_->input_bo_size);
  }
  std::uint32_t get_output_buffer_size() override {
    record("get_output_buffer_size");
    return size_of(log_->output_bo_size);
  }
  dorv::bo* create_input_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) override {
    record("create_input_bo", ptrs.size(), sizes.size());
    return token();
  }
  dorv::bo* create_input_sub_bo(dorv::bo*, size_t size, size_t offset) override {
    record("create_input_sub_bo", size, offset);
    return token();
  }
  dorv::bo* create_output_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) override {
    record("create_output_bo", ptrs.size(), sizes.size());
    return token();
  }
  dorv::bo* create_output_sub_bo(dorv::bo*, size_t size, size_t offset) override {
    record("create_output_sub_bo", size, offset);
    return token();
  }
  void sync_bos(dorv::bo*, dorv::bo*) override { record("sync_bos"); }
  void sync_bo_from_device(dorv::bo*) override { record("sync_bo_from_device"); }
  void build_runlist(void*, void*, std::uint32_t index) override { record("build_runlist", index); }
  void execute_runlist(std::uint32_t index) override { record("execute_runlist", index); }
  void clear_runlists() override { record("clear_runlists"); }
  void submit_runlist(std::uint32_t index) override { record("submit_runlist", index); }
  void wait_runlist(std::uint32_t index) override { record("wait_runlist", index); }

 private:
  template <typename... Args>
  void record(const std::string& operation, Args... args) {
    std::string text = subgraph_->get_name() + ":" + operation;
    ((text += " " + std::to_string(args)), ...);
    log_->add_call(std::move(text));
  }
  std::uint32_t size_of(const std::map<std::string, std::uint32_t>& sizes) const {
    auto it = sizes.find(subgraph_->get_name());
    return it == sizes.end() ? 0 : it->second;
  }

  std::shared_ptr<KvuLog> log_;
  std::string kind_;
};

// Registers stand-ins under "KvuKernelRunner" and "FakeKvuKernelRunner" for its life and
// then puts back the creators that were there. The built-in creators are registered
// first, so that a later first registration cannot replace the stand-ins.
class StubKvuCreators {
 public:
  StubKvuCreators() : log(std::make_shared<KvuLog>()) {
    KernelRunnerFactory::register_builtin_creators();
    for (const char* kind : {"KvuKernelRunner", "FakeKvuKernelRunner"}) {
      saved_[kind] = KernelRunnerFactory::find_creator(kind);
      std::shared_ptr<KvuLog> shared = log;
      const std::string name = kind;
      KernelRunnerFactory::register_creator(
          kind, [shared, name](Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
            KvuCreation c;
            c.kind = name;
            c.subgraph = subgraph;
            c.attrs = attrs;
            c.engine = engine;
            if (attrs != nullptr) {
              if (attrs->has_attr("ctx_idx")) c.ctx_idx = attrs->get_attr<int>("ctx_idx");
              if (attrs->has_attr("default_initialize")) c.default_initialize = attrs->get_attr<bool>("default_initialize");
              if (attrs->has_attr("bypass_pad")) c.bypass_pad = attrs->get_attr<bool>("bypass_pad");
              if (attrs->has_attr("dorv_hw_context")) c.hw_context = attrs->get_attr<dorv::hw_context*>("dorv_hw_context");
              if (attrs->has_attr("dorv_kernel")) c.kernel = attrs->get_attr<dorv::kernel*>("dorv_kernel");
            }
            shared->add_created(c);
            if (shared->fail_creation.count(subgraph->get_name()) != 0) {
              throw std::runtime_error("stub creation failed: " + subgraph->get_name());
            }
            return std::unique_ptr<KernelRunner>(new StubKvuRunner(engine, subgraph, shared, name));
          });
    }
  }
  ~StubKvuCreators() {
    for (auto& [kind, creator] : saved_) KernelRunnerFactory::register_creator(kind, creator);
  }
  StubKvuCreators(const StubKvuCreators&) = delete;
  StubKvuCreators& operator=(const StubKvuCreators&) = delete;

  std::shared_ptr<KvuLog> log;

 private:
  std::map<std::string, KernelRunnerCreator> saved_;
};

// A chain of ops in -> op0 -> op1 -> ..., every tensor placed, the source in a child of
// its own and op i in child i ("c0", "c1", ...) of the kind kinds[i]: "kvu" ("device"
// "KVU", "kvu_fingerprint" 17 and a fitting "kupabin"), "test" ("kernel"
// "TestKernelRunner") or "plain" (neither).
struct ChainGraph {
  SubgraphBuilder builder;
  tarq::Op* input = nullptr;
  std::vector<tarq::Op*> ops;
  std::vector<tarq::Subgraph*> children;
};

inline void make_npu_child(tarq::Subgraph* subgraph, std::uint64_t fingerprint = 17) {
  subgraph->set_attr("device", std::string("KVU"));
  subgraph->set_attr("kvu_fingerprint", fingerprint);
  subgraph->set_attr("kupabin", kupabin_bytes({fingerprint}));
}

inline std::unique_ptr<ChainGraph> make_chain(const std::vector<std::string>& kinds,
                                              const std::vector<int>& shape = {1, 4}) {
  auto g = std::make_unique<ChainGraph>();
  g->input = g->builder.input("in", shape);
  g->builder.place(g->input);
  tarq::Op* previous = g->input;
  for (size_t i = 0; i < kinds.size(); ++i) {
    previous = g->builder.node("op" + std::to_string(i), {previous}, shape);
    g->builder.place(previous);
    g->ops.push_back(previous);
  }
  g->builder.child({g->input}, "source");
  for (size_t i = 0; i < kinds.size(); ++i) {
    tarq::Subgraph* child = g->builder.child({g->ops[i]}, "c" + std::to_string(i));
    if (kinds[i] == "kvu") make_npu_child(child);
    if (kinds[i] == "test") child->set_attr("kernel", std::string("TestKernelRunner"));
    g->children.push_back(child);
  }
  return g;
}

// A 1x2x2x1 input padded to 1x4x4x1 by a CPU "pad-fix" child ("cpu_pad"), then a
// TestKernelRunner child ("plus_one") on the padded tensor.
struct PadThenTestGraph {
  SubgraphBuilder builder;
  tarq::Subgraph* cpu = nullptr;
  tarq::Subgraph* test = nullptr;
};

inline std::unique_ptr<PadThenTestGraph> make_pad_then_test() {
  auto g = std::make_unique<PadThenTestGraph>();
  tarq::Op* in = g->builder.input("pad_in", {1, 2, 2, 1});
  tarq::Op* pad = g->builder.pad_fix("pad", in, {0, 0, 1, 1, 1, 1, 0, 0});
  tarq::Op* plus = g->builder.node("plus", {pad}, {1, 4, 4, 1});
  for (tarq::Op* op : {in, pad, plus}) g->builder.place(op);
  g->builder.child({in}, "source");
  g->cpu = g->builder.cpu_child({pad}, "cpu_pad");
  g->test = g->builder.child({plus}, "plus_one");
  g->test->set_attr("kernel", std::string("TestKernelRunner"));
  return g;
}

// What make_pad_then_test's runner writes for the input {1, 2, 3, 4}.
inline std::vector<std::int8_t> padded_plus_one() {
  // clang-format off
  return {1, 1, 1, 1,
          1, 2, 3, 1,
          1, 4, 5, 1,
          1, 1, 1, 1};
  // clang-format on
}

// Device objects of a host's own on NPU 0: a kupabin with the fingerprints and a shared
// hardware context on it.
struct HostDeviceObjects {
  explicit HostDeviceObjects(std::uint64_t fingerprint = 17)
      : device(0), kupabin(kupabin_bytes({fingerprint})) {
    device.register_kupabin(kupabin);
    context = dorv::hw_context(device, kupabin.get_uuid(), dorv::hw_context::shared);
  }
  // Puts "dorv_device", "dorv_kupabin" and "dorv_hw_context" into the map; `which` picks
  // some of them ("d", "k", "h").
  void put(tarq::Attrs& attrs, const std::string& which = "dkh") {
    if (which.find('d') != std::string::npos) attrs.set_attr("dorv_device", &device);
    if (which.find('k') != std::string::npos) attrs.set_attr("dorv_kupabin", &kupabin);
    if (which.find('h') != std::string::npos) attrs.set_attr("dorv_hw_context", &context);
  }

  dorv::device device;
  dorv::kupabin kupabin;
  dorv::hw_context context;
};

// The kinds of the runner's kernel runners, in order: "CpuKernelRunner",
// "TestKernelRunner" or the stand-in's kind.
inline std::vector<std::string> kinds_of(const GraphRunner& runner) {
  std::vector<std::string> kinds;
  for (const std::unique_ptr<KernelRunner>& k : runner.kernel_runners()) {
    if (auto* stub = dynamic_cast<const StubKvuRunner*>(k.get())) {
      kinds.push_back(stub->kind());
    } else if (dynamic_cast<const CpuKernelRunner*>(k.get()) != nullptr) {
      kinds.push_back("CpuKernelRunner");
    } else if (dynamic_cast<const TestKernelRunner*>(k.get()) != nullptr) {
      kinds.push_back("TestKernelRunner");
    } else {
      kinds.push_back("?");
    }
  }
  return kinds;
}

// Every test on a fresh registry and device (the registry's own QoS updates off unless a
// test turns them on), with the NPU kernel runners stood in for.
class GraphRunnerTest : public DeviceContextTest {
 protected:
  void SetUp() override {
    DeviceContextTest::SetUp();
    registry().set_version_feature_for_testing(false);
  }

  std::unique_ptr<tarq::Attrs> attrs_with(std::optional<int> ctx_idx) {
    auto attrs = tarq::Attrs::create();
    if (ctx_idx) attrs->set_attr("ctx_idx", *ctx_idx);
    return attrs;
  }

  std::uint32_t users(int ctx_idx) {
    const auto s = state();
    auto it = s.users.find(ctx_idx);
    return it == s.users.end() ? 0 : it->second;
  }

  bool initialized(int ctx_idx) {
    const auto s = state();
    return std::find(s.ctx_indices.begin(), s.ctx_indices.end(), ctx_idx) != s.ctx_indices.end();
  }

  StubKvuCreators stubs_;
  KvuLog& log() { return *stubs_.log; }
};

}  // namespace graph_engine_test
