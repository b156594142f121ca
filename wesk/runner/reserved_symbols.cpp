// Pins the registration records of the built-in runner plug-ins, so that no link step
// drops them for having no callers.
#include "tarq/export.h"
#include "wesk/runner/static_plugin.h"

namespace wesk::internal {
extern brelan::ai::StaticPluginRegistration dummy_runner_registration;
extern brelan::ai::StaticPluginRegistration cpu_runner_registration;
}  // namespace wesk::internal

// The graph engine's record registers its four entries itself (two table keys with two
// factories each); only its address is taken here.
namespace GraphEngine::internal {
struct PluginRegistration;
extern PluginRegistration plugin_registration;
}  // namespace GraphEngine::internal

// [0] the graph engine's record, [1] the dummy runner's, [2] the CPU runner's.
extern "C" {
BRELAN_EXPORT const void* reserved_symbols[3] = {&GraphEngine::internal::plugin_registration,
                                                  &wesk::internal::dummy_runner_registration,
                                                  &wesk::internal::cpu_runner_registration};
}
