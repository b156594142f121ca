/*
 * Loads the simulator library, finds its run_x86sim entry point and takes the argument indices and
 * weights out of an options map. init goes in a fixed order: library file handle, path, permission
 * for archive code, loading, index lists, weights; the first step that fails throws. The results
 * stay in Impl, where the getters expose them to the backend at execution. init can be called
 * again, and each step then replaces what the earlier call left.
 */
#include "backend/x86sim/x86sim_context.h"

#include <unistd.h>

#include <any>
#include <filesystem>
#include <fstream>

#include "platform/os/dynlib.h"
#include "platform/os/temp_file.h"
#include "utils/env.h"
#include "utils/errors.h"
#include "utils/formatter_lib.h"
#include "utils/logger.h"

namespace nimort {

namespace {

constexpr const char* kWhere = "nimort::X86simContext::init";

// An absent key leaves the target alone, and so does a value of another type (logged).
template <typename T>
void read_config_value(const ContextConfig& options, const char* key, T& target) {
  auto it = options.find(key);
  if (it == options.end()) return;
  try {
    // any_cast needs the exact stored type and converts nothing: a literal stored as const char*
    // does not match std::string, and a uint32_t size does not match uint64_t.
    target = std::any_cast<T>(it->second);
  } catch (const std::bad_any_cast& e) {
    NIMORT_LOG_WARN(kWhere, "X86simContext::init bad_any_cast {}: {}", key, e.what());
  }
}

std::string index_list(const std::vector<int32_t>& indices) {
  std::string out = "[";
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(indices[i]);
  }
  return out + "]";
}

[[noreturn]] void weights_too_large(const std::string& source, uint64_t size) {
  NIMORT_THROW(
      format_message("X86simContext::init: {} is {} bytes, exceeding the {}-byte sanity cap for a "
                     "compiled subgraph's weights",
                     source, size, kX86simMaxSizeArgument));
}

std::vector<uint8_t> read_weights_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) NIMORT_THROW("X86simContext::init: failed to open " + path);
  // The size is taken from the end position, and tellg gives -1 on failure. The cap is checked
  // before the vector is made, so an oversized file costs no allocation. An empty file gives an
  // empty vector, which execute treats as no weights.
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  if (end < 0) NIMORT_THROW("X86simContext::init: failed to read " + path);
  const auto size = static_cast<uint64_t>(end);
  if (size > kX86simMaxSizeArgument) weights_too_large(path, size);
  file.seekg(0, std::ios::beg);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size != 0 && !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    NIMORT_THROW("X86simContext::init: failed to read " + path);
  }
  return bytes;
}

}  // namespace

struct X86simContext::Impl {
  std::string lib_path;
  platform::os::DynLib lib_module;
  RunX86simFn run_x86sim_fn = nullptr;
  std::vector<uint8_t> weights;
  std::vector<int32_t> ifm_arg_idxs;
  std::vector<int32_t> ofm_arg_idxs;
  intptr_t lib_handle = -1;

  void unload() {
    // The pointer leads into the library, so it is cleared before the library is closed.
    run_x86sim_fn = nullptr;
    if (lib_module.valid()) lib_module.close();
  }
  void close_handle() {
    // A handle of an extracted library file also removes that file.
    platform::os::close_file_handle(lib_handle);
    // Back to none, so that a later init or the destructor does not close the same descriptor
    // twice.
    lib_handle = -1;
  }
};

X86simContext::X86simContext() : impl_(std::make_unique<Impl>()) {}

X86simContext::~X86simContext() {
  impl_->unload();
  impl_->close_handle();
}

void X86simContext::init(const ContextConfig& options) {
  Impl& s = *impl_;
  // The handle is the context's from this call on, whatever happens below.
  s.close_handle();
  read_config_value(options, "x86sim_lib_handle", s.lib_handle);

  std::string path;
  read_config_value(options, "x86sim_lib_path", path);
  if (path.empty()) {
    const std::string from_env = get_env_or("NIMORT_X86SIM_LIB_PATH", "");
    // Only the path from the environment is made canonical; one from the options is used as given.
    // weakly_canonical accepts a path whose last parts do not exist, so a missing file is reported
    // by the load below.
    if (!from_env.empty()) path = std::filesystem::weakly_canonical(from_env).string();
  }
  if (path.empty()) {
    NIMORT_THROW("X86simContext::init: missing required \"x86sim_lib_path\" (and NIMORT_X86SIM_LIB_PATH is not set)");
  }
  // A handle of 0 or more marks a library taken out of an archive. The test has to come before the
  // open, because loading a library already runs its initialisers.
  if (s.lib_handle >= 0 && !archive_native_code_allowed()) {
    NIMORT_THROW("X86simContext::init: the simulator library " + path +
                 " came out of the model archive; loading native code carried by a model archive is disabled; set " +
                 kAllowArchiveNativeCodeVar + "=1 to allow it");
  }
  s.lib_path = path;

  // From here until the symbol is found the entry point is null, so after a failed load execute
  // refuses to run.
  s.unload();
  s.lib_module = platform::os::DynLib::open(path);
  if (!s.lib_module.valid()) {
    NIMORT_LOG_DEBUG(kWhere, "X86simContext::init: loader error: {}", platform::os::last_dynlib_error());
    NIMORT_THROW("X86simContext::init: failed to load " + path);
  }
  s.run_x86sim_fn = s.lib_module.function<RunX86simFn>("run_x86sim");
  if (s.run_x86sim_fn == nullptr) NIMORT_THROW("X86simContext::init: run_x86sim not found in " + path);

  // Read into a local first, so a missing or empty list throws without touching the stored one.
  // The order of the list is the order in which execute passes the buffers.
  std::vector<int32_t> ifm;
  read_config_value(options, "x86sim_ifm_arg_idxs", ifm);
  if (ifm.empty()) NIMORT_THROW("X86simContext::init: missing required \"x86sim_ifm_arg_idxs\"");
  s.ifm_arg_idxs = std::move(ifm);
  std::vector<int32_t> ofm;
  read_config_value(options, "x86sim_ofm_arg_idxs", ofm);
  if (ofm.empty()) NIMORT_THROW("X86simContext::init: missing required \"x86sim_ofm_arg_idxs\"");
  s.ofm_arg_idxs = std::move(ofm);

  std::string wts_path;
  read_config_value(options, "x86sim_wts_path", wts_path);
  const uint8_t* wts_data = nullptr;
  read_config_value(options, "x86sim_wts_data", wts_data);
  uint64_t wts_size = 0;
  read_config_value(options, "x86sim_wts_size", wts_size);
  std::string source = "<none>";
  // A weights file wins over embedded data. Embedded bytes are copied, so the caller's memory is
  // not needed after init. With neither, weights left by an earlier init are cleared.
  if (!wts_path.empty()) {
    s.weights = read_weights_file(wts_path);
    source = wts_path;
  } else if (wts_data != nullptr && wts_size != 0) {
    if (wts_size > kX86simMaxSizeArgument) weights_too_large("<zav embed>", wts_size);
    s.weights.assign(wts_data, wts_data + wts_size);
    source = "<zav embed>";
  } else {
    s.weights.clear();
  }
  NIMORT_LOG_INFO(kWhere, "X86simContext::init: lib_path={} wts_path={} ({} bytes) ifm_arg_idxs={} ofm_arg_idxs={}",
                  s.lib_path, source, s.weights.size(), index_list(s.ifm_arg_idxs), index_list(s.ofm_arg_idxs));
}

const std::string& X86simContext::lib_path() const { return impl_->lib_path; }
// The pointer is good only until the next init or the destructor, which both close the library;
// callers should fetch it for each use.
RunX86simFn X86simContext::run_x86sim_fn() const { return impl_->run_x86sim_fn; }
const std::vector<uint8_t>& X86simContext::weights() const { return impl_->weights; }
const std::vector<int32_t>& X86simContext::ifm_arg_idxs() const { return impl_->ifm_arg_idxs; }
const std::vector<int32_t>& X86simContext::ofm_arg_idxs() const { return impl_->ofm_arg_idxs; }
intptr_t X86simContext::lib_handle() const { return impl_->lib_handle; }

}  // namespace nimort
