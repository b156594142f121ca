#include "wesk/trace/tracelogging.h"

#include <new>

#include "wesk/util/env.h"

namespace brelan::ai::tracelogging {

namespace {

// Never destroyed, so that a Trace that ends during process exit still finds it; the
// registration itself ends when the library unloads.
platform::tracelogging::Provider& provider_storage() {
  static platform::tracelogging::Provider* instance =
      new platform::tracelogging::Provider(kProviderName, *platform::tracelogging::parse_guid(kProviderId));
  return *instance;
}

}  // namespace

const platform::tracelogging::Provider& provider() { return provider_storage(); }

// The switch is read first; the provider registers whatever it says.
ProviderRegistration::ProviderRegistration() {
  (void)wesk_tl_enable();
  provider_storage().register_provider();
}

ProviderRegistration::~ProviderRegistration() { provider_storage().unregister_provider(); }

Trace::Trace(const std::string& name) : event_name(name) {}

Trace::~Trace() {
  const platform::tracelogging::Provider& p = provider_storage();
  if (!wesk_tl_enable() || !p.is_enabled(kEventLevel, kEventKeyword)) return;
  const std::string text = str();
  p.write(kEventName, kEventLevel, kEventKeyword, {{"Event", event_name}, {"Arg", text}});
}

TraceBlock::TraceBlock(const std::string& name, Trace& end) : Trace(name + ": Begin"), end_trace(&end) {
  end.event_name += ": End";
}

TraceBlock::~TraceBlock() { *end_trace << str(); }

}  // namespace brelan::ai::tracelogging
