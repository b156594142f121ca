/*
 * Saves the accelerator's core dump to a new, time-stamped file in the working directory. The
 * checks run from cheap to costly: generation, then context, then the dump itself; the file is
 * made only once there are bytes to write. Each early exit logs its reason and returns normally.
 */
#include "utils/core_dump.h"

#include <ctime>
#include <filesystem>
#include <vector>

#include "backend/interfaces.h"
#include "dorv/dorv.h"
#include "platform/os/temp_file.h"
#include "utils/logger.h"
#include "utils/ml_debug_console.h"
#include "utils/qte_detector.h"

namespace nimort::ml_debug {

namespace {

constexpr const char* kFn = "nimort::ml_debug::write_core_dump";
// Names tried per moment before giving up.
constexpr int kMaxNameTries = 1000;

}  // namespace

std::string core_dump_file_name(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Seconds and milliseconds come from the same instant: 61007 ms after the epoch gives 61 s and 7
  // ms, hence "npu_core_dump_19700101_000101_007.bin".
  const auto since_epoch = when.time_since_epoch();
  const std::time_t seconds = static_cast<std::time_t>(floor<std::chrono::seconds>(since_epoch).count());
  const auto millis = floor<milliseconds>(since_epoch).count() % 1000;
  std::tm utc{};
  // The reentrant form fills the local struct, so concurrent calls do not share a result.
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03d", static_cast<int>(millis));
  return std::string("npu_core_dump_") + stamp + "_" + ms + ".bin";
}

void write_core_dump(IContext* context) { write_core_dump(context, detect_qte_device()); }

void write_core_dump(IContext* context, int32_t generation) {
  if (generation != 3 && generation != 4) {
    NIMORT_LOG_WARN(kFn, "{}",
                    "[ml_debug] core dump: not supported on " + qte_generation_name(generation) + ", skipping");
    return;
  }
  // A null context and one of another device kind both end up as null here and take the same exit.
  dorv::hw_context* hw = context && context->device_kind() == DeviceKind::NPU ? context->hw_context() : nullptr;
  if (!hw) {
    NIMORT_LOG_WARN(kFn, "{}", "[ml_debug] core dump: no DORV hw_context available, skipping");
    return;
  }
  const std::vector<uint8_t> bytes = hw->get_qte_coredump();
  if (bytes.empty()) {
    NIMORT_LOG_WARN(kFn, "{}",
                    "[ml_debug] core dump: get_qte_coredump() returned no bytes (device may not support it), skipping "
                    "file write");
    return;
  }

  // A dump never replaces another: a name taken (in the same millisecond, or planted)
  // gets the next free suffix.
  const std::string base = core_dump_file_name(std::chrono::system_clock::now());
  // Drops the four characters of ".bin" so that the suffix goes before the extension.
  const std::string stem = base.substr(0, base.size() - 4);
  std::string name = base;
  platform::os::NewFileResult result;
  // Try 0 uses the plain name and tries 1 to 999 add "_1" to "_999". Only a taken name leads to
  // another try; success or any other failure ends the loop.
  for (int n = 0; n < kMaxNameTries; ++n) {
    name = n == 0 ? base : stem + "_" + std::to_string(n) + ".bin";
    result = platform::os::write_new_file_exclusive(name, bytes.data(), bytes.size());
    if (result.status != platform::os::NewFileResult::Status::Exists) break;
  }
  if (result.status == platform::os::NewFileResult::Status::WriteFailed) {
    NIMORT_LOG_ERROR(kFn, "{}", "[ml_debug] core dump: write to '" + name + "' failed");
    return;
  }
  // Also reached when all the tried names were taken; the message then gives the last one.
  if (result.status != platform::os::NewFileResult::Status::Created) {
    NIMORT_LOG_ERROR(kFn, "{}", "[ml_debug] core dump: cannot open '" + name + "' for writing");
    return;
  }
  // The absolute path serves the message alone, so failing to form it falls back to the relative
  // name.
  std::error_code ec;
  std::string path = std::filesystem::absolute(name, ec).string();
  if (ec) path = name;
  const std::string text = "[ml_debug] core dump: wrote " + std::to_string(bytes.size()) +
                           " bytes (header 0 + payload " + std::to_string(bytes.size()) + ") to " + path;
  NIMORT_LOG_INFO(kFn, "{}", text);
  console_print_line("[nimort] " + text);
}

}  // namespace nimort::ml_debug
