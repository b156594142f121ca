/*
 * Moves the pixels of one image between the spatial axes and the channels, with a permutation of
 * whole rows before the move in one direction and after it in the other. The constructor refuses
 * shapes that do not fit the scale and sizes two working buffers. read() must bind the data
 * pointers before calculate(), which picks the direction. Both directions go through the same
 * working buffers, so one object cannot serve two runs at once. The fix-point variant lets the
 * move finish and then rescales the output.
 */
#include "op/reorg.h"

#include <glog/logging.h>

#include <algorithm>

#include "cpu_helper.h"
#include "fix_rescale.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// The extents of a relation that does not hold, for the fatal line.
void check_relation(bool holds, const std::string& condition, std::int64_t left, std::int64_t right) {
  if (!holds) check_failed(condition, ", " + std::to_string(left) + " != " + std::to_string(right));
}

}  // namespace

namespace {

// A row's group: its first row, the row's offset in it and q, the group's rows over s
// (s, or fewer in a last, incomplete group).
struct RowGroup {
  std::int64_t base;
  std::int64_t offset;
  std::int64_t q;
};

// Needs 0 <= y < rows and rows a multiple of s; otherwise a last group shorter than s would give q
// = 0, and the callers divide by q. With s = 2 and rows = 6, row 5 has base 4, offset 1 and q =
// min(4, 2) / 2 = 1.
RowGroup row_group(std::int64_t y, std::int64_t rows, std::int64_t s) {
  const std::int64_t group = s * s;
  const std::int64_t base = y - y % group;
  return {base, y - base, std::min(group, rows - base) / s};
}

}  // namespace

// With s = 3 and rows = 6 there is one incomplete group with q = 2, and rows 0 to 5 go to 0, 3, 1,
// 4, 2, 5. Row 3, for instance, goes to (3 % 2) * 3 + 3 / 2 = 4.
std::int64_t reorg_row(std::int64_t y, std::int64_t rows, std::int64_t s) {
  const RowGroup g = row_group(y, rows, s);
  return g.base + (g.offset % g.q) * s + g.offset / g.q;
}

// Swaps the roles of s and q. A row never leaves its group, so base and q come out the same as on
// the way there: in the example above, row 4 returns to (4 % 3) * 2 + 4 / 3 = 3.
std::int64_t reorg_row_inverse(std::int64_t y, std::int64_t rows, std::int64_t s) {
  const RowGroup g = row_group(y, rows, s);
  return g.base + (g.offset % s) * g.q + g.offset / s;
}

template <typename T>
Reorg<T>::Reorg(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  fmap_i_ = FMap_t(feature_map_dims(find_input_tensor(op, kInput, 0), "tarq_tensor_i"));
  fmap_o_ = FMap_t(feature_map_dims(op->get_output_tensor(), "tarq_tensor_o"));
  const int scale = get_op_attr<int>(op, "scale");
  scale_.h = scale;
  scale_.w = scale;
  scale_.d = 1;
  reverse_ = get_op_attr<bool>(op, "reverse");
  // Has to precede the relations below, whose modulo and division by s would fail for a scale of
  // 0.
  if (scale < 1) check_failed("scale_.h >= 1", ", " + std::to_string(scale) + " < 1");
  // The movement handles the first image only; its working copies are one image.
  if (fmap_i_.n != 1) check_failed("fmap_i_.n == 1", ", " + std::to_string(fmap_i_.n) + " != 1");
  // Widened to 64 bits, so that products such as i.c * s * s are not computed in int.
  const std::int64_t s = scale;
  const FMap_t& i = fmap_i_;
  const FMap_t& o = fmap_o_;
  if (!reverse_) {
    check_relation(i.h % s == 0, "fmap_i_.h % scale_.h == 0", i.h % s, 0);
    check_relation(i.w % s == 0, "fmap_i_.w % scale_.w == 0", i.w % s, 0);
    // For example, scale 2 takes a 26 x 26 x 64 input to 13 x 13 x 256.
    check_relation(o.h == i.h / s, "fmap_o_.h == fmap_i_.h / scale_.h", o.h, i.h / s);
    check_relation(o.w == i.w / s, "fmap_o_.w == fmap_i_.w / scale_.w", o.w, i.w / s);
    check_relation(o.c == i.c * s * s, "fmap_o_.c == fmap_i_.c * scale_.h * scale_.w", o.c, i.c * s * s);
  } else {
    check_relation(o.h == i.h * s, "fmap_o_.h == fmap_i_.h * scale_.h", o.h, i.h * s);
    check_relation(o.w == i.w * s, "fmap_o_.w == fmap_i_.w * scale_.w", o.w, i.w * s);
    check_relation(i.c == o.c * s * s, "fmap_i_.c == fmap_o_.c * scale_.h * scale_.w", i.c, o.c * s * s);
  }
  check_input_word_size(inputs_, kInput, sizeof(T));
  // Sized once from the checked shapes and reused by each run.
  data_in_tmp_.assign(static_cast<std::size_t>(i.n * i.h * i.w * i.c), T{});
  data_out_tmp_.assign(static_cast<std::size_t>(o.n * o.h * o.w * o.c), T{});
}

template <typename T>
void Reorg<T>::check_param() {
  CHECK(inputs_.size() == 1) << ", Err: inputs size is " << inputs_.size();
  CHECK(fmap_i_.n == 1) << ", " << fmap_i_.n << " != 1";
}

template <typename T>
void Reorg<T>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, kInput), 0);
  const std::uint64_t img_data_num = input->data_num();
  CHECK(img_data_num == data_in_tmp_.size()) << ", " << img_data_num << " > " << data_in_tmp_.size();
  data_in_ptr_ = input->template data_as<const T>();
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void Reorg<T>::forward() {
  const std::int64_t H = fmap_i_.h, W = fmap_i_.w, C = fmap_i_.c;
  const std::int64_t OW = fmap_o_.w, OC = fmap_o_.c;
  const std::int64_t s = scale_.h;
  const std::int64_t row = W * C;
  // In NHWC order a row is one contiguous run of W * C elements, so the regrouping copies rows
  // whole.
  for (std::int64_t y = 0; y < H; ++y)
    std::copy(data_in_ptr_ + y * row, data_in_ptr_ + (y + 1) * row, data_in_tmp_.begin() + reorg_row(y, H, s) * row);
  // With s = 2 and C = 3, pixel (3, 4) has hb = 2, dy = 1, wb = 4, dx = 0: it lands in output
  // pixel (1, 2) at channels (1 * 2 + 0) * 3 = 6 to 8.
  for (std::int64_t hb = 0; hb < H; hb += s)
    for (std::int64_t wb = 0; wb < W; wb += s)
      for (std::int64_t dy = 0; dy < s; ++dy)
        for (std::int64_t dx = 0; dx < scale_.w; ++dx)
          for (std::int64_t c = 0; c < C; ++c)
            data_out_tmp_[static_cast<std::size_t>(((hb / s) * OW + wb / s) * OC + (dy * s + dx) * C + c)] =
                data_in_tmp_[static_cast<std::size_t>(((hb + dy) * W + wb + dx) * C + c)];
  // The output is first written here, after the whole input has been read.
  std::copy(data_out_tmp_.begin(), data_out_tmp_.end(), data_out_ptr_);
}

template <typename T>
void Reorg<T>::backward() {
  const std::int64_t H = fmap_i_.h, W = fmap_i_.w, C = fmap_i_.c;
  const std::int64_t OH = fmap_o_.h, OW = fmap_o_.w, OC = fmap_o_.c;
  const std::int64_t s = scale_.h;
  std::copy(data_in_ptr_, data_in_ptr_ + data_in_tmp_.size(), data_in_tmp_.begin());
  // Mirrors forward(): with s = 2 and OC = 3, channels 6 to 8 of input pixel (1, 2) go back to
  // output pixel (3, 4).
  for (std::int64_t iy = 0; iy < H; ++iy)
    for (std::int64_t ix = 0; ix < W; ++ix)
      for (std::int64_t dy = 0; dy < s; ++dy)
        for (std::int64_t dx = 0; dx < scale_.w; ++dx)
          for (std::int64_t c = 0; c < OC; ++c)
            data_out_tmp_[static_cast<std::size_t>(((iy * s + dy) * OW + ix * s + dx) * OC + c)] =
                data_in_tmp_[static_cast<std::size_t>((iy * W + ix) * C + (dy * s + dx) * OC + c)];
  const std::int64_t row = OW * OC;
  // The rows are put back last, and grouped by OH: the permutation belongs to the taller side,
  // which is the input in forward() and the output here.
  for (std::int64_t oy = 0; oy < OH; ++oy)
    std::copy(data_out_tmp_.begin() + oy * row, data_out_tmp_.begin() + (oy + 1) * row,
              data_out_ptr_ + reorg_row_inverse(oy, OH, s) * row);
}

template <typename T>
void Reorg<T>::calculate() {
  if (reverse_)
    backward();
  else
    forward();
}

template <typename T>
ReorgFix<T>::ReorgFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : Reorg<T>(subgraph, op, std::move(inputs), output) {
  fix_point_i_ = find_input_tensor(op, kInput, 0)->template get_attr<int>("fix_point");
  fix_point_o_ = op->get_output_tensor()->template get_attr<int>("fix_point");
  // Output minus input: fix points 6 in and 4 out give a shift of -2.
  shift_ = fix_point_o_ - fix_point_i_;
}

template <typename T>
void ReorgFix<T>::calculate() {
  // The move must come first, since the rescaling works on the values it leaves in the output
  // buffer.
  Reorg<T>::calculate();
  fix_rescale_all(this->data_out_ptr_, this->fmap_o_.num(), shift_, this->round_mode_, this->data_min_,
                  this->data_max_);
}

template class Reorg<int>;
template class Reorg<float>;
template class Reorg<double>;
template class ReorgFix<int>;
template class ReorgFix<float>;
template class ReorgFix<double>;

}  // namespace wesk::cpu
