#pragma once

// libnimort.so is built with hidden visibility: only what is marked here is exported.
#define NIMORT_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define NIMORT_C_EXPORT extern "C" NIMORT_EXPORT
#else
#define NIMORT_C_EXPORT NIMORT_EXPORT
#endif
