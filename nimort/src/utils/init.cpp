// Load-time initialization of the runtime. Static initialization order across files is
// not fixed, so every step whose order matters is here, in one file, in order; objects
// of one file are constructed in the order they are defined and destroyed in reverse.

#include "utils/init.h"

#include "backend/cpu/cpu_ops_registry.h"
#include "transform/transform_ops_registry.h"
#include "utils/thread_end.h"
#include "wesk/trace/profiling_front.h"
#include "wesk/trace/tracelogging.h"
#include "wesk/util/env.h"

namespace nimort {

// Constant-initialized: false before the probe.
bool cpu_has_avx2 = false;
bool cpu_has_avx512f = false;
bool cpu_has_avx512bw = false;
bool cpu_has_avx512vbmi = false;
bool cpu_has_avx512vl = false;

namespace {

CpuFeatures g_cpu_features;
int32_t g_halden_profiling = 0;

// 1. The processor probe.
[[maybe_unused]] const bool g_cpu_probed = [] {
  g_cpu_features = cpu_features();
  cpu_has_avx2 = g_cpu_features.avx2;
  cpu_has_avx512f = g_cpu_features.avx512f;
  cpu_has_avx512bw = g_cpu_features.avx512bw;
  cpu_has_avx512vbmi = g_cpu_features.avx512vbmi;
  cpu_has_avx512vl = g_cpu_features.avx512vl;
  return true;
}();

// 2. The profiling switches.
[[maybe_unused]] const bool g_profiling_switches_read = [] {
  (void)brelan::ai::profiling::profiling_backend_etl();
  (void)brelan::ai::profiling::profiling_backend_etl_force_payload();
  (void)brelan::ai::profiling::profiling_details();
  g_halden_profiling = brelan::ai::env_int_param("HALDEN_PROFILING", "0");
  return true;
}();

// 3. The event provider, registered until the library unloads.
const brelan::ai::tracelogging::ProviderRegistration g_provider_registration;

// 4. and 5. The built-in CPU ops and tensor transforms.
[[maybe_unused]] const bool g_builtins_registered = [] {
  register_builtin_cpu_ops();
  register_builtin_transforms();
  return true;
}();

// 6. The key of the cleanup at a thread's end.
[[maybe_unused]] const bool g_thread_end_key_made = [] {
  thread_end::make_key_at_load();
  return true;
}();

}  // namespace

const CpuFeatures& load_time_cpu_features() { return g_cpu_features; }

int32_t halden_profiling() { return g_halden_profiling; }

}  // namespace nimort
