#pragma once

#include <stdint.h>

#include "nimort/nimort.h"

// Rewrites a constant buffer loaded from `fconst_path` after it has been filled.
// Returns 0 on success; any other value fails the load.
typedef int32_t (*nimort_const_patch_fn)(uint64_t user_data, void* data, uint64_t size);

// Registers (generation != 0 and patch_fn != NULL) or removes the patch of a constant
// file. Returns 0 or -1; on -1 nimort_last_error() tells why.
NIMORT_C_EXPORT int32_t nimort_set_const_runtime_patch(const char* fconst_path, int64_t generation,
                                                       nimort_const_patch_fn patch_fn,
                                                       uint64_t user_data);
