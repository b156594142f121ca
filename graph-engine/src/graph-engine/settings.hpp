#pragma once

// Process-wide settings of the graph engine and its kernel runners: integer parameters
// fixed when the library loads, the processor's vector extensions, and the environment
// read at the moment of use.

#include <chrono>
#include <filesystem>
#include <string>

#include "tarq/export.h"

namespace GraphEngine {

// Read once while the library loads (text as a string stream reads an int; 0 when it is
// no number) and never changed afterwards. A parameter is on when it is not 0.
BRELAN_EXPORT extern const int DEBUG_GRAPH_RUNNER;             // "0": INFO debug lines
BRELAN_EXPORT extern const int HALDEN_PROFILING;               // "0": time profiled steps
BRELAN_EXPORT extern const int GET_WORKLOADONARCH_BY_EGOPS;    // "1": gops / egops from workload figures
BRELAN_EXPORT extern const int ENABLE_GRAPH_ENGINE_PROFILING;  // "0": kernel profilers and their summaries
BRELAN_EXPORT extern const int ZOLT_DORV_CU_DRY_RUN;           // "0": skip device work of runs
BRELAN_EXPORT extern const int ENABLE_ML_DEBUG;                // "0": mode of the run-failure handler
BRELAN_EXPORT extern const int ENABLE_NEW_FASTPAD;             // "1": dynamic align-and-pad kernels
BRELAN_EXPORT extern const int ENABLE_NEW_FASTDEPAD;           // "1": dynamic depad kernels

// The variable's value, or `default_value` when it is not set. Reading a set
// ZOLT_WESK_FIRMWARE first prints its deprecation warning on standard output.
BRELAN_EXPORT std::string get_env_or_default(const std::string& name, const std::string& default_value);

// The Norvane folder, where the NPU's kupabin containers are installed when the driver
// store names none: "/lib/firmware/norvane" unless a test set another.
BRELAN_EXPORT std::filesystem::path norvane_folder();
// Its "ozu_2" folder, where debug builds look for model overrides.
BRELAN_EXPORT std::filesystem::path norvane_override_folder();
// For tests: replaces the Norvane folder; an empty path restores the default.
BRELAN_EXPORT void set_norvane_folder(const std::filesystem::path& folder);

// The KVU runner's diagnostics. The dump root is DEBUG_DUMP_DIR; unset or "0" stands for
// the default dump root, "./dump" unless a test set another (an empty path restores it).
BRELAN_EXPORT std::filesystem::path default_dump_root();
BRELAN_EXPORT void set_default_dump_root(const std::filesystem::path& folder);
BRELAN_EXPORT std::filesystem::path dump_root();
// The folder below which the layer-dump debugger may have files written: the dump root
// unless a test set another (an empty path restores that).
BRELAN_EXPORT std::filesystem::path debugger_dump_root();
BRELAN_EXPORT void set_debugger_dump_root(const std::filesystem::path& folder);
// The loopback port of the layer-dump debugger: 9000 unless a test set another (0 restores it).
BRELAN_EXPORT int layer_dump_port();
BRELAN_EXPORT void set_layer_dump_port(int port);
// How long a failed run keeps the process alive for the debugger: 120 s unless a test set
// another (a negative value restores it).
BRELAN_EXPORT std::chrono::milliseconds ml_debug_hang();
BRELAN_EXPORT void set_ml_debug_hang(std::chrono::milliseconds hang);

// The processor features that choose between vector and scalar code. Each flag holds
// only when the processor reports the extension and the operating system saves the
// registers it uses (running AVX-512 code without the ZMM state enabled would fault);
// AVX-512 sub-features also need AVX-512 F. Leaf 7 counts only when the highest
// standard leaf is 7 or more. Vector code is gated on every flag it uses.
struct CpuFlags {
  bool avx = false;          // leaf 1 ECX bit 28
  bool avx2 = false;         // leaf 7 EBX bit 5
  bool avx512f = false;      // leaf 7 EBX bit 16
  bool avx512bw = false;     // leaf 7 EBX bit 30
  bool avx512vbmi2 = false;  // leaf 7 ECX bit 6
  bool avx512vl = false;     // leaf 7 EBX bit 31
  bool avx512vbmi = false;   // leaf 7 ECX bit 1: the byte-permute kernels
};

// The flags of the process's processor under the process-wide cap (BRELAN_CPU_FEATURES)
// and the test seams of platform/os/cpu_features.h. Cheap: computed from cached registers.
BRELAN_EXPORT CpuFlags cpu_flags();

}  // namespace GraphEngine
