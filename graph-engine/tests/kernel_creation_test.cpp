// Default initialization: kupabin sources, creating and joining contexts, QoS shares,
// the full-ELF flow, the PDI decision, roll-back of a failed first runner, and unzip.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>

#include "brelan_test/env_suite.h"
#include "device_fixtures.hpp"
#include "graph-engine/kernel_creation.hpp"
#include "graph-engine/utils/unzip.hpp"
#include "graph_engine_test/log_capture.hpp"
#include "test_util.hpp"
#include "wesk/trace/trace.h"

namespace {

using graph_engine_test::call_count;
using graph_engine_test::call_names;
using graph_engine_test::DeviceContextTest;
using graph_engine_test::kupabin_bytes;
using graph_engine_test::qos_updates;
using graph_engine_test::ScopedEnv;
using QosMap = DorvContext::QosMap;

// std::nullopt leaves "ctx_idx" unset, which is the case where initialization picks an index
// itself. Index 0 is an explicit index like any other.
std::unique_ptr<tarq::Attrs> runner_attrs(std::optional<int> ctx_idx) {
  auto attrs = tarq::Attrs::create();
  if (ctx_idx) attrs->set_attr("ctx_idx", *ctx_idx);
  return attrs;
}

// Tests compare this pointer with what registry().get_kernel() returns, so it refers to the
// registry's own entry. PDI partitions store theirs under other attribute names.
dorv::kernel* kernel_attr(const tarq::Attrs& attrs, const std::string& name = "dorv_kernel") {
  return attrs.get_attr<dorv::kernel*>(name);
}

// Runs default initialization against the fixture's registry. The QoS map is passed by reference
// because initialization may add entries to it, and the same map is what a test later hands to
// release().
class KernelCreationTest : public DeviceContextTest {
 protected:
  // One runner's default initialization of a subgraph from kupabin bytes.
  std::unique_ptr<tarq::Attrs> init_kupabin(const tarq::Subgraph* subgraph, int ctx_idx, QosMap& config,
                                            const std::vector<char>& kupabin) {
    // Does not register a user. A test that wants to release the index has to call
    // registry().add_user() for the runner as well, unless the index is an automatic one.
    auto attrs = runner_attrs(ctx_idx);
    attrs->set_attr("kupabin_raw_data", kupabin);
    GraphEngine::default_initialize_attrs(subgraph, attrs.get(), config, &registry());
    return attrs;
  }
  std::unique_ptr<tarq::Attrs> init_kupabin(const tarq::Subgraph* subgraph, int ctx_idx, QosMap& config) {
    return init_kupabin(subgraph, ctx_idx, config, kupabin_);
  }

  // Two kernels are listed, but outside the PDI flow only "KVU_1x4_kernel" is expected to be
  // opened; "pdi_x" is there to be passed over.
  std::vector<char> kupabin_ = kupabin_bytes({17}, {"pdi_x", "KVU_1x4_kernel"});
};

TEST_F(KernelCreationTest, TwoRunnersOnOneIndexShareOneContextAndSumTheirGops) {
  for (bool version_feature : {true, false}) {
    SCOPED_TRACE(version_feature ? "with the version feature" : "without it");
    // The second pass uses index 5 again and expects exactly one context, so registry state and
    // recorded calls have to start afresh.
    registry().reset_for_testing();
    registry().set_version_feature_for_testing(version_feature);
    auto g = graph_engine_test::make_npu_subgraphs(2);
    QosMap first{{"gops", 10}}, second{{"gops", 20}};
    auto a = init_kupabin(g->npu[0], 5, first);
    auto b = init_kupabin(g->npu[1], 5, second);

    const auto creates = dorv::testing::calls("hw_context", "create");
    ASSERT_EQ(creates.size(), 1u);
    // The context is created with the first runner's share alone. The second runner joins it, and
    // the total 10 + 20 = 30 appears in the registry's state.
    EXPECT_EQ(creates[0].qos, (dorv::qos_type{{"gops", 10}}));
    EXPECT_EQ(call_count("kupabin", "open"), 1u);
    EXPECT_EQ(call_names("kernel", "create"), std::vector<std::string>{"KVU_1x4_kernel"});
    EXPECT_EQ(state().qos.at(5), (QosMap{{"gops", 30}}));
    // The total is sent to the existing context only with the version feature; without it the sum
    // is still kept in the registry, but no update call is made.
    if (version_feature) {
      EXPECT_EQ(qos_updates(), (std::vector<dorv::qos_type>{{{"gops", 30}}}));
    } else {
      EXPECT_TRUE(qos_updates().empty());
    }

    // Both runners have to hold the very same objects. The context is stored twice, as a
    // shared_ptr and as the raw pointer to the same object.
    for (const auto* attrs : {a.get(), b.get()}) {
      EXPECT_EQ(attrs->get_attr<dorv::device*>("dorv_device"), registry().get_device());
      EXPECT_EQ(attrs->get_attr<dorv::kupabin*>("dorv_kupabin"), registry().get_kupabin(5));
      const auto sptr = attrs->get_attr<std::shared_ptr<dorv::hw_context>>("dorv_hw_context_sptr");
      EXPECT_EQ(sptr, registry().get_hw_context(5));
      EXPECT_EQ(attrs->get_attr<dorv::hw_context*>("dorv_hw_context"), sptr.get());
      EXPECT_EQ(kernel_attr(*attrs), registry().get_kernel(5, "KVU_1x4_kernel"));
      EXPECT_EQ(kernel_attr(*attrs)->get_name(), "KVU_1x4_kernel");
    }
  }
}

TEST_F(KernelCreationTest, ARunnerAddsItsShareOnceHoweverManySubgraphsItHas) {
  auto g = graph_engine_test::make_npu_subgraphs(3);
  QosMap runner_a{{"gops", 10}, {"latency", 3}}, runner_b{{"gops", 20}};
  // Users are counted apart from initialization: one add_user() per runner, matched by one
  // release() below.
  registry().add_user(5);
  init_kupabin(g->npu[0], 5, runner_a);
  init_kupabin(g->npu[1], 5, runner_a);  // a second NPU child of the same runner
  EXPECT_EQ(state().qos.at(5), (QosMap{{"gops", 10}, {"latency", 3}}));
  // The context was created with this share and the second subgraph added nothing, so there was no
  // new total to send.
  EXPECT_TRUE(qos_updates().empty());
  registry().add_user(5);
  init_kupabin(g->npu[2], 5, runner_b);
  // gops is 10 + 20 = 30. Runner b brings no latency, so runner a's 3 stays as it is.
  EXPECT_EQ(state().qos.at(5), (QosMap{{"gops", 30}, {"latency", 3}}));
  EXPECT_EQ(state().qos_contributors.at(5), 2u);

  registry().release(5, runner_a);
  // Release subtracts the runner's share: 30 - 10 = 20 and 3 - 3 = 0. A key that drops to 0 stays
  // in the map and is sent as 0.
  EXPECT_EQ(state().qos.at(5), (QosMap{{"gops", 20}, {"latency", 0}}));
  EXPECT_EQ(qos_updates().back(), (dorv::qos_type{{"gops", 20}, {"latency", 0}}));
  // The last user leaves, so the whole index goes, not just the share.
  registry().release(5, runner_b);
  EXPECT_TRUE(uninitialized(5));
}

TEST_F(KernelCreationTest, OnlyOneOfKupabinFileAndKupabinBytes) {
  const std::string conflict =
      "User provided attrs can have only one of the attrs - either kupabin_file or kupabin_raw_data, any other "
      "scenario is not supported ";
  auto g = graph_engine_test::make_npu_subgraphs(1);
  struct Case {
    bool file, raw, runner_kupabin;
    bool refused;
  };
  // A file path conflicts with bytes, whether these come as "kupabin_raw_data" or as "kupabin".
  // The two byte attributes together are accepted.
  const Case cases[] = {{true, true, false, true}, {true, false, true, true}, {false, true, true, false}};
  for (const Case& c : cases) {
    registry().reset_for_testing();
    auto attrs = runner_attrs(0);
    if (c.file) attrs->set_attr("kupabin_file", std::string("/nowhere.kupabin"));
    if (c.raw) attrs->set_attr("kupabin_raw_data", kupabin_);
    if (c.runner_kupabin) attrs->set_attr("kupabin", kupabin_);
    QosMap config;
    // error_text() yields "(no error)" when nothing is thrown, which the accepted case relies on.
    const std::string text = graph_engine_test::error_text<std::runtime_error>(
        [&] { GraphEngine::default_initialize_attrs(g->npu[0], attrs.get(), config, &registry()); });
    if (c.refused) {
      EXPECT_TRUE(graph_engine_test::located(text, "kernel_creation.cpp", conflict)) << text;
      // The refusal has to come before the index is registered, so there is nothing to roll back.
      EXPECT_TRUE(state().ctx_indices.empty());
    } else {
      EXPECT_EQ(text, "(no error)");
    }
  }
}

TEST_F(KernelCreationTest, KupabinSourcesInOrder) {
  graph_engine_test::TempDir dir;
  // Each source holds a kernel with a different name, so the name of the kernel that was opened
  // tells which source was used.
  const std::string file = graph_engine_test::write_kupabin(dir.path() / "file.kupabin", {17}, {"KVU_file"});
  const std::string firmware = graph_engine_test::write_kupabin(dir.path() / "env.kupabin", {17}, {"KVU_env"});
  struct Case {
    bool raw, subgraph, path;
    std::string kernel;
  };
  // Each row has a source that should win over those below it: raw bytes, then the subgraph's own
  // bytes, then the file path, then the environment variable.
  const Case cases[] = {
      {true, true, false, "KVU_raw"},
      {false, true, true, "KVU_subgraph"},
      {false, false, true, "KVU_file"},
      {false, false, false, "KVU_env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    registry().reset_for_testing();
    auto g = graph_engine_test::make_npu_subgraphs(1);
    auto attrs = runner_attrs(0);
    // Bytes are loaded as they are, whatever their fingerprints.
    if (c.raw) attrs->set_attr("kupabin_raw_data", kupabin_bytes({99}, {"KVU_raw"}));
    if (c.subgraph) g->npu[0]->set_attr("kupabin", kupabin_bytes({98}, {"KVU_subgraph"}));
    if (c.path) attrs->set_attr("kupabin_file", file);
    // Set in all four cases, so the first three also prove that the variable does not override a
    // source that was given.
    ScopedEnv env("ZOLT_WESK_FIRMWARE", firmware);
    QosMap config;
    testing::internal::CaptureStdout();
    GraphEngine::default_initialize_attrs(g->npu[0], attrs.get(), config, &registry());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kernel_attr(*attrs)->get_name(), c.kernel);
    // The variable is read (with its deprecation warning) only when nothing else names a kupabin.
    EXPECT_EQ(out.find("ZOLT_WESK_FIRMWARE") != std::string::npos, c.kernel == "KVU_env") << out;
    // The registry records a path only when the kupabin came from a file. For byte sources it
    // stays empty.
    EXPECT_EQ(state().kupabin_file, c.kernel == "KVU_file" ? file : c.kernel == "KVU_env" ? firmware : "");
  }
}

TEST_F(KernelCreationTest, PreemptionAddsIsPreemptibleToTheConfiguration) {
  auto g = graph_engine_test::make_npu_subgraphs(1);
  g->npu[0]->set_attr("enable_preemption", true);
  QosMap empty;
  init_kupabin(g->npu[0], 0, empty);
  // The entry is written into the caller's own map, so a later release() with that map sees the
  // same keys that were used for the context.
  EXPECT_EQ(empty, (QosMap{{"is_preemptible", 1}}));
  EXPECT_EQ(dorv::testing::calls("hw_context", "create").at(0).qos, (dorv::qos_type{{"is_preemptible", 1}}));

  registry().reset_for_testing();
  // An explicit 0 from the user is kept although the subgraph enables preemption; the default of 1
  // fills in only when the key is absent.
  QosMap given{{"gops", 3}, {"is_preemptible", 0}};
  init_kupabin(g->npu[0], 0, given);
  EXPECT_EQ(dorv::testing::calls("hw_context", "create").at(0).qos,
            (dorv::qos_type{{"gops", 3}, {"is_preemptible", 0}}));

  // Without a configuration the context is made in shared mode, without a map.
  registry().reset_for_testing();
  g->npu[0]->set_attr("enable_preemption", false);
  QosMap none;
  init_kupabin(g->npu[0], 0, none);
  const auto create = dorv::testing::calls("hw_context", "create").at(0);
  EXPECT_TRUE(create.qos.empty());
  EXPECT_EQ(create.mode, dorv::hw_context::shared);
}

class FullElfTest : public KernelCreationTest {
 protected:
  // Passes no kupabin: the code comes from the subgraph's "mc_code" attribute. As with
  // init_kupabin(), no user is registered here.
  std::unique_ptr<tarq::Attrs> init_full_elf(const tarq::Subgraph* subgraph, int ctx_idx, QosMap& config) {
    auto attrs = runner_attrs(ctx_idx);
    attrs->set_attr("enable_full_elf", true);
    GraphEngine::default_initialize_attrs(subgraph, attrs.get(), config, &registry());
    return attrs;
  }
};

TEST_F(FullElfTest, EachSubgraphOfAContextRunsItsOwnKernel) {
  auto g = graph_engine_test::make_npu_subgraphs(4);
  // The emulator refuses a kernel name a context knows, so the n-th ELF lists "KVU_ELF_<n>".
  g->npu[0]->set_attr("mc_code", graph_engine_test::elf_bytes({"KVU"}));
  // Control code may be plain or zlib-compressed; this subgraph covers the compressed form and its
  // neighbours the plain one.
  g->npu[1]->set_attr("mc_code", graph_engine_test::zlib_compress(graph_engine_test::elf_bytes({"KVU_ELF_2"})));
  g->npu[2]->set_attr("mc_code", graph_engine_test::elf_bytes({"KVU_ELF_3"}));
  g->npu[3]->set_attr("mc_code", graph_engine_test::elf_bytes({"other"}));
  // The named kernel exists, so this subgraph's own ELF, which lists "other", is not added to the
  // context. That is why three add_config calls serve four runners.
  g->npu[3]->set_attr("kernel_name", std::string("KVU_ELF_2"));  // already registered: reused
  // Shares of 1, 2 and 4 give a different total after each join: 1, then 1+2 = 3, then 3+4 = 7.
  // The fourth runner leaves it at 7.
  QosMap q0{{"gops", 1}}, q1{{"gops", 2}}, q2{{"gops", 4}}, q3;
  std::vector<std::unique_ptr<tarq::Attrs>> attrs;
  attrs.push_back(init_full_elf(g->npu[0], 1, q0));
  attrs.push_back(init_full_elf(g->npu[1], 1, q1));
  attrs.push_back(init_full_elf(g->npu[2], 1, q2));
  attrs.push_back(init_full_elf(g->npu[3], 1, q3));

  // Without a "kernel_name", the first ELF of a context gets "KVU" and the n-th gets
  // "KVU_ELF_<n>". The fourth entry repeats the second because that kernel is reused.
  const std::vector<std::string> names{"KVU", "KVU_ELF_2", "KVU_ELF_3", "KVU_ELF_2"};
  for (size_t i = 0; i < attrs.size(); ++i) {
    EXPECT_EQ(kernel_attr(*attrs[i]), registry().get_kernel(1, names[i]));
    EXPECT_EQ(kernel_attr(*attrs[i])->get_name(), names[i]);
  }
  EXPECT_EQ(call_count("hw_context", "add_config"), 3u);
  EXPECT_EQ(call_names("kernel", "create"), (std::vector<std::string>{"KVU", "KVU_ELF_2", "KVU_ELF_3"}));
  const auto creates = dorv::testing::calls("hw_context", "create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, "");  // no kupabin
  // Unlike the kupabin flow, the context is created without the first runner's share; that share
  // follows as the first update.
  EXPECT_TRUE(creates[0].qos.empty());
  EXPECT_EQ(creates[0].mode, dorv::hw_context::shared);
  // Each joining runner sends the totals, also one that brings no share.
  EXPECT_EQ(qos_updates(),
            (std::vector<dorv::qos_type>{{{"gops", 1}}, {{"gops", 3}}, {{"gops", 7}}, {{"gops", 7}}}));
  const DorvContext::Snapshot s = state();
  // Names are kept in the order of registration, and the reused one is listed once.
  EXPECT_EQ(s.elf_kernel_names.at(1), (std::vector<std::string>{"KVU", "KVU_ELF_2", "KVU_ELF_3"}));
  EXPECT_EQ(s.full_elf_contexts, std::set<int>{1});
  EXPECT_TRUE(s.kernel_names.empty());
  // A full-ELF context has an empty kupabin entry.
  EXPECT_FALSE(*attrs[0]->get_attr<dorv::kupabin*>("dorv_kupabin"));

  // Initialization did not count these runners as users, so the four are added here before the
  // four releases. Each release passes the runner's own map so that its share is what gets
  // subtracted.
  for (int runner = 0; runner < 4; ++runner) registry().add_user(1);
  for (QosMap* q : {&q0, &q1, &q2, &q3}) registry().release(1, *q);
  EXPECT_TRUE(state().kernels.empty());
  EXPECT_TRUE(state().full_elf_contexts.empty());
}

TEST_F(FullElfTest, TheFullElfSwitches) {
  struct Case {
    bool subgraph, runner;
    std::optional<std::string> env;
    bool full_elf;
  };
  // Any one of the three switches is enough. The variable counts only as exactly "1": "01" and
  // "true" leave the flow off.
  const Case cases[] = {
      {true, false, std::nullopt, true}, {false, true, std::nullopt, true}, {false, false, "1", true},
      {false, false, "01", false},       {false, false, "true", false},     {false, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    registry().reset_for_testing();
    auto g = graph_engine_test::make_npu_subgraphs(1);
    g->npu[0]->set_attr("mc_code", graph_engine_test::elf_bytes({"KVU"}));
    g->npu[0]->set_attr("enable_full_elf", c.subgraph);
    auto attrs = runner_attrs(0);
    attrs->set_attr("enable_full_elf", c.runner);
    // Given in all cases, so that with the switches off the kupabin flow has something to load and
    // finishes without an error.
    attrs->set_attr("kupabin_raw_data", kupabin_);
    ScopedEnv env("ZOLT_WESK_ENABLE_FULL_ELF", c.env);
    QosMap config;
    GraphEngine::default_initialize_attrs(g->npu[0], attrs.get(), config, &registry());
    // Both flows succeed here, so membership in full_elf_contexts is what tells which one ran.
    EXPECT_EQ(state().full_elf_contexts.count(0), c.full_elf ? 1u : 0u);
  }
}

TEST_F(FullElfTest, FlowsDoNotMixOnOneIndex) {
  auto g = graph_engine_test::make_npu_subgraphs(2);
  g->npu[0]->set_attr("mc_code", graph_engine_test::elf_bytes({"KVU"}));
  QosMap a, b;
  // The first runner fixes the flow of an index for those that join. Index 4 starts as full ELF
  // and index 6 below starts from a kupabin, so both directions are covered.
  init_full_elf(g->npu[0], 4, a);
  std::string text = graph_engine_test::error_text<std::runtime_error>([&] { init_kupabin(g->npu[1], 4, b); });
  EXPECT_TRUE(graph_engine_test::located(text, "kernel_creation.cpp",
                                         "ctx_idx 4 already in use by a full-ELF context; cannot attach kupabin"))
      << text;

  init_kupabin(g->npu[1], 6, b);
  text = graph_engine_test::error_text<std::runtime_error>([&] { init_full_elf(g->npu[0], 6, a); });
  EXPECT_TRUE(graph_engine_test::located(text, "kernel_creation.cpp",
                                         "ctx_idx 6 already in use by a non-full-ELF context; cannot attach full ELF"))
      << text;
}

TEST_F(FullElfTest, BadControlCodeLeavesTheIndexUninitialized) {
  auto g = graph_engine_test::make_npu_subgraphs(1);
  QosMap config;
  std::string text = graph_engine_test::error_text<std::runtime_error>([&] { init_full_elf(g->npu[0], 2, config); });
  EXPECT_TRUE(graph_engine_test::located(text, "kernel_creation.cpp",
                                         "subgraph missing mc_code attribute for full ELF flow"))
      << text;
  std::vector<char> damaged = graph_engine_test::zlib_compress(graph_engine_test::elf_bytes({"KVU"}));
  // Half a zlib stream has a valid header but runs out of input before its end, so the failure
  // comes from decompression and not from the ELF loader.
  damaged.resize(damaged.size() / 2);
  g->npu[0]->set_attr("mc_code", damaged);
  text = graph_engine_test::error_text<std::runtime_error>([&] { init_full_elf(g->npu[0], 2, config); });
  EXPECT_TRUE(graph_engine_test::located(text, "utils/unzip.cpp", "inflate failed")) << text;
  // Checked after both failures, so neither attempt may leave a partly built entry at index 2.
  EXPECT_TRUE(uninitialized(2));
}

TEST_F(KernelCreationTest, AFailedFirstRunnerLeavesTheIndexUninitialized) {
  using dorv::testing::fault;
  struct Case {
    fault point;
    bool full_elf;
  };
  // The faults strike at different depths in both flows, so the roll-back has different amounts to
  // undo: sometimes nothing was created yet, sometimes a context exists and its kernel fails.
  const Case cases[] = {{fault::kernel_create, false}, {fault::hw_context_create, false},
                        {fault::kupabin_parse, false}, {fault::kernel_create, true},
                        {fault::add_config, true},     {fault::hw_context_create, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.point));
    registry().reset_for_testing();
    auto g = graph_engine_test::make_npu_subgraphs(1);
    g->npu[0]->set_attr("mc_code", graph_engine_test::elf_bytes({"KVU"}));
    // The flow is chosen by the subgraph's attribute, so init_kupabin() can drive both kinds of
    // case.
    g->npu[0]->set_attr("enable_full_elf", c.full_elf);
    g->npu[0]->set_attr("enable_preemption", true);
    // One injected fault is used up by one failure; the second initialization below succeeds
    // without clearing it.
    dorv::testing::inject_failure(c.point, "injected");
    QosMap config{{"gops", 8}};
    // The dorv::error has to arrive with its own type and text, not wrapped in another exception
    // by the roll-back.
    EXPECT_EQ(graph_engine_test::error_text<dorv::error>([&] { init_kupabin(g->npu[0], 3, config); }), "injected");
    EXPECT_TRUE(uninitialized(3));

    // The next runner initializes the index anew.
    auto attrs = init_kupabin(g->npu[0], 3, config);
    EXPECT_TRUE(*kernel_attr(*attrs));
    EXPECT_EQ(state().ctx_indices, std::vector<int>{3});
    // 8 and not 16: the share of the failed attempt must not survive, although the same map is
    // passed again.
    EXPECT_EQ(state().qos.at(3).at("gops"), 8u);
  }
}

TEST_F(KernelCreationTest, AJoiningRunnerRemakesAKernelThatABrntraceReleaseTook) {
  // Stays set for the whole test, because with it the last release drops the kernel and keeps the
  // context, whereas normally the whole index is torn down.
  ScopedEnv brntrace("EN_BRNTRACE", "1");
  auto g = graph_engine_test::make_npu_subgraphs(2);
  QosMap first, second;
  registry().add_user(2);
  init_kupabin(g->npu[0], 2, first);
  registry().release(2, first);
  EXPECT_FALSE(state().kernels.count({2, "KVU_1x4_kernel"}));
  EXPECT_EQ(state().ctx_indices, std::vector<int>{2});  // the context stays
  // A look-up in between leaves an empty entry behind; that one is remade too.
  EXPECT_FALSE(*registry().get_kernel(2, "KVU_1x4_kernel"));

  auto attrs = init_kupabin(g->npu[1], 2, second);
  EXPECT_TRUE(*kernel_attr(*attrs));
  // The joining runner reuses the surviving context, so there is one context creation but two
  // creations of the same kernel.
  EXPECT_EQ(call_count("hw_context", "create"), 1u);
  EXPECT_EQ(call_names("kernel", "create"), (std::vector<std::string>{"KVU_1x4_kernel", "KVU_1x4_kernel"}));
}

TEST_F(KernelCreationTest, WithoutAnIndexTheRunnerGetsAnAutomaticOneAndIsItsUser) {
  auto g = graph_engine_test::make_npu_subgraphs(1);
  auto attrs = runner_attrs(std::nullopt);
  attrs->set_attr("kupabin_raw_data", kupabin_);
  QosMap config;
  GraphEngine::default_initialize_attrs(g->npu[0], attrs.get(), config, &registry());
  // The chosen index is written back into the attributes, where the runner can find the value it
  // needs for release().
  EXPECT_EQ(attrs->get_attr<int>("ctx_idx"), -1);
  // No add_user() call was made: for an automatic index, initialization counts the runner as a
  // user itself, and the single release below balances that.
  EXPECT_EQ(state().users.at(-1), 1u);
  EXPECT_EQ(state().ctx_indices, std::vector<int>{-1});
  registry().release(-1, config);
  EXPECT_TRUE(uninitialized(-1));
}

TEST(PdiDecision, Table) {
  struct Case {
    bool pdi, txn_elf, fast_pm;
    std::optional<std::string> debug_env;
    bool force_debug;
    bool on;
  };
  // Debug mode matters only for fast PM subgraphs. It does not switch PDI on when the subgraph has
  // it off, and it does not overrule a transaction ELF. The variable is read as a leading integer
  // and any nonzero value counts, so "-3" and "2abc" (read as 2) enable it and "0" does not.
  const Case cases[] = {
      {true, false, false, std::nullopt, false, true},
      {false, false, false, "1", true, false},
      {true, true, false, std::nullopt, false, false},
      {true, true, false, "1", true, false},  // a transaction-ELF subgraph never runs PDI
      {true, false, true, std::nullopt, false, false},
      {true, false, true, "0", false, false},
      {true, false, true, "1", false, true},  // fast PM keeps PDI in debug mode
      {true, false, true, "-3", false, true},
      {true, false, true, "2abc", false, true},
      {true, false, true, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    auto g = graph_engine_test::make_npu_subgraphs(1);
    tarq::Subgraph* sg = g->npu[0];
    sg->set_attr("enable_pdi", c.pdi);
    sg->set_attr("enable_txn_elf", c.txn_elf);
    sg->set_attr("enable_fast_pm", c.fast_pm);
    auto attrs = runner_attrs(0);
    if (c.force_debug) attrs->set_attr("force_enable_debug", true);
    ScopedEnv debug("ZOLT_ENABLE_DEBUG_MODE", c.debug_env);
    EXPECT_EQ(GraphEngine::is_pdi_enabled(sg, attrs.get()), c.on)
        << c.pdi << c.txn_elf << c.fast_pm << " " << c.debug_env.value_or("-") << " " << c.force_debug;
    // Follows the subgraph attribute alone; debug mode changes the PDI decision but not this one.
    EXPECT_EQ(GraphEngine::is_fast_pm_enabled(sg), c.fast_pm);
  }
  auto g = graph_engine_test::make_npu_subgraphs(1);
  // Null runner attributes are allowed, and a subgraph without any of the switches reads as PDI
  // off.
  EXPECT_FALSE(GraphEngine::is_pdi_enabled(g->npu[0], nullptr));
  ScopedEnv debug("ZOLT_ENABLE_DEBUG_MODE", "on");
  // "on" has no leading number, so parsing throws. That happens even though PDI is off for this
  // subgraph, so the variable is parsed before the decision can end early.
  EXPECT_THROW(GraphEngine::is_pdi_enabled(g->npu[0], nullptr), std::invalid_argument);
}

TEST(KernelName, FromTheSubgraphOrKvu) {
  auto g = graph_engine_test::make_npu_subgraphs(1);
  EXPECT_EQ(GraphEngine::get_kernel_name(g->npu[0]), "KVU");
  g->npu[0]->set_attr("kernel_name", std::string("KVU_named"));
  EXPECT_EQ(GraphEngine::get_kernel_name(g->npu[0]), "KVU_named");
}

TEST_F(KernelCreationTest, PdiPartitionsGetAKernelAttributeEach) {
  for (bool fast_pm : {false, true}) {
    SCOPED_TRACE(fast_pm ? "fast PM in debug mode" : "PDI");
    registry().reset_for_testing();
    auto pdi = graph_engine_test::make_pdi_subgraph({"pdi_a", "pdi_b"});
    pdi->npu->set_attr("enable_fast_pm", fast_pm);
    ScopedEnv debug("ZOLT_ENABLE_DEBUG_MODE", fast_pm ? "1" : "0");
    // Lists the names for both passes: the plain PDI pass opens "pdi_a" and "pdi_b", the fast PM
    // pass opens "KVU_PDI_0".
    const std::vector<char> kupabin = kupabin_bytes({17}, {"pdi_a", "pdi_b", "KVU_PDI_0", "KVU_main"});
    QosMap first, second;
    auto a = init_kupabin(pdi->npu, 0, first, kupabin);
    auto b = init_kupabin(pdi->npu, 0, second, kupabin);  // joins: shared PDI kernels
    // With fast PM both partitions open the same kernel, but they are still registered under their
    // own names, "pdi_a" and "pdi_b".
    const std::string opened_a = fast_pm ? "KVU_PDI_0" : "pdi_a";
    const std::string opened_b = fast_pm ? "KVU_PDI_0" : "pdi_b";
    // The joining runner opens the two kernels again, hence four creations for two partitions.
    EXPECT_EQ(call_names("kernel", "create"), (std::vector<std::string>{opened_a, opened_b, opened_a, opened_b}));
    for (const auto* attrs : {a.get(), b.get()}) {
      EXPECT_FALSE(attrs->has_attr("dorv_kernel"));
      // Holds for both runners although the kernels were opened twice: the attribute points to the
      // registry's entry, whose address has to stay the same when a runner joins. The attribute
      // name combines the partition's position and name.
      EXPECT_EQ(kernel_attr(*attrs, "part0_pdi_a"), registry().get_kernel(0, "pdi_a"));
      EXPECT_EQ(kernel_attr(*attrs, "part1_pdi_b")->get_name(), opened_b);
    }
  }
}

TEST(Unzip, RoundTripsZlibStreams) {
  // A fixed seed keeps the data the same from run to run.
  std::mt19937 random(7);
  for (size_t size : {size_t{1}, size_t{100}, size_t{4096}, size_t{300000}}) {
    std::vector<char> bytes(size);
    for (char& b : bytes) b = static_cast<char>(random() % 7);  // compressible: the output outgrows 2x the input
    EXPECT_EQ(GraphEngine::unzip(graph_engine_test::zlib_compress(bytes)), bytes);
  }
  // An empty buffer compresses to a short but complete stream, so this is a valid input with no
  // output. An input of zero bytes is a failure, as the next test shows.
  EXPECT_TRUE(GraphEngine::unzip(graph_engine_test::zlib_compress({})).empty());
}

TEST(Unzip, StreamsThatEndEarlyOrAreDamagedFail) {
  const std::vector<char> compressed = graph_engine_test::zlib_compress(std::vector<char>(5000, 'x'));
  // No input at all, a stream without its 4-byte checksum at the end, a bare 2-byte header, and
  // text that is no zlib stream. In the second one the data is complete but the end of the stream
  // is never reached, so returning what was decoded so far would be wrong.
  std::vector<std::vector<char>> inputs{{}, {compressed.begin(), compressed.end() - 4},
                                        {compressed.begin(), compressed.begin() + 2}, {'n', 'o', 't', ' ', 'z'}};
  std::vector<char> flipped = compressed;
  // XOR with a nonzero value always changes the byte.
  flipped[flipped.size() / 2] ^= 0x5a;
  inputs.push_back(flipped);
  for (const auto& input : inputs) {
    const std::string text = graph_engine_test::error_text<std::runtime_error>([&] { GraphEngine::unzip(input); });
    EXPECT_TRUE(graph_engine_test::located(text, "utils/unzip.cpp", "inflate failed")) << input.size() << ": " << text;
  }
}

TEST(Unzip, OutputBeyondTheLimitFails) {
  // The limit is inclusive: 65536 bytes pass with a limit of 65536, and one byte more fails.
  const std::vector<char> exact(64 * 1024, 'a');
  const std::vector<char> over(64 * 1024 + 1, 'a');
  const auto compressed_exact = graph_engine_test::zlib_compress(exact);
  EXPECT_EQ(GraphEngine::unzip(compressed_exact.data(), compressed_exact.size(), exact.size()), exact);
  const auto compressed_over = graph_engine_test::zlib_compress(over);
  const std::string text = graph_engine_test::error_text<std::runtime_error>(
      [&] { GraphEngine::unzip(compressed_over.data(), compressed_over.size(), exact.size()); });
  EXPECT_TRUE(graph_engine_test::located(text, "utils/unzip.cpp", "inflate failed: output exceeds 64 KiB")) << text;
  // The limit used when the caller gives none, 2^30 bytes or 1 GiB.
  EXPECT_EQ(GraphEngine::kUnzipMaxOutput, size_t{1} << 30);
}

TEST(Unzip, InputsOf4GiBAreRefused) {
  // Address space only: the pages are never touched.
  const size_t size = size_t{4} << 30;
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "skipped: cannot reserve 4 GiB of address space";
  const std::string text = graph_engine_test::error_text<std::runtime_error>(
      [&] { GraphEngine::unzip(region, size, GraphEngine::kUnzipMaxOutput); });
  // The error text is already held in a string, so the region can be unmapped before the check.
  munmap(region, size);
  EXPECT_TRUE(graph_engine_test::located(text, "utils/unzip.cpp", "inflate failed: input of 4 GiB or more")) << text;
}

// In a process with tracing on: default initialization adds the controller's INFO record.
TEST(EnvKernelCreationTrace, DefaultInitializationAddsTheControllerRecord) {
  // Skipped in an ordinary run, because tracing has to be on for the whole process; a separate
  // test entry sets up that environment.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kernel_creation_trace");
  ASSERT_TRUE(brelan::ai::trace::is_enabled());
  DorvContext& registry = DorvContext::GetInstance();
  // This test uses the process-wide registry without the fixture, so it resets it here and again
  // at the end.
  registry.reset_for_testing();
  auto g = graph_engine_test::make_npu_subgraphs(1);
  auto attrs = runner_attrs(0);
  attrs->set_attr("kupabin_raw_data", kupabin_bytes({17}));
  QosMap config;
  GraphEngine::default_initialize_attrs(g->npu[0], attrs.get(), config, &registry);
  // Without this flag the test would pass when no matching record was collected at all.
  bool found = false;
  for (const auto& record : brelan::ai::trace::TraceManager::instance().collect()) {
    // Other trace records may be in the collection; the ones of interest are recognized by this
    // key.
    if (record.count("cu_fingerprint") == 0) continue;
    found = true;
    // The whole record is compared, so an added or renamed key fails too. The quotation marks
    // inside two of the keys are part of their names.
    EXPECT_EQ(record, (brelan::ai::trace::Record{{"classname", "kvu-controller"},
                                                 {"cu_device_id", "0"},
                                                 {"cu_core_id", "0"},
                                                 {"cu_batch", "1"},
                                                 {"\"KVU\"", "KVU"},
                                                 {"\"OZU_KVU\"", "OZU_KVU"},
                                                 {"cu_fingerprint", "1"}}));
  }
  EXPECT_TRUE(found);
  registry.reset_for_testing();
}

}  // namespace

namespace {

// True when `expected` appear in `lines` in this order (other lines may come between).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Counts how many expected lines have been matched so far. With {a, b} expected, the lines a, x,
  // b take it through 1, 1, 2 and succeed, while b, a stops at 1 and fails. A line expected twice
  // has to appear twice.
  size_t next = 0;
  for (const std::string& line : lines) {
    // The bound is tested first, so lines that follow the last match do not index past the end of
    // `expected`.
    if (next < expected.size() && line == expected[next]) ++next;
  }
  return next == expected.size();
}

// Used for failure messages, to show the complete log when the expected order was not found.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// In a process with DEBUG_GRAPH_RUNNER on: the debug lines of both flows.
TEST(EnvKernelCreationDebug, BothFlowsLogTheirSteps) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kernel_creation_debug");
  ASSERT_NE(GraphEngine::DEBUG_GRAPH_RUNNER, 0);
  DorvContext& registry = DorvContext::GetInstance();
  registry.reset_for_testing();
  graph_engine_test::TempDir dir;
  const std::string file = graph_engine_test::write_kupabin(dir.path() / "k.kupabin", {17});
  auto g = graph_engine_test::make_npu_subgraphs(3);
  // Keeps the attributes of both runners alive until the end of the test.
  std::vector<std::unique_ptr<tarq::Attrs>> runners;
  QosMap first, second, third;
  {
    // A separate capture for each flow, so lines of the first cannot satisfy the expectations of
    // the second.
    graph_engine_test::LogCapture log;
    for (QosMap* config : {&first, &second}) {
      runners.push_back(runner_attrs(0));
      runners.back()->set_attr("kupabin_file", file);
      // The size is taken after push_back, so the first runner gets subgraph 0 and the second gets
      // subgraph 1.
      GraphEngine::default_initialize_attrs(g->npu[runners.size() - 1], runners.back().get(), *config, &registry);
    }
    // The first runner creates the kernel, the second finds index 0 in use and shares it. The
    // repeated lines have to occur once per runner.
    EXPECT_TRUE(in_order(log.info(), {"graph-runner default initialize attrs use ctx_idx = 0",
                                      "graph-runner get kupabin path form attrs", " kupabin_file: " + file,
                                      "graph-runner doesn't share context and create kernel for: KVU_1x4_kernel",
                                      "graph-runner default initialize attrs use ctx_idx = 0",
                                      "graph-runner get kupabin path form attrs", "graph-runner share ctx_idx: 0"}))
        << joined(log.info());
  }
  {
    const std::vector<char> elf = graph_engine_test::elf_bytes({"KVU"});
    const std::vector<char> compressed = graph_engine_test::zlib_compress(elf);
    g->npu[2]->set_attr("mc_code", compressed);
    graph_engine_test::LogCapture log;
    // Index 0 already holds a kupabin context, and a full ELF cannot be attached to that, so this
    // flow needs an index of its own.
    auto attrs = runner_attrs(1);
    attrs->set_attr("enable_full_elf", true);
    GraphEngine::default_initialize_attrs(g->npu[2], attrs.get(), third, &registry);
    // The two sizes are those of the compressed input and the unpacked ELF. "\x7f" and "ELF" are
    // separate literals because E is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_TRUE(in_order(log.info(), {"graph-runner default initialize attrs use ctx_idx = 1",
                                      "graph-runner load full elf", "graph-runner load full elf from subgraph attr",
                                      "graph-runner decompress elf", "Decompressing data using zlib",
                                      "inflateInit successful, available input: " + std::to_string(compressed.size()),
                                      "inflate completed, total output: " + std::to_string(elf.size()), "\x7f" "ELF",
                                      "graph-runner create elf object", "no kernel_name",
                                      "graph-runner create shared hw_context + add_config, kernel KVU",
                                      "graph-runner store kernel with name: KVU"}))
        << joined(log.info());
  }
  // Leaves no contexts behind in the process-wide registry.
  registry.reset_for_testing();
}

}  // namespace
