#include "op/binary_base.h"

#include <glog/logging.h>

#include <cstdint>

#include "cpu_helper.h"
#include "cpu_split.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

std::vector<int> output_dims(const tarq::Op* op) {
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  return tarq_tensor_o->get_shape();
}

// Whether every input has exactly the output's dims, as the tensors give them: [3] beside an
// output [1, 3] does not count.
bool same_shapes(const tarq::Op* op, const std::vector<int>& output) {
  for (const tarq::Tensor* tensor : op->get_input_tensors(kInput))
    if (tensor->get_shape() != output) return false;
  return true;
}

}  // namespace

template <typename T_a, typename T_b, typename T_out>
const std::vector<std::string> BinaryBase<T_a, T_b, T_out>::arg_names = {kInput};

template <typename T_a, typename T_b, typename T_out>
BinaryBase<T_a, T_b, T_out>::BinaryBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                        CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(aligned_input_shapes(op, kInput, 2, SIZE_MAX, output_dims(op).size())),
      fmap_o_(output_dims(op)),
      rows_(fmap_o_, {fmap_i_.at(0), fmap_i_.at(1)}) {
  thread_num_ = static_cast<std::uint32_t>(get_thread_num());
  chunk_ = static_cast<std::int32_t>(ceil_div(fmap_o_.count(), thread_num_));
  same_shape_ = same_shapes(op, fmap_o_.dims());
  const auto found = inputs_.find(kInput);
  if (found != inputs_.end()) {
    const std::vector<CPUTensorBuffer*>& buffers = found->second;
    if (buffers.size() > 0) check_buffer_word_size(buffers[0], sizeof(T_a), "input buffer 0");
    if (buffers.size() > 1) check_buffer_word_size(buffers[1], sizeof(T_b), "input buffer 1");
  }
}

template <typename T_a, typename T_b, typename T_out>
void BinaryBase<T_a, T_b, T_out>::check_param() {
  if (inputs_.at(kInput).size() != 2) check_failed("inputs_.at(ITName[INPUT]).size() == 2", "");
  for (int dim_iter = 0; dim_iter < fmap_o_.ndims(); ++dim_iter) {
    const int out = fmap_o_.dim(dim_iter);
    if (fmap_i_[0].dim(dim_iter) != out && fmap_i_[0].dim(dim_iter) != 1)
      check_failed("fmap_i_[0][dim_iter] == 1", "");
    if (fmap_i_[1].dim(dim_iter) != out && fmap_i_[1].dim(dim_iter) != 1)
      check_failed("fmap_i_[1][dim_iter] == 1", "");
  }
}

template <typename T_a, typename T_b, typename T_out>
void BinaryBase<T_a, T_b, T_out>::read() {
  const std::vector<CPUTensorBuffer*>& buffers = inputs_.at(arg_names[0]);
  data_a_ = buffers.at(0)->template data_as<const T_a>();
  data_b_ = buffers.at(1)->template data_as<const T_b>();
  data_out_ = output_->data_as<T_out>();
}

template <typename T_a, typename T_b, typename T_out>
std::int64_t BinaryBase<T_a, T_b, T_out>::get_workload() {
  workload_ = fmap_o_.count();
  return workload_;
}

template <typename T_a, typename T_b, typename T_out>
void BinaryBase<T_a, T_b, T_out>::calculate_range(std::uint32_t, std::uint32_t, bool) {}

template <typename T_a, typename T_b, typename T_out>
void BinaryBase<T_a, T_b, T_out>::calculate() {
  if (take_done()) return;
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode())) return calculate_thread();
  calculate_range(0, static_cast<std::uint32_t>(fmap_o_.count()), same_shape_);
}

template <typename T_a, typename T_b, typename T_out>
void BinaryBase<T_a, T_b, T_out>::calculate_thread() {
  run_tasks(fmap_o_.count(), static_cast<int>(thread_num_), [this](std::int64_t begin, std::int64_t end) {
    calculate_range(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), same_shape_);
  });
}

template class BinaryBase<int, int, int>;
template class BinaryBase<int, float, float>;
template class BinaryBase<int, double, double>;
template class BinaryBase<float, int, float>;
template class BinaryBase<float, float, float>;
template class BinaryBase<float, double, double>;
template class BinaryBase<double, int, double>;
template class BinaryBase<double, float, double>;
template class BinaryBase<double, double, double>;

}  // namespace wesk::cpu
