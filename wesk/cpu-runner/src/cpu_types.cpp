/*
 * Turns shape lists and padding-mode names into the plain fields that FMap_t and Pad_t carry,
 * ending the process on input outside the supported set.
 */
#include "cpu_types.h"

#include <glog/logging.h>

#include <cstdlib>

namespace wesk::cpu {

std::string vec_to_string(const std::vector<int>& v, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < v.size(); ++i) {
    text += std::to_string(v[i]);
    if (i + 1 < v.size()) text += separator;
  }
  return text;
}

FMap_t::FMap_t(const std::vector<int>& dims) : n(1), h(1), w(1), d(1), c(1) {
  if (dims.size() < 1 || dims.size() > 5) {
    LOG(ERROR) << "Not support dim: " << vec_to_string(dims, ", ") << std::endl;
    std::abort();
  }
  std::vector<int> e = dims;
  while (e.size() < 4) e.insert(e.begin(), 1);
  if (e.size() == 4) {
    n = e[0];
    h = e[1];
    w = e[2];
    c = e[3];
  } else {
    n = e[0];
    d = e[1];
    h = e[2];
    w = e[3];
    c = e[4];
  }
}

Pad_t::Pad_t(std::string pad_mode, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b)
    : l(l), t(t), r(r), b(b) {
  static const char* const names[] = {"FLOOR", "CEIL", "SAME", "VALID", "CONSTANT", "REFLECT", "SYMMETRIC"};
  // The position in the table is the stored code ("SAME" gives 2), so reordering the names changes
  // the modes.
  for (std::int32_t code = 0; code < 7; ++code) {
    if (pad_mode == names[code]) {
      mode = code;
      return;
    }
  }
  LOG(FATAL) << "We only support pad_mode: FLOOR, CEIL, SAME, VALID. For Pad op, we support pad_mode: CONSTANT, "
                "REFLECT, SYMMETRIC";
}

}  // namespace wesk::cpu
