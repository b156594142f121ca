// The device context registry: automatic indices, users, releases and PDI kernels.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "brelan_test/forked_children.h"
#include "device_fixtures.hpp"
#include "graph-engine/kernel_creation.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::DeviceContextTest;
using graph_engine_test::ScopedEnv;
using QosMap = DorvContext::QosMap;

class DorvContextTest : public DeviceContextTest {
 protected:
  // Initializes the index from kupabin bytes with the configuration, as the first runner
  // of the index does.
  void initialize(int ctx_idx, QosMap& config) {
    auto attrs = tarq::Attrs::create();
    const std::vector<char> bytes = graph_engine_test::kupabin_bytes({17});
    GraphEngine::create_context_and_kernels(&registry(), ctx_idx, graphs_->npu[0], config, attrs.get(), "", &bytes,
                                            false);
  }

  std::unique_ptr<graph_engine_test::NpuSubgraphs> graphs_ = graph_engine_test::make_npu_subgraphs(1);
  QosMap no_qos_;
};

TEST_F(DorvContextTest, AutomaticIndicesAreNegativeUntilEightAreInitialized) {
  for (int idx = 0; idx < 7; ++idx) initialize(idx, no_qos_);
  EXPECT_EQ(registry().choose_ctx_idx(), -1);
  EXPECT_EQ(registry().choose_ctx_idx(), -2);
  initialize(-1, no_qos_);
  EXPECT_EQ(state().ctx_indices.size(), 8u);
  // With eight, a runner joins an initialized index instead of getting -3.
  EXPECT_NE(registry().choose_ctx_idx(), -3);
  EXPECT_EQ(state().next_auto_ctx_idx, -3);
}

TEST_F(DorvContextTest, WithEightIndicesTheLeastUsedEarliestOneIsChosen) {
  struct Case {
    std::vector<int> users;  // per index in initialization order
    int chosen;
  };
  const Case cases[] = {
      {{2, 1, 1, 3, 3, 3, 3, 3}, 14},  // tie between the 2nd and 3rd: the earlier
      {{1, 1, 1, 1, 1, 1, 1, 1}, 10},  // all equal: the first initialized
      {{4, 4, 4, 4, 4, 4, 4, 0}, 17},  // the last one has none
      {{5, 5, 2, 5, 5, 5, 2, 5}, 15},
  };
  for (const Case& c : cases) {
    registry().reset_for_testing();
    // Initialization order 10, 14, 15, 11, 12, 13, 16, 17: the choice follows the order, not the value.
    const int order[] = {10, 14, 15, 11, 12, 13, 16, 17};
    for (int i = 0; i < 8; ++i) {
      initialize(order[i], no_qos_);
      for (int u = 0; u < c.users[i]; ++u) registry().add_user(order[i]);
    }
    EXPECT_EQ(registry().choose_ctx_idx(), c.chosen);
  }
}

TEST_F(DorvContextTest, TheFirstReleaseSubtractsItsShareTheLastTearsDown) {
  for (bool version_feature : {true, false}) {
    SCOPED_TRACE(version_feature ? "with the version feature" : "without it");
    registry().reset_for_testing();
    registry().set_version_feature_for_testing(version_feature);
    QosMap first{{"gops", 10}, {"latency", 5}};
    QosMap second{{"gops", 20}, {"latency", 7}, {"fps", 30}};
    initialize(3, first);
    registry().add_user(3);
    initialize(3, second);
    registry().add_user(3);
    EXPECT_EQ(state().qos.at(3), (QosMap{{"gops", 30}, {"latency", 12}}));
    dorv::testing::clear_calls();

    registry().release(3, first);
    EXPECT_EQ(state().qos.at(3), (QosMap{{"gops", 20}, {"latency", 7}}));
    if (version_feature) {
      EXPECT_EQ(graph_engine_test::qos_updates(), (std::vector<dorv::qos_type>{{{"gops", 20}, {"latency", 7}}}));
    } else {
      EXPECT_TRUE(graph_engine_test::qos_updates().empty());
    }
    EXPECT_EQ(state().ctx_indices, std::vector<int>{3});
    EXPECT_TRUE(state().kernels.at({3, "KVU_1x4_kernel"}));

    registry().release(3, second);
    EXPECT_TRUE(uninitialized(3));
    EXPECT_EQ(state().users.count(3), 0u);  // the count goes with the last user
    EXPECT_EQ(graph_engine_test::qos_updates().size(), version_feature ? 1u : 0u);
  }
}

TEST_F(DorvContextTest, BrntraceKeepsTheContextAndKupabinOfTheLastRelease) {
  struct Case {
    std::optional<std::string> value;
    bool kept;
  };
  // A text that is no number reads as 0; a number with text after it counts as the number.
  const Case cases[] = {{"1", true}, {"7x", true}, {"0", false}, {"abc", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    registry().reset_for_testing();
    ScopedEnv brntrace("EN_BRNTRACE", c.value);
    QosMap config{{"gops", 4}};
    initialize(2, config);
    registry().add_user(2);
    registry().release(2, config);
    const DorvContext::Snapshot after = state();
    EXPECT_TRUE(after.kernels.empty());
    EXPECT_EQ(after.qos.count(2), 0u);
    EXPECT_EQ(after.hw_context_indices.count(2), c.kept ? 1u : 0u);
    EXPECT_EQ(after.kupabin_indices.count(2), c.kept ? 1u : 0u);
    EXPECT_EQ(after.ctx_indices, c.kept ? std::vector<int>{2} : std::vector<int>{});
  }
}

TEST_F(DorvContextTest, ReleasingAnIndexThatWasNeverInitializedIsAnInternalError) {
  registry().add_user(6);
  const std::string text = graph_engine_test::error_text<std::runtime_error>([&] { registry().release(6, no_qos_); });
  EXPECT_TRUE(graph_engine_test::located(text, "dorv_context.cpp", "Internal error: ctx_indices_ mismatch")) << text;
  // A release without a user changes nothing (the count never wraps).
  registry().release(6, no_qos_);
  EXPECT_EQ(state().users.count(6), 0u);
}

TEST_F(DorvContextTest, GettersCreateEmptyEntriesThatStay) {
  dorv::kernel* kernel = registry().get_kernel(4, "never_made");
  ASSERT_NE(kernel, nullptr);
  EXPECT_FALSE(*kernel);
  EXPECT_EQ(registry().get_kernel(4, "never_made"), kernel);
  EXPECT_FALSE(*registry().get_kupabin(4));
  EXPECT_EQ(registry().get_hw_context(4), nullptr);
  const DorvContext::Snapshot s = state();
  EXPECT_FALSE(s.kernels.at({4, "never_made"}));
  EXPECT_EQ(s.kupabin_indices.count(4), 1u);
  EXPECT_EQ(s.hw_context_indices.count(4), 1u);
  EXPECT_TRUE(s.ctx_indices.empty());
}

TEST_F(DorvContextTest, TheEmulatedLibraryOffersTheVersionFeature) {
  EXPECT_TRUE(registry().has_version_feature());
  registry().set_version_feature_for_testing(false);
  EXPECT_FALSE(registry().has_version_feature());
  registry().reset_for_testing();
  EXPECT_TRUE(registry().has_version_feature());
}

TEST_F(DorvContextTest, ADeviceThatCannotBeOpenedFailsTheConstruction) {
  EXPECT_THROW(DorvContext(1), dorv::error);
  dorv::testing::inject_failure(dorv::testing::fault::device_open, "no NPU today");
  EXPECT_EQ(graph_engine_test::error_text<dorv::error>([] { DorvContext context(0); }), "no NPU today");
  DorvContext again(0);
  EXPECT_TRUE(*again.get_device());
}

TEST_F(DorvContextTest, FastPmOpensEveryPdiPartitionAsKvuPdi0) {
  auto pdi = graph_engine_test::make_pdi_subgraph({"pdi_a", "pdi_b"});
  pdi->npu->set_attr("enable_fast_pm", true);
  ScopedEnv debug("ZOLT_ENABLE_DEBUG_MODE", "1");  // fast PM keeps PDI on only in debug mode
  auto attrs = tarq::Attrs::create();
  const std::vector<char> bytes = graph_engine_test::kupabin_bytes({17}, {"KVU_PDI_0", "KVU_main"});
  GraphEngine::create_context_and_kernels(&registry(), 0, pdi->npu, no_qos_, attrs.get(), "", &bytes, false);
  EXPECT_EQ(graph_engine_test::call_names("kernel", "create"), (std::vector<std::string>{"KVU_PDI_0", "KVU_PDI_0"}));
  const DorvContext::Snapshot s = state();
  EXPECT_TRUE(s.kernels.at({0, "pdi_a"}));
  EXPECT_TRUE(s.kernels.at({0, "pdi_b"}));
  EXPECT_EQ(s.kernel_names, (std::vector<std::string>{"pdi_a", "pdi_b"}));
}

TEST_F(DorvContextTest, APdiPartitionWithoutANameIsRefused) {
  auto pdi = graph_engine_test::make_pdi_subgraph({"pdi_a", ""});
  auto attrs = tarq::Attrs::create();
  const std::vector<char> bytes = graph_engine_test::kupabin_bytes({17}, {"pdi_a", "KVU_main"});
  const std::string text = graph_engine_test::error_text<std::runtime_error>([&] {
    GraphEngine::create_context_and_kernels(&registry(), 0, pdi->npu, no_qos_, attrs.get(), "", &bytes, false);
  });
  EXPECT_TRUE(graph_engine_test::located(text, "dorv_context.cpp", "PDI subgraph missing name attribute")) << text;
  // The failure came while the index was first initialized: nothing of it stays.
  EXPECT_TRUE(uninitialized(0));
}

// What the registry holds, without the next automatic index (which only counts down).
std::string held(const DorvContext::Snapshot& s) {
  std::ostringstream out;
  out << "indices:";
  for (int idx : s.ctx_indices) out << " " << idx;
  out << "; kupabins:";
  for (int idx : s.kupabin_indices) out << " " << idx;
  out << "; contexts:";
  for (int idx : s.hw_context_indices) out << " " << idx;
  out << "; kernels:";
  for (const auto& [key, made] : s.kernels) out << " " << key.first << "/" << key.second << (made ? "" : "(empty)");
  out << "; kernel names:";
  for (const std::string& name : s.kernel_names) out << " " << name;
  out << "; users:";
  for (const auto& [idx, count] : s.users) out << " " << idx << "x" << count;
  out << "; qos:";
  for (const auto& [idx, qos] : s.qos) out << " " << idx << "(" << qos.size() << ")";
  out << "; qos runners:";
  for (const auto& [idx, count] : s.qos_contributors) out << " " << idx << "x" << count;
  out << "; elf kernels:";
  for (const auto& [idx, names] : s.elf_kernel_names) out << " " << idx << "x" << names.size();
  out << "; full elf:";
  for (int idx : s.full_elf_contexts) out << " " << idx;
  return out.str();
}

// A host that builds a runner per request, as a runner's construction and destruction use
// the registry: each build and destroy leaves it as it found it, so its size (and what a
// release walks) stays flat however many runners were built. On an automatic index of its
// own (kupabin and full-ELF flows), and joining an index a live runner keeps (PDI partitions
// made again at each join, a share of the QoS totals).
TEST_F(DorvContextTest, BuildsAndDestroysLeaveTheRegistryAsTheyFoundIt) {
  struct Flow {
    const char* name;
    bool pdi;
    bool full_elf;
  };
  const Flow flows[] = {{"kupabin", false, false}, {"PDI join", true, false}, {"full ELF", false, true}};
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    registry().reset_for_testing();
    auto pdi = graph_engine_test::make_pdi_subgraph({"pdi_a", "pdi_b"});
    const tarq::Subgraph* subgraph = flow.pdi ? pdi->npu : graphs_->npu[0];
    graphs_->npu[0]->set_attr("mc_code", graph_engine_test::elf_bytes({"KVU"}));
    const std::vector<char> bytes = graph_engine_test::kupabin_bytes({17}, {"pdi_a", "pdi_b", "KVU_main"});
    // One runner's construction: its attributes, its QoS map; its index.
    const auto build = [&](std::unique_ptr<tarq::Attrs>& attrs, QosMap& config) {
      attrs = tarq::Attrs::create();
      if (flow.pdi) {
        attrs->set_attr("ctx_idx", 0);
        registry().add_user(0);
      }
      if (flow.full_elf) attrs->set_attr("enable_full_elf", true);
      attrs->set_attr("kupabin_raw_data", bytes);
      config = QosMap{{"gops", 3}};
      GraphEngine::default_initialize_attrs(subgraph, attrs.get(), config, &registry());
      return attrs->get_attr<int>("ctx_idx");
    };
    std::unique_ptr<tarq::Attrs> kept_attrs;
    QosMap kept_config;
    if (flow.pdi) build(kept_attrs, kept_config);
    const auto requests = [&] {
      for (int i = 0; i < 40; ++i) {
        std::unique_ptr<tarq::Attrs> attrs;
        QosMap config;
        const int ctx_idx = build(attrs, config);
        registry().release(ctx_idx, config);
      }
    };
    requests();
    const std::string after_first = held(state());
    requests();
    requests();
    EXPECT_EQ(held(state()), after_first);
    EXPECT_EQ(state().users.size(), flow.pdi ? 1u : 0u);
  }
}

// Children forked while other threads build and release on the registry (its lock taken
// over and over, device objects made and dropped under it): each child builds and releases
// an index of its own, and none hangs.
TEST_F(DorvContextTest, ChildrenForkedWhileThreadsBuildAndReleaseUseTheRegistry) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  const std::vector<char> bytes = graph_engine_test::kupabin_bytes({17});
  const tarq::Subgraph* subgraph = graphs_->npu[0];
  // One runner's construction and destruction on an automatic index: 0 where it went right.
  const auto build_and_release = [&] {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("kupabin_raw_data", bytes);
    QosMap config;
    GraphEngine::default_initialize_attrs(subgraph, attrs.get(), config, &registry());
    const int ctx_idx = attrs->get_attr<int>("ctx_idx");
    const bool made = attrs->get_attr<dorv::kernel*>("dorv_kernel") != nullptr && registry().is_initialized(ctx_idx);
    registry().release(ctx_idx, config);
    return made && !registry().is_auto_ctx_idx_in_use(ctx_idx) ? 0 : 2;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) wrong += build_and_release();
    });
  brelan_test::ForkedChildren children;
  for (int i = 0; i < 100; ++i) children.fork(build_and_release);
  stop = true;
  for (std::thread& t : threads) t.join();
  children.wait_all();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(state().users.empty());
}

}  // namespace
