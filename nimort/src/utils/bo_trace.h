#pragma once

#include <cstddef>
#include <cstdint>

#include "nimort/export.h"

namespace nimort {

enum class BOTraceKind : uint32_t {
  Allocate = 0,
  Free = 1,
  Mark = 2,
  RunMark = 3,
  ExternalBind = 4,
  ExternalRelease = 5,
  PhaseBegin = 6,
  PhaseEnd = 7,
};

// One buffer-object life event. Its layout crosses the library boundary and is fixed.
struct BOTraceEvent {
  uint32_t kind = 0;
  uint32_t reserved0 = 0;
  uint64_t handle = 0;
  const char* name = nullptr;
  uint64_t size = 0;
  const char* file = nullptr;
  uint32_t line = 0;
  uint32_t reserved1 = 0;
  const char* function = nullptr;
  int32_t model_type = 0;
  uint32_t reserved2 = 0;
};
static_assert(sizeof(BOTraceEvent) == 64);
static_assert(offsetof(BOTraceEvent, handle) == 8);
static_assert(offsetof(BOTraceEvent, name) == 16);
static_assert(offsetof(BOTraceEvent, size) == 24);
static_assert(offsetof(BOTraceEvent, file) == 32);
static_assert(offsetof(BOTraceEvent, line) == 40);
static_assert(offsetof(BOTraceEvent, function) == 48);
static_assert(offsetof(BOTraceEvent, model_type) == 56);

using BOTraceCallback = void (*)(const BOTraceEvent&) noexcept;

inline constexpr size_t kBOTraceObserverSlots = 8;

// Callbacks run on the emitting thread under one registry mutex; they must be quick, must
// not throw and must not emit. Changing the registry from inside a callback, or on a
// thread with an open phase, is refused; otherwise changes wait until no phase is open.
NIMORT_EXPORT void set_bo_trace_callback(BOTraceCallback callback);
NIMORT_EXPORT bool add_bo_trace_callback(BOTraceCallback callback);
NIMORT_EXPORT void remove_bo_trace_callback(BOTraceCallback callback);
NIMORT_EXPORT bool has_bo_trace_callback();
NIMORT_EXPORT void emit_bo_trace(const BOTraceEvent& event);
NIMORT_EXPORT bool begin_bo_trace_phase(const BOTraceEvent& event);
NIMORT_EXPORT void end_bo_trace_phase(const BOTraceEvent& event);
NIMORT_EXPORT int32_t current_bo_trace_model_type();
// Whether the registry refuses changes from the calling thread now: it is delivering an
// event or has a phase open. Such a thread must not wait for another one that is changing
// the registry.
bool bo_trace_registry_change_refused();

// Sets the calling thread's model type and returns the previous one.
int32_t exchange_bo_trace_model_type(int32_t model_type);
void restore_bo_trace_model_type(int32_t saved);

// Sets the calling thread's model type for its lifetime; the previous one comes back at
// the end, also when an exception leaves the scope.
class ScopedBoTraceModelType {
 public:
  explicit ScopedBoTraceModelType(int32_t model_type) : saved_(exchange_bo_trace_model_type(model_type)) {}
  ~ScopedBoTraceModelType() { restore_bo_trace_model_type(saved_); }
  ScopedBoTraceModelType(const ScopedBoTraceModelType&) = delete;
  ScopedBoTraceModelType& operator=(const ScopedBoTraceModelType&) = delete;

 private:
  int32_t saved_;
};

}  // namespace nimort
