/*
 * Supplies plain default bodies for the runner interface and turns a tensor's "fix_point"
 * attribute into scale factors. The RunnerExt bodies do nothing and return zero or null, so a
 * caller that reaches them gets no buffer object. The scale functions all go through to_scale,
 * where the sign of the second argument selects the direction.
 */
#include <cmath>

#include "wesk/runner/runner.h"

namespace wesk {

Runner::TensorFormat Runner::get_tensor_format() const { return NHWC; }

void RunnerExt::set_input_ptrs(const std::vector<void*>&) {}
void RunnerExt::set_output_ptrs(const std::vector<void*>&) {}
std::uint32_t RunnerExt::get_input_buffer_size() { return 0; }
std::uint32_t RunnerExt::get_output_buffer_size() { return 0; }
dorv::bo* RunnerExt::create_input_bo(const std::vector<void*>&, std::vector<size_t>) { return nullptr; }
dorv::bo* RunnerExt::create_input_sub_bo(dorv::bo*, size_t, size_t) { return nullptr; }
dorv::bo* RunnerExt::create_output_bo(const std::vector<void*>&, std::vector<size_t>) { return nullptr; }
dorv::bo* RunnerExt::create_output_sub_bo(dorv::bo*, size_t, size_t) { return nullptr; }
void RunnerExt::sync_bos(dorv::bo*, dorv::bo*) {}
void RunnerExt::sync_bo_from_device(dorv::bo*) {}
void RunnerExt::build_runlist(void*, void*, std::uint32_t) {}
void RunnerExt::execute_runlist(std::uint32_t) {}
void RunnerExt::clear_runlists() {}

// Computes 2^(fix_point * x). With fix_point 4, x = 1 gives 16, the factor from float to
// fix-point, and x = -1 gives 0.0625, the factor back. The attribute must hold an int, or any_cast
// throws.
float to_scale(const tarq::Tensor* tensor, float x) {
  const int fix_point = std::any_cast<int>(tensor->get_attr("fix_point"));
  return exp2f(static_cast<float>(fix_point) * x);
}

// One scale per tensor, in the order given; an empty list gives an empty result.
std::vector<float> to_scale(std::vector<const tarq::Tensor*> tensors, float x) {
  std::vector<float> scales;
  scales.reserve(tensors.size());
  for (const tarq::Tensor* tensor : tensors) scales.push_back(to_scale(tensor, x));
  return scales;
}

float get_input_scale(const tarq::Tensor* tensor) { return to_scale(tensor, 1.0f); }
std::vector<float> get_input_scale(std::vector<const tarq::Tensor*> tensors) { return to_scale(std::move(tensors), 1.0f); }
float get_output_scale(const tarq::Tensor* tensor) { return to_scale(tensor, -1.0f); }
std::vector<float> get_output_scale(std::vector<const tarq::Tensor*> tensors) {
  return to_scale(std::move(tensors), -1.0f);
}

}  // namespace wesk
