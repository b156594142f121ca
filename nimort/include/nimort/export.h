#pragma once

// libnimort is built with hidden symbols: only what is marked here is exported. On the
// target platform the library's own sources (NIMORT_BUILDING_LIBRARY, set by the build)
// export the marked symbols and hosts import them.
#if defined(_WIN32)
#if defined(NIMORT_BUILDING_LIBRARY)
#define NIMORT_EXPORT __declspec(dllexport)
#else
#define NIMORT_EXPORT __declspec(dllimport)
#endif
#else
#define NIMORT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define NIMORT_C_EXPORT extern "C" NIMORT_EXPORT
#else
#define NIMORT_C_EXPORT NIMORT_EXPORT
#endif
