/*
 * Turns region modes and formatter calling conventions into text; FormatAbi::Unsupported and
 * numbers without a name both come out as "Unknown".
 */
#include "backend/buffer_info.h"

namespace nimort {

std::string to_string(RegionMode mode) {
  switch (static_cast<uint8_t>(mode)) {
    case 0: return "Null";
    case 1: return "Value";
    case 2: return "Copy";
    case 3: return "Reserve";
    case 4: return "Zero";
    default: return "Unknown";
  }
}

std::string to_string(FormatAbi abi) { return abi == FormatAbi::WgtFormatV1 ? "WgtFormatV1" : "Unknown"; }

}  // namespace nimort
