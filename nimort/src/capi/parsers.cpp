/*
 * Turns C arrays, given as pointer and count, into maps and range-checks backend kinds. Malformed
 * input throws std::invalid_argument, so a C function has to call these inside a guard. Maps are
 * built locally and returned only when whole, so a bad entry halfway through yields no partial
 * result.
 */
#include "capi/parsers.h"

#include <stdexcept>

namespace nimort::capi {

uint32_t checked_backend_kind(int32_t kind) {
  if (kind < NIMORT_BACKEND_DORV || kind > NIMORT_BACKEND_TVG) throw std::invalid_argument("backend_kind is invalid");
  return static_cast<uint32_t>(kind);
}

std::map<std::string, int32_t> parse_qos_entries(const nimort_qos_entry* entries, uint64_t count) {
  std::map<std::string, int32_t> out;
  // Tested before the pointer, so an empty list may come with a null array.
  if (count == 0) return out;
  if (entries == nullptr) throw std::invalid_argument("qos is required when qos_count > 0");
  for (uint64_t i = 0; i < count; ++i) {
    const nimort_qos_entry& entry = entries[i];
    if (entry.key == nullptr || *entry.key == '\0') throw std::invalid_argument("qos key is required");
    out[entry.key] = entry.value;
  }
  return out;
}

QosMap qos_map(const nimort_qos_entry* entries, uint64_t count) {
  QosMap out;
  // A negative value wraps modulo 2^32: -1 becomes 4294967295.
  for (const auto& [key, value] : parse_qos_entries(entries, count)) out[key] = static_cast<uint32_t>(value);
  return out;
}

std::map<std::string, std::vector<uint64_t>> parse_runlist_stage_plans(const nimort_runlist_stage_plan* plans,
                                                                       uint64_t count) {
  std::map<std::string, std::vector<uint64_t>> out;
  if (count == 0) return out;
  if (plans == nullptr) throw std::invalid_argument("plans is required when count > 0");
  for (uint64_t i = 0; i < count; ++i) {
    const nimort_runlist_stage_plan& plan = plans[i];
    if (plan.variant_name == nullptr || *plan.variant_name == '\0') {
      throw std::invalid_argument("variant_name is required");
    }
    if (plan.count > 0 && plan.stage_ids == nullptr) {
      throw std::invalid_argument("stage_ids is required when count > 0");
    }
    // With a count of 0 the range is empty even for null stage_ids, and the variant is still
    // entered with an empty list.
    out[plan.variant_name].assign(plan.stage_ids, plan.stage_ids + plan.count);
  }
  return out;
}

}  // namespace nimort::capi
