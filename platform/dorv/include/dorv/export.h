#pragma once

// libdorv_coreutil exports its public classes and its version feature. On the target
// platform the library's own sources (DORV_BUILDING_LIBRARY, set by the build) export
// them and the runtimes and hosts import them.
#if defined(_WIN32)
#if defined(DORV_BUILDING_LIBRARY)
#define DORV_EXPORT __declspec(dllexport)
#else
#define DORV_EXPORT __declspec(dllimport)
#endif
#else
#define DORV_EXPORT __attribute__((visibility("default")))
#endif
