#pragma once

// libopvault exports its six functions only. On the target platform the library's own
// sources (OPVAULT_BUILDING_LIBRARY, set by the build) export them and hosts import them.
#if defined(_WIN32)
#if defined(OPVAULT_BUILDING_LIBRARY)
#define OPVAULT_EXPORT __declspec(dllexport)
#else
#define OPVAULT_EXPORT __declspec(dllimport)
#endif
#else
#define OPVAULT_EXPORT __attribute__((visibility("default")))
#endif
