#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_subgraph.h"
#include "tarq/attrs/attr_def.h"
#include "tarq/graph/graph.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/op/shape_inference.h"
#include "test_util.h"

namespace runner_test {

using tarq_test::escape_regex;
using tarq_test::read_file;

// Kernels and working buffers are kept per op address for the whole process, so every
// graph of these tests lives until the process ends: a freed op's address must never
// come back as another op.
class TestGraph {
 public:
  explicit TestGraph(const std::string& name = "runner_test_graph") {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<tarq::Graph>>* kept = new std::vector<std::unique_ptr<tarq::Graph>>();
    std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(tarq::Graph::create(name));
    g_ = kept->back().get();
  }

  tarq::Graph* get() const { return g_; }
  tarq::Subgraph* root() const { return g_->get_root_subgraph(); }

  tarq::Op* data(const std::string& name, const std::vector<int>& shape, const std::string& type = "FLOAT32") {
    return g_->add_op(name, "data", shape_attrs(shape, type), {});
  }

  tarq::Op* constant(const std::string& name, const std::vector<int>& shape, const std::string& type,
                     const std::vector<char>& bytes) {
    auto attrs = shape_attrs(shape, type);
    attrs->set_attr("data", bytes);
    return g_->add_op(name, "const", std::move(attrs), {});
  }

  template <typename V>
  tarq::Op* constant_of(const std::string& name, const std::vector<int>& shape, const std::string& type,
                        const std::vector<V>& values) {
    std::vector<char> bytes(values.size() * sizeof(V));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return constant(name, shape, type, bytes);
  }

  // An op of `type` over `inputs` (argument "input"); its output shape and data type come
  // from the attributes, so that op types without a definition work as well.
  tarq::Op* op(const std::string& type, const std::string& name, const std::vector<tarq::Op*>& inputs,
               const std::vector<int>& shape, const std::string& data_type = "FLOAT32") {
    tarq::Graph::InputOps input_ops;
    if (!inputs.empty()) input_ops["input"] = inputs;
    return g_->add_op(name, type, shape_attrs(shape, data_type), input_ops, tarq::DataType(data_type));
  }

  // A "fix" op over `input` (fix point 0, 8 bits, signed): its fix words are the input's
  // values rounded; a dumping job dumps them and adds its line to the compare script.
  tarq::Op* fix(const std::string& name, tarq::Op* input) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("fix_point", 0);
    attrs->set_attr("bit_width", 8);
    attrs->set_attr("round_mode", std::string("STD_ROUND"));
    attrs->set_attr("if_signed", true);
    return g_->add_op(name, "fix", std::move(attrs), {{"input", {input}}});
  }

  // A subgraph of the root holding exactly `ops`, run by the CPU runner.
  tarq::Subgraph* cpu_subgraph(const std::vector<tarq::Op*>& ops, const std::string& name = "cpu_sg") {
    return cpu_test::cpu_subgraph_of(g_, ops, name);
  }

 private:
  static std::unique_ptr<tarq::Attrs> shape_attrs(const std::vector<int>& shape, const std::string& type) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("shape", shape);
    attrs->set_attr("data_type", type);
    return attrs;
  }

  tarq::Graph* g_ = nullptr;
};

// `outer`, a CPU subgraph, split into one CPU subgraph per op inside it (each run by the
// CPU runner).
inline void nest_one_per_op(TestGraph& g, tarq::Subgraph* outer, const std::vector<tarq::Op*>& ops) {
  outer->create_children();
  for (tarq::Op* op : ops)
    g.get()->get_leaf_subgraph(op)->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
}

// `outer`, a CPU subgraph, split into one CPU subgraph per part of `parts` (ops inside it),
// each part of more than one op split again into one CPU subgraph per op: the parts'
// subgraphs, in the order of `parts`.
inline std::vector<tarq::Subgraph*> nest_in_parts(TestGraph& g, tarq::Subgraph* outer,
                                                  const std::vector<std::vector<tarq::Op*>>& parts) {
  outer->create_children();
  std::vector<tarq::Subgraph*> inner;
  for (const std::vector<tarq::Op*>& part : parts) {
    std::set<tarq::Subgraph*> leaves;
    for (tarq::Op* op : part) leaves.insert(g.get()->get_leaf_subgraph(op));
    tarq::Subgraph* child = leaves.size() == 1 ? *leaves.begin() : outer->merge_children(leaves);
    child->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
    if (part.size() > 1) nest_one_per_op(g, child, part);
    inner.push_back(child);
  }
  return inner;
}

// Float values of a host buffer of `n` elements (packed FLOAT32 at its host address).
inline std::vector<float> floats_at(wesk::TensorBuffer* tb, size_t n) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  std::vector<float> values(n);
  if (n * sizeof(float) <= size) std::memcpy(values.data(), reinterpret_cast<const void*>(address), n * sizeof(float));
  return values;
}

// One job of the runner on its own host buffers: its status.
inline int run_job(wesk::cpu::CPURunner& runner) {
  return runner.wait(runner.execute_async(runner.get_inputs(), runner.get_outputs()).first, 0);
}

// Runs `each` jobs of every runner, each runner from a thread of its own, all at once: how
// many failed.
inline int jobs_from_threads(const std::vector<wesk::cpu::CPURunner*>& runners, int each) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (wesk::cpu::CPURunner* runner : runners)
    threads.emplace_back([runner, each, &failed] {
      for (int i = 0; i < each; ++i)
        if (run_job(*runner) != 0) ++failed;
    });
  for (std::thread& t : threads) t.join();
  return failed.load();
}

inline void put_floats(wesk::TensorBuffer* tb, const std::vector<float>& values) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  ASSERT_LE(values.size() * sizeof(float), size);
  std::memcpy(reinterpret_cast<void*>(address), values.data(), values.size() * sizeof(float));
}

// Runs `body` on a thread of its own and waits for its end. A body that hangs ends the
// program with a message once the hang guard is over: what it would wait for (a runner's
// job) would keep the test from ending too.
inline void ends(const char* what, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([body = std::move(body), done] {
    body();
    done->store(true);
  }).detach();
  if (brelan_test::eventually([&done] { return done->load(); })) return;
  // On standard output too: the test may be capturing standard error.
  std::fprintf(stdout, "hung: %s\n", what);
  std::fflush(stdout);
  std::fprintf(stderr, "hung: %s\n", what);
  std::abort();
}

// One job of the runner to its end under the hang guard of `ends`, its error lines kept out
// of the test's output: its status (-2 where it gave none), and what it logged.
struct LoggedJob {
  int status = -2;
  std::string log;
};
inline LoggedJob run_job_logged(wesk::cpu::CPURunner& runner, const char* what) {
  LoggedJob job;
  ends(what, [&] {
    testing::internal::CaptureStderr();
    job.status = run_job(runner);
    job.log = testing::internal::GetCapturedStderr();
  });
  return job;
}

// A moment for another thread to reach the wait it is heading for. Nothing depends on it
// but how surely a fault shows.
inline void let_it_reach_its_wait() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace runner_test
