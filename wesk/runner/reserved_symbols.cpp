// Pins the registration records of the built-in runner plug-ins, so that no link step
// drops them for having no callers.
#include "tarq/export.h"
#include "wesk/runner/static_plugin.h"

namespace wesk::internal {
extern brelan::ai::StaticPluginRegistration dummy_runner_registration;
extern brelan::ai::StaticPluginRegistration cpu_runner_registration;
}  // namespace wesk::internal

// [0] the graph engine's record, [1] the dummy runner's, [2] the CPU runner's. The graph
// engine is not part of this build yet: its place stays null.
extern "C" {
BRELAN_EXPORT const void* reserved_symbols[3] = {nullptr, &wesk::internal::dummy_runner_registration,
                                                  &wesk::internal::cpu_runner_registration};
}
