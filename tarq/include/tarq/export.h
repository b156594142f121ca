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

// Around BRELAN_C_EXPORT declarations of functions that return C++ types: C linkage is
// what gives their symbols the plain names hosts look up on every platform, and no C
// caller can use them (their types are C++), so the compilers' warning that a C caller
// could not take the result does not apply there.
#if defined(__clang__)
#define BRELAN_CXX_RESULTS_BEGIN \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wreturn-type-c-linkage\"")
#define BRELAN_CXX_RESULTS_END _Pragma("clang diagnostic pop")
#elif defined(_MSC_VER)
#define BRELAN_CXX_RESULTS_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4190))
#define BRELAN_CXX_RESULTS_END __pragma(warning(pop))
#else
#define BRELAN_CXX_RESULTS_BEGIN
#define BRELAN_CXX_RESULTS_END
#endif
