#pragma once

// Provider events and profiling scopes around the graph engine's own steps (copies,
// conversions, graph runs); not part of the library's interface.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "graph-engine/settings.hpp"
#include "wesk/trace/profiling.h"
#include "wesk/trace/tracelogging.h"
#include "wesk/util/env.h"

namespace GraphEngine::internal {

// Whether a session listens to the provider. Event texts are made only then: a string
// stream costs more than a small copy or a short run.
inline bool provider_events_on() {
  namespace tracelogging = brelan::ai::tracelogging;
  return brelan::ai::wesk_tl_enable() &&
         tracelogging::provider().is_enabled(tracelogging::kEventLevel, tracelogging::kEventKeyword);
}

// One event named `name` whose text is the parts streamed one after another.
template <typename... Text>
void provider_event(const std::string& name, const Text&... text) {
  if (!provider_events_on()) return;
  brelan::ai::tracelogging::Trace event(name);
  ((event << text), ...);
}

// "<name>: Begin" when made and "<name>: End" when it goes (on return or on a throw),
// both with the same text.
class EventFrame {
 public:
  template <typename... Text>
  explicit EventFrame(const std::string& name, const Text&... text) {
    if (!provider_events_on()) return;
    end_.emplace(name);
    brelan::ai::tracelogging::TraceBlock begin(name, *end_);
    ((begin << text), ...);
  }
  EventFrame(const EventFrame&) = delete;
  EventFrame& operator=(const EventFrame&) = delete;

 private:
  std::optional<brelan::ai::tracelogging::Trace> end_;
};

inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A profiling scope named after a step. finish() closes the scope and, when
// HALDEN_PROFILING is not 0 or profiling is enabled, records the step's microseconds
// ("us"); a step that throws never reaches finish(), so it leaves no record, and its scope
// is closed as the error passes.
class ProfiledStep {
 public:
  explicit ProfiledStep(const char* name)
      : name_(name),
        scope_(brelan::ai::profiling::begin_scope(name)),
        timed_(HALDEN_PROFILING != 0 || brelan::ai::profiling::is_enabled()),
        start_ns_(timed_ ? steady_now_ns() : 0) {}
  ProfiledStep(const ProfiledStep&) = delete;
  ProfiledStep& operator=(const ProfiledStep&) = delete;
  ~ProfiledStep() {
    if (!finished_ && scope_.active) brelan::ai::profiling::end_scope(name_, scope_, "");
  }

  void finish() {
    finished_ = true;
    if (scope_.active) brelan::ai::profiling::end_scope(name_, scope_, "");
    if (timed_) {
      const std::int64_t elapsed_us = (steady_now_ns() - start_ns_) / 1000;
      brelan::ai::profiling::record_event(0, name_, elapsed_us, &start_ns_, "us", "", nullptr);
    }
  }

 private:
  const char* name_;
  brelan::ai::profiling::ScopeToken scope_;
  bool timed_;
  std::int64_t start_ns_;
  bool finished_ = false;
};

}  // namespace GraphEngine::internal
