#pragma once

// What the runtime sets up while the library loads, before any exported function can be
// called (utils/init.cpp, one translation unit, in this order):
//   1. the processor probe: the cpu_has_* flags and load_time_cpu_features();
//   2. the profiling switches PROFILING_BACKEND_ETL,
//      PROFILING_BACKEND_ETL_DEBUG_FORCE_PAYLOAD, BRNPROFILING_DETAILS (read by the shared
//      profiling code) and HALDEN_PROFILING (halden_profiling());
//   3. the event provider "BRNTraceLoggingProvider" under the GUID libbrelan-ai-runtime.so
//      registers it with, after the WESK_TL_ENABLE switch; unregistered at exit;
//   4. the built-in CPU ops (register_builtin_cpu_ops);
//   5. the built-in tensor transforms (register_builtin_transforms);
//   6. the key of the cleanup at a thread's end (thread_end.h), its number chosen by
//      whether the process runs other threads at this point (with every key number
//      taken, the first call that needs the key makes it later).
// Nothing here starts a thread, opens a device or creates a logger. The switches are not
// read again: later changes of the environment have no effect on them.

#include <cstdint>

#include "utils/cpu_features.h"

namespace nimort {

// The processor features as probed at load (under the BRELAN_CPU_FEATURES cap, which is
// read at load too); all false until then, read-only afterwards.
const CpuFeatures& load_time_cpu_features();

// Processor feature flags, the fields of the same name of load_time_cpu_features() (see
// CpuFeatures for the rules): false until the probe has run, read-only afterwards.
extern bool cpu_has_avx2;
extern bool cpu_has_avx512f;
extern bool cpu_has_avx512bw;
extern bool cpu_has_avx512vbmi;
extern bool cpu_has_avx512vl;

// HALDEN_PROFILING as read at load: not 0 turns the runner's timing events on, also
// while the profiling provider reports profiling as off.
int32_t halden_profiling();

}  // namespace nimort
