/*
 * Holds process-wide settings in three ways: integers fixed at load, environment variables read
 * again on each call, and folders, a port and a delay that setters can replace at run time. The
 * replaceable values sit in two structs, each with its own mutex, and getters return copies made
 * under that lock. Both mutexes are registered to be held across a fork. Dump folders resolve in
 * layers, from the debugger's folder to DEBUG_DUMP_DIR to the default root.
 */
#include "graph-engine/settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "graph-engine/fork_locks.hpp"
#include "platform/os/cpu_features.h"
#include "wesk/util/env.h"

namespace GraphEngine {

BRELAN_ENV_INT_PARAM(DEBUG_GRAPH_RUNNER, "0");
BRELAN_ENV_INT_PARAM(HALDEN_PROFILING, "0");
BRELAN_ENV_INT_PARAM(GET_WORKLOADONARCH_BY_EGOPS, "1");
BRELAN_ENV_INT_PARAM(ENABLE_GRAPH_ENGINE_PROFILING, "0");
BRELAN_ENV_INT_PARAM(ZOLT_DORV_CU_DRY_RUN, "0");
BRELAN_ENV_INT_PARAM(ENABLE_ML_DEBUG, "0");
BRELAN_ENV_INT_PARAM(ENABLE_NEW_FASTPAD, "1");
BRELAN_ENV_INT_PARAM(ENABLE_NEW_FASTDEPAD, "1");

namespace {

constexpr const char* kFirmwareVariable = "ZOLT_WESK_FIRMWARE";
constexpr const char* kFirmwareWarning =
    "WARNING: Usage of environment variable ZOLT_WESK_FIRMWARE to provide kupabin file is going to be deprecated "
    "and will no longer be supported. A User can instead provide kupabin file location through attrs object. Please "
    "look at BrelanAI/testcases/brnrt/hello_world_no_env_var as a reference on how to provide kupabin file location. "
    "Detailed documentation is provided in the testcase repo.";

}  // namespace

std::string get_env_or_default(const std::string& name, const std::string& default_value) {
  // Testing for null first keeps the firmware warning for variables that are set; one set to an
  // empty text counts as set here.
  if (std::getenv(name.c_str()) == nullptr) return default_value;
  // The warning is printed on every read of this variable, not just the first.
  if (name == kFirmwareVariable) {
    std::fputs(kFirmwareWarning, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return brelan::ai::env_or_default(name.c_str(), default_value);
}

namespace {

constexpr const char* kDefaultNorvaneFolder = "/lib/firmware/norvane";

// The mutex guards the folder, so code outside this block gets the path by value and never a
// reference into the struct.
struct NorvaneFolder {
  std::mutex mutex;
  std::filesystem::path folder = kDefaultNorvaneFolder;
};

// Made while the library loads and never destroyed: its lock is held across a fork.
NorvaneFolder& norvane() {
  static auto& setting = *new NorvaneFolder;
  return setting;
}

}  // namespace

std::filesystem::path norvane_folder() {
  std::lock_guard<std::mutex> lock(norvane().mutex);
  return norvane().folder;
}

// Takes the Norvane lock through norvane_folder(), so it must not be called with that mutex held.
std::filesystem::path norvane_override_folder() { return norvane_folder() / "ozu_2"; }

void set_norvane_folder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(norvane().mutex);
  norvane().folder = folder.empty() ? std::filesystem::path(kDefaultNorvaneFolder) : folder;
}

namespace {

constexpr const char* kDefaultDumpRoot = "./dump";
constexpr int kDefaultLayerDumpPort = 9000;
constexpr std::chrono::milliseconds kDefaultMlDebugHang{120000};

// One mutex covers all four values, but each getter locks for itself: two calls in a row may see
// different settings.
struct DiagnosticSettings {
  std::mutex mutex;
  std::filesystem::path default_dump_root = kDefaultDumpRoot;
  std::filesystem::path debugger_dump_root;  // empty: the dump root
  int port = kDefaultLayerDumpPort;
  std::chrono::milliseconds hang = kDefaultMlDebugHang;
};

// Made while the library loads and never destroyed: its lock is held across a fork.
DiagnosticSettings& diagnostics() {
  static auto& setting = *new DiagnosticSettings;
  return setting;
}

// A thread of the parent may be reading or setting one at a fork: the child finds both whole.
[[maybe_unused]] const bool g_settings_held_across_fork =
    (platform::os::hold_across_fork(norvane().mutex, GraphEngine::internal::kTablesForkLockOrder),
     platform::os::hold_across_fork(diagnostics().mutex, GraphEngine::internal::kTablesForkLockOrder), true);

}  // namespace

std::filesystem::path default_dump_root() {
  std::lock_guard<std::mutex> lock(diagnostics().mutex);
  return diagnostics().default_dump_root;
}

void set_default_dump_root(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(diagnostics().mutex);
  diagnostics().default_dump_root = folder.empty() ? std::filesystem::path(kDefaultDumpRoot) : folder;
}

std::filesystem::path dump_root() {
  // "0" doubles as the unset mark, so a folder of that name has to be written another way, such as
  // "./0".
  const std::string value = get_env_or_default("DEBUG_DUMP_DIR", "0");
  return value == "0" ? default_dump_root() : std::filesystem::path(value);
}

std::filesystem::path debugger_dump_root() {
  {
    // The inner block frees the mutex before dump_root(), which may lock it again in
    // default_dump_root(); a std::mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> lock(diagnostics().mutex);
    if (!diagnostics().debugger_dump_root.empty()) return diagnostics().debugger_dump_root;
  }
  return dump_root();
}

void set_debugger_dump_root(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(diagnostics().mutex);
  // An empty path is stored as it is, not replaced by a default, so the debugger's folder keeps
  // following later changes of the dump root.
  diagnostics().debugger_dump_root = folder;
}

int layer_dump_port() {
  std::lock_guard<std::mutex> lock(diagnostics().mutex);
  return diagnostics().port;
}

void set_layer_dump_port(int port) {
  std::lock_guard<std::mutex> lock(diagnostics().mutex);
  diagnostics().port = port == 0 ? kDefaultLayerDumpPort : port;
}

std::chrono::milliseconds ml_debug_hang() {
  std::lock_guard<std::mutex> lock(diagnostics().mutex);
  return diagnostics().hang;
}

void set_ml_debug_hang(std::chrono::milliseconds hang) {
  std::lock_guard<std::mutex> lock(diagnostics().mutex);
  // Zero is a valid delay and is kept; only negatives are replaced, so -1 ms becomes 120000 ms.
  diagnostics().hang = hang.count() < 0 ? kDefaultMlDebugHang : hang;
}

CpuFlags cpu_flags() {
  const platform::os::CpuFeatures f = platform::os::cpu_features_from(platform::os::effective_cpuid());
  CpuFlags flags;
  flags.avx = f.avx;
  flags.avx2 = f.avx2;
  flags.avx512f = f.avx512f;
  flags.avx512bw = f.avx512bw;
  flags.avx512vbmi2 = f.avx512vbmi2;
  flags.avx512vl = f.avx512vl;
  flags.avx512vbmi = f.avx512vbmi;
  return flags;
}

}  // namespace GraphEngine
