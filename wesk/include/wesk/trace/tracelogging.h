#pragma once

// Performance events through the runtime's event provider ("BRNTraceLoggingProvider").
// An event is written only when the WESK_TL_ENABLE switch is on and an event session has
// enabled the provider at level 5.

#include <cstdint>
#include <sstream>
#include <string>

#include "platform/tracelogging/tracelogging.h"
#include "tarq/export.h"

namespace brelan::ai::tracelogging {

inline constexpr const char* kProviderName = "BRNTraceLoggingProvider";
inline constexpr const char* kProviderId = "{e00db74d-c600-4092-890f-91c684853b50}";
inline constexpr const char* kEventName = "PerformanceTracer";
inline constexpr std::uint8_t kEventLevel = 5;
inline constexpr std::uint64_t kEventKeyword = 0;

// The library's provider. Both runtimes carry this code, and each registers its own
// provider object under the one name and GUID while it loads (ProviderRegistration).
BRELAN_EXPORT const platform::tracelogging::Provider& provider();

// Registers the provider for its life, after reading the WESK_TL_ENABLE switch; each
// library that carries this code keeps one at namespace scope, so that the provider is
// registered at load and unregistered at exit. A failed registration is not reported:
// events are then not written.
class BRELAN_EXPORT ProviderRegistration {
 public:
  ProviderRegistration();
  ~ProviderRegistration();
  ProviderRegistration(const ProviderRegistration&) = delete;
  ProviderRegistration& operator=(const ProviderRegistration&) = delete;
};

// A named text stream that becomes one event ("Event": the name, "Arg": the text) when
// it is destroyed.
struct BRELAN_EXPORT Trace : public std::stringstream {
  explicit Trace(const std::string& name);
  virtual ~Trace();

  std::string event_name;
};

// Brackets a stretch of work: its own event is "<name>: Begin"; the end Trace it is given
// is renamed "<name>: End" and receives this block's text before this block's event is
// written.
struct BRELAN_EXPORT TraceBlock : public Trace {
  TraceBlock(const std::string& name, Trace& end);
  ~TraceBlock() override;

  Trace* end_trace;
};

}  // namespace brelan::ai::tracelogging
