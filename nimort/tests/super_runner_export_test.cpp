// The super subgraph runner as a host sees it: the exported class of libnimort.so, used
// through its public header alone.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "nimort/super_subgraph_runner.h"
#include "super_archive_fixture.h"

namespace {

// Goes through construction, init, one call and release as a host would, then checks the error for
// a path that does not exist.
TEST(SuperRunnerExport, HostsConstructAndInitialiseARunner) {
  // The runner reads these bytes in place, so the vector is declared first and outlives it.
  std::vector<uint8_t> bytes = nimort::testing::build_super_archive(nimort::testing::sample_super_archive());
  NIMORuntimeConfig config;
  auto runner = std::make_unique<nimort::SuperSubgraphRunner>(&bytes, config);
  runner->init();
  runner->ensure_dummy_bo(64);
  EXPECT_EQ(runner->current_page_idx(), 0u);
  EXPECT_FALSE(runner->is_standby_ready());
  // From here the runner is owned through its interface, so the reset has to reach its destructor
  // through that type.
  std::unique_ptr<nimort::INIMORunner> as_interface = std::move(runner);
  as_interface.reset();

  try {
    nimort::SuperSubgraphRunner missing("/nonexistent/model.zav", config);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // A search from position 0 accepts a match at the very start and leaves the number after the
    // colon open.
    EXPECT_EQ(text.rfind("[runner/super_subgraph_runner.cpp:", 0), 0u) << text;
    EXPECT_NE(text.find("] [ERROR] ZAV file not found: /nonexistent/model.zav"), std::string::npos) << text;
  }
}

}  // namespace
