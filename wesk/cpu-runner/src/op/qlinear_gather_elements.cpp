/*
 * Picks input elements along one axis by an index tensor and writes them to the output unchanged.
 * The constructor settles axis and shapes, which leaves only the index values for calculate() to
 * test. read() binds the three data pointers and has to run before calculate(), which does not
 * call it.
 */
#include "op/qlinear_gather_elements.h"

#include <glog/logging.h>

#include <string>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const char* const kIndices = "indices";
constexpr int kMaxRank = 3;

Dimension first_of_arg(const tarq::Op* op, const std::string& arg) {
  return input_shapes_at_most(op, arg, kMaxRank).front();
}

// Extents as three, 1 for dims the shape lacks.
std::array<int, 3> extents3(const Dimension& d) {
  std::array<int, 3> e{1, 1, 1};
  // Needs at most three dims, which the rank limit passed with kMaxRank provides; [7, 5] becomes
  // {7, 5, 1}.
  for (int i = 0; i < d.ndims(); ++i) e[static_cast<size_t>(i)] = d.dim(i);
  return e;
}

// Row-major strides over the padded extents: [2, 3] counts as {2, 3, 1} and gives {3, 1, 1}.
std::array<std::int64_t, 3> strides3(const Dimension& d) {
  const std::array<int, 3> e = extents3(d);
  return {static_cast<std::int64_t>(e[1]) * e[2], e[2], 1};
}

}  // namespace

template <typename T>
QGather_Elements<T>::QGather_Elements(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                      CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      axis_(op->get_attr<int>("axis")),
      fmap_i_(first_of_arg(op, kInput)),
      fmap_indices_(first_of_arg(op, kIndices)),
      fmap_o_(output_shape_at_most(op, kMaxRank)) {
  // Tested against the real rank, not the padded three; a negative axis is not counted from the
  // end.
  if (axis_ < 0 || axis_ >= fmap_i_.ndims())
    check_failed("axis_ >= 0 && axis_ < fmap_i_.ndims()",
                 ", " + std::to_string(axis_) + " out of range for " + std::to_string(fmap_i_.ndims()) + " dims");
  // calculate() uses one offset for both tensors, which holds only if their shapes are equal.
  if (fmap_indices_.dims() != fmap_o_.dims())
    check_failed("fmap_indices_.dims() == fmap_o_.dims()", ", the indices must have the output's shape");
  const std::array<int, 3> in = extents3(fmap_i_);
  const std::array<int, 3> out = extents3(fmap_o_);
  for (int d = 0; d < kMaxRank; ++d) {
    if (d == axis_) continue;
    const size_t u = static_cast<size_t>(d);
    // Off the axis the output coordinate is reused for the input, so it may cover less but not
    // more. For input [4, 5] and axis 1, output [3, 9] passes and [5, 9] fails.
    if (out[u] > in[u])
      check_failed("fmap_o_.dim(" + std::to_string(d) + ") <= fmap_i_.dim(" + std::to_string(d) + ")",
                   ", " + std::to_string(out[u]) + " > " + std::to_string(in[u]));
  }
  // The input is bound directly as T, so its element width has to match; the indices go through
  // elements_as() instead.
  check_input_word_size(inputs_, kInput, sizeof(T));
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void QGather_Elements<T>::read() {
  input_data_ = bind_input<T>(inputs_, kInput, fmap_i_.count());
  const CPUTensorBuffer* indices = checked_at(checked_at(inputs_, kIndices), 0);
  check_buffer_elements(indices, fmap_indices_.count(), "indices buffer");
  indices_data_ = elements_as<T>(indices, find_input_tensor(tarq_op_, kIndices, 0)->get_data_type(),
                                 fmap_indices_.count(), indices_copy_);
  check_buffer_elements(output_, fmap_o_.count(), "output");
  output_data_ = output_->data_as<T>();
}

template <typename T>
void QGather_Elements<T>::calculate() {
  const std::array<int, 3> out = extents3(fmap_o_);
  const std::array<std::int64_t, 3> si = strides3(fmap_i_);
  const std::array<std::int64_t, 3> so = strides3(fmap_o_);
  const int extent = extents3(fmap_i_)[static_cast<size_t>(axis_)];
  for (int i = 0; i < out[0]; ++i)
    for (int j = 0; j < out[1]; ++j)
      for (int k = 0; k < out[2]; ++k) {
        const std::int64_t o = i * so[0] + j * so[1] + k;
        int idx;
        if constexpr (std::is_same_v<T, int>)
          idx = indices_data_[o];
        else
          idx = trunc_to_int32(static_cast<double>(indices_data_[o]));
        // An index past the extent could still hit the buffer but in the wrong row: with extent 3,
        // index 3 in row 0 of a two-dim input would read the start of row 1.
        if (idx < 0 || idx >= extent)
          check_failed("idx >= 0 && idx < extent",
                       ", index " + std::to_string(idx) + " out of range for extent " + std::to_string(extent));
        // For input [2, 3], axis 1 and index 2 stored at (1, 0), c becomes {1, 2, 0} and the
        // offset 1 * 3 + 2 * 1 + 0 = 5.
        std::array<std::int64_t, 3> c{i, j, k};
        c[static_cast<size_t>(axis_)] = idx;
        output_data_[o] = input_data_[c[0] * si[0] + c[1] * si[1] + c[2]];
      }
}

template class QGather_Elements<int>;
template class QGather_Elements<float>;
template class QGather_Elements<double>;

}  // namespace wesk::cpu
