#include "nimort/runner.h"

namespace nimort {

// Out of line, so that the interface's type information and table live in the library
// and are exported from it.
INIMORunner::INIMORunner() = default;
INIMORunner::~INIMORunner() = default;

}  // namespace nimort
