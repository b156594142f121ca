// Buffer tracing of the super subgraph runner (shared holders and host buffers bound
// under external keys) and the debug dumps of buffer slices.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>

#include "nimort/super_subgraph_runner.h"
#include "runner/super_subgraph_runner_internal.h"
#include "utils/env.h"
#include "utils/logger.h"

namespace nimort {

namespace super_runner {

namespace {

uint64_t owner_value(const void* owner) { return reinterpret_cast<uintptr_t>(owner); }

// One host buffer bound under external keys, by device address.
struct ExternalRecord {
  uint64_t count = 0;
  std::string name;  // of the first binding
};

struct ExternalRegistry {
  std::mutex mutex;
  std::map<uint64_t, ExternalRecord> entries;  // nodes are stable: a record's address is its owner value
};

ExternalRegistry& external_registry() {
  static auto* registry = new ExternalRegistry();
  return *registry;
}

// Made at load, its lock held across forks.
[[maybe_unused]] const bool g_external_registry_ready =
    (platform::os::hold_across_fork(external_registry().mutex, kSuperTraceForkOrder), true);

}  // namespace

void emit_buffer_event(BOTraceKind kind, const void* owner, const std::string& name, uint64_t size,
                       const TraceSite& site) {
  if (!has_bo_trace_callback()) return;
  BOTraceEvent event;
  event.kind = static_cast<uint32_t>(kind);
  event.handle = owner_value(owner);
  event.name = name.c_str();
  event.size = size;
  event.file = site.file;
  event.line = site.line;
  event.function = site.function;
  event.model_type = current_bo_trace_model_type();
  emit_bo_trace(event);
}

TracedSharedBo::TracedSharedBo(dorv::bo&& bo, const std::string& name) : bo_(std::move(bo)), name_(name) {
  emit_buffer_event(BOTraceKind::Allocate, this, name_, bo_.size(), NIMORT_TRACE_SITE);
}

TracedSharedBo::~TracedSharedBo() { emit_buffer_event(BOTraceKind::Free, this, name_, 0, NIMORT_TRACE_SITE); }

void trace_external_bo_allocate(const SuperSubgraphRunner* runner, const dorv::bo& bo, const std::string& name) {
  emit_buffer_event(BOTraceKind::ExternalBind, runner, name, bo.size(), NIMORT_TRACE_SITE);
  const uint64_t address = bo.address();
  if (address == 0) {
    emit_buffer_event(BOTraceKind::Allocate, runner, name, bo.size(), NIMORT_TRACE_SITE);
    return;
  }
  ExternalRegistry& registry = external_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto [it, inserted] = registry.entries.try_emplace(address);
  if (!inserted) {
    ++it->second.count;
    return;
  }
  it->second = ExternalRecord{1, name};
  emit_buffer_event(BOTraceKind::Allocate, &it->second, it->second.name, bo.size(), NIMORT_TRACE_SITE);
}

void trace_external_bo_release(const SuperSubgraphRunner* runner, const dorv::bo& bo, const std::string& name) {
  emit_buffer_event(BOTraceKind::ExternalRelease, runner, name, 0, NIMORT_TRACE_SITE);
  const uint64_t address = bo.address();
  if (address == 0) {
    emit_buffer_event(BOTraceKind::Free, runner, name, 0, NIMORT_TRACE_SITE);
    return;
  }
  ExternalRegistry& registry = external_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.entries.find(address);
  if (it == registry.entries.end()) return;
  if (it->second.count < 2) {
    emit_buffer_event(BOTraceKind::Free, &it->second, it->second.name, 0, NIMORT_TRACE_SITE);
    registry.entries.erase(it);
  } else {
    --it->second.count;
  }
}

void reset_external_registry() {
  ExternalRegistry& registry = external_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries.clear();
}

void dump_bo_slice(const std::string& dir, const std::string& name, const std::string& suffix, dorv::bo& bo,
                   uint64_t offset, uint64_t size) {
  const std::string label = name + suffix;
  try {
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + label + ".bin";
    bo.sync(dorv::device_to_host, bo.size(), 0);
    const auto* mapping = bo.map<const uint8_t*>();
    const uint64_t bo_size = bo.size();
    // Written so that no sum can wrap.
    if (size > bo_size || offset > bo_size - size) {
      NIMORT_LOG_ERROR("dump_bo_slice", "[DUMP] Invalid range for {}: offset={}, size={}, bo.size={}", label, offset,
                       size, bo_size);
      return;
    }
    write_bin_file(path, mapping + offset, size);
    NIMORT_LOG_INFO("dump_bo_slice", "[DUMP] Saved {} (offset={}, size={} bytes)", path, offset, size);
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR("dump_bo_slice", "[DUMP] Failed to dump {}: {}", label, e.what());
  }
}

std::string kernel_dump_prefix(uint64_t kernel_index) {
  char digits[32];
  std::snprintf(digits, sizeof(digits), "%04llu", static_cast<unsigned long long>(kernel_index));
  return std::string("ker") + digits;
}

void dump_kernel_args(const std::string& dir, uint64_t kernel_index, const std::string& suffix,
                      const std::vector<KernelArg>& args, uint64_t page_count, uint64_t iter,
                      const std::map<std::string, dorv::bo>& bos,
                      const std::map<std::string, uint64_t>& ext_base_offsets, const std::vector<uint32_t>& state_table,
                      const std::vector<uint32_t>& iter_offsets) {
  const std::string prefix = kernel_dump_prefix(kernel_index);
  for (const KernelArg& arg : args) {
    if (arg.is_ext_buffer) continue;
    const ArgSlice slice =
        get_arg_bo_and_offset(arg, page_count - 1, iter, bos, ext_base_offsets, state_table, iter_offsets);
    if (slice.bo == nullptr) continue;
    dorv::bo handle = *slice.bo;
    dump_bo_slice(dir, prefix + "_arg" + std::to_string(arg.dorv_idx) + "_" + arg.bo_key, suffix, handle, slice.offset,
                  slice.size);
  }
  for (uint64_t page = 0; page < page_count; ++page) {
    for (const KernelArg& arg : args) {
      if (!arg.is_ext_buffer) continue;
      const std::string key = page_ext_key(page, arg.ext_buf_idx);
      const auto it = bos.find(key);
      if (it == bos.end()) continue;
      dorv::bo handle = it->second;
      dump_bo_slice(dir, prefix + "_arg" + std::to_string(arg.dorv_idx) + "_" + key, suffix, handle, 0, handle.size());
    }
  }
}

}  // namespace super_runner

}  // namespace nimort
