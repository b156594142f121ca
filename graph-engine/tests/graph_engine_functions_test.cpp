// The graph engine's functions for hosts: graph runners from files, graphs and subgraphs
// (C forms too), the plug-in factories, single KVU kernel runners, buffers, runlists and
// scale factors; and, in processes of their own, a fresh engine's job ids and the model
// override lookup.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brelan_test/env_suite.h"
#include "brelan_test/hang_guard.h"
#include "graph-engine/engine.hpp"
#include "graph-engine/graph_engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/settings.hpp"
#include "graph_engine_test/log_capture.hpp"
#include "graph_runner_fixtures.hpp"
#include "test_util.hpp"
#include "wesk/runner/runner.h"
#include "wesk/runner/static_plugin.h"

namespace {

using graph_engine_test::bytes_of;
using graph_engine_test::error_text;
using graph_engine_test::GraphRunnerTest;
using graph_engine_test::kinds_of;
using graph_engine_test::located;
using graph_engine_test::make_chain;
using graph_engine_test::make_npu_child;
using graph_engine_test::make_pad_then_test;
using graph_engine_test::padded_plus_one;
using graph_engine_test::put_bytes;
using graph_engine_test::StubKvuRunner;
using graph_engine_test::TempDir;
using Buffers = std::vector<wesk::TensorBuffer*>;
using LibraryMap = std::map<std::string, std::string>;

GraphRunner* as_graph_runner(wesk::Runner* runner) { return dynamic_cast<GraphRunner*>(runner); }

// Runs the pad-then-plus-one graph's runner on {1, 2, 3, 4}; what the caller's output holds.
std::vector<std::int8_t> run_pad_then_test(wesk::RunnerExt& runner) {
  auto in = GraphEngine::create_inputs(&runner);
  auto out = GraphEngine::create_outputs(&runner);
  if (in.size() != 1 || out.size() != 1) return {};
  put_bytes(in[0].get(), {1, 2, 3, 4});
  runner.execute_async({in[0].get()}, {out[0].get()});
  return bytes_of(out[0].get());
}

class GraphEngineFunctionsTest : public GraphRunnerTest {};

TEST_F(GraphEngineFunctionsTest, AGraphFileBecomesARunnerThatOwnsItsGraph) {
  TempDir dir;
  const std::string path = dir / "pad_then_test.tmodel";
  make_pad_then_test()->builder.graph()->serialize(path);

  std::unique_ptr<wesk::RunnerExt> first = create_graph_runner_cif(path, nullptr, false);
  std::unique_ptr<wesk::RunnerExt> second = GraphEngine::create_graph_runner(path, nullptr, false);
  ASSERT_NE(as_graph_runner(first.get()), nullptr);
  ASSERT_NE(as_graph_runner(second.get()), nullptr);
  // Each call read a graph of its own.
  EXPECT_NE(as_graph_runner(first.get())->subgraph(), as_graph_runner(second.get())->subgraph());
  EXPECT_EQ(kinds_of(*as_graph_runner(first.get())), (std::vector<std::string>{"CpuKernelRunner", "TestKernelRunner"}));
  EXPECT_EQ(run_pad_then_test(*first), padded_plus_one());
  first.reset();
  // The other runner's graph is untouched by the first one's teardown.
  EXPECT_EQ(run_pad_then_test(*second), padded_plus_one());
}

TEST_F(GraphEngineFunctionsTest, AGraphFileThatCannotBeOpenedMakesNoRunner) {
  TempDir dir;
  for (const std::string& path : {dir / "missing.tmodel", dir.path().string()}) {
    EXPECT_TRUE(located(error_text<std::runtime_error>([&] { create_graph_runner_cif(path, nullptr, false); }),
                        "graph_runner.cpp", "cannot open graph file = " + path))
        << path;
    auto attrs = tarq::Attrs::create();
    EXPECT_TRUE(located(error_text<std::runtime_error>([&] { GraphEngine::create_kvu_runner(path, attrs.get()); }),
                        "graph_runner.cpp", "cannot open graph file = " + path))
        << path;
  }
  EXPECT_TRUE(state().users.empty());
  EXPECT_TRUE(log().created.empty());
}

TEST_F(GraphEngineFunctionsTest, GraphAndSubgraphFormsBuildOverTheRootOrTheSubgraph) {
  auto g = make_pad_then_test();
  std::unique_ptr<wesk::RunnerExt> from_graph = create_graph_runner_graph_cif(g->builder.graph(), nullptr, false);
  EXPECT_EQ(as_graph_runner(from_graph.get())->subgraph(), g->builder.root());
  EXPECT_EQ(run_pad_then_test(*from_graph), padded_plus_one());

  // bypass_pad reaches the constructor: no host pad.
  std::unique_ptr<wesk::RunnerExt> bypassed = GraphEngine::create_graph_runner(g->builder.graph(), nullptr, true);
  EXPECT_EQ(kinds_of(*as_graph_runner(bypassed.get())), std::vector<std::string>{"TestKernelRunner"});

  // A subgraph whose own "device" is "KVU" is one kernel runner.
  auto npu = make_chain({"test", "kvu"});
  std::unique_ptr<wesk::RunnerExt> from_subgraph = create_graph_runner_subgraph_cif(npu->children[1], nullptr, false);
  EXPECT_EQ(as_graph_runner(from_subgraph.get())->subgraph(), npu->children[1]);
  EXPECT_EQ(kinds_of(*as_graph_runner(from_subgraph.get())), std::vector<std::string>{"KvuKernelRunner"});
  EXPECT_EQ(log().created.back().subgraph, npu->children[1]);
}

TEST_F(GraphEngineFunctionsTest, PluginFactoriesMakeGraphRunners) {
  auto g = make_chain({"kvu", "test"});
  // Library names are given in the platform's form; the table knows both keys.
  const LibraryMap libs{{"run", "libgraph-engine.so"}, {"other", "graph-engine"}};
  g->builder.root()->set_attr("runner", libs);
  for (tarq::Subgraph* child : g->children) child->set_attr("runner", libs);

  for (const char* mode : {"run", "other"}) {
    std::unique_ptr<wesk::Runner> runner = wesk::Runner::create_runner(g->builder.root(), mode);
    GraphRunner* graph_runner = as_graph_runner(runner.get());
    ASSERT_NE(graph_runner, nullptr) << mode;
    EXPECT_TRUE(graph_runner->owns_attrs());
    EXPECT_EQ(kinds_of(*graph_runner), (std::vector<std::string>{"KvuKernelRunner", "TestKernelRunner"}));
  }

  // A KVU subgraph too gets a graph runner (a map of its own, default initialization).
  std::unique_ptr<wesk::Runner> npu = wesk::Runner::create_runner(g->children[0], "run");
  GraphRunner* npu_runner = as_graph_runner(npu.get());
  ASSERT_NE(npu_runner, nullptr);
  EXPECT_EQ(kinds_of(*npu_runner), std::vector<std::string>{"KvuKernelRunner"});
  EXPECT_EQ(log().created.back().default_initialize, true);
  EXPECT_NE(log().created.back().kernel, nullptr);
  EXPECT_EQ(log().created.back().attrs, npu_runner->attrs());

  // With attributes: a graph runner for a KVU subgraph on the caller's map, else nothing.
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("ctx_idx", 7);
  std::unique_ptr<wesk::Runner> with_attrs = wesk::Runner::create_runner_with_attrs(g->children[0], attrs.get());
  ASSERT_NE(as_graph_runner(with_attrs.get()), nullptr);
  EXPECT_EQ(as_graph_runner(with_attrs.get())->attrs(), attrs.get());
  EXPECT_EQ(as_graph_runner(with_attrs.get())->ctx_idx(), 7);
  EXPECT_EQ(wesk::Runner::create_runner_with_attrs(g->children[1], attrs.get()), nullptr);
  EXPECT_EQ(GraphEngine::create_runner_with_attrs(g->builder.root(), nullptr), nullptr);
}

TEST_F(GraphEngineFunctionsTest, TheGraphEngineHoldsTheFirstReservedSymbol) {
  auto* reserved = static_cast<const void* const*>(dlsym(RTLD_DEFAULT, "reserved_symbols"));
  ASSERT_NE(reserved, nullptr);
  EXPECT_NE(reserved[0], nullptr);
  for (const char* key : {"libgraph-engine.so", "graph-engine.dll"}) {
    EXPECT_EQ(brelan::ai::find_static_symbol(key, "create_runner"), reinterpret_cast<void*>(&GraphEngine::create_runner))
        << key;
    EXPECT_EQ(brelan::ai::find_static_symbol(key, "create_runner_with_attrs"),
              reinterpret_cast<void*>(&GraphEngine::create_runner_with_attrs))
        << key;
  }
}

TEST_F(GraphEngineFunctionsTest, AKvuRunnerIsMadeForTheFirstNpuChild) {
  // Children without "device" are passed over; the first KVU child in topological
  // order is taken.
  auto g = make_chain({"plain", "test", "kvu", "kvu"});
  g->children[1]->set_attr("device", std::string("CPU"));
  auto attrs = tarq::Attrs::create();
  std::unique_ptr<wesk::Runner> runner = GraphEngine::create_kvu_runner(g->builder.graph(), attrs.get());
  auto* stub = dynamic_cast<StubKvuRunner*>(runner.get());
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->kind(), "KvuKernelRunner");
  ASSERT_EQ(log().created.size(), 1u);
  EXPECT_EQ(log().created[0].subgraph, g->children[2]);
  EXPECT_EQ(log().created[0].attrs, attrs.get());
  EXPECT_EQ(log().created[0].engine, Engine::instance());

  // The wesk::Runner forms of the buffer functions serve a kernel runner.
  EXPECT_EQ(GraphEngine::create_inputs(runner).size(), 1u);
  EXPECT_EQ(GraphEngine::create_outputs(runner).size(), 1u);

  auto none = make_chain({"test", "plain"});
  EXPECT_EQ(GraphEngine::create_kvu_runner(none->builder.graph(), attrs.get()), nullptr);
  std::unique_ptr<wesk::Runner> direct = GraphEngine::create_kvu_runner(g->children[3], attrs.get());
  EXPECT_EQ(log().created.back().subgraph, g->children[3]);
}

TEST_F(GraphEngineFunctionsTest, AKvuRunnerFromAFileOwnsItsGraph) {
  TempDir dir;
  const std::string path = dir / "npu.tmodel";
  {
    auto g = make_chain({"test", "kvu"});
    g->builder.graph()->serialize(path);
  }
  auto attrs = tarq::Attrs::create();
  std::unique_ptr<wesk::Runner> runner = GraphEngine::create_kvu_runner(path, attrs.get());
  auto* stub = dynamic_cast<StubKvuRunner*>(runner.get());
  ASSERT_NE(stub, nullptr);
  ASSERT_NE(stub->owned_graph(), nullptr);
  EXPECT_EQ(log().created[0].subgraph->get_root(), stub->owned_graph()->get_root_subgraph());
  EXPECT_EQ(log().created[0].subgraph->get_name(), "c1");
  // The stand-in reads its subgraph's name as it goes: the graph outlives it.
  runner.reset();
  EXPECT_EQ(log().destroyed, std::vector<std::string>{"c1"});

  // No NPU child: an empty owner, and the graph read is dropped.
  const std::string host_only = dir / "host_only.tmodel";
  make_chain({"test"})->builder.graph()->serialize(host_only);
  EXPECT_EQ(GraphEngine::create_kvu_runner(host_only, attrs.get()), nullptr);
}

TEST_F(GraphEngineFunctionsTest, BufferFunctionsAnswerOnlyTheirKindOfRunner) {
  auto g = make_chain({"test", "test"});
  std::unique_ptr<wesk::RunnerExt> runner = GraphEngine::create_graph_runner(g->builder.graph(), nullptr, false);
  auto in = GraphEngine::create_inputs(runner);
  auto out = GraphEngine::create_outputs(runner);
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  GraphRunner* graph_runner = as_graph_runner(runner.get());
  EXPECT_EQ(in[0]->get_tensor(), graph_runner->get_input_tensors()[0]);
  EXPECT_EQ(out[0]->get_tensor(), graph_runner->get_output_tensors()[0]);

  // A graph runner is no kernel runner: the wesk::Runner forms give nothing.
  wesk::Runner* plain = runner.get();
  EXPECT_TRUE(GraphEngine::create_inputs(plain).empty());
  EXPECT_TRUE(GraphEngine::create_outputs(plain).empty());
  // A kernel runner is no graph runner: the wesk::RunnerExt forms give nothing.
  wesk::RunnerExt* kernel = graph_runner->kernel_runners()[0].get();
  EXPECT_TRUE(GraphEngine::create_inputs(kernel).empty());
  EXPECT_TRUE(GraphEngine::create_outputs(kernel).empty());
}

TEST_F(GraphEngineFunctionsTest, RunlistsGoToTheFirstKernelRunnerOfAGraphRunner) {
  auto g = make_chain({"kvu", "kvu"});
  std::unique_ptr<wesk::RunnerExt> runner = GraphEngine::create_graph_runner(g->builder.graph(), nullptr, false);
  log().calls.clear();
  GraphEngine::submit_runlist(runner.get(), 2);
  GraphEngine::wait_runlist(runner.get(), 2);
  EXPECT_EQ(log().calls, (std::vector<std::string>{"c0:submit_runlist 2", "c0:wait_runlist 2"}));

  wesk::RunnerExt* kernel = as_graph_runner(runner.get())->kernel_runners()[0].get();
  EXPECT_EQ(error_text<std::invalid_argument>([&] { GraphEngine::submit_runlist(kernel, 0); }),
            "submit_runlist requires a GraphRunner");
  EXPECT_EQ(error_text<std::invalid_argument>([&] { GraphEngine::wait_runlist(kernel, 0); }),
            "wait_runlist requires a GraphRunner");
  EXPECT_EQ(error_text<std::invalid_argument>([&] { GraphEngine::submit_runlist(nullptr, 0); }),
            "submit_runlist requires a GraphRunner");

  // A host-side first kernel runner ignores them.
  auto host = make_chain({"test"});
  std::unique_ptr<wesk::RunnerExt> host_runner = GraphEngine::create_graph_runner(host->builder.graph(), nullptr, false);
  EXPECT_NO_THROW(GraphEngine::submit_runlist(host_runner.get(), 0));
  EXPECT_NO_THROW(GraphEngine::wait_runlist(host_runner.get(), 0));
}

TEST_F(GraphEngineFunctionsTest, ScaleFactorsArePowersOfTwoOfTheFixPoints) {
  graph_engine_test::SubgraphBuilder b;
  tarq::Op* first = b.input("a_in", {1, 4});
  tarq::Op* second = b.input("b_in", {1, 4});
  tarq::Op* sum = b.node("sum", {first, second}, {1, 4});
  for (tarq::Op* op : {first, second, sum}) b.place(op);
  first->get_output_tensor()->set_attr("fix_point", 6);
  second->get_output_tensor()->set_attr("fix_point", -1);
  sum->get_output_tensor()->set_attr("fix_point", 3);
  b.child({first, second}, "source");
  b.child({sum}, "c0")->set_attr("kernel", std::string("TestKernelRunner"));
  std::unique_ptr<wesk::RunnerExt> runner = GraphEngine::create_graph_runner(b.graph(), nullptr, false);

  EXPECT_EQ(GraphEngine::get_input_scale_factors(runner), (std::vector<float>{64.0f, 0.5f}));
  EXPECT_EQ(GraphEngine::get_output_scale_factors(runner.get()), std::vector<float>{0.125f});

  wesk::RunnerExt* kernel = as_graph_runner(runner.get())->kernel_runners()[0].get();
  EXPECT_TRUE(GraphEngine::get_input_scale_factors(kernel).empty());
  EXPECT_TRUE(GraphEngine::get_output_scale_factors(kernel).empty());
}

// ---- in processes of their own ----

TEST(EnvGraphRunnerAsync, AFreshEngineGivesJobsZeroAndOne) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_graph_runner_async");
  graph_engine_test::StubKvuCreators stubs;
  auto g = make_chain({"test"});
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("async_exec", true);
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  auto in = runner.create_inputs();
  auto out = runner.create_outputs();
  const Buffers inputs{in[0].get()}, outputs{out[0].get()};
  put_bytes(in[0].get(), {1, 2, 3, 4});
  // One job of a runner is in flight at a time: its kernel runners and buffers are not
  // shared safely between two runs. The id of a collected job goes to the back of the
  // free pool, so the second job still gets id 1.
  const auto first = runner.execute_async(inputs, outputs);
  EXPECT_EQ(first, (std::pair<std::uint32_t, int>{0, 0}));
  EXPECT_EQ(runner.wait(first.first, brelan_test::kHangGuardMs), 0);
  EXPECT_EQ(bytes_of(out[0].get()), (std::vector<std::int8_t>{2, 3, 4, 5}));
  put_bytes(in[0].get(), {7, 8, 9, 10});
  const auto second = runner.execute_async(inputs, outputs);
  EXPECT_EQ(second, (std::pair<std::uint32_t, int>{1, 0}));
  EXPECT_EQ(runner.wait(second.first, brelan_test::kHangGuardMs), 0);
  EXPECT_EQ(bytes_of(out[0].get()), (std::vector<std::int8_t>{8, 9, 10, 11}));
}

// The FNV-1a hash of the bytes, in decimal: the model override's file name before
// ".tmodel".
std::string fnv1a_text(const std::vector<char>& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return std::to_string(hash);
}

TEST(EnvGraphRunnerDebug, AModelOverrideNamedAfterTheControlCodeHashReplacesTheGraph) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_graph_runner_debug");
  ASSERT_NE(GraphEngine::DEBUG_GRAPH_RUNNER, 0);
  graph_engine_test::StubKvuCreators stubs;
  TempDir norvane;
  GraphEngine::set_norvane_folder(norvane.path());
  const std::filesystem::path overrides = GraphEngine::norvane_override_folder();
  const std::vector<char> mc_code{'\x01', '\x02', '\x7f', '\xff'};
  const std::string name = fnv1a_text(mc_code) + ".tmodel";

  auto given = make_chain({"test"});
  given->children[0]->set_attr("mc_code", mc_code);

  // No folder yet: the given graph.
  {
    GraphRunner runner(given->builder.root(), nullptr, false);
    EXPECT_EQ(runner.subgraph(), given->builder.root());
  }
  // Only names that merely contain the target: still the given graph.
  std::filesystem::create_directories(overrides / "deep");
  make_chain({"test", "test"})->builder.graph()->serialize((overrides / ("9" + name)).string());
  make_chain({"test", "test"})->builder.graph()->serialize((overrides / (name + ".old")).string());
  {
    GraphRunner runner(given->builder.root(), nullptr, false);
    EXPECT_EQ(runner.subgraph(), given->builder.root());
  }
  // The exact name anywhere below the folder: that file's root, logged.
  const std::string file = (overrides / "deep" / name).string();
  make_chain({"test", "test", "test"})->builder.graph()->serialize(file);
  graph_engine_test::LogCapture capture;
  auto runner = std::make_unique<GraphRunner>(given->builder.root(), nullptr, false);
  EXPECT_NE(runner->subgraph(), given->builder.root());
  EXPECT_EQ(runner->kernel_runners().size(), 3u);
  bool logged = false;
  for (const std::string& line : capture.info()) logged = logged || line.find(file) != std::string::npos;
  EXPECT_TRUE(logged);
  // The runner owns the graph it read: it stays readable until the runner goes.
  auto in = runner->create_inputs();
  auto out = runner->create_outputs();
  put_bytes(in[0].get(), {0, 0, 0, 0});
  runner->execute_async({in[0].get()}, {out[0].get()});
  EXPECT_EQ(bytes_of(out[0].get()), (std::vector<std::int8_t>{3, 3, 3, 3}));
  runner.reset();
  GraphEngine::set_norvane_folder({});
}

}  // namespace
