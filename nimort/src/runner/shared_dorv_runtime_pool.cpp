/*
 * Creates device objects on demand, keeps them for reuse, and brackets each creation step with BO
 * trace events. A caller adds its ELF configs, records how many runs each runtime key needs,
 * materializes the key, and then fetches runs by occurrence; fetching creates nothing, so this
 * order matters. The maps of requirements, kernel names and kernels share the runtime key, and the
 * context is made by whichever step needs it first. When a creation step fails, the error is
 * logged and rethrown, and the bookkeeping is left so that the step can be tried again.
 */
#include "runner/shared_dorv_runtime_pool.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "utils/fork_locks.h"
#include "utils/logger.h"

namespace nimort {

namespace {

// The text of the exception being handled.
std::string current_exception_text() {
  // Rethrowing is how the active exception's type is found without passing it in. This may
  // therefore only be called while a handler is running: a bare throw with no active exception
  // ends the process.
  try {
    throw;
  } catch (const std::exception& e) {
    // A std::string must not be built from a null pointer, so a null what() becomes an empty text.
    return e.what() != nullptr ? e.what() : "";
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ---------------------------------------------------------------- trace phases and labels

BoTracePhaseScope::BoTracePhaseScope(const void* owner, std::string_view label, const char* file, uint32_t line,
                                     const char* function)
    : owner_(reinterpret_cast<uintptr_t>(owner)),
      label_(label),
      file_(file),
      line_(line),
      function_(function),
      model_type_(current_bo_trace_model_type()) {
  // The result of the begin call is kept, so the destructor can tell an opened phase from one that
  // was skipped. The model type was read once above, so the begin and end events carry the same
  // value even if the thread's value changes in between.
  if (!label_.empty()) entered_ = begin_bo_trace_phase(event(BOTraceKind::PhaseBegin));
}

BoTracePhaseScope::~BoTracePhaseScope() {
  // Whether to close was settled at construction: a callback registered later gets no end event
  // for a phase that never began.
  if (entered_) end_bo_trace_phase(event(BOTraceKind::PhaseEnd));
}

// The event borrows label_ by pointer, so it may be used only while this scope object lives.
BOTraceEvent BoTracePhaseScope::event(BOTraceKind kind) const {
  BOTraceEvent e;
  e.kind = static_cast<uint32_t>(kind);
  e.handle = owner_;
  e.name = label_.c_str();
  e.size = 0;
  e.file = file_;
  e.line = line_;
  e.function = function_;
  e.model_type = model_type_;
  return e;
}

// The name points into the caller's text, so it holds good only while that string lives. Unlike a
// phase, a label reads the thread's model type at the moment it is emitted.
void emit_bo_trace_label(const TraceSite& site, const std::string& text) {
  BOTraceEvent e;
  e.kind = static_cast<uint32_t>(site.label_kind);
  e.handle = 0;
  e.name = text.c_str();
  e.size = 0;
  e.file = site.file;
  e.line = site.line;
  e.function = site.function;
  e.model_type = current_bo_trace_model_type();
  emit_bo_trace(e);
}

// ---------------------------------------------------------------- pool

SharedDorvRuntimePool::SharedDorvRuntimePool(dorv::device device, const void* owner)
    : device_(std::move(device)), owner_(owner) {}

// Calling this again costs one null test. The member is assigned only after construction succeeds,
// so a failure leaves it null and the next call tries afresh.
void SharedDorvRuntimePool::ensure_context() {
  if (hw_context_) return;
  try {
    hw_context_ = run_traced_step(
        owner_, NIMORT_TRACE_SITE, [] { return TraceStepNames{"hw_context", "    nimort.hw_context"}; },
        [&] { return std::make_unique<dorv::hw_context>(device_, dorv::qos_type{}, dorv::hw_context::shared); });
  } catch (...) {
    NIMORT_LOG_ERROR("ensure_context", "shared runtime pool: failed to create context, error={}",
                     current_exception_text());
    throw;
  }
  NIMORT_LOG_DEBUG("ensure_context", "{}", "shared runtime pool: lazily created shared context");
}

// The checksum alone identifies an ELF: a second call with the same checksum returns false without
// looking at the bytes or at config_name. Arguments are checked before the context is made, so a
// bad call creates no context.
bool SharedDorvRuntimePool::add_elf(const void* data, size_t size, const std::string& checksum,
                                    const std::string& trace_prefix, const std::string& config_name) {
  if (data == nullptr || size == 0) {
    NIMORT_LOG_ERROR("add_elf", "shared runtime pool: invalid ELF data, size={}", size);
    throw std::invalid_argument("ELF data must be non-null and non-empty");
  }
  if (checksum.empty()) {
    NIMORT_LOG_ERROR("add_elf", "shared runtime pool: ELF checksum is empty, size={}", size);
    throw std::invalid_argument("ELF checksum must not be empty");
  }
  ensure_context();
  // Inserting also serves as the duplicate test. The checksum goes in before the ELF is loaded,
  // which is why the handler below has to take it out again.
  if (!elf_checksums_.insert(checksum).second) {
    NIMORT_LOG_DEBUG("add_elf", "shared runtime pool: reuse ELF config, size={}", size);
    return false;
  }
  try {
    const TraceSite site = NIMORT_TRACE_SITE;
    const bool tracing = has_bo_trace_callback();
    // With no callback the label stays empty, which keeps the phase below closed. With an empty
    // prefix, config "main" and 4096 bytes it reads "elf[main, 4096 bytes]".
    const std::string elf_label =
        tracing ? trace_prefix + "elf[" + config_name + ", " + std::to_string(size) + " bytes]" : std::string();
    BoTracePhaseScope elf_phase(owner_, elf_label, site.file, site.line, site.function);
    if (tracing) emit_bo_trace_label(site, elf_label + " [START]");
    // Declared after the phase: the handle is dropped before the phase closes.
    const dorv::elf elf(data, size);
    if (tracing) emit_bo_trace_label(site, elf_label + " [END]");
    // This step opens its own phase inside elf_phase, so a trace shows add_config nested in the
    // load, after the [END] label of the parsing.
    run_traced_step(
        owner_, site,
        [&] {
          std::string step = trace_prefix + "add_config[" + config_name + "]";
          return TraceStepNames{step, step};
        },
        [&] { hw_context_->add_config(elf); });
  } catch (...) {
    // Forgotten again, so that a later call retries.
    elf_checksums_.erase(checksum);
    NIMORT_LOG_ERROR("add_elf", "shared runtime pool: failed to load ELF config, size={}, error={}", size,
                     current_exception_text());
    throw;
  }
  NIMORT_LOG_DEBUG("add_elf", "shared runtime pool: loaded ELF config, size={}", size);
  return true;
}

// Only notes the demand; materialize_kernel_for_key creates the objects. Users of a key share its
// runs, so the largest request wins and requests are not added up: 2, then 5, then 3 leaves 5.
void SharedDorvRuntimePool::require_runs(const std::string& runtime_key, const std::string& kernel_name,
                                         uint64_t count) {
  if (runtime_key.empty()) {
    NIMORT_LOG_ERROR("require_runs", "{}", "shared runtime pool: cannot register an empty runtime key");
    throw std::invalid_argument("runtime key must not be empty");
  }
  if (kernel_name.empty()) {
    NIMORT_LOG_ERROR("require_runs", "{}", "shared runtime pool: cannot register an empty kernel name");
    throw std::invalid_argument("kernel name must not be empty");
  }
  if (count == 0) {
    NIMORT_LOG_ERROR("require_runs", "shared runtime pool: kernel {} requested zero runs", kernel_name);
    throw std::invalid_argument("required run count must be greater than zero");
  }
  // One key stands for one kernel name. Repeating the same pair is fine, while a different name
  // throws before the requirement is touched.
  auto named = kernel_names_.find(runtime_key);
  if (named == kernel_names_.end()) {
    kernel_names_.emplace(runtime_key, kernel_name);
  } else if (named->second != kernel_name) {
    throw std::logic_error("runtime key maps to multiple kernel names: " + runtime_key);
  }
  // operator[] starts an unknown key at 0, so the first request is taken as it is.
  uint64_t& required = run_requirements_[runtime_key];
  required = std::max(required, count);
  NIMORT_LOG_DEBUG("require_runs",
                   "shared runtime pool: recorded kernel requirement {}, runtime_key={}, requested_runs={}, "
                   "pooled_runs={}",
                   kernel_name, runtime_key, count, required);
}

// Tops the key up to its recorded requirement and does not shrink it. With 3 runs present and 5
// required it creates occurrences 3 and 4; when called again it creates nothing.
void SharedDorvRuntimePool::materialize_kernel_for_key(const std::string& runtime_key) {
  auto requirement = run_requirements_.find(runtime_key);
  if (requirement == run_requirements_.end() || requirement->second == 0) {
    NIMORT_LOG_ERROR("materialize_kernel_for_key", "shared runtime pool: no run requirement for runtime key {}",
                     runtime_key);
    throw std::logic_error("runtime key has no run requirement: " + runtime_key);
  }
  auto named = kernel_names_.find(runtime_key);
  if (named == kernel_names_.end()) throw std::logic_error("runtime key has no kernel name: " + runtime_key);
  const std::string& kernel_name = named->second;
  ensure_context();

  // Taken once outside the lambdas, so the kernel step and the run steps report the same place;
  // inside a lambda, __func__ would name its call operator.
  const TraceSite site = NIMORT_TRACE_SITE;
  auto entry = kernels_.find(runtime_key);
  bool created = false;
  try {
    if (entry == kernels_.end()) {
      dorv::ext::kernel kernel;
      try {
        // The kernel is looked up by name, while the key only labels the trace. Two keys with the
        // same kernel name therefore get a kernel object each.
        kernel = run_traced_step(
            owner_, site,
            [&] {
              std::string step = "      nimort.variant[shared].kernel[" + runtime_key + "]";
              return TraceStepNames{step, step};
            },
            [&] { return dorv::ext::kernel(*hw_context_, kernel_name); });
      } catch (...) {
        NIMORT_LOG_ERROR("materialize_kernel_for_key", "shared runtime pool: failed to create kernel {}, error={}",
                         kernel_name, current_exception_text());
        throw;
      }
      entry = kernels_.emplace(runtime_key, KernelEntry{std::move(kernel), 0, {}}).first;
      created = true;
    }
    KernelEntry& kernel_entry = entry->second;
    kernel_entry.required_runs = requirement->second;
    // Reserving first keeps push_back from having to reallocate after a run has already been made.
    kernel_entry.runs.reserve(kernel_entry.required_runs);
    while (kernel_entry.runs.size() < kernel_entry.required_runs) {
      // The current size is the index the new run will get, and so the occurrence under which
      // get_run_for_key finds it.
      const uint64_t occurrence = kernel_entry.runs.size();
      try {
        kernel_entry.runs.push_back(run_traced_step(
            owner_, site,
            [&] {
              std::string step = "      nimort.variant[shared].run[" + runtime_key +
                                 ", occurrence=" + std::to_string(occurrence) + "]";
              return TraceStepNames{step, step};
            },
            [&] { return std::make_shared<dorv::run>(kernel_entry.kernel); }));
      } catch (...) {
        NIMORT_LOG_ERROR("materialize_kernel_for_key",
                         "shared runtime pool: failed to create run for kernel {}, occurrence={}, error={}",
                         kernel_name, occurrence, current_exception_text());
        throw;
      }
      NIMORT_LOG_TRACE("materialize_kernel_for_key", "shared runtime pool: created run for kernel {}, occurrence={}",
                       kernel_name, occurrence);
    }
    NIMORT_LOG_DEBUG("materialize_kernel_for_key", "shared runtime pool: lazily materialized kernel {}, runs={}",
                     kernel_name, kernel_entry.runs.size());
  } catch (...) {
    // A key this call made leaves no entry; runs added to an older entry stay.
    const std::string error = current_exception_text();
    const std::string name = kernel_name;
    if (created) kernels_.erase(entry);
    NIMORT_LOG_ERROR("materialize_kernel_for_key", "shared runtime pool: failed to materialize kernel {}, error={}",
                     name, error);
    throw;
  }
}

// The key must have been materialized with more runs than `occurrence`. The caller shares
// ownership, so its run object outlives the pool's own entry.
std::shared_ptr<dorv::run> SharedDorvRuntimePool::get_run_for_key(const std::string& runtime_key,
                                                                  uint64_t occurrence) const {
  auto entry = kernels_.find(runtime_key);
  if (entry == kernels_.end()) {
    NIMORT_LOG_ERROR("get_run_for_key", "shared runtime pool: unknown runtime key {}", runtime_key);
    throw std::out_of_range("shared runtime key not found: " + runtime_key);
  }
  const auto& runs = entry->second.runs;
  // With 3 runs, occurrences 0 to 2 are valid and 3 throws.
  if (occurrence >= runs.size()) {
    NIMORT_LOG_ERROR("get_run_for_key",
                     "shared runtime pool: run occurrence out of range for key {}, requested={}, available={}",
                     runtime_key, occurrence, runs.size());
    throw std::out_of_range("shared run occurrence out of range for key " + runtime_key);
  }
  return runs[occurrence];
}

// Counts runs that exist, which can be fewer than required until the keys are materialized.
uint64_t SharedDorvRuntimePool::total_run_count() const {
  uint64_t total = 0;
  for (const auto& [key, entry] : kernels_) total += entry.runs.size();
  return total;
}

// With prefix "a/", keys "a/x" (2 runs) and "a/y" (3 runs) give 5 and "b/x" is left out. An empty
// prefix matches each key and gives the same as total_run_count.
uint64_t SharedDorvRuntimePool::run_count_with_prefix(std::string_view prefix) const {
  uint64_t total = 0;
  for (const auto& [key, entry] : kernels_) {
    if (std::string_view(key).starts_with(prefix)) total += entry.runs.size();
  }
  return total;
}

// The turn lasts as long as the returned object, so the caller must keep it for the whole run;
// dropping the result gives the turn back at once.
std::unique_lock<platform::os::TurnLock> SharedDorvRuntimePool::lock() {
  return take_turn(turn_, "SharedDorvRuntimePool::lock - the run lock of a super subgraph runner");
}

// Runs and kernels go before the context they were made from. Requirements and checksums go too,
// so after this the ELFs must be added and the runs required again before anything can be
// materialized.
void SharedDorvRuntimePool::release_all() {
  NIMORT_LOG_INFO("release_all", "shared runtime pool: release all, kernels={}, runs={}, elf_configs={}",
                  kernels_.size(), total_run_count(), elf_checksums_.size());
  kernels_.clear();
  run_requirements_.clear();
  kernel_names_.clear();
  elf_checksums_.clear();
  hw_context_.reset();
}

}  // namespace nimort
