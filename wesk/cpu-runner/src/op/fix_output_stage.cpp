/*
 * Translates the activation name of a convolution into the integer code that fix_nonlinear
 * switches on.
 */
#include "op/fix_output_stage.h"

#include <glog/logging.h>

#include <cstdlib>

namespace wesk::cpu {

std::int32_t fix_nonlinear_code(const std::string& text) {
  if (text == "NONE" || text.empty()) return FIX_NONE;
  if (text == "RELU") return FIX_RELU;
  if (text == "PRELU") return FIX_PRELU;
  if (text == "LEAKYRELU") return FIX_LEAKYRELU;
  if (text == "RELU6") return FIX_RELU6;
  if (text == "HSIGMOID") return FIX_HSIGMOID;
  if (text == "HSWISH") return FIX_HSWISH;
  // Unknown text stops here, since fix_nonlinear would pass an unknown code's values through
  // unchanged.
  LOG(FATAL) << "Unsupported nonlinear type: " << text << ".";
  std::abort();
}

}  // namespace wesk::cpu
