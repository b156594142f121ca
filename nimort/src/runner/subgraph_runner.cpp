// Construction, routing through the session slot router, destruction, init and the
// secondary slots of the subgraph runner.

#include "runner/subgraph_runner.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "capi/buffer_handle.h"
#include "runner/next_context_id.h"
#include "runner/session_slot_router.h"
#include "utils/env.h"
#include "utils/errors.h"
#include "utils/fork_locks.h"
#include "utils/logger.h"
#include "zav/compatibility.h"
#include "zav/loader.h"
#include "profiling_glue/backend_consumer.h"

namespace nimort {

namespace {

constexpr uint64_t kFirstSessionId = uint64_t{1} << 62;
constexpr uint64_t kLastSessionId = (uint64_t{1} << 63) - 1;

std::atomic<uint64_t> g_next_session_id{kFirstSessionId};
std::atomic<bool> g_perf_timing{false};

uint32_t clamped_slot_count(uint32_t num_runners) {
  return std::clamp<uint32_t>(num_runners, 1, SessionSlotRouter::kMaxSlots);
}

bool new_context_per_subgraph() {
  const std::string value = get_env_or("NIMORT_NEW_CONTEXT_PER_SUBGRAPH", "0");
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

}  // namespace

uint64_t next_session_id() {
  const uint64_t id = g_next_session_id.fetch_add(1, std::memory_order_relaxed);
  if (id > kLastSessionId) throw std::overflow_error("nimort::next_session_id() exhausted auto-session range");
  return id;
}

bool perf_timing_enabled() { return g_perf_timing.load(std::memory_order_relaxed); }

namespace testing {
void set_next_session_id(uint64_t next) { g_next_session_id.store(next, std::memory_order_relaxed); }
}  // namespace testing

// ---------------------------------------------------------------- slot

SubGraphRunner::Impl::Impl(const zav::IZAVView* view_, std::string subgraph_name_, int32_t subgraph_index_,
                           const NIMORuntimeConfig& config_, std::shared_ptr<IContext> context_)
    : executor(concurrency::shared_executor()),
      view(view_),
      config(config_),
      subgraph_name(std::move(subgraph_name_)),
      subgraph_index(subgraph_index_),
      external_context(std::move(context_)),
      pool(std::make_unique<SlotPool>()) {
  if (config.session_id == 0) config.session_id = next_session_id();
  if (new_context_per_subgraph()) config.context_id = next_context_id();
  clamp_tvg_num_runners();
}

SubGraphRunner::Impl::~Impl() {
  if (registered) SessionSlotRouter::unregister_runner(route(), config.slot_route_id != 0);
  pool.reset();
  name.clear();
  external_context.reset();
  context.reset();
  perf_stats.reset();
  output_transforms.clear();
  input_transforms.clear();
  buffers.clear();
  allocator.reset();
  buffer_manager.reset();
  backend.reset();
}

SubGraphRunner::Impl::SlotPool::SlotPool() : mutex_(platform::os::next_object_lock()) {}

void SubGraphRunner::Impl::SlotPool::record_reserved_arg(int32_t kernel_arg_idx) {
  std::lock_guard<std::mutex> lock(mutex());
  if (std::find(reserved_args.begin(), reserved_args.end(), kernel_arg_idx) == reserved_args.end()) {
    reserved_args.push_back(kernel_arg_idx);
  }
}

void SubGraphRunner::Impl::clamp_tvg_num_runners() {
  if (config.backend == static_cast<uint32_t>(BackendKind::TVG) && config.num_runners > 1) {
    NIMORT_LOG_WARN("clamp_tvg_num_runners", "TVG backend does not support num_runners > 1 (got {}); using 1",
                    config.num_runners);
    config.num_runners = 1;
  }
}

SubGraphRunner::Impl& SubGraphRunner::Impl::slot(uint64_t index) {
  if (index == 0) return *this;
  std::lock_guard<std::mutex> lock(pool->mutex());
  if (index - 1 < pool->secondary_slots.size()) return *pool->secondary_slots[index - 1];
  NIMORT_THROW(format_message(
      "SubGraphRunner - slot {} leased but this runner has only {} slot(s); all runners of a session must use the "
      "same num_runners",
      index, pool->secondary_slots.size() + 1));
}

std::unique_ptr<zav::ISubgraphView> SubGraphRunner::Impl::subgraph_view() const {
  if (view == nullptr) return nullptr;
  return subgraph_index < 0 ? view->findSubgraph(subgraph_name) : view->getSubgraph(static_cast<uint64_t>(subgraph_index));
}

SlotSetup SubGraphRunner::Impl::setup() { return SlotSetup{config, *view, io, kernel_elfs, host_readers}; }

void SubGraphRunner::Impl::load_zav_from_memory(const void* data, uint64_t size) {
  owned_view = zav::load_from_memory(static_cast<const uint8_t*>(data), size);
  if (!owned_view) NIMORT_THROW("Failed to load ZAV model from memory buffer");
  const ZavCompatibility compat = check_zav_compatibility(*owned_view);
  if (compat.status != 0 && compat.status != 1) NIMORT_THROW(compat.message);
  view = owned_view.get();
  NIMORT_LOG_TRACE("load_zav_from_memory", "loaded ZAV from memory ({} bytes)", size);
}

void SubGraphRunner::Impl::init() {
  if (!config.profiling) {
    const std::string level = get_env_or("NIMORT_LOG_LEVEL", "");
    if (level == "PERF" || level == "ALL") config.profiling = true;
  }
  if (config.profiling) g_perf_timing.store(true, std::memory_order_relaxed);

  std::unique_ptr<zav::ISubgraphView> sg = subgraph_view();
  if (!sg) NIMORT_THROW("SubGraphRunner::init - failed to get subgraph");
  std::string effective = sg->name();
  if (effective.empty() && subgraph_index >= 0) effective = "subgraph_" + std::to_string(subgraph_index);
  perf_stats.reset();
  perf_stats = std::make_unique<PerfStatsHolder>(effective);
  name = effective;

  const std::string lib_name = sg->hasLibName() ? sg->libName() : std::string();
  bool is_txn = false;
  if (config.backend == static_cast<uint32_t>(BackendKind::DORV)) {
    const std::optional<std::string> flow = sg->getAttribute("vorp.flow");
    is_txn = flow && *flow == "txn";
  }

  std::shared_ptr<IContext> ctx = external_context ? external_context : acquire_context(setup(), lib_name, is_txn);
  if (!ctx) NIMORT_THROW("SubGraphRunner::init - failed to get context");
  NIMORT_LOG_DEBUG("init", "SubGraphRunner session={} subgraph={} slot={} context_id={} context={}", config.session_id,
                   name, slot_index, external_context ? std::string("<external>") : std::to_string(config.context_id),
                   reinterpret_cast<uintptr_t>(ctx.get()));
  if (!is_txn) {
    try {
      init_context(setup(), ctx, sg->kernelName(), lib_name, sg.get());
    } catch (...) {
      kernel_elfs.clear();
      host_readers.clear();
      throw;
    }
  }
  kernel_elfs.clear();
  host_readers.clear();

  init_backend(ctx, is_txn);
  context = ctx;

  if (slot_index == 0 && wesk::profiling::is_enabled()) {
    const std::vector<zav::SubgraphProfileRecord> records = sg->profileRecords();
    if (!records.empty()) {
      wesk::profiling::register_subgraph_mapping(name, ctx->hw_context(), nullptr);
      for (const zav::SubgraphProfileRecord& r : records) {
        wesk::profiling::record_subgraph_ids(name, r.record_id, r.id_a, r.id_b);
        wesk::profiling::record_subgraph_strings(name, r.record_id, r.label.c_str(), r.name.c_str());
      }
    }
  }

  initialized = true;
  if (slot_index == 0) {
    SessionSlotRouter::register_runner(route(), clamped_slot_count(config.num_runners));
    registered = true;
  }
  NIMORT_LOG_INFO("init", "SubGraphRunner initialized for subgraph: {} session={} route={} slot={}", sg->name(),
                  config.session_id, route(), slot_index);
}

void SubGraphRunner::Impl::init_backend(const std::shared_ptr<IContext>& ctx, bool is_txn) {
  std::unique_ptr<zav::ISubgraphView> sg = subgraph_view();
  if (!sg) NIMORT_THROW("SubGraphRunner::init_backend - failed to get subgraph");
  backend = make_backend(setup(), *sg, ctx, is_txn);
  buffer_manager = std::make_unique<BufferManager>(backend->allocator());
  allocator.reset();
  allocator = std::make_unique<SubgraphBufferAllocator>(view, *buffer_manager, config.root_dir, io,
                                                        static_cast<int32_t>(slot_index), executor.get());
  buffers = allocator->allocate_buffers(*sg, config.session_id, &external_bindings, &arg_to_buffer_index, nullptr);
  backend->init_kernel(sg->kernelName());
  backend->setup_runs(buffers);
  init_transform_operations(*sg);
  snapshot_buffer_metadata();
  if (config.eager_bo_dealloc) {
    NIMORT_LOG_INFO("init_backend",
                    "eager_bo_dealloc enabled for subgraph {}: BOs are allocated per execute and released after",
                    sg->name());
    release_execute_buffers();
  }
}

void SubGraphRunner::Impl::snapshot_buffer_metadata() {
  buffer_metadata.resize(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (buffers[i]) buffer_metadata[i] = buffers[i]->info();
  }
}

const BufferInfo& SubGraphRunner::Impl::buffer_metadata_at(uint64_t buffer_index) const {
  if (buffer_index >= buffer_metadata.size()) {
    NIMORT_THROW("Missing buffer metadata for index=" + std::to_string(buffer_index));
  }
  return buffer_metadata[buffer_index];
}

int64_t SubGraphRunner::Impl::find_buffer_index(int32_t kernel_arg_idx) const {
  for (size_t i = 0; i < buffer_metadata.size(); ++i) {
    if (buffer_metadata[i].kernel_arg_idx == kernel_arg_idx) return static_cast<int64_t>(i);
  }
  return -1;
}

std::unique_ptr<SubGraphRunner::Impl> SubGraphRunner::Impl::make_secondary_slot(uint64_t index) {
  if (!initialized || !context) NIMORT_THROW("SubGraphRunner::make_secondary_slot - slot 0 must be initialized first");
  const bool share =
      external_context || (config.slot_context_ids.empty() && !config.use_unique_context_across_runner);
  auto made = std::make_unique<Impl>(view, subgraph_name, subgraph_index, config, share ? context : nullptr);
  made->config = config;
  if (!share) {
    if (config.slot_context_ids.empty()) {
      made->config.context_id = SessionSlotRouter::slot_context_id(route(), static_cast<uint32_t>(index));
    } else {
      // Same text on every standard library, so callers can match it.
      if (index >= config.slot_context_ids.size()) throw std::out_of_range("invalid vector subscript");
      made->config.context_id = config.slot_context_ids[index];
    }
  }
  made->io = io;
  made->slot_index = static_cast<uint32_t>(index);
  made->pool.reset();
  return made;
}

void SubGraphRunner::Impl::init_secondary_slots() {
  const uint32_t n = clamped_slot_count(config.num_runners);
  if (n == 1) return;
  std::vector<int32_t> reserved;
  {
    std::lock_guard<std::mutex> lock(pool->mutex());
    reserved = pool->reserved_args;
  }
  std::vector<std::unique_ptr<Impl>> made;
  for (uint32_t i = 1; i < n; ++i) {
    std::unique_ptr<Impl> next = make_secondary_slot(i);
    for (int32_t k : reserved) next->reserve_external_buffer(k);
    next->init();
    made.push_back(std::move(next));
  }
  {
    std::lock_guard<std::mutex> lock(pool->mutex());
    pool->secondary_slots.swap(made);
  }
  NIMORT_LOG_INFO("init_secondary_slots", "SubGraphRunner slot pool ready: session={} subgraph={} slots={}",
                  config.session_id, name, n);
}

// ---------------------------------------------------------------- public runner

SubGraphRunner::SubGraphRunner(const zav::IZAVView& view, const std::string& subgraph_name,
                               const NIMORuntimeConfig& config, std::shared_ptr<IContext> context)
    : impl_(std::make_unique<Impl>(&view, subgraph_name, -1, config, std::move(context))) {
  NIMORT_LOG_TRACE("SubGraphRunner", "SubGraphRunner created with external model, name: {}", subgraph_name);
}

SubGraphRunner::SubGraphRunner(const zav::IZAVView& view, int32_t subgraph_index, const NIMORuntimeConfig& config,
                               std::shared_ptr<IContext> context)
    : impl_(std::make_unique<Impl>(&view, std::string(), subgraph_index, config, std::move(context))) {
  NIMORT_LOG_TRACE("SubGraphRunner", "SubGraphRunner created with external model, index: {}", subgraph_index);
}

SubGraphRunner::SubGraphRunner(const void* data, uint64_t size, const std::string& subgraph_name, MetaIOAPI* io,
                               const NIMORuntimeConfig& config, std::shared_ptr<IContext> context)
    : impl_(std::make_unique<Impl>(nullptr, subgraph_name, -1, config, std::move(context))) {
  impl_->io = io;
  impl_->load_zav_from_memory(data, size);
  NIMORT_LOG_TRACE("SubGraphRunner", "SubGraphRunner created with in-memory data ({} bytes), name: {}", size,
                   subgraph_name);
}

SubGraphRunner::~SubGraphRunner() {
  NIMORT_LOG_TRACE("~SubGraphRunner", "{}", "SubGraphRunner destroyed");
  impl_.reset();
}

uint64_t SubGraphRunner::route() const { return impl_->route(); }

SubGraphRunner::Impl& SubGraphRunner::leased_slot(bool* new_lease) {
  const uint32_t index = SessionSlotRouter::enter(route(), nullptr, new_lease, impl_->name.c_str());
  return impl_->slot(index);
}

void SubGraphRunner::init() {
  impl_->init();
  impl_->init_secondary_slots();
}

void SubGraphRunner::run() {
  const uint64_t r = route();
  const uint32_t index = SessionSlotRouter::enter(r, nullptr, nullptr, impl_->name.c_str());
  try {
    impl_->slot(index).execute();
  } catch (...) {
    SessionSlotRouter::complete(r, nullptr);
    throw;
  }
  SessionSlotRouter::complete(r, nullptr);
}

namespace {
// Runs a binding on the leased slot; a lease this call took is given back when the
// binding fails, so that a failed bind never leaves a lease no run will complete.
template <typename Body>
void on_leased_slot(uint64_t route, SubGraphRunner::Impl& slot0, Body&& body) {
  bool new_lease = false;
  const uint32_t index = SessionSlotRouter::enter(route, nullptr, &new_lease, slot0.name.c_str());
  try {
    body(slot0.slot(index));
  } catch (...) {
    if (new_lease) SessionSlotRouter::abandon_if_idle(route, nullptr);
    throw;
  }
}
}  // namespace

void SubGraphRunner::bind_input(uint64_t index, const Tensor& tensor) {
  on_leased_slot(route(), *impl_, [&](Impl& s) { s.bind_input(index, tensor); });
  NIMORT_LOG_TRACE("bind_input", "bind_input index: {}", index);
}

void SubGraphRunner::bind_output(uint64_t index, Tensor& tensor) {
  on_leased_slot(route(), *impl_, [&](Impl& s) { s.bind_output(index, tensor); });
  NIMORT_LOG_TRACE("bind_output", "bind_output index: {}", index);
}

void SubGraphRunner::reserve_external_buffer(int32_t kernel_arg_idx) {
  impl_->reserve_external_buffer(kernel_arg_idx);
  impl_->pool->record_reserved_arg(kernel_arg_idx);
  NIMORT_LOG_TRACE("reserve_external_buffer", "reserve_external_buffer kernel_arg_idx: {}", kernel_arg_idx);
}

void SubGraphRunner::bind_external_buffer(int32_t kernel_arg_idx, nimort_buffer* buffer) {
  if (!impl_->initialized) {
    impl_->bind_external_buffer(kernel_arg_idx, buffer);
    impl_->pool->record_reserved_arg(kernel_arg_idx);
  } else {
    on_leased_slot(route(), *impl_, [&](Impl& s) { s.bind_external_buffer(kernel_arg_idx, buffer); });
  }
  NIMORT_LOG_TRACE("bind_external_buffer", "bind_external_buffer kernel_arg_idx: {}", kernel_arg_idx);
}

void SubGraphRunner::bind_external_buffer(int32_t kernel_arg_idx, void* host_ptr, uint64_t size) {
  on_leased_slot(route(), *impl_, [&](Impl& s) { s.bind_external_host_ptr(kernel_arg_idx, host_ptr, size); });
  NIMORT_LOG_TRACE("bind_external_buffer", "bind_external_buffer (host_ptr) kernel_arg_idx: {}, size: {}",
                   kernel_arg_idx, size);
}

bool SubGraphRunner::is_peer_fed_input(uint64_t index) const { return impl_->is_peer_fed_input(index); }

bool SubGraphRunner::is_device_only_output(uint64_t index) const { return impl_->is_device_only_output(index); }

}  // namespace nimort
