#pragma once

#include "tarq/export.h"

// Identity of the loaded build of brelan-ai-runtime. The texts are owned by the library.
BRELAN_C_EXPORT const char* brelan_ai_runtime_get_version();
BRELAN_C_EXPORT const char* brelan_ai_runtime_get_git_commit_hash();
