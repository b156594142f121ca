/*
 * Gives the text names of the buffer enums by their numeric codes.
 */
#include "utils/buffer_codes.h"

namespace nimort {

std::string to_string(SrcType type) {
  switch (static_cast<uint8_t>(type)) {
    case 0: return "Uninitialized";
    case 1: return "ZeroInitialized";
    case 2: return "ConstInitialized";
    case 3: return "CopyData";
    case 4: return "MMapFile";
    case 5: return "ProduceBuffer";
    // Any other code, such as 9, still yields text and does not fail.
    default: return "Unknown";
  }
}

std::string to_string(BufferAccess access) {
  switch (static_cast<uint8_t>(access)) {
    case 0: return "ReadOnly";
    case 1: return "ReadWrite";
    case 2: return "KernelReadOnly";
    case 3: return "KernelWriteOnly";
    // Spelled in capitals, unlike the SrcType fallback.
    default: return "UNKNOWN";
  }
}

}  // namespace nimort
