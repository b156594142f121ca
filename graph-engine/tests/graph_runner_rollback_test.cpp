// A first initialization of a context index that fails midway is rolled back; the users of
// the index then give it back without an error, and the next runner initializes it anew.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph-engine/graph_runner.hpp"
#include "graph-engine/kernel_creation.hpp"
#include "graph_engine_test/log_capture.hpp"
#include "graph_runner_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::error_text;
using graph_engine_test::GraphRunnerTest;
using graph_engine_test::make_chain;

TEST_F(GraphRunnerTest, AFailedFirstConstructionGivesItsIndexBackWithoutAWarning) {
  auto g = make_chain({"kvu"});
  auto bad = attrs_with(5);
  bad->set_attr("kupabin_raw_data", std::vector<char>(10, 'k'));
  {
    graph_engine_test::LogCapture capture;
    EXPECT_FALSE(error_text<std::exception>([&] { GraphRunner runner(g->builder.root(), bad.get(), false); }).empty());
    EXPECT_TRUE(capture.at(google::GLOG_WARNING).empty()) << capture.at(google::GLOG_WARNING).front();
  }
  EXPECT_EQ(users(5), 0u);
  EXPECT_TRUE(uninitialized(5));

  // The next runner on the index sets it up from the subgraph's own kupabin.
  graph_engine_test::LogCapture capture;
  auto good = attrs_with(5);
  {
    GraphRunner runner(g->builder.root(), good.get(), false);
    EXPECT_TRUE(initialized(5));
    EXPECT_EQ(users(5), 1u);
  }
  EXPECT_TRUE(uninitialized(5));
  EXPECT_TRUE(capture.at(google::GLOG_WARNING).empty()) << capture.at(google::GLOG_WARNING).front();
}

class DorvContextRollBack : public graph_engine_test::DeviceContextTest {
 protected:
  void initialize(int ctx_idx, const std::vector<char>& bytes) {
    auto attrs = tarq::Attrs::create();
    GraphEngine::create_context_and_kernels(&registry(), ctx_idx, graphs_->npu[0], config_, attrs.get(), "", &bytes,
                                            false);
  }
  std::unique_ptr<graph_engine_test::NpuSubgraphs> graphs_ = graph_engine_test::make_npu_subgraphs(1);
  DorvContext::QosMap config_;
};

TEST_F(DorvContextRollBack, OnlyARolledBackIndexIsReleasedQuietly) {
  const std::vector<char> broken(10, 'k');
  const std::vector<char> good = graph_engine_test::kupabin_bytes({17});
  // Two users of an index whose initialization failed: both give it back without an error.
  registry().add_user(8);
  registry().add_user(8);
  EXPECT_THROW(initialize(8, broken), std::exception);
  EXPECT_TRUE(uninitialized(8));
  EXPECT_NO_THROW(registry().release(8, config_));
  EXPECT_NO_THROW(registry().release(8, config_));
  EXPECT_EQ(state().users.count(8), 0u);  // gone with its last user

  // Rolled back, then initialized after all: that index's last release tears it down, and
  // a user on it afterwards that never initializes it is the internal error again.
  registry().add_user(9);
  EXPECT_THROW(initialize(9, broken), std::exception);
  initialize(9, good);
  EXPECT_NO_THROW(registry().release(9, config_));
  EXPECT_TRUE(uninitialized(9));
  registry().add_user(9);
  const std::string text = error_text<std::runtime_error>([&] { registry().release(9, config_); });
  EXPECT_NE(text.find("Internal error: ctx_indices_ mismatch"), std::string::npos) << text;
}

TEST_F(DorvContextRollBack, AUserWithoutAContextGivesAnUninitializedIndexBackQuietly) {
  registry().add_user(10);
  registry().add_user(10);
  EXPECT_NO_THROW(registry().release(10, config_, false));
  EXPECT_NO_THROW(registry().release(10, config_, false));
  EXPECT_EQ(state().users.count(10), 0u);  // gone with its last user
  // The same index, once set up, is torn down by such a user's release as by any other.
  registry().add_user(10);
  initialize(10, graph_engine_test::kupabin_bytes({17}));
  EXPECT_FALSE(uninitialized(10));
  EXPECT_NO_THROW(registry().release(10, config_, false));
  EXPECT_TRUE(uninitialized(10));
}

}  // namespace
