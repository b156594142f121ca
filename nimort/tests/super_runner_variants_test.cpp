// Resident variant runtimes of the super subgraph runner: stage plans, the runs and
// runlists of the eager, lazy and single-resident modes, ELF configs shared between
// variants, and paged models at init.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bo_trace_recorder.h"
#include "dorv/testing.h"
#include "expect_error.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_runner_peer.h"
#include "test_files.h"

namespace {

using nimort::NIMORuntimeConfig;
using nimort::testing::BoTraceRecorder;
using nimort::testing::LogCapture;
using nimort::testing::ScopedEnv;
using nimort::testing::SuperArchive;
using nimort::testing::SuperSubgraphRunnerPeer;
namespace t = nimort::testing;
namespace sr = nimort::super_runner;
using Plan = sr::StagePlan;
constexpr auto kInfo = spdlog::level::info;

NIMORuntimeConfig mode(bool lazy, bool single_resident = false) {
  NIMORuntimeConfig config;
  config.lazy_variant_runtime = lazy;
  config.single_resident_variant = single_resident;
  return config;
}

class SuperRunnerVariants : public ::testing::Test {
 protected:
  t::OwnedRunner init_runner(const SuperArchive& archive, const NIMORuntimeConfig& config) {
    t::OwnedRunner runner = t::make_runner(t::build_super_archive(archive), config);
    runner->init();
    return runner;
  }

  t::ScopedRuntimeReset reset;
};

TEST_F(SuperRunnerVariants, StagePlanNumbersRunsPerStage) {
  const std::vector<std::string> names = {"a", "b", "a", "a", "b"};
  const std::optional<Plan> plan = Plan::build(names, {0, 0, 0, 1, 1}, {2, 1, 3, 1, 1});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->stage_ids, (std::vector<uint64_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(plan->run_base, (std::vector<uint64_t>{0, 0, 2, 0, 0}));
  EXPECT_EQ(plan->stage_ops, (std::vector<std::vector<uint64_t>>{{0, 1, 2}, {3, 4}}));
  ASSERT_EQ(plan->stage_counts.size(), 2u);
  EXPECT_EQ(plan->stage_counts[0], (std::map<std::string, uint64_t>{{"a", 5}, {"b", 1}}));
  EXPECT_EQ(plan->stage_counts[1], (std::map<std::string, uint64_t>{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(plan->max_runs, (std::map<std::string, uint64_t>{{"a", 5}, {"b", 1}}));
  // Without run counts every op has one run.
  const std::optional<Plan> single = Plan::build({"a", "a", "a"}, {0, 0, 1}, {});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->run_base, (std::vector<uint64_t>{0, 1, 0}));
  EXPECT_EQ(single->max_runs, (std::map<std::string, uint64_t>{{"a", 2}}));
}

TEST_F(SuperRunnerVariants, UnusableStageIdsGiveNoPlan) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<uint64_t> stage_ids, run_counts;
  };
  const std::vector<Case> cases = {
      {"no op", {}, {}, {}},
      {"an id per op", {"a", "b"}, {0}, {}},
      {"a run count per op", {"a", "b"}, {0, 1}, {1}},
      {"a single stage", {"a", "b"}, {0, 0}, {}},
      {"not starting at 0", {"a", "b"}, {1, 2}, {}},
      {"a jump of two", {"a", "b"}, {0, 2}, {}},
      {"going back", {"a", "b", "c"}, {0, 1, 0}, {}},
      {"a run count of 0", {"a", "b"}, {0, 1}, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_FALSE(Plan::build(c.names, c.stage_ids, c.run_counts).has_value()) << c.what;
}

TEST_F(SuperRunnerVariants, RunlistsPerMode) {
  // "seq_128_" has three ops with stage ids 0, 0, 1.
  struct Case {
    const char* what;
    bool lazy;
    bool debug;
    size_t runlists;
    bool stage_groups;
  };
  for (const Case& c : {Case{"lazy", true, false, 2, true}, Case{"eager", false, false, 1, false},
                        Case{"lazy in debug mode", true, true, 3, false}}) {
    ScopedEnv dbg("RT_DBG", c.debug ? std::optional<std::string>("1") : std::nullopt);
    auto runner = init_runner(t::sample_super_archive(), mode(c.lazy));
    SuperSubgraphRunnerPeer peer(*runner);
    const auto& rt = peer.prepare_shared_runtime("seq_128_");
    EXPECT_TRUE(rt.materialized) << c.what;
    EXPECT_EQ(rt.runlists.size(), c.runlists) << c.what;
    EXPECT_EQ(rt.has_stage_groups, c.stage_groups) << c.what;
    if (c.stage_groups) {
      EXPECT_EQ(rt.stage_groups, (std::vector<std::vector<uint64_t>>{{0, 1}, {2}})) << c.what;
    }
    ASSERT_EQ(rt.runs.size(), 3u) << c.what;
    std::vector<size_t> sizes;
    for (const auto& list : rt.runlists) sizes.push_back(list.size());
    const std::vector<size_t> expected = c.runlists == 2   ? std::vector<size_t>{2, 1}
                                         : c.runlists == 1 ? std::vector<size_t>{3}
                                                           : std::vector<size_t>{1, 1, 1};
    EXPECT_EQ(sizes, expected) << c.what;
    for (size_t i = 0; i < rt.runs.size(); ++i) {
      EXPECT_EQ(rt.runs[i].op_idx, i) << c.what;
      EXPECT_EQ(rt.runs[i].instance, 0u) << c.what;
      EXPECT_EQ(rt.runs[i].page, 0u) << c.what;
      EXPECT_TRUE(static_cast<bool>(rt.runs[i].run)) << c.what;
    }
  }
}

TEST_F(SuperRunnerVariants, EagerInitMakesEveryVariantResidentOverSharedRuns) {
  BoTraceRecorder trace;
  LogCapture log;
  auto runner = init_runner(t::sample_super_archive(), mode(false));
  SuperSubgraphRunnerPeer peer(*runner);
  const auto& a = peer.rtobjs().at("seq_128_").runtime;
  const auto& b = peer.rtobjs().at("seq_64_").runtime;
  ASSERT_TRUE(a.materialized);
  ASSERT_TRUE(b.materialized);
  // One run per kernel serves both variants.
  EXPECT_EQ(peer.runtime_pool()->kernel_count(), 3u);
  EXPECT_EQ(peer.runtime_pool()->total_run_count(), 3u);
  EXPECT_EQ(dorv::testing::id_of(a.runs[0].run), dorv::testing::id_of(b.runs[0].run));  // k_embed
  EXPECT_EQ(dorv::testing::id_of(a.runs[2].run), dorv::testing::id_of(b.runs[1].run));  // k_head
  EXPECT_TRUE(log.has(kInfo, "materialize shared runtime for variant seq_128_")) << log.dump();
  EXPECT_TRUE(log.has(kInfo, "shared runtime ready: variant=seq_64_, pool_kernels=3, pool_runs=3"));

  const auto outline = trace.outline();
  const auto at = [&](const std::string& text, ptrdiff_t from = 0) {
    return std::find(outline.begin() + from, outline.end(), text) - outline.begin();
  };
  const ptrdiff_t eager = at("    nimort.eager_materialize_variants [START]");
  ASSERT_LT(eager, static_cast<ptrdiff_t>(outline.size()));
  EXPECT_EQ(outline[eager + 1], "<phase variant[seq_128_]");
  EXPECT_EQ(outline[eager + 2], "<phase variant[seq_128_]");  // materialize_variant_runtime's own
  EXPECT_LT(at("      nimort.variant[seq_128_].create_runlists [START]"),
            at("      nimort.variant[seq_128_].create_runlists [END]"));
  EXPECT_LT(at("      nimort.variant[seq_64_].create_runlists [END]"),
            at("    nimort.eager_materialize_variants [END]"));
  EXPECT_LT(at("    nimort.eager_materialize_variants [END]"), at("  nimort.init_kernels [END]"));
  EXPECT_NE(std::find(outline.begin(), outline.end(), "<phase create_runlists"), outline.end());
}

TEST_F(SuperRunnerVariants, EqualElfBytesOfTwoVariantsAreAddedOnce) {
  LogCapture log;
  auto runner = init_runner(t::copy_archive(), mode(false));
  EXPECT_EQ(dorv::testing::calls("hw_context", "add_config").size(), 1u);
  EXPECT_TRUE(log.has(spdlog::level::debug, "reuse ELF config elf.copy_b for variant=seq_64_")) << log.dump();
}

TEST_F(SuperRunnerVariants, SingleResidentVariantReleasesTheOthers) {
  auto runner = init_runner(t::sample_super_archive(), mode(true, true));
  SuperSubgraphRunnerPeer peer(*runner);
  peer.prepare_shared_runtime("seq_128_");
  peer.prepared_keys()["seq_128_"] = 1;
  EXPECT_EQ(peer.runtime_pool()->kernel_count(), 3u);

  BoTraceRecorder trace;
  LogCapture log;
  peer.prepare_shared_runtime("seq_64_");
  EXPECT_TRUE(log.has(kInfo, "release resident variant seq_128_")) << log.dump();
  EXPECT_FALSE(peer.rtobjs().at("seq_128_").runtime.materialized);
  EXPECT_TRUE(peer.rtobjs().at("seq_64_").runtime.materialized);
  EXPECT_EQ(peer.prepared_keys().count("seq_128_"), 0u);
  // The pool was emptied before B's objects were made: only B's kernels are left.
  EXPECT_EQ(peer.runtime_pool()->kernel_count(), 2u);
  EXPECT_EQ(peer.runtime_pool()->total_run_count(), 2u);
  const auto outline = trace.outline();
  const auto release = std::find(outline.begin(), outline.end(), "      nimort.release_resident_variants [START]");
  const auto made = std::find(outline.begin(), outline.end(), "      nimort.variant[seq_64_].create_runlists [START]");
  EXPECT_LT(release, made);
  EXPECT_EQ(dorv::testing::calls("hw_context", "create").size(), 2u);  // a new one after the release

  peer.prepare_shared_runtime("seq_128_");
  EXPECT_TRUE(peer.rtobjs().at("seq_128_").runtime.materialized);
  EXPECT_FALSE(peer.rtobjs().at("seq_64_").runtime.materialized);
  EXPECT_EQ(peer.runtime_pool()->kernel_count(), 3u);
  EXPECT_EQ(peer.rtobjs().at("seq_128_").runtime.runlists.size(), 2u);
}

TEST_F(SuperRunnerVariants, ReleaseWithNothingResidentKeepsThePool) {
  auto runner = init_runner(t::sample_super_archive(), mode(true));
  SuperSubgraphRunnerPeer peer(*runner);
  peer.prepared_keys()["seq_64_"] = 1;
  BoTraceRecorder trace;
  peer.release_resident_variants();
  EXPECT_TRUE(peer.prepared_keys().empty());
  EXPECT_TRUE(trace.outline().empty());
}

TEST_F(SuperRunnerVariants, FailedMaterialisationIsTriedAgain) {
  auto runner = init_runner(t::sample_super_archive(), mode(true));
  SuperSubgraphRunnerPeer peer(*runner);
  dorv::testing::inject_failure(dorv::testing::fault::run_create, "no run today");
  EXPECT_EQ(t::thrown_text([&] { peer.prepare_shared_runtime("seq_64_"); }), "no run today");
  EXPECT_FALSE(peer.rtobjs().at("seq_64_").runtime.materialized);
  EXPECT_TRUE(peer.rtobjs().at("seq_64_").runtime.runs.empty());
  EXPECT_TRUE(peer.prepare_shared_runtime("seq_64_").materialized);
}

TEST_F(SuperRunnerVariants, UnknownVariantKeyAddsNoVariant) {
  auto runner = init_runner(t::sample_super_archive(), mode(true));
  SuperSubgraphRunnerPeer peer(*runner);
  t::expect_throw_text<std::out_of_range>([&] { peer.prepare_shared_runtime("seq_1_"); }, "invalid map<K, T> key");
  EXPECT_EQ(peer.rtobjs().size(), 2u);
}

TEST_F(SuperRunnerVariants, PagedModelRegistersItsElfsOnlyAndRunsOnItsPages) {
  SuperArchive archive = t::sample_super_archive();
  archive.variants[0].attributes.push_back({"pq.mha_op_indices", std::string("1")});
  LogCapture log;
  BoTraceRecorder trace;
  auto runner = init_runner(archive, mode(false));
  SuperSubgraphRunnerPeer peer(*runner);
  EXPECT_TRUE(peer.paged());
  for (const auto& [key, obj] : peer.rtobjs()) {
    EXPECT_TRUE(obj.page_elf_registered) << key;
    EXPECT_FALSE(obj.runtime.materialized) << key;
  }
  EXPECT_TRUE(log.has(kInfo, "materialize page ELF runtime for variant seq_128_"));
  EXPECT_EQ(peer.runtime_pool()->kernel_count(), 0u);
  EXPECT_EQ(dorv::testing::calls("hw_context", "add_config").size(), 2u);  // embed's and attn's ELFs
  const auto outline = trace.outline();
  EXPECT_NE(std::find(outline.begin(), outline.end(), "    nimort.eager_materialize_page_variants [START]"),
            outline.end());

  std::vector<uint8_t> in(64);
  runner->bind_input(0, nimort::Tensor{in.data(), {64}, "uint8"});
  // Its runs read the page buffers: none is bound yet.
  t::expect_throw_text<std::runtime_error>([&] { runner->run(); }, "BO not found for arg at dorv_idx=3");
}

}  // namespace
