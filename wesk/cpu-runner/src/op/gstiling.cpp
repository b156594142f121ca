/*
 * Rearranges elements between spatial blocks and channels without changing them. The constructor
 * reads the direction and stride and checks the shapes, which the index arithmetic in calculate()
 * depends on. read() must bind the buffers before calculate(), which walks the input in memory
 * order and computes where each element lands.
 */
#include "op/gstiling.h"

#include <glog/logging.h>

#include <cstdint>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
const std::vector<std::string> GSTiling<T>::arg_names_ = {"input"};

template <typename T>
GSTiling<T>::GSTiling(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  fmap_i_ = FMap_t(feature_map_dims(find_input_tensor(op, arg_names_[0], 0), "tarq_tensor_i"));
  fmap_o_ = FMap_t(feature_map_dims(op->get_output_tensor(), "tarq_tensor_o"));
  reverse_ = get_op_attr<bool>(op, "reverse");
  const int stride = get_op_attr<int>(op, "stride");
  // The stride is a divisor in the shape checks and in calculate(), so zero must be stopped before
  // either.
  if (stride < 1) check_failed("stride_.h >= 1", ", " + std::to_string(stride) + " < 1");
  stride_.h = stride;
  stride_.w = stride;
  stride_.d = 1;
  // calculate relies on these relations; a normal run never calls check_param.
  check_shapes();
  check_input_word_size(inputs_, arg_names_[0], sizeof(T));
}

template <typename T>
void GSTiling<T>::check_shapes() const {
  // Widened before multiplying, so that a large stride cannot overflow int.
  const std::int64_t stride_sq = static_cast<std::int64_t>(stride_.h) * stride_.w;
  if (reverse_) {
    CHECK(fmap_o_.n == fmap_i_.n);
    CHECK(fmap_o_.h == fmap_i_.h * stride_.h);
    CHECK(fmap_o_.w == fmap_i_.w * stride_.w);
    CHECK(fmap_o_.c == fmap_i_.c / stride_sq);
    // The quotient check alone is not enough: with stride 2, 10 channels divide to 2 and would
    // drop two channels per pixel.
    CHECK(fmap_i_.c % stride_sq == 0);
  } else {
    CHECK(fmap_o_.n == fmap_i_.n);
    CHECK(fmap_o_.h == fmap_i_.h / stride_.h);
    CHECK(fmap_o_.w == fmap_i_.w / stride_.w);
    CHECK(fmap_o_.c == fmap_i_.c * stride_sq);
    // A remainder would put the last rows outside the output: h = 5 with stride 2 allows 2 output
    // rows, yet row 4 maps to output row 2.
    CHECK(fmap_i_.h % stride_.h == 0);
    CHECK(fmap_i_.w % stride_.w == 0);
  }
  // Both maps are walked with one depth index.
  if (fmap_o_.d != fmap_i_.d)
    check_failed("fmap_o_.d == fmap_i_.d", ", " + std::to_string(fmap_o_.d) + " != " + std::to_string(fmap_i_.d));
}

template <typename T>
void GSTiling<T>::check_param() {
  CHECK(inputs_.size() == 1);
  check_shapes();
}

template <typename T>
void GSTiling<T>::read() {
  data_in_ptr_ = bind_input<T>(inputs_, arg_names_[0], fmap_i_.num());
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void GSTiling<T>::calculate() {
  const FMap_t& I = fmap_i_;
  const FMap_t& O = fmap_o_;
  // Shapes count fewer than 2^31 elements (checked), so the coordinates fit 32 bits.
  const int sh = stride_.h;
  const int sw = stride_.w;
  const int ic = static_cast<int>(I.c);
  const int oc_num = static_cast<int>(O.c);
  // Advances once per innermost step; as the loops follow the n, d, h, w, c memory order, it stays
  // the flat input index.
  std::int64_t s = 0;
  for (std::int64_t n = 0; n < I.n; ++n)
    for (std::int64_t d = 0; d < I.d; ++d)
      for (int h = 0; h < static_cast<int>(I.h); ++h)
        for (int w = 0; w < static_cast<int>(I.w); ++w)
          for (int c = 0; c < ic; ++c, ++s) {
            int oh, ow, oc;
            if (!reverse_) {
              oh = h / sh;
              ow = w / sw;
              // With stride 2 and 3 input channels, h = 1, w = 2, c = 1 lands at row 0, column 1,
              // channel (1 * 2 + 0) * 3 + 1 = 7.
              oc = ((h % sh) * sw + (w % sw)) * ic + c;
            } else {
              // b is the pixel's position within its block, counted row by row. Undoing the
              // example above, c = 7 with 3 output channels gives b = 2, so row 0 * 2 + 1 = 1,
              // column 1 * 2 + 0 = 2 and channel 1.
              const int b = c / oc_num;
              oh = h * sh + b / sw;
              ow = w * sw + (b % sw);
              oc = c % oc_num;
            }
            // n and O.d are 64-bit, which keeps the whole flat index in 64 bits.
            const std::int64_t t = (((n * O.d + d) * O.h + oh) * O.w + ow) * O.c + oc;
            data_out_ptr_[t] = data_in_ptr_[s];
          }
}

template class GSTiling<int>;
template class GSTiling<float>;
template class GSTiling<double>;

}  // namespace wesk::cpu
