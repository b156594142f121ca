#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dorv/dorv.h"
#include "platform/os/turn_lock.h"
#include "utils/bo_trace.h"

namespace nimort {

// A BO trace phase (kinds 6 and 7) around a step; opens only for a non-empty label while
// a trace callback is registered, and closes when destroyed.
class BoTracePhaseScope {
 public:
  BoTracePhaseScope(const void* owner, std::string_view label, const char* file, uint32_t line,
                    const char* function);
  ~BoTracePhaseScope();
  BoTracePhaseScope(const BoTracePhaseScope&) = delete;
  BoTracePhaseScope& operator=(const BoTracePhaseScope&) = delete;

  bool entered() const { return entered_; }

 private:
  BOTraceEvent event(BOTraceKind kind) const;

  uint64_t owner_ = 0;
  std::string label_;
  const char* file_ = nullptr;
  uint32_t line_ = 0;
  const char* function_ = nullptr;
  int32_t model_type_ = 0;
  bool entered_ = false;
};

// Where a traced step is written, and the kind of its label events: set-up steps (Mark)
// or run steps (RunMark).
struct TraceSite {
  const char* file = nullptr;
  uint32_t line = 0;
  const char* function = nullptr;
  BOTraceKind label_kind = BOTraceKind::Mark;
};

#define NIMORT_TRACE_SITE ::nimort::TraceSite{__FILE__, __LINE__, __func__, ::nimort::BOTraceKind::Mark}
#define NIMORT_RUN_TRACE_SITE ::nimort::TraceSite{__FILE__, __LINE__, __func__, ::nimort::BOTraceKind::RunMark}

// Hands a label event (owner 0, size 0, the thread's model type) to emit_bo_trace.
void emit_bo_trace_label(const TraceSite& site, const std::string& text);

// The phase label and the label-event name of a traced step.
struct TraceStepNames {
  std::string label;
  std::string name;
};

// Runs `work` as a traced step: a phase labelled names().label around the label events
// names().name + " [START]" and, when the work returns, names().name + " [END]". The
// names are built only while a trace callback is registered. Gives what the work gives.
template <typename Names, typename Work>
decltype(auto) run_traced_step(const void* owner, const TraceSite& site, Names&& names, Work&& work) {
  if (!has_bo_trace_callback()) return std::forward<Work>(work)();
  const TraceStepNames step = std::forward<Names>(names)();
  BoTracePhaseScope phase(owner, step.label, site.file, site.line, site.function);
  emit_bo_trace_label(site, step.name + " [START]");
  if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
    std::forward<Work>(work)();
    emit_bo_trace_label(site, step.name + " [END]");
  } else {
    decltype(auto) result = std::forward<Work>(work)();
    emit_bo_trace_label(site, step.name + " [END]");
    return result;
  }
}

struct KernelEntry {
  dorv::ext::kernel kernel;
  uint64_t required_runs = 0;
  std::vector<std::shared_ptr<dorv::run>> runs;  // index: occurrence
};

// The device objects one super subgraph runner shares between its variants and pages:
// one hardware context, the ELF configs added to it, one kernel per runtime key and as
// many runs per key as its most demanding user asked for. Created lazily, kept until
// release_all or destruction. No operation locks: one caller at a time; the lock is
// for the owner (lock()), which holds it for a whole run: a turn
// (platform/os/turn_lock.h), so a forked child finds it free where the run that held it
// is not there.
class SharedDorvRuntimePool {
 public:
  // `owner` is only the owner value of the pool's BO trace phases.
  SharedDorvRuntimePool(dorv::device device, const void* owner);

  void ensure_context();
  // Adds the ELF to the context unless an ELF with the same checksum was added before;
  // true when added now.
  bool add_elf(const void* data, size_t size, const std::string& checksum, const std::string& trace_prefix,
               const std::string& config_name);
  // The key stands for the kernel and needs at least `count` runs.
  void require_runs(const std::string& runtime_key, const std::string& kernel_name, uint64_t count);
  // Creates the key's kernel and the runs it still lacks.
  void materialize_kernel_for_key(const std::string& runtime_key);
  std::shared_ptr<dorv::run> get_run_for_key(const std::string& runtime_key, uint64_t occurrence) const;

  size_t kernel_count() const { return kernels_.size(); }
  uint64_t total_run_count() const;
  uint64_t run_count_with_prefix(std::string_view prefix) const;

  // Throws std::runtime_error ("[file:line] [ERROR] ...") instead of a wait that would
  // never end: the calling thread holds the lock already (a run inside a run of the same
  // runner), or the wait would close a cycle of waits.
  std::unique_lock<platform::os::TurnLock> lock();
  // Back to empty: kernels, runs, requirements, checksums and the context are dropped.
  void release_all();

  const dorv::device& device() const { return device_; }
  // The context; null until ensure_context.
  dorv::hw_context* hw_context() const { return hw_context_.get(); }

 private:
  // Destroyed in reverse: kernels (runs, then kernel), kernel names, requirements,
  // checksums, the context, the device.
  dorv::device device_;
  const void* owner_ = nullptr;
  std::unique_ptr<dorv::hw_context> hw_context_;
  std::unordered_set<std::string> elf_checksums_;
  std::map<std::string, uint64_t> run_requirements_;
  std::map<std::string, std::string> kernel_names_;
  std::map<std::string, KernelEntry> kernels_;
  platform::os::TurnLock turn_;
};

}  // namespace nimort
