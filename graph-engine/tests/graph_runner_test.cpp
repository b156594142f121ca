// GraphRunner: the context-index rules, the kernel-runner choice, buffer lists, running
// inline and on the engine, forwarding to the kernel runners, and teardown.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "graph-engine/engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph_engine_test/log_capture.hpp"
#include "graph_runner_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::bytes_of;
using graph_engine_test::call_count;
using graph_engine_test::error_text;
using graph_engine_test::GraphRunnerTest;
using graph_engine_test::HostDeviceObjects;
using graph_engine_test::kinds_of;
using graph_engine_test::KvuCreation;
using graph_engine_test::located;
using graph_engine_test::make_chain;
using graph_engine_test::make_npu_child;
using graph_engine_test::make_pad_then_test;
using graph_engine_test::padded_plus_one;
using graph_engine_test::put_bytes;
using graph_engine_test::StubKvuRunner;
using Bytes = std::vector<std::int8_t>;

// The refusal tests below pass these texts to located together with "graph_runner.cpp", so a
// change of wording in the runner has to be made here as well.
const char* const kNegative = "All negative context_ids are reserved, cannot be used by user!";
const char* const kMissing = "dorv_device, dorv_kupabin or dorv_hw_context is missing from attributes";
const char* const kNoKernelRunner = "Could not determine KernelRunner for any subgraphs.";

// The runner is a local of the lambda, so a construction that succeeds against expectation is
// undone at once and leaves no user behind for the checks that follow. A null attrs is allowed and
// makes the runner create its own map.
std::string construction_error(const tarq::Subgraph* subgraph, tarq::Attrs* attrs, bool bypass_pad = false) {
  return error_text<std::runtime_error>([&] { GraphRunner runner(subgraph, attrs, bypass_pad); });
}

// ---- context index ----

TEST_F(GraphRunnerTest, WithoutAMapTheRunnerMakesItsOwnOnAnAutomaticIndex) {
  // A null map takes the automatic path, and the test expects index -1 from it, so no other runner
  // may hold an automatic index when the test starts.
  auto g = make_chain({"kvu"});
  auto runner = std::make_unique<GraphRunner>(g->builder.root(), nullptr, false);
  ASSERT_TRUE(runner->owns_attrs());
  tarq::Attrs* own = runner->attrs();
  EXPECT_TRUE(own->get_attr<bool>("default_initialize"));
  EXPECT_TRUE(own->get_attr<bool>("internal_attr_obj"));
  EXPECT_EQ(own->get_attr<int>("ctx_idx"), -1);
  EXPECT_EQ(runner->ctx_idx(), -1);
  EXPECT_EQ(users(-1), 1u);
  EXPECT_TRUE(initialized(-1));

  ASSERT_EQ(log().created.size(), 1u);
  const KvuCreation& c = log().created[0];
  EXPECT_EQ(c.kind, "KvuKernelRunner");
  EXPECT_EQ(c.subgraph, g->children[0]);
  EXPECT_EQ(c.attrs, own);
  EXPECT_EQ(c.engine, Engine::instance());
  EXPECT_EQ(c.ctx_idx, -1);
  EXPECT_EQ(c.default_initialize, true);
  // The stub recorded the context pointer it was given; comparing it with the registry's shows
  // that the kernel runner works on the context held for the index and not on a second one.
  EXPECT_EQ(c.hw_context, registry().get_hw_context(-1).get());
  EXPECT_NE(c.kernel, nullptr);

  // The map goes with the runner.
  auto probe = std::make_shared<int>(0);
  // Once probe is reset, the map holds the last strong reference to the int, so the weak pointer
  // expires only when the map itself is destroyed. The pointer own dangles after runner.reset()
  // and must not be used from there on.
  std::weak_ptr<int> watch = probe;
  own->set_attr("probe", probe);
  probe.reset();
  runner.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(users(-1), 0u);
  EXPECT_TRUE(uninitialized(-1));
}

TEST_F(GraphRunnerTest, AHostIndexWithAllThreeDeviceObjectsIsUsedAsGiven) {
  auto g = make_chain({"kvu"});
  HostDeviceObjects host;
  auto attrs = attrs_with(-3);
  host.put(*attrs);
  // Clears the record of device calls, so that the count of "create" calls below covers the
  // runner's construction alone.
  dorv::testing::clear_calls();
  {
    GraphRunner runner(g->builder.root(), attrs.get(), false);
    EXPECT_EQ(runner.ctx_idx(), -3);
    EXPECT_TRUE(runner.releases_ctx_idx());
    EXPECT_EQ(users(-3), 1u);
    // No default initialization: the host's kupabin was checked against the fingerprint.
    EXPECT_FALSE(attrs->has_attr("default_initialize"));
    ASSERT_EQ(log().created.size(), 1u);
    EXPECT_EQ(log().created[0].ctx_idx, -3);
    EXPECT_EQ(log().created[0].hw_context, &host.context);
    EXPECT_EQ(call_count("hw_context", "create"), 0u);
    // Being counted as a user and being initialized are separate states: index -3 has one user,
    // yet the registry holds no context for it because the runner works on the host's.
    EXPECT_FALSE(initialized(-3));
  }
  EXPECT_EQ(users(-3), 0u);

  // Without the device objects the same index is refused, before it gets a user.
  auto bare = attrs_with(-3);
  EXPECT_TRUE(located(construction_error(g->builder.root(), bare.get()), "graph_runner.cpp", kNegative));
  EXPECT_EQ(users(-3), 0u);
}

TEST_F(GraphRunnerTest, TheHostKupabinMustFitTheFingerprint) {
  auto g = make_chain({"kvu"});
  // The argument gives this kupabin another fingerprint than the subgraph's, while objects made
  // without an argument match it, as the other tests rely on.
  HostDeviceObjects other(99);
  auto attrs = attrs_with(4);
  other.put(*attrs);
  EXPECT_TRUE(located(construction_error(g->builder.root(), attrs.get()), "graph_runner.cpp",
                      "the fingerprint of given kupabin object doesn't match subgraph's"));
  EXPECT_EQ(users(4), 0u);  // given back

  auto h = make_chain({"plain"});
  // Setting the device by hand sends a "plain" child down the NPU path although it carries no
  // kvu_fingerprint. The host's kupabin then has nothing to be compared with, and construction
  // must stop before a kernel runner is created.
  h->children[0]->set_attr("device", std::string("KVU"));
  HostDeviceObjects host;
  auto with_objects = attrs_with(4);
  host.put(*with_objects);
  EXPECT_TRUE(located(construction_error(h->builder.root(), with_objects.get()), "graph_runner.cpp",
                      "subgraph doesn't have kvu_fingerprint attr!"));
  EXPECT_TRUE(log().created.empty());
}

TEST_F(GraphRunnerTest, AHostIndexWithoutDeviceObjectsForcesDefaultInitialization) {
  auto g = make_chain({"kvu"});
  auto attrs = attrs_with(2);
  attrs->set_attr("default_initialize", false);
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  EXPECT_TRUE(attrs->get_attr<bool>("default_initialize"));
  EXPECT_EQ(runner.ctx_idx(), 2);
  EXPECT_EQ(users(2), 1u);
  EXPECT_TRUE(initialized(2));
  ASSERT_EQ(log().created.size(), 1u);
  EXPECT_EQ(log().created[0].default_initialize, true);
  EXPECT_EQ(log().created[0].hw_context, registry().get_hw_context(2).get());
  // Default initialization writes the kernel into the caller's map, and the kernel runner receives
  // that same pointer, so code that reads the map later sees the object really in use.
  EXPECT_EQ(attrs->get_attr<dorv::kernel*>("dorv_kernel"), log().created[0].kernel);
}

TEST_F(GraphRunnerTest, SomeDeviceObjectsNeedAnIndex) {
  auto g = make_chain({"kvu"});
  HostDeviceObjects host;
  // Each string selects an incomplete set of the three device objects. A new map per round keeps
  // the objects of one round from completing the set of the next.
  for (const char* which : {"dk", "d", "kh", "h"}) {
    auto attrs = attrs_with(std::nullopt);
    host.put(*attrs, which);
    EXPECT_TRUE(located(construction_error(g->builder.root(), attrs.get()), "graph_runner.cpp", kMissing)) << which;
  }
  EXPECT_TRUE(state().users.empty());
  EXPECT_TRUE(log().created.empty());

  // With an index the same objects are accepted and default initialization replaces them.
  auto attrs = attrs_with(1);
  host.put(*attrs, "dk");
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  EXPECT_TRUE(attrs->get_attr<bool>("default_initialize"));
  EXPECT_TRUE(initialized(1));
  ASSERT_EQ(log().created.size(), 1u);
  EXPECT_EQ(log().created[0].hw_context, registry().get_hw_context(1).get());
  // The pointer in the map no longer leads to the host's kupabin: an incomplete set is overwritten
  // as a whole and not filled up with the parts that are absent.
  EXPECT_NE(attrs->get_attr<dorv::kupabin*>("dorv_kupabin"), &host.kupabin);
}

TEST_F(GraphRunnerTest, AllThreeDeviceObjectsWithoutAnIndexTakeNoUser) {
  auto g = make_chain({"kvu"});
  HostDeviceObjects host;
  auto attrs = attrs_with(std::nullopt);
  host.put(*attrs);
  {
    GraphRunner runner(g->builder.root(), attrs.get(), false);
    // The 0 is no claim on index 0. No user was counted for it, so the destructor must not release
    // it either, or it would take a user away from a runner that really works on index 0. That is
    // why releases_ctx_idx() has to be false here.
    EXPECT_EQ(runner.ctx_idx(), 0);
    EXPECT_FALSE(runner.releases_ctx_idx());
    EXPECT_FALSE(attrs->get_attr<bool>("default_initialize"));
    EXPECT_FALSE(attrs->has_attr("ctx_idx"));
    ASSERT_EQ(log().created.size(), 1u);
    EXPECT_EQ(log().created[0].hw_context, &host.context);
  }
  EXPECT_TRUE(state().users.empty());
}

TEST_F(GraphRunnerTest, AMapFilledInByAnEarlierRunnerCanBeUsedAgain) {
  // A first runner without NPU children leaves only the automatic index in the map.
  auto host_only = make_chain({"test"});
  auto npu = make_chain({"kvu"});
  auto attrs = attrs_with(std::nullopt);
  // Held by a pointer so that the test decides when it goes. The index -1 it leaves in the map is
  // accepted from the second runner only while the first one is still a user of it.
  auto first = std::make_unique<GraphRunner>(host_only->builder.root(), attrs.get(), false);
  EXPECT_EQ(attrs->get_attr<int>("ctx_idx"), -1);
  EXPECT_TRUE(attrs->get_attr<bool>("default_initialize"));
  EXPECT_FALSE(attrs->has_attr("dorv_hw_context"));
  auto second = std::make_unique<GraphRunner>(npu->builder.root(), attrs.get(), false);
  EXPECT_EQ(second->ctx_idx(), -1);
  EXPECT_EQ(users(-1), 2u);
  // The second runner brought the context up, since the first one has no NPU child. Joining an
  // index that already has a user therefore doesn't mean that its context exists.
  EXPECT_TRUE(initialized(-1));

  // Automatic indices not handed out, or no longer in use, stay refused.
  auto unused = attrs_with(-2);
  EXPECT_TRUE(located(construction_error(npu->builder.root(), unused.get()), "graph_runner.cpp", kNegative));
  second.reset();
  first.reset();
  EXPECT_EQ(users(-1), 0u);
  // This is the same -1 that was accepted above. What has changed is its user count, which fell to
  // 0 with the two resets, so a reserved index is judged by its present users and not by its
  // number alone.
  auto stale = attrs_with(-1);
  EXPECT_TRUE(located(construction_error(npu->builder.root(), stale.get()), "graph_runner.cpp", kNegative));
}

TEST_F(GraphRunnerTest, AFailedConstructionGivesItsUserAndItsQosShareBack) {
  auto g = make_chain({"kvu", "kvu"});
  g->children[0]->set_attr("workload", std::uint64_t{5000000000});
  g->children[1]->set_attr("workload", std::uint64_t{3000000000});
  auto first_attrs = attrs_with(4);
  // The child is passed as the root itself, which gives each runner one NPU subgraph and lets two
  // runners with different workloads share index 4. Its 5000000000 operations count as 5 gops.
  GraphRunner first(g->children[0], first_attrs.get(), false);
  EXPECT_EQ(state().qos.at(4).at("gops"), 5u);

  log().fail_creation.insert("c1");
  auto second_attrs = attrs_with(4);
  EXPECT_EQ(construction_error(g->children[1], second_attrs.get()), "stub creation failed: c1");
  EXPECT_EQ(users(4), 1u);
  // The second child would have brought 3 more, for a sum of 8. After the failure the sum must
  // read 5 with a single contributor, otherwise the share of a runner that doesn't exist would
  // weigh on the index for as long as it lives.
  EXPECT_EQ(state().qos.at(4).at("gops"), 5u);
  EXPECT_EQ(state().qos_contributors.at(4), 1u);

  // The first runner of an index: the index is uninitialized again.
  log().fail_creation.insert("c0");
  auto third_attrs = attrs_with(6);
  EXPECT_EQ(construction_error(g->children[0], third_attrs.get()), "stub creation failed: c0");
  EXPECT_EQ(users(6), 0u);
  EXPECT_TRUE(uninitialized(6));
}

// ---- kernel-runner choice ----

TEST_F(GraphRunnerTest, KernelRunnersFollowDevicesKernelsAndTheBypassSwitches) {
  // The flags are stored in the map before construction, while bypass_pad is passed as the
  // constructor's argument; the two routes are kept apart because they act differently. The kinds
  // are listed in the order of the chain, the CPU pad before the test kernel.
  struct Case {
    const char* name;
    bool bypass_pad;
    std::vector<std::pair<std::string, bool>> flags;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"defaults", false, {}, {"CpuKernelRunner", "TestKernelRunner"}},
      {"bypass_pad argument", true, {}, {"TestKernelRunner"}},
      {"bypass_cpu", false, {{"bypass_cpu", true}}, {"TestKernelRunner"}},
      {"bypass_cpu false", false, {{"bypass_cpu", false}}, {"CpuKernelRunner", "TestKernelRunner"}},
      // The stored switch is for the kernel runners; the host pad follows the argument.
      {"bypass_pad stored", false, {{"bypass_pad", true}}, {"CpuKernelRunner", "TestKernelRunner"}},
  };
  for (const Case& c : cases) {
    auto g = make_pad_then_test();
    auto attrs = attrs_with(std::nullopt);
    for (const auto& [flag, value] : c.flags) attrs->set_attr(flag, value);
    GraphRunner runner(g->builder.root(), attrs.get(), c.bypass_pad);
    EXPECT_EQ(kinds_of(runner), c.kinds) << c.name;
  }
}

TEST_F(GraphRunnerTest, TheStoredBypassPadBecomesTrueWithTheArgumentAndKeepsItsValueOtherwise) {
  struct Case {
    bool argument;
    std::optional<bool> stored;
    bool after;
  };
  // The stored value afterwards is the OR of the argument and the earlier value, with an absent
  // value counting as false. So {true, false} gives true, {false, true} stays true, and {false,
  // nothing} stores an explicit false.
  const Case cases[] = {{true, false, true}, {false, true, true}, {false, false, false},
                        {true, std::nullopt, true}, {false, std::nullopt, false}};
  for (const Case& c : cases) {
    auto g = make_chain({"kvu"});
    auto attrs = attrs_with(std::nullopt);
    if (c.stored) attrs->set_attr("bypass_pad", *c.stored);
    GraphRunner runner(g->builder.root(), attrs.get(), c.argument);
    EXPECT_EQ(attrs->get_attr<bool>("bypass_pad"), c.after);
    // The stub read the flag when it was created, so this holds only if the runner updates the map
    // before it makes its kernel runners.
    EXPECT_EQ(log().created.back().bypass_pad, c.after);
  }
}

TEST_F(GraphRunnerTest, SubgraphsThatNoKernelRunnerTakesAreRefused) {
  // Only a CPU pad child, bypassed.
  auto pad = graph_engine_test::make_pad_graph({1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0});
  // The pad is the only child that could have had a kernel runner, so bypassing it leaves an empty
  // list, which is an error and not a runner that does nothing.
  EXPECT_TRUE(located(construction_error(pad->builder.root(), nullptr, true), "graph_runner.cpp", kNoKernelRunner));

  // A CPU child of two ops, and one of one op that is no "pad-fix".
  graph_engine_test::SubgraphBuilder two;
  tarq::Op* in = two.input("in", {1, 2, 2, 1});
  // The paddings are pairs of before and after for each dimension: {1, 2, 2, 1} with 1 on either
  // side of the two middle dimensions becomes {1, 1+2+1, 1+2+1, 1}, which is the {1, 4, 4, 1} of
  // the next op.
  tarq::Op* p = two.pad_fix("pad", in, {0, 0, 1, 1, 1, 1, 0, 0});
  tarq::Op* after = two.node("after", {p}, {1, 4, 4, 1});
  for (tarq::Op* op : {in, p, after}) two.place(op);
  two.child({in}, "source");
  two.cpu_child({p, after}, "cpu_two");
  EXPECT_TRUE(located(construction_error(two.root(), nullptr), "graph_runner.cpp", kNoKernelRunner));

  auto other = make_chain({"plain"});
  other->children[0]->set_attr("device", std::string("CPU"));
  EXPECT_TRUE(located(construction_error(other->builder.root(), nullptr), "graph_runner.cpp", kNoKernelRunner));
  // Nothing is left behind: every user was given back.
  for (const auto& [idx, count] : state().users) EXPECT_EQ(count, 0u) << idx;

  // A "device" or "kernel" that is no string.
  auto typed = make_chain({"plain"});
  typed->children[0]->set_attr("device", 7);
  // Reading an int as a string throws std::bad_any_cast, which is not a std::runtime_error, so
  // construction_error can't be used for this case.
  EXPECT_THROW(GraphRunner(typed->builder.root(), nullptr, false), std::bad_any_cast);
}

TEST_F(GraphRunnerTest, AnNpuRootIsOneKernelRunnerAndTestKernelsAddToTheOthers) {
  auto root_npu = make_chain({"test", "test"});
  // Makes the root itself an NPU subgraph. It is then taken as a whole, and its two "test"
  // children, which would otherwise give two kernel runners, are passed over.
  make_npu_child(root_npu->builder.root());
  GraphRunner runner(root_npu->builder.root(), nullptr, false);
  EXPECT_EQ(kinds_of(runner), std::vector<std::string>{"KvuKernelRunner"});
  EXPECT_EQ(log().created.back().subgraph, root_npu->builder.root());

  auto both = make_chain({"kvu"});
  // The "kernel" attribute doesn't replace the choice made by the device: this one child yields
  // two kernel runners, first the one for its device and then the test kernel.
  both->children[0]->set_attr("kernel", std::string("TestKernelRunner"));
  GraphRunner two(both->builder.root(), nullptr, false);
  EXPECT_EQ(kinds_of(two), (std::vector<std::string>{"KvuKernelRunner", "TestKernelRunner"}));
}

TEST_F(GraphRunnerTest, AFakeNpuChildGetsTheFakeKernelRunnerAndNoDeviceSetUp) {
  auto g = make_chain({"kvu"});
  g->children[0]->set_attr("workload", std::uint64_t{4000000000});
  auto attrs = attrs_with(std::nullopt);
  attrs->set_attr("fake_kvu", true);
  attrs->set_attr("qos_params", std::map<std::string, std::uint32_t>{{"fps", 30}});
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  EXPECT_EQ(kinds_of(runner), std::vector<std::string>{"FakeKvuKernelRunner"});
  // Neither the workload of 4 billion nor the caller's fps figure reaches the map, because a fake
  // child has no context to which they could apply.
  EXPECT_TRUE(runner.qos_map().empty());
  EXPECT_FALSE(initialized(runner.ctx_idx()));
  EXPECT_FALSE(attrs->has_attr("dorv_kernel"));
}

TEST_F(GraphRunnerTest, GopsAreTheWorkloadInBillionsRoundedUpAndTheFirstNpuChildKeepsThem) {
  // Rounding up keeps small work visible: 2500000000 is 2.5 billion and gives 3, an exact billion
  // stays 1, and a single operation already gives 1. Only a workload of 0 gives 0.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {2500000000, 3}, {1000000000, 1}, {1, 1}, {0, 0}};
  for (const auto& [workload, gops] : cases) {
    auto g = make_chain({"kvu"});
    g->children[0]->set_attr("workload", workload);
    GraphRunner runner(g->builder.root(), nullptr, false);
    EXPECT_EQ(runner.qos_map().at("gops"), gops) << workload;
    EXPECT_EQ(runner.qos_map().at("egops"), 0u) << workload;
  }
  auto two = make_chain({"kvu", "kvu"});
  two->children[0]->set_attr("workload", std::uint64_t{2500000000});
  two->children[1]->set_attr("workload", std::uint64_t{7000000000});
  GraphRunner runner(two->builder.root(), nullptr, false);
  // The children's figures are neither added nor replaced: the first gives 3 and the second would
  // give 7, and the map keeps 3. Sums arise only across runners that share an index.
  EXPECT_EQ(runner.qos_map().at("gops"), 3u);
  // The context was made with the first child's figures.
  EXPECT_EQ(state().qos.at(runner.ctx_idx()).at("gops"), 3u);
}

TEST_F(GraphRunnerTest, AWorkloadBeyondThirtyTwoBitsOfGopsSaturates) {
  auto g = make_chain({"kvu"});
  // The value still fits 64 bits, but divided by a billion it is 18000000000, more than the
  // 4294967295 a 32-bit figure can hold. Plain truncation would leave 820130816, a plausible but
  // far too small demand, hence the clamp to the maximum.
  g->children[0]->set_attr("workload", std::uint64_t{18000000000000000000ull});
  GraphRunner runner(g->builder.root(), nullptr, false);
  EXPECT_EQ(runner.qos_map().at("gops"), 4294967295u);
}

// ---- running ----

TEST_F(GraphRunnerTest, AHostPadThenATestKernelWriteIntoTheCallersOutputs) {
  auto g = make_pad_then_test();
  GraphRunner runner(g->builder.root(), nullptr, false);
  // A chain of n kernel runners has n + 1 buffer lists, each being the output of one step and the
  // input of the next; two kernel runners give 3.
  ASSERT_EQ(runner.buffer_lists().size(), 3u);
  auto in = runner.create_inputs();
  auto out = runner.create_outputs();
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  put_bytes(in[0].get(), {1, 2, 3, 4});
  const std::vector<wesk::TensorBuffer*> inputs{in[0].get()};
  const std::vector<wesk::TensorBuffer*> outputs{out[0].get()};
  // An inline run has no engine job, so the pair is always id 0 and status 0, and the output can
  // be read right after the call.
  EXPECT_EQ(runner.execute_async(inputs, outputs), (std::pair<std::uint32_t, int>{0, 0}));
  EXPECT_EQ(bytes_of(out[0].get()), padded_plus_one());
  // The padded tensor passed through the runner's own list 1.
  EXPECT_EQ(bytes_of(runner.buffer_lists()[1][0]), (Bytes{0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0}));

  // The runner's own inputs, passed back, are what the first kernel runner reads.
  put_bytes(runner.get_inputs().at(0), {5, 6, 7, 8});
  const std::vector<wesk::TensorBuffer*> own = runner.get_inputs();
  runner.execute_async(own, outputs);
  // The 2x2 input 5, 6, 7, 8 is padded with zeros to 4x4, and the test kernel then adds one to
  // every byte: the border becomes 1 and the centre 6, 7, 8, 9.
  EXPECT_EQ(bytes_of(out[0].get()), (Bytes{1, 1, 1, 1, 1, 6, 7, 1, 1, 8, 9, 1, 1, 1, 1, 1}));
}

TEST_F(GraphRunnerTest, ThreeKernelRunnersChainThroughListsOneAndTwo) {
  auto g = make_chain({"test", "test", "test"});
  GraphRunner runner(g->builder.root(), nullptr, false);
  const auto& lists = runner.buffer_lists();
  ASSERT_EQ(lists.size(), 4u);
  auto in = runner.create_inputs();
  auto out = runner.create_outputs();
  put_bytes(in[0].get(), {10, 20, 30, 40});
  // Each kernel adds one, so the first byte goes from 10 to 11 in list 1, to 12 in list 2 and to
  // 13 in the caller's output. The caller's buffers stand in for lists 0 and 3 at the two ends of
  // the chain.
  runner.execute_async({in[0].get()}, {out[0].get()});
  EXPECT_EQ(bytes_of(lists[1][0]), (Bytes{11, 21, 31, 41}));
  EXPECT_EQ(bytes_of(lists[2][0]), (Bytes{12, 22, 32, 42}));
  EXPECT_EQ(bytes_of(out[0].get()), (Bytes{13, 23, 33, 43}));
  // Lists 0 and 3 are touched only when the caller passes them.
  EXPECT_EQ(bytes_of(lists[0][0]), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(lists[3][0]), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(runner.get_outputs(), lists[3]);
}

TEST_F(GraphRunnerTest, AnInlineRunnerHasRunWhenExecuteReturnsAndWaitsForNothing) {
  auto g = make_chain({"test"});
  GraphRunner runner(g->builder.root(), nullptr, false);
  EXPECT_FALSE(runner.async_exec());
  auto in = runner.create_inputs();
  auto out = runner.create_outputs();
  put_bytes(in[0].get(), {1, 2, 3, 4});
  const std::vector<wesk::TensorBuffer*> inputs{in[0].get()}, outputs{out[0].get()};
  EXPECT_EQ(runner.execute_and_wait(inputs, outputs, 10), (std::pair<std::uint32_t, int>{0, 0}));
  EXPECT_EQ(bytes_of(out[0].get()), (Bytes{2, 3, 4, 5}));
  EXPECT_EQ(runner.wait(0, 5), 0);
  // Job 9999 was never handed out. An inline runner must answer 0 without asking the engine about
  // the id, since the work was done before execute_async returned.
  EXPECT_EQ(runner.wait(9999, -1), 0);
}

TEST_F(GraphRunnerTest, AsynchronousJobsStillCompleteAfterASynchronousRunnerWasBuilt) {
  auto g = make_chain({"test", "test"});
  auto attrs = attrs_with(std::nullopt);
  attrs->set_attr("async_exec", true);
  GraphRunner async_runner(g->builder.root(), attrs.get(), false);
  ASSERT_TRUE(async_runner.async_exec());
  // Both runners use the one process-wide engine. Building a synchronous runner must leave it
  // running, or the jobs of async_runner below would never complete.
  GraphRunner sync_runner(g->builder.root(), nullptr, false);
  EXPECT_FALSE(Engine::instance()->stopped());

  auto in = async_runner.create_inputs();
  auto out = async_runner.create_outputs();
  const std::vector<wesk::TensorBuffer*> inputs{in[0].get()}, outputs{out[0].get()};
  for (std::int8_t first : {std::int8_t{1}, std::int8_t{50}}) {
    put_bytes(in[0].get(), {first, 0, 0, 0});
    const auto [id, status] = async_runner.execute_async(inputs, outputs);
    EXPECT_EQ(status, 0);
    // The wait is bounded so that a lost job fails the test and doesn't hang it.
    EXPECT_EQ(async_runner.wait(id, brelan_test::kHangGuardMs), 0);
    // Two test kernels add one each, so the zeros become 2 and the first byte grows by 2: 1 gives
    // 3 in the first round and 50 gives 52 in the second. The different values show that the
    // second job really ran.
    EXPECT_EQ(bytes_of(out[0].get()), (Bytes{static_cast<std::int8_t>(first + 2), 2, 2, 2}));
  }
  const auto [id, result] = async_runner.execute_and_wait(inputs, outputs, brelan_test::kHangGuardMs);
  EXPECT_LT(id, ENGINE_MAX_JOBS);
  EXPECT_EQ(result, 0);
}

TEST_F(GraphRunnerTest, AKernelRunnerErrorEndsTheJobAndWaitPassesItOn) {
  // Asynchronous: the error reaches the wait.
  auto g = make_chain({"test"});
  auto attrs = attrs_with(std::nullopt);
  attrs->set_attr("async_exec", true);
  GraphRunner async_runner(g->builder.root(), attrs.get(), false);
  auto in = async_runner.create_inputs();
  const std::vector<wesk::TensorBuffer*> inputs{in[0].get()}, no_outputs;
  // The empty output list makes the test kernel fail inside the job, after execute_async has
  // returned a normal id. The error therefore can't show up here; it is kept with the job and
  // thrown by wait.
  const std::uint32_t id = async_runner.execute_async(inputs, no_outputs).first;
  const std::string text = error_text<std::runtime_error>([&] { async_runner.wait(id, brelan_test::kHangGuardMs); });
  EXPECT_NE(text.find("TestKernelRunner for subgraph c0"), std::string::npos) << text;

  // Inline: out of execute_async, and the kernel runners after the failing one do not run.
  auto npu = make_chain({"kvu", "kvu"});
  log().fail_run.insert("c0");
  GraphRunner runner(npu->builder.root(), nullptr, false);
  EXPECT_EQ(error_text<std::runtime_error>([&] { runner.execute_async(runner.get_inputs(), runner.get_outputs()); }),
            "stub run failed: c0");
  EXPECT_EQ(log().calls_of("c0"), std::vector<std::string>{"run"});
  EXPECT_TRUE(log().calls_of("c1").empty());
}

// ---- forwarding ----

TEST_F(GraphRunnerTest, ExtensionOperationsReachAllOrTheFirstKernelRunner) {
  auto g = make_chain({"kvu", "kvu"});
  log().input_bo_size["c1"] = 77;
  log().output_bo_size["c0"] = 5;
  GraphRunner runner(g->builder.root(), nullptr, false);
  auto* first = dynamic_cast<StubKvuRunner*>(runner.kernel_runners().at(0).get());
  ASSERT_NE(first, nullptr);
  // Drops what was recorded during construction, so that the exact list compared below holds only
  // the forwarded calls.
  log().calls.clear();

  runner.set_input_ptrs({nullptr, nullptr});
  runner.set_output_ptrs({nullptr});
  // The kernel runners are asked in order until one gives a size other than 0. For inputs c0 has
  // none and c1 answers 77; for outputs c0 answers 5 at once, so c1 doesn't appear for that call
  // in the list below.
  EXPECT_EQ(runner.get_input_buffer_size(), 77u);
  EXPECT_EQ(runner.get_output_buffer_size(), 5u);
  EXPECT_EQ(log().calls, (std::vector<std::string>{"c0:set_input_ptrs 2", "c1:set_input_ptrs 2",
                                                   "c0:set_output_ptrs 1", "c1:set_output_ptrs 1",
                                                   "c0:get_input_buffer_size", "c1:get_input_buffer_size",
                                                   "c0:get_output_buffer_size"}));
  log().input_bo_size.clear();
  EXPECT_EQ(runner.get_input_buffer_size(), 0u);

  log().calls.clear();
  // The token identifies the first stub, so equality shows that its result is handed back
  // unchanged. From here on the log must hold entries of c0 only, unlike the pointer setters
  // above, which reach both.
  EXPECT_EQ(runner.create_input_bo({nullptr}, {8, 8}), first->token());
  EXPECT_EQ(runner.create_input_sub_bo(nullptr, 16, 32), first->token());
  EXPECT_EQ(runner.create_output_bo({nullptr, nullptr}, {8}), first->token());
  EXPECT_EQ(runner.create_output_sub_bo(nullptr, 4, 8), first->token());
  runner.sync_bos(nullptr, nullptr);
  runner.sync_bo_from_device(nullptr);
  runner.build_runlist(nullptr, nullptr, 3);
  runner.execute_runlist(3);
  runner.clear_runlists();
  EXPECT_EQ(log().calls, (std::vector<std::string>{"c0:create_input_bo 1 2", "c0:create_input_sub_bo 16 32",
                                                   "c0:create_output_bo 2 1", "c0:create_output_sub_bo 4 8",
                                                   "c0:sync_bos", "c0:sync_bo_from_device", "c0:build_runlist 3",
                                                   "c0:execute_runlist 3", "c0:clear_runlists"}));

  // New buffers come from the first kernel runner's inputs and the last one's outputs.
  auto in = runner.create_inputs();
  auto out = runner.create_outputs();
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(in[0]->get_tensor()->get_name(), runner.kernel_runners()[0]->get_input_tensors()[0]->get_name());
  EXPECT_EQ(out[0]->get_tensor()->get_name(), runner.kernel_runners()[1]->get_output_tensors()[0]->get_name());
  EXPECT_EQ(runner.get_input_tensors(), std::vector<const tarq::Tensor*>{runner.buffer_lists()[0][0]->get_tensor()});
  // Two kernel runners have three lists, so list 2 is the last one and its tensors are the outputs
  // of the whole graph.
  EXPECT_EQ(runner.get_output_tensors(), std::vector<const tarq::Tensor*>{runner.buffer_lists()[2][0]->get_tensor()});
  EXPECT_EQ(runner.get_tensor_format(), wesk::Runner::NHWC);
}

// ---- teardown ----

TEST_F(GraphRunnerTest, TheLastRunnerOfAnIndexTearsItsContextDown) {
  auto g = make_chain({"kvu"});
  auto attrs = attrs_with(3);
  {
    GraphRunner runner(g->builder.root(), attrs.get(), false);
    EXPECT_TRUE(initialized(3));
    EXPECT_EQ(state().hw_context_indices.count(3), 1u);
  }
  EXPECT_EQ(log().destroyed, std::vector<std::string>{"c0"});
  EXPECT_TRUE(uninitialized(3));
  EXPECT_EQ(users(3), 0u);
  // A map of the host's own stays with the host.
  EXPECT_EQ(attrs->get_attr<int>("ctx_idx"), 3);
}

TEST_F(GraphRunnerTest, OneOfTwoRunnersOnAnIndexTakesOnlyItsShareOff) {
  registry().set_version_feature_for_testing(true);
  auto g = make_chain({"kvu", "kvu"});
  g->children[0]->set_attr("workload", std::uint64_t{3000000000});
  g->children[1]->set_attr("workload", std::uint64_t{5000000000});
  auto a_attrs = attrs_with(3);
  auto b_attrs = attrs_with(3);
  auto a = std::make_unique<GraphRunner>(g->children[0], a_attrs.get(), false);
  auto b = std::make_unique<GraphRunner>(g->children[1], b_attrs.get(), false);
  // The shares of the two runners add up, 3 + 5 = 8. When the first one goes, its 3 is subtracted
  // and the context stays up for the second.
  EXPECT_EQ(state().qos.at(3).at("gops"), 8u);
  // The constructions may have left calls in the record; without this the single update expected
  // below could not be put down to a's destruction.
  dorv::testing::clear_calls();
  a.reset();
  EXPECT_EQ(users(3), 1u);
  EXPECT_TRUE(initialized(3));
  EXPECT_EQ(state().qos.at(3).at("gops"), 5u);
  const auto updates = graph_engine_test::qos_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].at("gops"), 5u);
  b.reset();
  EXPECT_TRUE(uninitialized(3));
}

// A runner that never set its index's context up (no NPU subgraph, or the host's own
// device objects) gives its user back without reporting a failure, and the index serves
// the next runner.
TEST_F(GraphRunnerTest, ARunnerWithoutAContextOfItsIndexIsDestroyedQuietly) {
  // Declared outside the loop because the runner of the last case works on these objects until it
  // is destroyed.
  HostDeviceObjects host;
  struct Case {
    const char* name;
    std::vector<std::string> kinds;
    std::optional<int> ctx_idx;
    bool host_objects;
  };
  const Case cases[] = {
      {"test kernels, no map", {"test"}, std::nullopt, false},
      {"test kernels on index 5", {"test", "test"}, 5, false},
      {"npu on the host's objects", {"kvu"}, -3, true},
  };
  for (const Case& c : cases) {
    auto g = make_chain(c.kinds);
    std::unique_ptr<tarq::Attrs> attrs;
    if (c.ctx_idx || c.host_objects) attrs = attrs_with(c.ctx_idx);
    if (c.host_objects) host.put(*attrs);
    auto runner = std::make_unique<GraphRunner>(g->builder.root(), attrs.get(), false);
    const int idx = runner->ctx_idx();
    EXPECT_EQ(users(idx), 1u) << c.name;
    EXPECT_FALSE(initialized(idx)) << c.name;
    // Starts just before the reset, so that only messages from the destruction are judged.
    graph_engine_test::LogCapture capture;
    runner.reset();
    EXPECT_EQ(capture.at(google::GLOG_WARNING), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(users(idx), 0u) << c.name;
  }
  // The automatic index is used again, by a runner that sets it up and tears it down.
  auto g = make_chain({"kvu"});
  auto runner = std::make_unique<GraphRunner>(g->builder.root(), nullptr, false);
  EXPECT_TRUE(initialized(runner->ctx_idx()));
  graph_engine_test::LogCapture capture;
  const int idx = runner->ctx_idx();
  runner.reset();
  EXPECT_EQ(capture.at(google::GLOG_WARNING), std::vector<std::string>{});
  EXPECT_TRUE(uninitialized(idx));
}

TEST_F(GraphRunnerTest, AFailingReleaseIsLoggedAsAWarningAndGoesNoFurther) {
  registry().set_version_feature_for_testing(true);
  auto g = make_chain({"kvu", "kvu"});
  auto a_attrs = attrs_with(3);
  auto b_attrs = attrs_with(3);
  auto a = std::make_unique<GraphRunner>(g->children[0], a_attrs.get(), false);
  auto b = std::make_unique<GraphRunner>(g->children[1], b_attrs.get(), false);
  // As b still uses index 3, a's release has to update the QoS of the live context, and that
  // update is the call made to fail. It is armed only after both runners are built, so that their
  // construction is not what fails.
  dorv::testing::inject_failure(dorv::testing::fault::update_qos, "no QoS today");
  graph_engine_test::LogCapture capture;
  // Destructors are noexcept by default, so an error leaving this one would end the process
  // through std::terminate. The runner has to catch it and can report it only in the log.
  EXPECT_NO_THROW(a.reset());
  const std::vector<std::string> warnings = capture.at(google::GLOG_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("graph-runner release of ctx_idx 3 failed"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("no QoS today"), std::string::npos) << warnings[0];
  // The user is taken off even though the QoS update failed. Otherwise the count would never reach
  // 0 and b, the last real user, could not tear the context down.
  EXPECT_EQ(users(3), 1u);
}

}  // namespace
