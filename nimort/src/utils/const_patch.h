#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "nimort/nimort_const_patch.h"

namespace nimort {

struct ConstRuntimePatch {
  int64_t generation = 0;
  nimort_const_patch_fn patch_fn = nullptr;
  uint64_t user_data = 0;
};

// The table key of a constant file's path: absolute, weakly canonical, lexically normal,
// "/" separators, ASCII letters lower-cased. A backslash counts as a separator, as in
// the paths hosts pass.
std::string normalize_const_path(const std::filesystem::path& path);

// True and the record when a patch is registered for the path.
bool find_const_runtime_patch(const std::string& path, ConstRuntimePatch& out);

}  // namespace nimort
