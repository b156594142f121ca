#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend/interfaces.h"
#include "nimort/nimort.h"

namespace nimort::capi {

// The backend kind of a C argument; throws std::invalid_argument "backend_kind is invalid"
// outside 0..5.
uint32_t checked_backend_kind(int32_t kind);

// The quality-of-service map of a C entry array; a key named twice keeps its last value.
// Throws std::invalid_argument for a missing array or key.
std::map<std::string, int32_t> parse_qos_entries(const nimort_qos_entry* entries, uint64_t count);

// The quality-of-service map of a context, parsed as parse_qos_entries does.
QosMap qos_map(const nimort_qos_entry* entries, uint64_t count);

// The stage ids by variant of a C plan array; a variant named twice keeps its last list.
// Throws std::invalid_argument for a missing array, name or id list.
std::map<std::string, std::vector<uint64_t>> parse_runlist_stage_plans(const nimort_runlist_stage_plan* plans,
                                                                       uint64_t count);

}  // namespace nimort::capi
