#pragma once

#include <any>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tarq/export.h"

namespace tarq {

// Writes left, the elements separated by delimiter plus one blank, then right:
// to_string(std::vector<int>{1, 2}, ",", "{", "}") gives "{1, 2}".
template <typename C>
std::string to_string(const C& container, const std::string& delimiter, const std::string& left,
                      const std::string& right) {
  std::ostringstream out;
  out << left;
  bool first = true;
  for (const auto& element : container) {
    if (!first) out << delimiter << ' ';
    first = false;
    out << element;
  }
  out << right;
  return out.str();
}

// A std::vector<int> (converted by value) or a std::vector<float> (copied) as floats.
BRELAN_EXPORT std::vector<float> get_float_vec_from_any(const std::any& value);

}  // namespace tarq

namespace tarq {

class Op;

// MD5 of the bytes / of a whole file, as 32 lowercase hex digits.
BRELAN_EXPORT const std::string get_md5_of_buffer(const void* buf, size_t size);
BRELAN_EXPORT const std::string get_md5_of_file(const std::string& file_path);

// "tarq.3.5.0", and the source revision the library was built from.
BRELAN_EXPORT const std::string get_lib_name();
BRELAN_EXPORT const std::string get_lib_id();

// Bracketed decorations of op names: prefixing x with a gives (a)x; a name starting with
// "__" keeps the underscores first (__(a)x). Suffixes are appended as (s).
BRELAN_EXPORT void add_prefix_helper(std::string& name, const std::string& prefix);
BRELAN_EXPORT void add_suffix_helper(std::string& name, const std::string& suffix);
// The contents of the bracketed groups, innermost first, then the bare name.
BRELAN_EXPORT std::vector<std::string> extract_xfix(const std::string& name);
BRELAN_EXPORT std::string remove_xfix(const std::string& name);

// Rounds to an integral value by "STD_ROUND", "KVU_ROUND" or "PY3_ROUND".
BRELAN_EXPORT float xround(const float& data, const std::string& round_mode);
namespace internal {
BRELAN_EXPORT float kvu_round_float(const float& data);
BRELAN_EXPORT float py3_round_float(const float& data);
}  // namespace internal

// One axis of a slice over a dimension of known size: the first index, the bound the walk
// stops short of, the step, and how many indices the walk takes.
struct SliceAxis {
  int start = 0;
  int stop = 0;
  int step = 1;
  std::int64_t count = 0;
};

// Python's rule for one axis of size `dim` (>= 0) with a non-zero `step`: an index below 0
// counts from the end (x + dim) and is then clamped to [0, dim] for a positive step, to
// [-1, dim - 1] for a negative one; a masked begin or end stands for the end of that range
// the walk starts from or runs to.
BRELAN_EXPORT SliceAxis slice_axis(int begin, int end, int step, int dim, bool begin_masked, bool end_masked);

// The number of indices start, start + step, ... short of stop: 0 when the step is 0 or
// points away from stop.
BRELAN_EXPORT std::int64_t slice_count(std::int64_t start, std::int64_t stop, std::int64_t step);

// Turns the op's sparse slicing attributes into one begin, end and stride per input
// dimension (the vectors are sized to the input rank by the caller) and appends the
// output shape to `output_shape`.
BRELAN_EXPORT void validate_strided_slice(const Op* op, std::vector<int>& begin, std::vector<int>& end,
                                          std::vector<int>& strides, std::vector<int>& output_shape);

}  // namespace tarq
