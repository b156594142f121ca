#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarq/export.h"
#include "tarq/tensor/tensor.h"
#include "wesk/runner/tensor_buffer.h"

namespace GraphEngine {

// The zero pad of the host pad runners: one 4-D input block into a 4-D output, one byte
// per element. "paddings" lists, per dimension in order, the count before and the count
// after; the input block sits at the "before" counts, its bytes in order, and every other
// output byte is 0.
class BRELAN_EXPORT ZeroPad {
 public:
  using Ranges = std::vector<std::pair<std::int32_t, std::int32_t>>;

  // Refuses, with std::runtime_error naming `owner`, shapes that are not 4-D and
  // paddings that are not one pair per dimension.
  ZeroPad(std::string owner, std::vector<std::int32_t> input_shape, std::vector<std::int32_t> output_shape,
          std::vector<std::int32_t> paddings);

  // Pads the first input buffer into the first output buffer. Throws when either is
  // missing or smaller than its tensor (or than the bytes the pad touches).
  void run(const std::vector<wesk::TensorBuffer*>& inputs, const std::vector<wesk::TensorBuffer*>& outputs,
           const tarq::Tensor* input_tensor, const tarq::Tensor* output_tensor) const;

  const std::vector<std::int32_t>& input_shape() const { return input_shape_; }
  const std::vector<std::int32_t>& output_shape() const { return output_shape_; }
  const std::vector<std::int32_t>& paddings() const { return paddings_; }
  // (before, after) per dimension.
  const Ranges& pad_pairs() const { return pad_pairs_; }
  // Where the input block lies in the output per dimension: [start, end).
  const Ranges& pad_region() const { return pad_region_; }

 private:
  std::string owner_;
  std::vector<std::int32_t> input_shape_;
  std::vector<std::int32_t> output_shape_;
  std::vector<std::int32_t> paddings_;
  Ranges pad_pairs_;
  Ranges pad_region_;
};

}  // namespace GraphEngine
