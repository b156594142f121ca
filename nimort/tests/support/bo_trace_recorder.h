#pragma once

// Records the BO trace events the runtime emits while it lives: the recorder registers a
// trace callback and removes it at the end. One recorder at a time.

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "utils/bo_trace.h"

namespace nimort::testing {

struct TraceRecord {
  uint32_t kind = 0;
  uint64_t owner = 0;
  std::string name;
  uint64_t size = 0;
  std::string function;
  int32_t model_type = 0;
};

// The fields a sequence check compares: kind, owner, name and size.
struct TraceStep {
  BOTraceKind kind = BOTraceKind::Allocate;
  uint64_t owner = 0;
  std::string name;
  uint64_t size = 0;
  bool operator==(const TraceStep&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TraceStep& s) {
  return out << "{" << static_cast<uint32_t>(s.kind) << ", 0x" << std::hex << s.owner << std::dec << ", \"" << s.name
             << "\", " << s.size << "}";
}

inline uint64_t owner_of(const void* object) { return reinterpret_cast<uintptr_t>(object); }

class BoTraceRecorder {
 public:
  BoTraceRecorder() {
    clear();
    registered_ = nimort::add_bo_trace_callback(&BoTraceRecorder::record);
  }
  ~BoTraceRecorder() { nimort::remove_bo_trace_callback(&BoTraceRecorder::record); }
  BoTraceRecorder(const BoTraceRecorder&) = delete;
  BoTraceRecorder& operator=(const BoTraceRecorder&) = delete;

  bool registered() const { return registered_; }

  std::vector<TraceRecord> events() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().events;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().events.clear();
  }

  // The events of the given kinds, in order, as compared steps.
  std::vector<TraceStep> steps(std::initializer_list<BOTraceKind> kinds) const {
    std::vector<TraceStep> out;
    for (const TraceRecord& e : events()) {
      for (BOTraceKind k : kinds) {
        if (e.kind == static_cast<uint32_t>(k)) {
          out.push_back(TraceStep{k, e.owner, e.name, e.size});
          break;
        }
      }
    }
    return out;
  }
  // Buffer events: allocations, releases, attaches and detaches.
  std::vector<TraceStep> buffer_steps() const {
    return steps({BOTraceKind::Allocate, BOTraceKind::Free, BOTraceKind::ExternalBind, BOTraceKind::ExternalRelease});
  }
  // Texts of the label and phase events, phases written as "<phase " + label and
  // "phase> " + label.
  std::vector<std::string> outline() const {
    std::vector<std::string> out;
    for (const TraceRecord& e : events()) {
      if (e.kind == static_cast<uint32_t>(BOTraceKind::Mark) || e.kind == static_cast<uint32_t>(BOTraceKind::RunMark)) {
        out.push_back(e.name);
      } else if (e.kind == static_cast<uint32_t>(BOTraceKind::PhaseBegin)) {
        out.push_back("<phase " + e.name);
      } else if (e.kind == static_cast<uint32_t>(BOTraceKind::PhaseEnd)) {
        out.push_back("phase> " + e.name);
      }
    }
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<TraceRecord> events;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void record(const BOTraceEvent& e) noexcept {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().events.push_back(TraceRecord{e.kind, e.handle, e.name != nullptr ? e.name : "", e.size,
                                         e.function != nullptr ? e.function : "", e.model_type});
  }

  bool registered_ = false;
};

}  // namespace nimort::testing
