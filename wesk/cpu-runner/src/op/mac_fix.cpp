/*
 * Computes a fixed-point multiply-add of three broadcast inputs, in0 * in2 + in1. The constructor
 * checks shapes and element types and derives the common fix point, read() checks the buffers and
 * stores their pointers, and calculate() uses input_offset() to find the matching element of each
 * input for every output element. read() must come first, since calculate() follows the stored
 * pointers unchecked.
 */
#include "op/mac_fix.h"

#include <glog/logging.h>

#include <cmath>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "cpu_util.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// The three "input" shapes: at least one tensor (the count check of every multi-input
// kernel), then exactly three, as the kernel reads three fix points and three buffers.
std::vector<Dimension> mac_input_shapes(const tarq::Op* op) {
  // Called from the constructor's initializer list, so a wrong input count is reported before the
  // body indexes tensors 0 to 2.
  std::vector<Dimension> shapes = input_shapes_at_most(op, kInput, 5);
  if (shapes.size() != 3) check_failed("input_num == 3", ", " + std::to_string(shapes.size()) + " != 3");
  return shapes;
}

int tensor_fix_point(const tarq::Tensor* tensor, const std::string& condition, const std::string& name) {
  // The condition and name serve only the message, which says which tensor lacks the attribute.
  if (!tensor->has_attr("fix_point")) check_failed(condition, "can't read fix_point of " + name);
  return tensor->get_attr<int>("fix_point");
}

}  // namespace

template <typename T>
MacFix<T>::MacFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(mac_input_shapes(op)),
      fmap_o_(output_shape_at_most(op, 5)) {
  const std::vector<const tarq::Tensor*> tensors = op->get_input_tensors(kInput);
  const std::string signature = class_signature("MacFix", {elem_of<T>()});
  for (size_t i = 0; i < tensors.size(); ++i)
    check_holds_elements(signature, "input " + std::to_string(i), elem_of<T>(), tensors[i]);
  fp_0_ = tensor_fix_point(tensors[0], "tensor_fp_0_->has_attr(\"fix_point\")", "input_0");
  fp_1_ = tensor_fix_point(tensors[1], "tensor_fp_1_->has_attr(\"fix_point\")", "input_1");
  fp_2_ = tensor_fix_point(tensors[2], "tensor_fp_2_->has_attr(\"fix_point\")", "input_2");
  // Taking the larger fix point keeps both exponents in calculate() at zero or above, so neither
  // term is scaled down before the sum. For fp_0 = 3, fp_2 = 4 and fp_1 = 5 it is 7: the product
  // is scaled by 1 and the addend by 4.
  fp_acc_ = std::max(fp_0_ + fp_2_, fp_1_);
  fp_o_ = tensor_fix_point(op->get_output_tensor(), "tensor_output->has_attr(\"fix_point\")", "tensor_output");
}

template <typename T>
MacFix<T>::~MacFix() = default;

template <typename T>
void MacFix<T>::print_param() {
  fmap_o_.to_string();
  for (const Dimension& d : fmap_i_) d.to_string();
}

template <typename T>
void MacFix<T>::read() {
  const std::vector<CPUTensorBuffer*>& buffers = checked_at(inputs_, std::string(kInput));
  for (size_t k = 0; k < 3; ++k) {
    const CPUTensorBuffer* buffer = checked_at(buffers, k);
    // Each buffer must hold the whole count of its own shape, because input_offset() can reach any
    // element of it.
    check_buffer_elements(buffer, fmap_i_[k].count(), "input buffer " + std::to_string(k));
    data_in_[k] = buffer->template data_as<const T>();
  }
  check_buffer_elements(output_, fmap_o_.count(), "output buffer");
  data_out_ = output_->data_as<T>();
}

template <typename T>
int MacFix<T>::input_offset(int i, const Dimension& d) const {
  const int rank_o = fmap_o_.ndims();
  // Number of leading output dims that the input lacks; they add nothing to the offset. For output
  // {2, 4} and an input of shape {2}, b is 1: element 7 has coordinates 1 and 3, the first is
  // skipped, and 3 % 2 gives offset 1.
  const int b = d.ndims() < rank_o ? rank_o - d.ndims() : 0;
  int offset = 0;
  for (int j = 0; j < rank_o; ++j) {
    const int coord = i / fmap_o_.strides()[j];
    i %= fmap_o_.strides()[j];
    const int k = j - b;
    // The modulo does the broadcasting: a dim of 1 turns every coordinate into 0.
    if (k >= 0 && k < d.ndims()) offset += d.strides()[k] * (coord % d.dim(k));
  }
  return offset;
}

template <typename T>
void MacFix<T>::calculate() {
  const double scale_product = std::pow(2.0, fp_acc_ - fp_0_ - fp_2_);
  const double scale_addend = std::pow(2.0, fp_acc_ - fp_1_);
  const double scale_out = std::pow(2.0, fp_o_ - fp_acc_);
  for (int i = 0; i < fmap_o_.count(); ++i) {
    const double x0 = static_cast<double>(data_in_[0][input_offset(i, fmap_i_[0])]);
    const double x1 = static_cast<double>(data_in_[1][input_offset(i, fmap_i_[1])]);
    const double x2 = static_cast<double>(data_in_[2][input_offset(i, fmap_i_[2])]);
    const double acc = scale_product * (x2 * x0) + scale_addend * x1;
    // Rounding happens once, on the finished sum. With the fix points 3, 5, 4 and fp_o = 6, inputs
    // 8, 16 and 24 stand for 1.0, 0.5 and 1.5: acc is 192 + 64 = 256, and scale_out = 0.5 gives
    // 128, which is 2.0 at fix point 6.
    data_out_[i] = static_cast<T>(round_clamp(round_mode_, acc * scale_out, data_min_, data_max_));
  }
}

template class MacFix<int>;
template class MacFix<float>;
template class MacFix<double>;

}  // namespace wesk::cpu
