// GraphRunner's performance preference and QoS: what joins the runner's QoS map, which
// update_qos calls reach the device at creation and between runs, and the realtime
// refusals.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/testing.h"
#include "graph-engine/graph_engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph_runner_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::error_text;
using graph_engine_test::GraphRunnerTest;
using graph_engine_test::HostDeviceObjects;
using graph_engine_test::located;
using graph_engine_test::make_chain;
using QosMap = std::map<std::string, std::uint32_t>;

const char* const kRealtimeAtCreation = "Realtime priority cannot mix with HighEfficiencyMode";
const char* const kRealtimeAtRun = "Cannot mix realtime priority with a change in performance preference.";

// The update_qos calls of the emulator's log: the map and the hardware context called.
struct Update {
  QosMap map;
  std::uint64_t context = 0;
  bool operator==(const Update& other) const { return map == other.map && context == other.context; }
};

std::vector<Update> updates() {
  std::vector<Update> out;
  for (const auto& record : dorv::testing::calls("hw_context", "update_qos")) out.push_back({record.qos, record.object});
  return out;
}

class GraphRunnerQosTest : public GraphRunnerTest {
 protected:
  // A runner over one NPU child of workload 2.5e9 (gops 3; egops 0, as the child has no
  // workload figures of its own) on index 5, with the given preference and QoS parameters.
  std::unique_ptr<GraphRunner> make(std::optional<std::string> pref, std::optional<QosMap> qos) {
    graph_ = make_chain({"kvu"});
    graph_->children[0]->set_attr("workload", std::uint64_t{2500000000});
    attrs_ = attrs_with(5);
    if (pref) attrs_->set_attr("performance_preference", *pref);
    if (qos) attrs_->set_attr("qos_params", *qos);
    dorv::testing::clear_calls();
    return std::make_unique<GraphRunner>(graph_->builder.root(), attrs_.get(), false);
  }

  // The registry's hardware context of index 5.
  std::uint64_t registry_context() { return dorv::testing::id_of(*registry().get_hw_context(5)); }

  int set_pref(GraphRunner& runner, std::optional<std::string> pref, std::optional<QosMap> qos = std::nullopt) {
    auto run_attrs = tarq::Attrs::create();
    if (pref) run_attrs->set_attr("performance_preference", *pref);
    if (qos) run_attrs->set_attr("qos_params", *qos);
    dorv::testing::clear_calls();
    return runner.set_run_attrs(run_attrs);
  }

  std::unique_ptr<graph_engine_test::ChainGraph> graph_;
  std::unique_ptr<tarq::Attrs> attrs_;
};

TEST_F(GraphRunnerQosTest, CreationPutsQosIntoTheMapAndSendsARecognisedPreference) {
  struct Case {
    const char* name;
    std::optional<std::string> pref;
    std::optional<QosMap> qos;
    QosMap runner_qos;
    std::optional<std::uint32_t> perf_pref;  // the one update_qos at creation, if any
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, {{"egops", 0}, {"gops", 3}}, std::nullopt},
      {"qos only, one unknown key", std::nullopt, QosMap{{"fps", 30}, {"k", 7}},
       {{"egops", 0}, {"fps", 30}, {"gops", 3}, {"k", 7}}, std::nullopt},
      {"the workload's gops stays", std::nullopt, QosMap{{"gops", 9}, {"latency", 4}},
       {{"egops", 0}, {"gops", 3}, {"latency", 4}}, std::nullopt},
      {"HighEfficiencyMode only", "HighEfficiencyMode", std::nullopt, {{"egops", 0}, {"gops", 3}}, 1u},
      {"Default only", "Default", std::nullopt, {{"egops", 0}, {"gops", 3}}, 0u},
      {"an unknown preference is ignored", "Turbo", QosMap{{"fps", 60}}, {{"egops", 0}, {"fps", 60}, {"gops", 3}}, std::nullopt},
      {"realtime with Default", "Default", QosMap{{"priority", 256}}, {{"egops", 0}, {"gops", 3}, {"priority", 256}}, 0u},
      {"HighEfficiencyMode without realtime", "HighEfficiencyMode", QosMap{{"priority", 255}},
       {{"egops", 0}, {"gops", 3}, {"priority", 255}}, 1u},
  };
  for (const Case& c : cases) {
    auto runner = make(c.pref, c.qos);
    EXPECT_EQ(runner->qos_map(), c.runner_qos) << c.name;
    std::vector<Update> expected;
    if (c.perf_pref) expected.push_back({{{"perf_pref", *c.perf_pref}}, registry_context()});
    EXPECT_EQ(updates(), expected) << c.name;
    runner.reset();
  }
}

TEST_F(GraphRunnerQosTest, RealtimePriorityWithHighEfficiencyModeMakesNoRunner) {
  graph_ = make_chain({"kvu"});
  attrs_ = attrs_with(5);
  attrs_->set_attr("performance_preference", std::string("HighEfficiencyMode"));
  attrs_->set_attr("qos_params", QosMap{{"fps", 30}, {"priority", 256}});
  dorv::testing::clear_calls();
  EXPECT_TRUE(located(error_text<std::runtime_error>([&] { GraphRunner r(graph_->builder.root(), attrs_.get(), false); }),
                      "graph_runner.cpp", kRealtimeAtCreation));
  EXPECT_TRUE(log().created.empty());
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(users(5), 0u);

  // A preference that is no string: the attribute access refuses it, and the user goes back.
  attrs_->set_attr("performance_preference", 3);
  EXPECT_THROW(GraphRunner(graph_->builder.root(), attrs_.get(), false), std::bad_any_cast);
  EXPECT_EQ(users(5), 0u);
}

TEST_F(GraphRunnerQosTest, RunTimePreferenceChangesAndTheirRefusals) {
  // Realtime priority: both recognised values are refused before anything is sent; any
  // other value goes out as an empty map.
  auto realtime = make(std::nullopt, QosMap{{"priority", 256}});
  for (const char* pref : {"Default", "HighEfficiencyMode"}) {
    EXPECT_TRUE(located(error_text<std::runtime_error>([&] { set_pref(*realtime, std::string(pref)); }),
                        "graph_runner.cpp", kRealtimeAtRun))
        << pref;
    EXPECT_TRUE(updates().empty()) << pref;
  }
  EXPECT_EQ(set_pref(*realtime, std::string("Turbo")), 0);
  EXPECT_EQ(updates(), (std::vector<Update>{{{}, registry_context()}}));
  realtime.reset();

  auto plain = make(std::nullopt, std::nullopt);
  EXPECT_EQ(set_pref(*plain, std::string("HighEfficiencyMode")), 0);
  EXPECT_EQ(updates(), (std::vector<Update>{{{{"perf_pref", 1}}, registry_context()}}));
  EXPECT_EQ(set_pref(*plain, std::string("Default")), 0);
  EXPECT_EQ(updates(), (std::vector<Update>{{{{"perf_pref", 0}}, registry_context()}}));
  // QoS at run time is refused, with or without a preference; nothing at all does nothing.
  EXPECT_EQ(set_pref(*plain, std::string("HighEfficiencyMode"), QosMap{{"fps", 30}}), 0);
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(set_pref(*plain, std::nullopt, QosMap{{"fps", 30}}), 0);
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(set_pref(*plain, std::nullopt), 0);
  EXPECT_TRUE(updates().empty());
  std::unique_ptr<tarq::Attrs> none;
  EXPECT_EQ(plain->set_run_attrs(none), 0);
  EXPECT_EQ(plain->qos_map(), (QosMap{{"egops", 0}, {"gops", 3}}));

  // Through the host function.
  std::unique_ptr<wesk::RunnerExt> owned = std::move(plain);
  auto run_attrs = tarq::Attrs::create();
  run_attrs->set_attr("performance_preference", std::string("HighEfficiencyMode"));
  dorv::testing::clear_calls();
  EXPECT_EQ(GraphEngine::set_run_attrs(owned, run_attrs), 0);
  EXPECT_EQ(updates().size(), 1u);
}

TEST_F(GraphRunnerQosTest, HostDeviceObjectsReceiveThePreferenceThemselves) {
  // Without "ctx_idx" the runner takes no user and the registry has no context at index
  // 0: the preference goes to the host's own hardware context, at creation and later.
  auto g = make_chain({"kvu"});
  HostDeviceObjects host;
  auto attrs = attrs_with(std::nullopt);
  host.put(*attrs);
  attrs->set_attr("performance_preference", std::string("HighEfficiencyMode"));
  dorv::testing::clear_calls();
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  const std::uint64_t host_context = dorv::testing::id_of(host.context);
  EXPECT_EQ(updates(), (std::vector<Update>{{{{"perf_pref", 1}}, host_context}}));
  EXPECT_EQ(runner.preference_context(), &host.context);
  EXPECT_EQ(set_pref(runner, std::string("Default")), 0);
  EXPECT_EQ(updates(), (std::vector<Update>{{{{"perf_pref", 0}}, host_context}}));
  EXPECT_EQ(state().hw_context_indices.count(0), 0u);

  // The same with a host index that the registry never initialized.
  auto indexed = attrs_with(-3);
  host.put(*indexed);
  indexed->set_attr("performance_preference", std::string("Default"));
  dorv::testing::clear_calls();
  GraphRunner second(g->builder.root(), indexed.get(), false);
  EXPECT_EQ(updates(), (std::vector<Update>{{{{"perf_pref", 0}}, host_context}}));
  EXPECT_EQ(state().hw_context_indices.count(-3), 0u);
}

TEST_F(GraphRunnerQosTest, ARunnerWithoutNpuChildrenSendsNoPreference) {
  auto g = make_chain({"test"});
  GraphRunner runner(g->builder.root(), nullptr, false);
  EXPECT_EQ(runner.preference_context(), nullptr);
  dorv::testing::clear_calls();
  EXPECT_EQ(set_pref(runner, std::string("HighEfficiencyMode")), 0);
  EXPECT_TRUE(updates().empty());
}

}  // namespace
