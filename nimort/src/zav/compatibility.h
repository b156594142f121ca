#pragma once

#include <cstdint>
#include <string>

#include "zav/views.h"

namespace nimort {

struct ZavCompatibility {
  int32_t status = 0;  // 0 compatible, 1 no ACV (check skipped), 2 ACV above max, 3 ACV below min
  uint32_t acv = 0;
  uint32_t min_acv = 1;
  uint32_t max_acv = 2;
  std::string runtime_version = "0.1.0";
  std::string message;
};

// Compares the archive's ACV with the range this runtime supports; never throws.
ZavCompatibility check_zav_compatibility(const zav::IZAVView& view);

// The same over a bare ACV and a supported range.
ZavCompatibility evaluate_zav_compatibility(uint32_t acv, uint32_t min_acv = 1, uint32_t max_acv = 2);

std::string describe_compatibility(const ZavCompatibility& result);

}  // namespace nimort
