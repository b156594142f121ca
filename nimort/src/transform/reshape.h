#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "transform/tensor_transform.h"

namespace nimort {

// The "reshape" attribute: key-value pieces (see key_value_pieces); "from" and "to" each
// take a bracketed list, a later piece replacing an earlier one, other keys ignored.
// Both lists are cleared first. parse_reshape_attr is true when both lists are set,
// parse_reshape_depad_attr when at least one is. Malformed numbers throw the list
// parser's errors.
bool parse_reshape_attr(std::string_view text, std::vector<uint64_t>& from, std::vector<uint64_t>& to);
bool parse_reshape_depad_attr(std::string_view text, std::vector<uint64_t>& from, std::vector<uint64_t>& to);

// The shape without its extents of 1.
std::vector<uint64_t> drop_unit_dims(const std::vector<uint64_t>& shape);

// True when either list is empty, or when the two differ only in extents of 1.
bool reshape_is_unit_only(const std::vector<uint64_t>& from, const std::vector<uint64_t>& to);

// "reshape": the same bytes under another shape. prepare_output points the output at the
// input's bytes, so that run only checks; run copies only into a buffer of its own.
class ReshapeTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  void prepare_output(const Tensor& input, Tensor& output, std::vector<uint8_t>& storage) override;
  TensorDesc output_desc(const TensorDesc& input) const override;

  const std::vector<uint64_t>& from() const { return from_; }
  const std::vector<uint64_t>& to() const { return to_; }

 private:
  std::vector<uint64_t> from_;
  std::vector<uint64_t> to_;
};

}  // namespace nimort
