/*
 * Holds helpers used across the library: reading attribute values as floats, MD5 digests,
 * bracketed name prefixes and suffixes, rounding modes and strided-slice arithmetic. The largest
 * part is validate_strided_slice, which turns the slicing attributes of an op into one begin, end
 * and stride per input dimension and an output shape. It resolves bounds through slice_axis, which
 * in turn counts elements with slice_count. The name helpers pair up as well: remove_xfix strips
 * the groups that the add helpers insert.
 */
#include "tarq/util/tool_function.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <memory>

#include "platform/os/md5.h"

#include "tarq/op/op.h"
#include "tarq/util/check.h"
#include "tarq/util/git_revision.h"

namespace tarq {

std::vector<float> get_float_vec_from_any(const std::any& value) {
  // The pointer form of any_cast returns null on a type mismatch instead of throwing, so the types
  // can be tried in turn. The match is exact: a single int or a vector of double is not accepted.
  if (const auto* ints = std::any_cast<std::vector<int>>(&value)) {
    return std::vector<float>(ints->begin(), ints->end());
  }
  if (const auto* floats = std::any_cast<std::vector<float>>(&value)) return *floats;
  TARQ_FATAL() << "I cannot transform this tarq::any to float.";
  return {};
}

const std::string get_md5_of_buffer(const void* buf, size_t size) {
  platform::os::Md5Digest digest;
  std::string hex;
  return platform::os::md5_hex_of_buffer(digest, hex, static_cast<const char*>(buf), size);
}

const std::string get_md5_of_file(const std::string& file_path) {
  std::ifstream file(file_path, std::ios::binary);
  CHECK(!file.fail()) << file_path << " doesn't exist.";
  constexpr size_t kBlock = 1024;
  auto block = std::make_unique<char[]>(kBlock);
  platform::os::Md5Digest digest;
  while (file.read(block.get(), kBlock)) digest.update(block.get(), kBlock);
  // The read that hits the end of the file fails but leaves its bytes in the block. A file of 2500
  // bytes gives two full blocks in the loop and 452 bytes here.
  digest.update(block.get(), static_cast<size_t>(file.gcount()));
  file.close();
  return digest.final_hex();
}

const std::string get_lib_name() { return std::string("tarq") + "." + "3.5.0"; }

const std::string get_lib_id() { return TARQ_GIT_REVISION; }

// The group goes after a leading double underscore, so that the name still starts with it: "__x"
// with prefix "p" becomes "__(p)x", and "x" becomes "(p)x". A prefix added later lands in front of
// earlier ones.
void add_prefix_helper(std::string& name, const std::string& prefix) {
  const std::string group = "(" + prefix + ")";
  name.insert(name.find("__") == 0 ? 2 : 0, group);
}

void add_suffix_helper(std::string& name, const std::string& suffix) { name += "(" + suffix + ")"; }

// Returns the text of each bracketed group, then the name without those groups as the last entry.
// "(a)x(b)" gives "a", "b", "x". A nested group comes before the one around it: "(a(b))x" gives
// "b", "a", "x".
std::vector<std::string> extract_xfix(const std::string& name) {
  std::vector<std::string> groups;
  std::string s = name;
  // Positions in s of the open brackets not yet matched, innermost last. Erasing a group leaves
  // the earlier positions valid, because they lie to its left.
  std::vector<size_t> opens;
  if (size_t first = s.find('('); first != std::string::npos) opens.push_back(first);
  while (!opens.empty()) {
    const size_t t = opens.back();
    const size_t c = s.find(')', t + 1);
    // An open bracket with no closing one ends the search, and the rest stays in the last entry:
    // "(a" gives just "(a".
    if (c == std::string::npos) break;
    const size_t o = s.find('(', t + 1);
    // Another bracket opens before this one closes, so the inner group must be taken out first.
    if (o != std::string::npos && o < c) {
      opens.push_back(o);
      continue;
    }
    groups.push_back(s.substr(t + 1, c - t - 1));
    s.erase(t, c - t + 1);
    opens.pop_back();
    // Inside an outer group the search resumes just after its bracket; otherwise it starts again
    // from the front of the shortened text.
    const size_t from = opens.empty() ? 0 : opens.back() + 1;
    if (size_t next = s.find('(', from); next != std::string::npos) opens.push_back(next);
  }
  groups.push_back(s);
  return groups;
}

// The list always has a last entry, so back() is valid even for an empty name.
std::string remove_xfix(const std::string& name) { return extract_xfix(name).back(); }

namespace internal {

// Halves go up, towards positive infinity: 2.5 gives 3 and -2.5 gives -2. roundf alone would take
// -2.5 to -3, hence the separate case for negative halves.
float kvu_round_float(const float& data) {
  if (data < 0 && data - std::floor(data) == 0.5f) return std::ceil(data);
  return std::roundf(data);
}

float py3_round_float(const float& data) {
  // Half to even from the value alone: a rounding through the thread's mode (set and put
  // back around nearbyint) is free to be moved across the mode change by the compiler,
  // and clang does. A half x goes to 2 round(x / 2), both steps exact.
  if (std::fabs(data - std::trunc(data)) == 0.5f) return 2.0f * std::round(data / 2.0f);
  return std::round(data);
}

}  // namespace internal

// The modes differ only on halves. For 2.5 they give 3, 3 and 2 in the order tested here, and for
// -2.5 they give -3, -2 and -2.
float xround(const float& data, const std::string& round_mode) {
  if (round_mode == "STD_ROUND") return std::roundf(data);
  if (round_mode == "KVU_ROUND") return internal::kvu_round_float(data);
  if (round_mode == "PY3_ROUND") return internal::py3_round_float(data);
  TARQ_FATAL() << round_mode << " is not supported by tarq now, if you require this mode, please contact us.";
  return data;
}

namespace {

// An absent mask reads as one with no bit set.
int int_attr_or_zero(const Op* op, const std::string& key) { return op->has_attr(key) ? op->get_attr<int>(key) : 0; }

bool bit(std::uint32_t mask, int i) { return ((mask >> i) & 1u) != 0; }

// The slicing attributes come from graph files: refuse lists that do not reach the
// position being read.
void check_entry(const Op* op, const char* attr, const std::vector<int>& values, int position, int rank) {
  TARQ_CHECK_TEXT(position < static_cast<int>(values.size()), "position < attr.size()")
      << op->to_string(",", "{", "}") << "'s attribute " << attr << " has " << values.size()
      << " entries, but position " << position << " of its " << rank << "-dimensional input needs one.";
}

}  // namespace

// Resolves the bounds of one dimension to positions that can be walked directly. Negative bounds
// count from the end, then both are clamped; a masked bound becomes the extreme on its side. With
// dim 5, step -1 and both masked, start is 4, stop is -1 and count is 5.
SliceAxis slice_axis(int begin, int end, int step, int dim, bool begin_masked, bool end_masked) {
  // A backward walk ends before element 0, so its range is -1 to dim - 1 instead of 0 to dim.
  const std::int64_t low = step > 0 ? 0 : -1;
  const std::int64_t high = step > 0 ? dim : std::int64_t{dim} - 1;
  auto canonical = [&](int x, bool masked, bool is_begin) -> int {
    if (masked) return static_cast<int>(is_begin == (step > 0) ? low : high);
    // Widened to 64 bits so that adding or clamping cannot overflow an int.
    const std::int64_t counted = x < 0 ? std::int64_t{x} + dim : x;
    return static_cast<int>(std::clamp(counted, low, high));
  };
  SliceAxis axis;
  axis.start = canonical(begin, begin_masked, true);
  axis.stop = canonical(end, end_masked, false);
  axis.step = step;
  axis.count = slice_count(axis.start, axis.stop, step);
  return axis;
}

// Rounds the length up to whole steps: 0 to 5 by 2 gives 3, and so does 4 to -1 by -2. A zero
// step, an empty range or a step pointing away from stop gives 0.
std::int64_t slice_count(std::int64_t start, std::int64_t stop, std::int64_t step) {
  const std::int64_t length = stop - start;
  if (step == 0 || length == 0 || (length < 0) != (step < 0)) return 0;
  return length / step + (length % step != 0 ? 1 : 0);
}

// Fills begin, end and strides in place, indexed by input dimension, and appends to output_shape
// without clearing it.
void validate_strided_slice(const Op* op, std::vector<int>& begin, std::vector<int>& end, std::vector<int>& strides,
                            std::vector<int>& output_shape) {
  const std::vector<int> dims = op->get_input_tensor("input", 0)->get_shape();
  const int rank = static_cast<int>(dims.size());
  const auto begin_attr = op->get_attr<std::vector<int>>("begin");
  const auto end_attr = op->get_attr<std::vector<int>>("end");
  const auto strides_attr = op->get_attr<std::vector<int>>("strides");
  // An empty list means not given: the caller's entries then stay in place except where an
  // ellipsis covers them, and bounds are resolved only when both lists are given.
  const bool begin_given = !begin_attr.empty();
  const bool end_given = !end_attr.empty();
  const auto begin_mask = static_cast<std::uint32_t>(int_attr_or_zero(op, "begin_mask"));
  const auto end_mask = static_cast<std::uint32_t>(int_attr_or_zero(op, "end_mask"));
  auto ellipsis_mask = static_cast<std::uint32_t>(int_attr_or_zero(op, "ellipsis_mask"));
  const auto new_axis_mask = static_cast<std::uint32_t>(int_attr_or_zero(op, "new_axis_mask"));
  const auto shrink_axis_mask = static_cast<std::uint32_t>(int_attr_or_zero(op, "shrink_axis_mask"));

  // The masks hold one bit per position, and one more for an implicit ellipsis.
  TARQ_CHECK_TEXT(rank < 32, "rank < 32") << op->to_string(",", "{", "}") << "'s input has " << rank
                                          << " dimensions; strided slices support fewer than 32.";
  TARQ_CHECK_TEXT(begin.size() >= dims.size() && end.size() >= dims.size() && strides.size() >= dims.size(),
                  "begin.size() >= rank && end.size() >= rank && strides.size() >= rank")
      << "the begin, end and strides vectors must be sized to the input rank " << rank << ".";

  const bool sizes_ok = (!begin_given || (begin_attr.size() == strides_attr.size() && begin_attr.size() < 32)) &&
                        (!end_given || end_attr.size() == strides_attr.size());
  if (!sizes_ok) {
    if (!begin_given || !end_given) {
      TARQ_FATAL() << "Expected begin, end, and strides to be 1D equal size tensors, "
                   << "but got shape " << to_string(strides_attr, ",", "{", "}") << " for strides.";
    } else {
      TARQ_FATAL() << "Expected begin, end, and strides to be 1D equal size tensors, "
                   << "but got shapes " << to_string(begin_attr, ",", "{", "}") << ", "
                   << to_string(end_attr, ",", "{", "}") << ", and " << to_string(strides_attr, ",", "{", "}")
                   << " instead.";
    }
  }
  if (std::popcount(ellipsis_mask) > 1) TARQ_FATAL() << "Multiple ellipses in slice spec not allowed";

  // A position indexes the attribute lists and masks, while k below indexes input dimensions. The
  // two drift apart at an ellipsis or a new axis.
  int positions = rank;
  int new_axes_after_ellipsis = 0;
  int first_ellipsis = -1;
  for (int i = 0; i < rank; ++i) {
    if (first_ellipsis < 0 && bit(ellipsis_mask, i)) {
      first_ellipsis = i;
    } else if (first_ellipsis >= 0 && bit(new_axis_mask, i)) {
      ++new_axes_after_ellipsis;
    }
  }
  // With no ellipsis written, one is placed after the last position to take up input dimensions
  // left over when new axes use positions.
  if (first_ellipsis < 0) {
    ellipsis_mask |= 1u << rank;
    positions = rank + 1;
  }

  // The dense masks are the begin, end and shrink masks moved from positions to input dimensions.
  // In gather, an entry of 0 or more names an input dimension, -2 a new axis of size 1 and -1 a
  // dimension dropped from the output.
  std::uint32_t dense_begin = 0, dense_end = 0, dense_shrink = 0;
  std::vector<int> gather;
  int k = 0;
  for (int i = 0; i < positions; ++i) {
    if (bit(ellipsis_mask, i)) {
      // The ellipsis runs up to dimension m, leaving enough for the later positions; new axes
      // after it consume none, so they are added back. With rank 3, the ellipsis at 0 and a new
      // axis at 1, m is 3 - 3 + 1 + 1 = 2: dimensions 0 and 1 are covered and position 2 reads
      // dimension 2.
      const int m = std::min(rank - (positions - i) + 1 + new_axes_after_ellipsis, rank);
      for (; k < m; ++k) {
        begin[k] = end[k] = 0;
        strides[k] = 1;
        dense_begin |= 1u << k;
        dense_end |= 1u << k;
        gather.push_back(k);
      }
    } else if (bit(new_axis_mask, i)) {
      // Tested before the shrink mask, so a new axis wins when both bits are set. Its begin, end
      // and stride entries are ignored and k does not move.
      gather.push_back(-2);
    } else {
      if (k == static_cast<int>(begin.size())) {
        TARQ_FATAL() << "Index out of range using input dim " << k << "; input has only " << rank << " dims";
      }
      if (begin_given) {
        check_entry(op, "begin", begin_attr, i, rank);
        begin[k] = begin_attr[i];
      }
      if (end_given) {
        check_entry(op, "end", end_attr, i, rank);
        end[k] = end_attr[i];
      }
      check_entry(op, "strides", strides_attr, i, rank);
      strides[k] = strides_attr[i];
      if (bit(begin_mask, i)) dense_begin |= 1u << k;
      if (bit(end_mask, i)) dense_end |= 1u << k;
      if (bit(shrink_axis_mask, i)) {
        gather.push_back(-1);
        dense_shrink |= 1u << k;
      } else {
        gather.push_back(k);
      }
      ++k;
    }
  }

  // Output size by input dimension; -1 stays where the size cannot be worked out.
  std::vector<int> processing(rank, -1);
  for (int i = 0; i < rank; ++i) {
    const int s = strides[i];
    const int d = dims[i];
    const bool shrink = bit(dense_shrink, i);
    if (s == 0) TARQ_FATAL() << op->to_string(",", "{", "}") << "'s strides[" << i << "] must be non-zero";
    // With an unspecified dimension the bounds stay unresolved, but a shrunk axis still has size
    // 1.
    if (d == -1) {
      processing[i] = shrink ? 1 : -1;
      continue;
    }
    if (shrink && s <= 0) TARQ_FATAL() << "only stride 1 allowed on non-range indexing.";
    if (begin_given && end_given) {
      if (shrink) {
        int b = begin[i];
        // For a dimension of 5, index -1 becomes 4 and end becomes 5.
        if (b < 0) b += d;
        begin[i] = b;
        end[i] = b + 1;
        if (b < 0 || b >= d) TARQ_FATAL() << "slice index " << b << " of dimension " << i << " out of bounds.";
        processing[i] = 1;
      } else {
        const SliceAxis axis = slice_axis(begin[i], end[i], s, d, bit(dense_begin, i), bit(dense_end, i));
        // These are resolved positions: with a negative stride, an end of -1 means just before
        // element 0 and must not be counted from the end again.
        begin[i] = axis.start;
        end[i] = axis.stop;
        processing[i] = static_cast<int>(axis.count);
      }
    } else if (shrink) {
      processing[i] = 1;
    } else if (bit(dense_begin, i) && bit(dense_end, i)) {
      // The whole dimension, walked from the end the step starts at.
      processing[i] = static_cast<int>(slice_count(0, s > 0 ? d : -static_cast<std::int64_t>(d), s));
    }
  }

  // Runs in position order, so new axes land where the slice put them; an entry of -1 adds
  // nothing.
  for (int g : gather) {
    if (g >= 0) {
      output_shape.push_back(processing[g]);
    } else if (g == -2) {
      output_shape.push_back(1);
    }
  }
}

}  // namespace tarq
