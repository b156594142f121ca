#pragma once

// Symbols of brelan-ai-runtime are hidden unless marked: the library exports its
// public classes and functions and its C interface, nothing else.
#define BRELAN_EXPORT __attribute__((visibility("default")))
#define BRELAN_C_EXPORT extern "C" BRELAN_EXPORT
