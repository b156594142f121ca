#pragma once

#include <string>
#include <vector>

#include "tarq/export.h"

namespace wesk::cpu {

// The op types registered with the CPU op registry while the library loaded, in
// registration order.
BRELAN_EXPORT const std::vector<std::string>& registered_op_types();

// Read once from the environment while the library loads (default "0"; text that is no
// number counts as 0). At 1 the normalization kernels take their inverse square roots
// from the "invsqrt" op plug-in.
BRELAN_EXPORT extern const int USE_QTE_API;

}  // namespace wesk::cpu
