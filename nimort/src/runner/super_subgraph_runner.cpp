// The super subgraph runner as a whole: construction from a file or from caller bytes,
// init, destruction, and the process's device.

#include "nimort/super_subgraph_runner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "concurrency/executor.h"
#include "runner/super_subgraph_runner_internal.h"
#include "transform/tensor_transform.h"
#include "utils/env.h"
#include "utils/errors.h"
#include "utils/logger.h"
#include "zav/loader.h"

namespace nimort {

namespace fs = std::filesystem;

// Turns an archive into a runner ready for use and takes it down again. A constructor reads the
// config, then loads the archive, either from a path (memory-mapped, with buffered reading as the
// fallback) or as a view on the caller's bytes. init() then drops what an earlier init() built,
// fetches the device shared by the process, and sets up kernels, buffers and transforms in that
// order. The destructor and init() both wait for the update thread before they release runtimes
// and then buffers. The device holder and the session start are shared by the runners of a
// process.
std::atomic<std::chrono::system_clock::rep> SuperSubgraphRunner::session_start_{0};

namespace {

// Each constructor notes the time of its first use in the process. A flag, not a once
// guard, which a fork while another thread notes would leave held in the child: threads
// that construct the first runners at once each note their (nearly equal) time.
constinit std::atomic<bool> g_session_start_from_path{false};
constinit std::atomic<bool> g_session_start_from_bytes{false};

// Both constructors pass the same start but a flag of their own, so the first use of the second
// constructor overwrites the time: a first load by path at 100 and a first load from bytes at 250
// leave 250.
void note_session_start(std::atomic<bool>& noted, std::atomic<std::chrono::system_clock::rep>& start) {
  if (noted.load(std::memory_order_acquire)) return;
  start.store(std::chrono::system_clock::now().time_since_epoch().count());
  // Set after the time is stored; the release pairs with the acquire above, so a thread that sees
  // the flag also sees a stored time.
  noted.store(true, std::memory_order_release);
}

// Set through the testing hook. While true, try_load_mapped gives no view and load_from_path has
// to take its buffered route.
std::atomic<bool> g_fail_mapped_loads{false};

// An environment switch that may override a config flag: unset or empty keeps the
// config's value, "0" and "1" decide, anything else is refused.
bool env_override(const char* name, bool config_value) {
  const std::string value = get_env_or(name, "");
  if (value.empty()) return config_value;
  if (value == "0") return false;
  if (value == "1") return true;
  throw std::invalid_argument(std::string(name) + " must be 0 or 1, got '" + value + "'");
}

// The mapped load; whatever goes wrong leaves no view.
std::unique_ptr<zav::IZAVView> try_load_mapped(const std::string& path) {
  if (g_fail_mapped_loads.load()) return nullptr;
  try {
    return zav::load_mapped(path);
  } catch (...) {
    // The exception is dropped because null is the caller's signal to read the file through a
    // buffer instead.
    return nullptr;
  }
}

// The process's one device handle, empty until shared_device() first fills it. The lock is not a
// member but is looked up by the holder's address, so the holder must not move.
struct DeviceHolder {
  // Short-held: one of the library's object locks.
  std::mutex& mutex() { return platform::os::object_lock_of(this); }
  dorv::device device;
};

DeviceHolder& device_holder() {
  // Never deleted, so code that runs while static objects are being destroyed still finds a live
  // holder.
  static DeviceHolder* holder = new DeviceHolder();
  return *holder;
}

// Made at load: a fork while another thread made it on first use would leave its guard
// held in the child.
[[maybe_unused]] const bool g_device_holder_made = (device_holder(), true);

}  // namespace

// Puts a failed look at the path into words. A missing file can show up as an error code or as a
// not_found status, so both routes lead to the same message; other error codes keep the system's
// text.
std::string describe_zav_load_failure(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    if (is_missing_path_error(ec)) return "ZAV file not found: " + path;
    return "Failed to inspect ZAV path '" + path + "': " + ec.message();
  }
  if (!fs::exists(status)) return "ZAV file not found: " + path;
  return "Failed to load ZAV (file is invalid or unreadable): " + path;
}

namespace super_runner {

// Opens device 0 on first need and hands out a copy made while the lock is still held, so a
// concurrent reset cannot change the handle halfway through the copy.
dorv::device shared_device() {
  DeviceHolder& holder = device_holder();
  std::lock_guard<std::mutex> lock(holder.mutex());
  if (!holder.device) holder.device = dorv::device(0);
  return holder.device;
}

void reset_device_holder() {
  DeviceHolder& holder = device_holder();
  std::lock_guard<std::mutex> lock(holder.mutex());
  // Empties the holder, which makes the next shared_device() call open the device again; a runner
  // keeps the device_ it took at init().
  holder.device = dorv::device();
}

}  // namespace super_runner

namespace testing {

void set_mapped_zav_load_failure(bool fail) { g_fail_mapped_loads.store(fail); }

// Brings the process-wide state back to its start between tests. The session start and its two
// flags are left as they are.
void reset_super_subgraph_runner_state() {
  super_runner::reset_device_holder();
  super_runner::reset_shared_memory_store();
  super_runner::reset_const_stores();
  super_runner::reset_external_registry();
  set_mapped_zav_load_failure(false);
}

}  // namespace testing

// ---------------------------------------------------------------- construction

void SuperSubgraphRunner::read_config(const NIMORuntimeConfig& config) {
  model_type_ = config.model_type;
  // A switch with a bad value throws here, inside the constructor, before the archive is touched.
  lazy_variant_runtime_ = env_override("NIMORT_LAZY_VARIANT_RUNTIME", config.lazy_variant_runtime);
  single_resident_variant_ = env_override("NIMORT_SINGLE_RESIDENT_VARIANT", config.single_resident_variant);
  override_runlist_stage_ids_ = config.override_runlist_stage_ids;
  runlist_stage_ids = config.runlist_stage_ids;
}

// Loads from a file. The config is read first because the trace scope needs model_type_, and
// root_dir is settled before init() resolves const data against it.
SuperSubgraphRunner::SuperSubgraphRunner(const std::string& model_path, const NIMORuntimeConfig& config)
    : executor_(concurrency::shared_executor()),
      bound_(std::make_shared<super_runner::PerThreadTable<BoundTensors>>()),
      turns_(std::make_unique<super_runner::RunTurns>()) {
  read_config(config);
  ScopedBoTraceModelType model_type(model_type_);
  if (!config.root_dir.empty()) {
    root_dir = config.root_dir;
  } else {
    // For "/models/a/b.zav" this gives "/models/a"; a bare file name has no parent and leaves
    // root_dir empty.
    root_dir = fs::path(model_path).parent_path().string();
    NIMORT_LOG_TRACE("SuperSubgraphRunner", "root_dir derived from model_path: {}", root_dir);
  }
  note_session_start(g_session_start_from_path, session_start_);
  NIMORT_LOG_INFO("SuperSubgraphRunner", "loading ZAV from file: {}", model_path);
  load_from_path(model_path);
  NIMORT_LOG_INFO("SuperSubgraphRunner", "{}", "ZAV loaded successfully");
}

// Leaves zav_ set or throws. The mapped load is tried first; if it yields nothing, the whole file
// is read into memory that the runner owns.
void SuperSubgraphRunner::load_from_path(const std::string& model_path) {
  {
    std::error_code ec;
    const fs::file_status status = fs::status(model_path, ec);
    // Tested ahead of the mapping because try_load_mapped hides its reasons: here a missing file
    // can still be reported as missing.
    if (ec || !fs::exists(status)) NIMORT_THROW(describe_zav_load_failure(model_path));
  }
  const TraceSite site = NIMORT_EVENT_SITE("SuperSubgraphRunner");
  emit_bo_trace_label(site, "  nimort.load_zav_mapped [START]");
  zav_ = try_load_mapped(model_path);
  emit_bo_trace_label(site, "  nimort.load_zav_mapped [END]");
  if (zav_) {
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(model_path, ec);
    // A size that cannot be read is no reason to fail, as the view already exists; archive_bytes_
    // then keeps its earlier value.
    if (!ec) archive_bytes_ = bytes;
    return;
  }

  NIMORT_LOG_WARN("SuperSubgraphRunner", "Failed to memory-map ZAV bundle from '{}'; retrying with buffered file I/O",
                  model_path);
  std::vector<uint8_t> bytes;
  try {
    bytes = read_bin_file(model_path);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to load ZAV file: ") + e.what());
  }
  // The bytes move into the runner before the view is made, since the view reads them in place.
  // The vector must stay unchanged for as long as zav_ lives.
  owned_zav_bytes_ = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
  zav_bytes_ = owned_zav_bytes_.get();
  archive_bytes_ = zav_bytes_->size();
  zav_ = zav::load_from_memory(zav_bytes_->data(), zav_bytes_->size());
  if (!zav_) {
    // The plain pointer is cleared before its owner, so it never points at freed bytes.
    zav_bytes_ = nullptr;
    owned_zav_bytes_.reset();
    throw std::runtime_error("Failed to load ZAV bundle from file: " + model_path);
  }
}

// Works on bytes the caller owns: the runner stores the pointer and makes no copy, so the vector
// must outlive the runner and stay unchanged. There is no path to derive root_dir from, so the
// config's value is taken even when empty.
SuperSubgraphRunner::SuperSubgraphRunner(std::vector<uint8_t>* zav_bundle, const NIMORuntimeConfig& config)
    : executor_(concurrency::shared_executor()),
      bound_(std::make_shared<super_runner::PerThreadTable<BoundTensors>>()),
      turns_(std::make_unique<super_runner::RunTurns>()) {
  read_config(config);
  ScopedBoTraceModelType model_type(model_type_);
  root_dir = config.root_dir;
  note_session_start(g_session_start_from_bytes, session_start_);
  load_from_bytes(zav_bundle);
}

void SuperSubgraphRunner::load_from_bytes(std::vector<uint8_t>* zav_bundle) {
  if (zav_bundle == nullptr || zav_bundle->empty()) {
    throw std::runtime_error("[SuperSubgraphRunner] ZAV bundle is null or empty");
  }
  NIMORT_LOG_INFO("SuperSubgraphRunner", "{}", "using external ZAV bundle");
  const TraceSite site = NIMORT_EVENT_SITE("SuperSubgraphRunner");
  emit_bo_trace_label(site, "  nimort.load_zav_view [START]");
  zav_bytes_ = zav_bundle;
  archive_bytes_ = zav_bundle->size();
  zav_ = zav::load_from_memory(zav_bundle->data(), zav_bundle->size());
  emit_bo_trace_label(site, "  nimort.load_zav_view [END]");
  if (!zav_) {
    // Forgets the caller's vector again, so a failed load leaves no pointer to it.
    zav_bytes_ = nullptr;
    throw std::runtime_error("Failed to load ZAV bundle from external data");
  }
  NIMORT_LOG_INFO("SuperSubgraphRunner", "{}", "ZAV view created successfully");
}

// ---------------------------------------------------------------- destruction

SuperSubgraphRunner::~SuperSubgraphRunner() {
  // An exception that left a destructor would end the process, so the release below is wrapped and
  // failures are logged.
  ScopedBoTraceModelType model_type(model_type_);
  try {
    // First, so that no update is still running when the runtimes and buffers go.
    join_update_thread();
    if (profiling_) output_profiling_results();
    // Runtimes go before buffers, because kernel arguments are bound to those buffers.
    rtobjs_.clear();
    runtime_pool_.reset();
    release_buffers_traced("~SuperSubgraphRunner");
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR("~SuperSubgraphRunner", "[SuperSubgraphRunner] release failed: {}", e.what());
  } catch (...) {
    NIMORT_LOG_ERROR("~SuperSubgraphRunner", "{}", "[SuperSubgraphRunner] release failed");
  }
  // The remaining members go in reverse order of declaration: the archive view before the
  // bytes it reads, the executor last.
}

// Ends with update_thread_ no longer joinable, by one of two routes. With no thread started, or
// one already joined, it does nothing, so init() and the destructor may both call it.
void SuperSubgraphRunner::join_update_thread() {
  if (!update_thread_.joinable()) return;
  if (turns_->update_process == platform::os::process_identity()) {
    update_thread_.join();
    return;
  }
  // Started by an ancestor process, on a thread the fork did not copy: joined here it would
  // never end. The update did not happen here.
  let_go_unjoined(update_thread_);
  try {
    // Thrown and caught on the spot to obtain an exception_ptr. It is stored and not passed on, so
    // the destructor's release can continue.
    NIMORT_THROW(
        "[SuperSubgraphRunner] the standby runlist update was under way on a thread that is not in this process (it "
        "forked meanwhile); it does not run here");
  } catch (...) {
    update_error_ = std::current_exception();
  }
}

// The previous thread must have been joined or let go, as assigning over a joinable std::thread
// ends the process. The process identity recorded here is what join_update_thread() later compares
// to detect a fork.
void SuperSubgraphRunner::start_update_thread(std::function<void()> work) {
  update_thread_ = std::thread(std::move(work));
  turns_->update_process = platform::os::process_identity();
}

// Reports how each named buffer leaves the runner and then drops the handles. The shared_bos_
// entry tells a detach from a real free, so the events come before both maps are cleared.
void SuperSubgraphRunner::release_buffers_traced(const char* function) {
  for (const auto& [name, bo] : bos_) {
    if (name == "const") {
      super_runner::emit_buffer_event(BOTraceKind::ExternalRelease, this, "const_shared", 0,
                                      NIMORT_EVENT_SITE(function));
      shared_bos_.erase(name);
    } else if (shared_bos_.count(name) != 0) {
      // A shared-memory buffer: the runner only detaches; its holder reports the release
      // when the last runner lets go.
      super_runner::emit_buffer_event(BOTraceKind::ExternalRelease, this, name, 0, NIMORT_EVENT_SITE(function));
      // Erasing here does not disturb the loop, which walks bos_ and not shared_bos_.
      shared_bos_.erase(name);
    } else if (super_runner::is_external_bo_key(name)) {
      super_runner::trace_external_bo_release(this, bo, name);
    } else {
      super_runner::emit_buffer_event(BOTraceKind::Free, this, name, 0, NIMORT_EVENT_SITE(function));
    }
  }
  bos_.clear();
  shared_bos_.clear();
  // Size 0 means that no dummy was ever allocated, so there is nothing to report.
  if (dummy_bo_.size() != 0)
    super_runner::emit_buffer_event(BOTraceKind::Free, this, "dummy", 0, NIMORT_EVENT_SITE(function));
  dummy_bo_ = dorv::bo();
}

// Undoes what init() built and keeps the archive view and the config, which is what lets init()
// run more than once.
void SuperSubgraphRunner::release_initialised_state(const char* function) {
  join_update_thread();
  // Cleared after the join, because the join itself may store an error.
  update_error_ = nullptr;
  updating_runlist_ = false;
  rtobjs_.clear();
  external_indices_.clear();
  runtime_pool_.reset();
  release_buffers_traced(function);
  dynshape_legend_.clear();
  input_args_.clear();
  output_args_.clear();
  prepared_keys_.clear();
  resident_variant_key.clear();
  state_table_changed_ = false;
}

// ---------------------------------------------------------------- init

void SuperSubgraphRunner::init() {
  ScopedBoTraceModelType model_type(model_type_);
  if (get_env_or("NIMORT_PROFILING", "0") == "1") enable_profiling(get_env_or("NIMORT_PROFILING_DIR", "."));
  prof_mark("init.total", "init.init_misc");
  if (!zav_) throw std::runtime_error("SuperSubgraphRunner::init: ZAV view is not initialized");
  NIMORT_LOG_INFO("init", "{}", "initializing runner");

  // RT_DBG is on for anything but "0", while the switches below need exactly "1": RT_DBG=yes turns
  // debugging on, but PQ_PINGPONG_ENABLE=yes turns ping-pong off.
  rt_dbg_ = get_env_or("RT_DBG", "0") != "0";
  enable_ping_pong = get_env_or("PQ_PINGPONG_ENABLE", "1") == "1";
  ping_pong_async_ = get_env_or("PQ_PINGPONG_ASYNC_ENABLE", "1") == "1" && enable_ping_pong;
  write_internal_bufs_ = get_env_or("PQ_WRITE_INTERNAL_BUFS", "0") == "1";

  // Bindings made before name ports of the state being released.
  bound_->clear_after([this] { initialized_ = false; });
  // Runs after initialized_ has become false. If a later step throws, the flag stays false and
  // require_init() refuses calls until an init() succeeds.
  release_initialised_state("init");
  parse_dynshape_legend_attribute();

  // Index and device are set before init_buffers(), which allocates on device_ and uses the index
  // in the keys of shared buffers. 0 matches the device that shared_device() opens.
  device_index_ = 0;
  device_ = super_runner::shared_device();
  NIMORT_LOG_INFO("init", "{}", "DORV device initialized (using global device manager)");
  prof_mark("init.init_misc.end");

  run_traced_step(
      this, NIMORT_TRACE_SITE,
      [] {
        return TraceStepNames{"init_kernels", "  nimort.init_kernels"};
      },
      [&] {
        prof_mark("init.init_kernels");
        init_kernels();
        prof_mark("init.init_kernels.end");
      });
  run_traced_step(
      this, NIMORT_TRACE_SITE,
      [] {
        return TraceStepNames{"init_buffers", "  nimort.init_buffers"};
      },
      [&] {
        prof_mark("init.init_buffers");
        init_buffers();
        prof_mark("init.init_buffers.end");
      });
  // No phase of its own: only the two labels.
  run_traced_step(
      this, NIMORT_TRACE_SITE,
      [] {
        return TraceStepNames{"", "  nimort.init_transforms"};
      },
      [&] { init_transforms(); });

  bound_->with_lock([this] {
    // The limits are the largest port count over the tensor lists: lists of 3 and 5 inputs give 5.
    // They start from 0 so that a repeated init() can also lower them.
    input_port_limit_ = 0;
    output_port_limit_ = 0;
    for (const auto& [key, tensors] : input_npu_tensors_) input_port_limit_ = std::max<uint64_t>(input_port_limit_, tensors.size());
    for (const auto& [key, tensors] : output_npu_tensors_) output_port_limit_ = std::max<uint64_t>(output_port_limit_, tensors.size());
    // Set last and under the same lock as the limits, so whoever takes the lock and sees true also
    // sees the finished limits.
    initialized_ = true;
  });
  prof_mark("init.total.end");
  NIMORT_LOG_INFO("init", "{}", "init complete");
}

void SuperSubgraphRunner::require_init(const char* function) const {
  if (!initialized_) throw std::runtime_error("[SuperSubgraphRunner] " + std::string(function) + " called before init");
}

// ---------------------------------------------------------------- small members

uint64_t SuperSubgraphRunner::current_page_idx() const {
  // Read once, so the zero test and the subtraction use the same value. 3 pages give index 2;
  // without the test, 0 pages would wrap to the largest uint64_t.
  const uint64_t pages = page_count_.load();
  return pages == 0 ? 0 : pages - 1;
}

}  // namespace nimort
