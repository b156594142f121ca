/*
 * Prepares two operands for an element-wise kernel that broadcasts them. The constructor takes the
 * shapes from the op, pads them with leading ones and builds the row walker from the versions
 * aligned to the output. read then binds the data pointers, which must happen before a derived
 * kernel calls broadcast_loop, because the loop adds its offsets straight to them. Shapes stay
 * fixed after construction; only the pointers change with the buffers.
 */
#include "op/broadcast_pair.h"

#include <glog/logging.h>

#include "cpu_helper.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// The two "input" tensors: exactly two, neither null.
std::vector<const tarq::Tensor*> pair_tensors(const tarq::Op* op) {
  // Every shape lookup passes through here, so the count and null checks run before index 0 or 1
  // is used, even in the constructor's initializer list.
  const std::vector<const tarq::Tensor*> tarq_input_tensors = op->get_input_tensors(kInput);
  CHECK(tarq_input_tensors.size() == 2) << ", " << tarq_input_tensors.size() << " != 2";
  CHECK(tarq_input_tensors[0] != nullptr);
  CHECK(tarq_input_tensors[1] != nullptr);
  return tarq_input_tensors;
}

std::vector<int> pair_shape(const tarq::Op* op, int index) { return pair_tensors(op)[index]->get_shape(); }

std::vector<int> pair_output_shape(const tarq::Op* op) {
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  return tarq_tensor_o->get_shape();
}

std::vector<int> with_leading_ones(std::vector<int> dims, size_t rank) {
  // A shape {3} brought to rank 3 becomes {1, 1, 3}; one already at or above the rank is returned
  // unchanged, never cut.
  if (dims.size() < rank) dims.insert(dims.begin(), rank - dims.size(), 1);
  return dims;
}

size_t pair_rank(const tarq::Op* op) { return std::max(pair_shape(op, 0).size(), pair_shape(op, 1).size()); }

}  // namespace

// Members are initialized in the order the header declares them, not the order listed here.
// fmap_o_ must stay declared before the two aligned shapes, and those before rows_, since each is
// built from the earlier ones.
template <typename A, typename B, typename Y>
BroadcastPair<A, B, Y>::BroadcastPair(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                      CPUTensorBuffer* output, const std::string& class_name)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      raw_fmap_ia_(pair_shape(op, 0)),
      raw_fmap_ib_(pair_shape(op, 1)),
      fmap_ia_(with_leading_ones(pair_shape(op, 0), pair_rank(op))),
      fmap_ib_(with_leading_ones(pair_shape(op, 1), pair_rank(op))),
      fmap_o_(pair_output_shape(op)),
      a_on_output_(with_leading_ones(pair_shape(op, 0), fmap_o_.dims().size())),
      b_on_output_(with_leading_ones(pair_shape(op, 1), fmap_o_.dims().size())),
      rows_(fmap_o_, {a_on_output_, b_on_output_}) {
  const std::vector<const tarq::Tensor*> tensors = pair_tensors(op);
  const std::string signature = class_signature(class_name, {elem_of<A>(), elem_of<B>(), elem_of<Y>()});
  check_broadcast_operand(signature, "input 0", elem_of<A>(), tensors[0], fmap_o_.dims());
  check_broadcast_operand(signature, "input 1", elem_of<B>(), tensors[1], fmap_o_.dims());
  check_holds_elements(signature, "output", elem_of<Y>(), op->get_output_tensor());
  // During construction this virtual call reaches the version of this class, not an override in a
  // derived kernel.
  print_param();
}

template <typename A, typename B, typename Y>
void BroadcastPair<A, B, Y>::print_param() {
  for (const Dimension* shape : {&raw_fmap_ia_, &raw_fmap_ib_, &fmap_ia_, &fmap_ib_, &fmap_o_}) shape->to_string();
}

template <typename A, typename B, typename Y>
void BroadcastPair<A, B, Y>::check_param() {
  // inputs_ is keyed by name, so the expected size is 1 although there are two operands: both
  // buffers sit under "input".
  if (inputs_.size() != 1)
    check_failed("inputs_.size() == 1", ", Err: inputs size is " + std::to_string(inputs_.size()));
  if (fmap_ia_.ndims() != fmap_ib_.ndims())
    check_failed("fmap_ia_.ndims() == fmap_ib_.ndims()",
                 ", " + std::to_string(fmap_ia_.ndims()) + " != " + std::to_string(fmap_ib_.ndims()));
  // Comparing one operand is enough, as the ranks of the two were just found equal. Shapes {3} and
  // {4, 3} pass with a rank 2 output, since the first was padded to {1, 3}.
  if (fmap_ia_.ndims() != fmap_o_.ndims())
    check_failed("fmap_ia_.ndims() == fmap_o_.ndims()",
                 ", " + std::to_string(fmap_ia_.ndims()) + " != " + std::to_string(fmap_o_.ndims()));
}

template <typename A, typename B, typename Y>
void BroadcastPair<A, B, Y>::read() {
  const std::vector<CPUTensorBuffer*>& buffers = checked_at(inputs_, std::string(kInput));
  const CPUTensorBuffer* a = checked_at(buffers, 0);
  const CPUTensorBuffer* b = checked_at(buffers, 1);
  // The unpadded shapes serve here because added ones leave the element count unchanged. A
  // broadcast operand needs only its own elements: {1, 3} needs 3, even for an output of {2, 3}.
  check_buffer_elements(a, raw_fmap_ia_.count(), "input buffer 0");
  check_buffer_elements(b, raw_fmap_ib_.count(), "input buffer 1");
  check_buffer_elements(output_, fmap_o_.count(), "output buffer");
  // No conversion takes place, so these typed views depend on the element kinds checked at
  // construction.
  data_ia_ = a->template data_as<const A>();
  data_ib_ = b->template data_as<const B>();
  data_o_ = output_->data_as<Y>();
}

template <typename A, typename B, typename Y>
std::int64_t BroadcastPair<A, B, Y>::get_workload() {
  // Work is counted in output elements, not input elements: {2, 1} with {1, 3} gives an output of
  // {2, 3} and a workload of 6.
  workload_ = fmap_o_.count();
  return workload_;
}

// These lines pair with the extern declarations in the header; kernels deriving from another
// combination would find no constructor or read to link against.
template class BroadcastPair<int, int, int>;
template class BroadcastPair<int, float, float>;
template class BroadcastPair<int, double, double>;
template class BroadcastPair<float, int, float>;
template class BroadcastPair<float, float, float>;
template class BroadcastPair<float, double, double>;
template class BroadcastPair<double, int, double>;
template class BroadcastPair<double, float, double>;
template class BroadcastPair<double, double, double>;

}  // namespace wesk::cpu
