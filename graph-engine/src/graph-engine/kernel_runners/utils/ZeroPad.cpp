#include "graph-engine/kernel_runners/utils/ZeroPad.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "graph-engine/error.hpp"
#include "graph-engine/kernel_runners/utils/BufferBytes.hpp"

namespace GraphEngine {

namespace {

constexpr size_t kRank = 4;

std::string shape_text(const std::vector<std::int32_t>& shape) {
  std::string text = "{";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "}";
}

// Saturates instead of wrapping, so that no shape passes the buffer checks by overflow.
size_t element_count(const std::vector<std::int32_t>& shape) {
  size_t count = 1;
  for (std::int32_t d : shape) {
    const size_t extent = static_cast<size_t>(std::max(d, 0));
    if (extent != 0 && count > std::numeric_limits<size_t>::max() / extent) return std::numeric_limits<size_t>::max();
    count *= extent;
  }
  return count;
}

std::int32_t saturated_sum(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

ZeroPad::ZeroPad(std::string owner, std::vector<std::int32_t> input_shape, std::vector<std::int32_t> output_shape,
                 std::vector<std::int32_t> paddings)
    : owner_(std::move(owner)),
      input_shape_(std::move(input_shape)),
      output_shape_(std::move(output_shape)),
      paddings_(std::move(paddings)) {
  if (input_shape_.size() != kRank || output_shape_.size() != kRank)
    GE_THROW(std::runtime_error, "Error: " << owner_ << ": only 4-D tensors are padded, the input is "
                                           << shape_text(input_shape_) << " and the output "
                                           << shape_text(output_shape_));
  if (paddings_.size() != 2 * kRank)
    GE_THROW(std::runtime_error, "Error: " << owner_ << ": \"paddings\" needs one (before, after) pair per dimension, "
                                           << 2 * kRank << " values, got " << paddings_.size());
  for (size_t i = 0; i + 1 < paddings_.size(); i += 2) pad_pairs_.emplace_back(paddings_[i], paddings_[i + 1]);
  for (size_t d = 0; d < kRank; ++d) {
    const std::int32_t before = pad_pairs_[d].first;
    pad_region_.emplace_back(before, saturated_sum(before, input_shape_[d]));
  }
}

void ZeroPad::run(const std::vector<wesk::TensorBuffer*>& inputs, const std::vector<wesk::TensorBuffer*>& outputs,
                  const tarq::Tensor* input_tensor, const tarq::Tensor* output_tensor) const {
  const size_t in_bytes = std::max<size_t>(element_count(input_shape_), input_tensor->get_data_size());
  const size_t out_bytes = std::max<size_t>(element_count(output_shape_), output_tensor->get_data_size());
  const std::int8_t* in = buffer_bytes(owner_, "input", inputs, 0, in_bytes).data;
  std::int8_t* out = buffer_bytes(owner_, "output", outputs, 0, out_bytes).data;

  auto inside = [this](size_t d, std::int32_t i) { return pad_region_[d].first <= i && i < pad_region_[d].second; };
  for (std::int32_t n = 0; n < output_shape_[0]; ++n) {
    for (std::int32_t h = 0; h < output_shape_[1]; ++h) {
      for (std::int32_t w = 0; w < output_shape_[2]; ++w) {
        const bool row_inside = inside(0, n) && inside(1, h) && inside(2, w);
        for (std::int32_t c = 0; c < output_shape_[3]; ++c) *out++ = row_inside && inside(3, c) ? *in++ : 0;
      }
    }
  }
}

}  // namespace GraphEngine
