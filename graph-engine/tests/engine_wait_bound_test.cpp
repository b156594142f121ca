// Engine::wait at the end of the job table: the first id past it is refused by the bound
// itself, with the text naming where ids end, not by the state of some slot beyond it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "graph-engine/engine.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::error_text;

TEST(EngineWaitBound, FirstIdPastTheTableIsRefusedWithTheBound) {
  Engine engine(1);
  const std::string last = std::to_string(ENGINE_MAX_JOBS - 1);
  EXPECT_EQ(error_text<std::invalid_argument>([&] { engine.wait(ENGINE_MAX_JOBS, 10); }),
            "Error: job id " + std::to_string(ENGINE_MAX_JOBS) + " is not outstanding: ids end at " + last);
  // The last id of the table is inside it: never submitted, it is refused as such.
  EXPECT_EQ(error_text<std::invalid_argument>([&] { engine.wait(ENGINE_MAX_JOBS - 1, 10); }),
            "Error: job id " + last + " is not outstanding: it was never submitted or is already collected");
  // Neither refusal took or gave back an id: the engine still runs and collects a job.
  bool ran = false;
  EXPECT_TRUE(engine.wait(engine.submit([&ran] { ran = true; }), 0));
  EXPECT_TRUE(ran);
}

}  // namespace
