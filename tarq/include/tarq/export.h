#pragma once

// Symbols of brelan-ai-runtime are hidden unless marked: the library exports its
// public classes and functions and its C interface, nothing else. On the target
// platform the library's own sources (BRELAN_BUILDING_LIBRARY, set by the build) export
// them and hosts import them.
#if defined(_WIN32)
#if defined(BRELAN_BUILDING_LIBRARY)
#define BRELAN_EXPORT __declspec(dllexport)
#else
#define BRELAN_EXPORT __declspec(dllimport)
#endif
#else
#define BRELAN_EXPORT __attribute__((visibility("default")))
#endif
#define BRELAN_C_EXPORT extern "C" BRELAN_EXPORT
