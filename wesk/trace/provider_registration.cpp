#include "wesk/trace/tracelogging.h"

namespace brelan::ai::tracelogging {

namespace {
// Reads WESK_TL_ENABLE and registers this library's provider while the library loads;
// unregisters it at exit.
const ProviderRegistration registration;
}  // namespace

}  // namespace brelan::ai::tracelogging
