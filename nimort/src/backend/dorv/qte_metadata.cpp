/*
 * Gives an empty vector for whatever ELF it receives and leaves only a debug line.
 */
#include "backend/dorv/qte_metadata.h"

#include "utils/logger.h"

namespace nimort::qte_metadata {

std::vector<uint8_t> extract_from_elf(const dorv::elf&) {
  NIMORT_LOG_DEBUG("nimort::qte_metadata::extract_from_elf", "[qte_metadata] QTE_METADATA read is compiled out");
  return {};
}

}  // namespace nimort::qte_metadata
