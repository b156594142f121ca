#pragma once

// What the run tests of the super subgraph runner add to the emulated device and to the
// transform registry: the host kernel "emu.copy" and the transform "test.add1".

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "dorv/testing.h"
#include "nimort/tensor.h"
#include "transform/tensor_transform.h"
#include "transform/transform_ops_registry.h"
#include "utils/dtype.h"

namespace nimort::testing {

// True when the text has the shape: "#" stands for a decimal digit, "?" for a lower-case
// hexadecimal digit, every other character for itself.
inline bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (shape[i] == '#' ? !digit : shape[i] == '?' ? !(digit || (c >= 'a' && c <= 'f')) : c != shape[i]) return false;
  }
  return true;
}

// A value argument's bytes as the little-endian number they hold.
inline uint64_t value_of(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) v |= uint64_t{bytes[i]} << (8 * i);
  return v;
}

// Runs of "emu.copy" copy the smaller of their argument 0 and argument 1 from the first
// into the second. Registered anew after every reset of the device.
inline void register_copy_kernel() {
  dorv::testing::register_kernel("emu.copy", [](dorv::testing::kernel_call& call) {
    const auto from = call.buffer(0);
    const auto to = call.buffer(1);
    std::memcpy(to.data(), from.data(), std::min(from.size(), to.size()));
  });
}

// "test.add1": every byte of the output is the input's byte plus one, over the smaller of
// the two tensors. Its init refuses a port record with the attribute "reject".
class AddOneTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override {
    return info == nullptr || !info->getAttribute("reject").has_value();
  }
  bool run(const Tensor* input, Tensor* output) override {
    const uint64_t bytes = std::min(tensor_size_bytes(*input), tensor_size_bytes(*output));
    const auto* from = static_cast<const uint8_t*>(input->data);
    auto* to = static_cast<uint8_t*>(output->data);
    for (uint64_t i = 0; i < bytes; ++i) to[i] = static_cast<uint8_t>(from[i] + 1);
    return true;
  }
  TensorDesc output_desc(const TensorDesc& input) const override { return input; }
};

// "test.fail": init accepts, run reports failure.
class FailingTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView*) override { return true; }
  bool run(const Tensor*, Tensor*) override { return false; }
  TensorDesc output_desc(const TensorDesc& input) const override { return input; }
};

// Registers the test transforms once per process (the registry keeps its entries).
inline void register_test_transforms() {
  static std::once_flag once;
  std::call_once(once, [] {
    TransformOpsRegistry::instance().register_op(
        "test.add1", [](concurrency::IExecutor*) { return std::make_unique<AddOneTransform>(); });
    TransformOpsRegistry::instance().register_op(
        "test.fail", [](concurrency::IExecutor*) { return std::make_unique<FailingTransform>(); });
  });
}

}  // namespace nimort::testing
