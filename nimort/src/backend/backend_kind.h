#pragma once

#include <cstdint>
#include <string>

namespace nimort {

// The kinds of backend; only DORV, CPU and X86SIM are built.
enum class BackendKind : uint32_t {
  DORV = 0,
  CPU = 1,
  CORVEL = 2,
  QTESIM = 3,
  X86SIM = 4,
  TVG = 5,
};

// "DORV", "CPU", "CORVEL", "QTESIM", "X86SIM", "TVG", else "UNKNOWN".
std::string backend_kind_name(BackendKind kind);

// Why a kind that exists but is not built here is refused ("CORVEL backend not built
// (NIMORT_ENABLE_CORVEL_BACKEND=OFF)" and the like); null for the built and unknown kinds.
const char* unbuilt_backend_text(BackendKind kind);

// The hardware a context, device, buffer or backend works on.
enum class DeviceKind : uint32_t {
  NPU = 0,  // through the device runtime
  CPU = 1,  // the host; the x86 simulator too
};

}  // namespace nimort
