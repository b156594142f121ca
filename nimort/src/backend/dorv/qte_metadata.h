#pragma once

#include <cstdint>
#include <vector>

#include "dorv/dorv.h"

namespace nimort::qte_metadata {

// The QTE metadata carried by a control-code ELF. Reading it is compiled out: the call
// logs that and yields no bytes.
std::vector<uint8_t> extract_from_elf(const dorv::elf& elf);

}  // namespace nimort::qte_metadata
