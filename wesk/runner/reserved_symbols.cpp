// Pins the registration records of the built-in runner plug-ins, so that no link step
// drops them for having no callers.
#include "tarq/export.h"
#include "wesk/runner/static_plugin.h"

namespace wesk::internal {
extern brelan::ai::StaticPluginRegistration dummy_runner_registration;
}  // namespace wesk::internal

// [0] the graph engine's record, [1] the dummy runner's, [2] the CPU runner's. The graph
// engine and the CPU runner are not part of this build yet: their places stay null.
extern "C" {
BRELAN_EXPORT const void* reserved_symbols[3] = {nullptr, &wesk::internal::dummy_runner_registration, nullptr};
}
