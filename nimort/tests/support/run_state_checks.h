#pragma once

// One check for the backends that run a device-runtime kernel: execute throws unless the
// run completes.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/interfaces.h"
#include "dorv/testing.h"
#include "support/backend_fakes.h"
#include "support/log_capture.h"

namespace nimort::testing {

// The texts a backend writes about one kernel.
struct ExecuteTexts {
  std::string kernel_name;       // the device kernel's name
  std::string state_error;       // the error before " ended in state <state>", e.g. "DORV kernel 'vadd'"
  std::string error_log_prefix;  // the error line before the error's text
  spdlog::level::level_enum complete_level;
  std::string complete_line;     // written only when the run completed
};

// For every state but "completed" the wait may report, and for a value the device runtime
// does not name: the error "<state_error> ended in
// state <state>" is thrown and logged, and the completion line is not written. A host
// kernel that throws fails the execution the same way. Afterwards the backend still runs.
inline void expect_execute_fails_unless_completed(Backend& backend, LogCapture& logs, const ExecuteTexts& texts) {
  for (auto [state, name] : {std::pair{dorv::run::state::error, "error"}, std::pair{dorv::run::state::timeout, "timeout"},
                             std::pair{dorv::run::state::aborted, "aborted"},
                             std::pair{static_cast<dorv::run::state>(9), "unknown (9)"}}) {
    logs.clear();
    dorv::testing::set_wait_status(state);
    const std::string what = thrown_text([&] { backend.execute(); });
    EXPECT_EQ(message_of(what), texts.state_error + " ended in state " + name);
    EXPECT_EQ(logs.at(spdlog::level::err), std::vector<std::string>{texts.error_log_prefix + what});
    EXPECT_FALSE(logs.has(texts.complete_level, texts.complete_line));
  }
  dorv::testing::register_kernel(texts.kernel_name, [](dorv::testing::kernel_call&) { throw std::runtime_error("boom"); });
  logs.clear();
  const std::string what = thrown_text([&] { backend.execute(); });
  EXPECT_NE(what.find("boom"), std::string::npos) << what;
  EXPECT_EQ(logs.at(spdlog::level::err), std::vector<std::string>{texts.error_log_prefix + what});
  dorv::testing::remove_kernel(texts.kernel_name);
  logs.clear();
  EXPECT_EQ(thrown_text([&] { backend.execute(); }), "");
  EXPECT_TRUE(logs.has(texts.complete_level, texts.complete_line));
}

}  // namespace nimort::testing
