/*
 * Maps backend kinds to display names and to the refusal text for kinds that are not built; both
 * switches work on the raw number, so their case labels must stay equal to the enum's values.
 */
#include "backend/backend_kind.h"

namespace nimort {

std::string backend_kind_name(BackendKind kind) {
  switch (static_cast<uint32_t>(kind)) {
    case 0: return "DORV";
    case 1: return "CPU";
    case 2: return "CORVEL";
    case 3: return "QTESIM";
    case 4: return "X86SIM";
    case 5: return "TVG";
    default: return "UNKNOWN";
  }
}

const char* unbuilt_backend_text(BackendKind kind) {
  switch (static_cast<uint32_t>(kind)) {
    case 2: return "CORVEL backend not built (NIMORT_ENABLE_CORVEL_BACKEND=OFF)";
    case 3: return "QTESIM backend not built on this platform";
    case 5: return "TVG backend not built (NIMORT_ENABLE_TVG_BACKEND=OFF)";
    default: return nullptr;
  }
}

}  // namespace nimort
