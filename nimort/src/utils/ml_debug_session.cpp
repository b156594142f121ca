/*
 * Decides from the feature mask how one NPU execution involves the external debugger and what
 * follows when it fails. The mask is parsed once per process and shared by the sessions.
 * start_client_if_early belongs before the execution and suppress_on_mldebug_done after a failure;
 * both go through create_client, which hands the client the runner's spill buffer. A session makes
 * at most one client, and whether it exists decides the answer after a failure.
 */
#include "utils/ml_debug_session.h"

#include <exception>

#include "backend/interfaces.h"
#include "utils/core_dump.h"
#include "utils/env.h"
#include "utils/fork_locks.h"
#include "utils/logger.h"
#include "utils/ml_debug_client.h"
#include "utils/ml_debug_console.h"
#include "utils/text.h"

namespace nimort::ml_debug {

namespace {

constexpr const char* kFnParse = "nimort::ml_debug::parse_feature_mask";
constexpr const char* kFnFeatures = "nimort::ml_debug::enabled_features";
constexpr const char* kFnSuppress = "nimort::ml_debug::DebugSession::suppress_on_mldebug_done";
constexpr int32_t kSpillTag = 2;

}  // namespace

int32_t parse_feature_mask(const std::string& text) {
  // The base is chosen here because base 0 would read a leading zero as octal: "010" gives 10, not
  // 8, and "0x22" gives 34, the bits 2 and 32.
  const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  int32_t value = 0;
  try {
    value = checked_stoi(text, nullptr, hex ? 16 : 10);
  } catch (const std::exception& e) {
    NIMORT_LOG_WARN(kFnParse, "{}",
                    "[ml_debug] unparseable feature mask '" + text + "' (" + e.what() + "), ML debug hooks stay off");
    return 0;
  }
  if (value < 0) {
    NIMORT_LOG_WARN(kFnParse, "{}", "[ml_debug] negative feature mask '" + text + "' ignored, ML debug hooks stay off");
    return 0;
  }
  return value;
}

namespace {

constinit MadeOnce<int32_t> g_mask;

}  // namespace

int32_t enabled_features() {
  return g_mask.get([] {
    std::string text = get_env_or("NIMORT_ENABLE_ML_DEBUG", "");
    // An empty first variable counts as unset. A "0" there is a text, so it turns the hooks off
    // without a look at the second.
    if (text.empty()) text = get_env_or("ENABLE_ML_DEBUG", "");
    const int32_t m = text.empty() ? 0 : parse_feature_mask(text);
    if (m != 0) NIMORT_LOG_INFO(kFnFeatures, "{}", "[ml_debug] enabled, feature mask = " + std::to_string(m));
    return m;
  });
}

std::optional<dorv::bo> find_spill_bo(const std::vector<std::shared_ptr<IBuffer>>* buffers) {
  if (!buffers) return std::nullopt;
  for (const std::shared_ptr<IBuffer>& buffer : *buffers) {
    if (!buffer || buffer->kind() != DeviceKind::NPU || buffer->info().tag != kSpillTag) continue;
    // A matching buffer without a handle does not end the search, as a later one may still serve.
    const auto* bo = static_cast<const dorv::bo*>(buffer->native_handle());
    if (bo) return *bo;
  }
  return std::nullopt;
}

DebugSession::DebugSession(IContext* context, const std::vector<std::shared_ptr<IBuffer>>* buffers)
    : context_(context), buffers_(buffers) {}

// Defined here, where MLDebugClient is a complete type: the unique_ptr needs that to delete it,
// and the header only declares the class.
DebugSession::~DebugSession() = default;

void DebugSession::create_client() { client_ = std::make_unique<MLDebugClient>(find_spill_bo(buffers_)); }

void DebugSession::start_client_if_early() {
  const int32_t mask = enabled_features();
  if (!client_ && (mask & kFeatureClient) && (mask & kFeatureEarlyClient)) create_client();
}

bool DebugSession::suppress_on_mldebug_done() {
  const int32_t mask = enabled_features();
  // A failure counts as handled only when the debugger took part; every other mask still
  // holds and dumps as asked, and the runner then reports the failure.
  if (handled_) return client_ != nullptr;
  // Set before the steps below, so a later call skips them and answers by the client alone.
  handled_ = true;
  if (!client_ && (mask & kFeatureClient)) create_client();
  // Waiting goes before prompting: mask 6 (2 and 4) waits for the client, 3 prompts, and 4 alone
  // does neither, as there is no client to wait for.
  if (mask & kFeatureWait) {
    if (client_) {
      NIMORT_LOG_INFO(kFnSuppress, "{}", "[ml_debug] waiting for Vexscope to finish");
      client_->wait();
      NIMORT_LOG_INFO(kFnSuppress, "{}", "[ml_debug] Vexscope reported completion");
    }
  } else if (mask & (kFeaturePrompt | kFeatureClient)) {
    console_print_line("[nimort] ML debug: NPU execution failed. Attach Vexscope now, then press Enter to continue.");
    console_read_char();
  }
  if (!(mask & kFeatureNoCoreDump)) {
    try {
      write_core_dump(context_);
    } catch (const std::exception& e) {
      NIMORT_LOG_ERROR(
          kFnSuppress, "{}",
          std::string("[ml_debug] core dump failed, continuing so the original run error is reported: ") + e.what());
    }
  }
  return client_ != nullptr;
}

}  // namespace nimort::ml_debug
