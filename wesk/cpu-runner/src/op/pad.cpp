/*
 * Builds a padded output by recursing over the dims, outermost first, with element offsets into
 * input and output carried down to contiguous rows. The constructor settles the mode, the fill and
 * every shape and padding rule, so the recursion does no bounds checks of its own. calculate must
 * bind the buffers through read before pad_dim touches them. CONSTANT mode fills whole border
 * slabs and descends only into the inner part, while the mirror modes descend for each output
 * position and map it back through mirror.
 */
#include "op/pad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cpu_helper.h"
#include "cpu_types.h"
#include "op/strided_walk.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// Tensors of any rank.
constexpr size_t kAnyRank = std::numeric_limits<size_t>::max();

// A float fill stored as T; for int truncated toward zero and saturated (NaN gives 0).
template <typename T>
T fill_from_float(float value) {
  if constexpr (std::is_same_v<T, int>) {
    if (std::isnan(value)) return 0;
    // The limits are compared in double, which holds both int bounds exactly, because casting an
    // out-of-range value to int is undefined. So 2.9 gives 2, -2.9 gives -2 and 3e9 gives
    // 2147483647.
    const double t = std::trunc(static_cast<double>(value));
    if (t <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (t >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(t);
  } else {
    return static_cast<T>(value);
  }
}

}  // namespace

template <typename T>
Pad<T>::Pad(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  op_type_ = op->get_type();
  o_shape_ = output_shape_at_most(op, kAnyRank);
  o_tail_count_ = tail_counts(o_shape_);
  i_shape_ = input_shape_at_most(op, kInput, 0, kAnyRank);
  i_tail_count_ = tail_counts(i_shape_);
  mode_ = get_op_attr<std::string>(op, "mode");
  const bool fix = op_type_ == "pad-fix" || op_type_ == "qlinear-pad";
  if (op_type_ == "pad")
    constant_values_ = get_op_attr<std::vector<float>>(op, "constant_values");
  else if (fix)
    constant_values_fix_ = get_op_attr<std::vector<char>>(op, "constant_values");
  paddings_ = get_op_attr<std::vector<int>>(op, "paddings");

  constant_ = mode_ == "CONSTANT";
  symmetric_ = mode_ == "SYMMETRIC";
  if (!constant_ && !symmetric_ && mode_ != "REFLECT")
    check_failed("mode_ == CONSTANT || mode_ == REFLECT || mode_ == SYMMETRIC", ", Err: mode " + mode_);
  const size_t n = i_shape_.size();
  if (n < 1) check_failed("i_shape_.size() >= 1", ", 0 < 1");
  check_list_size(paddings_, 2 * n, "paddings_");
  for (size_t k = 0; k < 2 * n; ++k)
    if (paddings_[k] < 0)
      check_failed("paddings_[i] >= 0", ", Err: paddings_[" + std::to_string(k) + "] = " + std::to_string(paddings_[k]));
  bool padded = o_shape_.size() == n;
  // The rank test comes first so that o_shape_[k] exists for each k, and the 64-bit cast keeps
  // large paddings from overflowing the sum. An extent of 3 with paddings 1 and 2 requires an
  // output extent of 6.
  for (size_t k = 0; padded && k < n; ++k)
    padded = static_cast<std::int64_t>(paddings_[2 * k]) + i_shape_[k] + paddings_[2 * k + 1] == o_shape_[k];
  if (!padded)
    check_failed("o_shape_ == padded i_shape_", ", Err: [" + vec_to_string(o_shape_, ", ") + "] from [" +
                                                    vec_to_string(i_shape_, ", ") + "] by [" +
                                                    vec_to_string(paddings_, ", ") + "]");
  for (size_t i = 0; i < n; ++i) {
    // These bounds keep mirror inside [0, d). For d = 3, SYMMETRIC allows 3 positions per side
    // because the edge is repeated, REFLECT only 2. An empty dim therefore fails REFLECT even with
    // zero padding.
    const int before = paddings_[2 * i], after = paddings_[2 * i + 1], d = i_shape_[i];
    if (symmetric_ && !(before <= d && after <= d))
      check_failed("paddings_[2 * i] <= i_shape_[i] && paddings_[2 * i + 1] <= i_shape_[i]", "");
    if (mode_ == "REFLECT" && !(before <= d - 1 && after <= d - 1))
      check_failed("paddings_[2 * i] <= i_shape_[i] - 1 && paddings_[2 * i + 1] <= i_shape_[i] - 1", "");
  }
  if (constant_) {
    if (fix) {
      check_list_size(constant_values_fix_, 4, "constant_values_fix_");
      std::uint32_t word = 0;
      // Starts from the most significant byte, index 3. The unsigned cast stops a negative char
      // from sign-extending over the other bytes: FE FF FF FF gives -2.
      for (int b = 3; b >= 0; --b)
        word = (word << 8) | static_cast<unsigned char>(constant_values_fix_[static_cast<size_t>(b)]);
      fill_ = static_cast<T>(static_cast<std::int32_t>(word));
    } else {
      check_list_size(constant_values_, 1, "constant_values_");
      fill_ = fill_from_float<T>(constant_values_[0]);
    }
  }
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void Pad<T>::read() {
  data_in_ptr_ = bind_input<T>(inputs_, kInput, i_tail_count_[0]);
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
std::int64_t Pad<T>::mirror(size_t k, std::int64_t x) const {
  const std::int64_t p = paddings_[2 * k], d = i_shape_[k];
  // With d = 4 and p = 2, outputs 0, 1 and 6 read inputs 2, 1 and 2 in REFLECT mode, but 1, 0 and
  // 3 in SYMMETRIC mode; outputs 2 to 5 read 0 to 3 in both.
  if (x < p) return symmetric_ ? p - 1 - x : p - x;
  if (x <= d - 1 + p) return x - p;
  return symmetric_ ? 2 * d + p - 1 - x : 2 * d + p - 2 - x;
}

template <typename T>
void Pad<T>::pad_dim(size_t k, std::int64_t src, std::int64_t dst) const {
  const size_t last = o_shape_.size() - 1;
  const std::int64_t p = paddings_[2 * k], d = i_shape_[k], o = o_shape_[k];
  const std::int64_t o_step = o_tail_count_[k + 1], i_step = i_tail_count_[k + 1];
  T* out = data_out_ptr_ + dst;
  if (constant_) {
    // Border slabs take the fill, the d inner positions come from the input.
    std::fill(out, out + p * o_step, fill_);
    // Each slab covers all inner dims at once, so deeper levels never revisit it. When d is 0 the
    // two fills together cover the whole output.
    std::fill(out + (p + d) * o_step, out + o * o_step, fill_);
    if (k == last) {
      // The step of the last dim is 1, so p is already an element offset. The guard skips memcpy
      // for an empty input, whose pointer need not be valid.
      if (d > 0) std::memcpy(out + p, data_in_ptr_ + src, static_cast<size_t>(d) * sizeof(T));
    } else {
      for (std::int64_t x = 0; x < d; ++x) pad_dim(k + 1, src + x * i_step, dst + (p + x) * o_step);
    }
    return;
  }
  if (k == last) {
    const T* in = data_in_ptr_ + src;
    for (std::int64_t x = 0; x < o; ++x) out[x] = in[mirror(k, x)];
  } else {
    // Border positions are also rebuilt from the input rather than copied from finished output, so
    // the order of the positions does not matter.
    for (std::int64_t x = 0; x < o; ++x) pad_dim(k + 1, src + mirror(k, x) * i_step, dst + x * o_step);
  }
}

template <typename T>
void Pad<T>::calculate() {
  read();
  // An output with a zero extent has nothing to write, so the recursion is not entered.
  if (o_tail_count_[0] > 0) pad_dim(0, 0, 0);
}

template class Pad<int>;
template class Pad<float>;
template class Pad<double>;

}  // namespace wesk::cpu
