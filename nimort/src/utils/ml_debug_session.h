#pragma once

// What the runtime does for the external layer-dump debugger during one NPU execution,
// steered by the feature mask of NIMORT_ENABLE_ML_DEBUG (else ENABLE_ML_DEBUG):
//    1  after a failed NPU execution, prompt on the console and wait for Enter
//    2  use the debugger client (made after the failure if none exists yet); without 4,
//       also prompt as for 1
//    4  after a failure, wait until the client has ended instead of prompting
//    8  write no NPU core dump after a failure
//   32  with 2: the client is made before the NPU execution starts

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dorv/dorv.h"

namespace nimort {
class IBuffer;
class IContext;
}  // namespace nimort

namespace nimort::ml_debug {

class MLDebugClient;

inline constexpr int32_t kFeaturePrompt = 1;
inline constexpr int32_t kFeatureClient = 2;
inline constexpr int32_t kFeatureWait = 4;
inline constexpr int32_t kFeatureNoCoreDump = 8;
inline constexpr int32_t kFeatureEarlyClient = 32;

// The mask of a text: decimal, or hexadecimal after "0x"; leading blanks and a sign are
// accepted and reading stops at the first character that does not fit. A text without
// digits, out of range or negative logs a warning and gives 0.
int32_t parse_feature_mask(const std::string& text);

// The process's mask, read from the environment at the first call.
int32_t enabled_features();

// The runner's spill buffer: the first device-runtime buffer of the list with tag 2 and
// a buffer object; empty when there is none (or no list).
std::optional<dorv::bo> find_spill_bo(const std::vector<std::shared_ptr<IBuffer>>* buffers);

class DebugSession {
 public:
  // Both are borrowed and may be null; the session lives within one execution.
  DebugSession(IContext* context, const std::vector<std::shared_ptr<IBuffer>>* buffers);
  // Waits for a client that is still running.
  ~DebugSession();
  DebugSession(const DebugSession&) = delete;
  DebugSession& operator=(const DebugSession&) = delete;

  // Before the NPU execution: makes the client now when the mask has both 2 and 32, so
  // that the debugger can connect while the NPU runs.
  void start_client_if_early();

  // After a failed NPU execution: holds for the debugger or the user and writes the core
  // dump as the mask asks (once per session). True when the failure is to be suppressed,
  // which is only when a debugger client took part; false: the runner reports it.
  bool suppress_on_mldebug_done();

  bool has_client() const { return client_ != nullptr; }

 private:
  void create_client();

  IContext* context_;
  const std::vector<std::shared_ptr<IBuffer>>* buffers_;
  std::unique_ptr<MLDebugClient> client_;
  bool handled_ = false;
};

}  // namespace nimort::ml_debug
