// KvuKernelRunner: a tensor placed at a negative "ddr_addr" is refused with a text that
// shows the address, whatever its size would make of the fit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvu_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::error_text;
using graph_engine_test::KvuRunnerTest;
using graph_engine_test::KvuTensor;
using graph_engine_test::make_kvu_graph;

TEST_F(KvuRunnerTest, ANegativeDdrAddrIsRefusedWithItsOwnText) {
  struct Case {
    const char* name;
    std::vector<KvuTensor> inputs;
    std::vector<KvuTensor> outputs;
    std::string message;
  };
  const std::vector<KvuTensor> in{{"in", {1, 4, 4, 4}, 2, 0}};
  const std::vector<KvuTensor> out{{"out", {1, 4, 4, 4}, 3, 0}};
  // Each tensor is 64 bytes: at -64 its end, 0, lies inside every buffer object.
  const std::vector<Case> cases = {
      {"input of register 2", {{"in", {1, 4, 4, 4}, 2, -64}}, out,
       "Check failed: ddr_addr >= 0 (-64 vs. 0) tensor in has a negative ddr_addr"},
      {"input of register 3", {{"in3", {1, 4, 4, 4}, 3, -1}}, out,
       "Check failed: ddr_addr >= 0 (-1 vs. 0) tensor in3 has a negative ddr_addr"},
      {"output", in, {{"out", {1, 4, 4, 4}, 3, -64}},
       "Check failed: ddr_addr >= 0 (-64 vs. 0) tensor out has a negative ddr_addr"},
      {"padded input", {{"padded", {1, 4, 4, 3}, 2, -64, {64, 16, 4, 1}}}, out,
       "Check failed: ddr_addr >= 0 (-64 vs. 0) tensor padded has a negative ddr_addr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry().reset_for_testing();
    auto g = make_kvu_graph(c.inputs, c.outputs);
    auto attrs = kvu_attrs(g->npu);
    EXPECT_EQ(error_text<std::runtime_error>([&] { make_runner(g->npu, attrs.get()); }), c.message);
  }
}

}  // namespace
