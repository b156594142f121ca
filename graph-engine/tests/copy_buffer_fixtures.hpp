/*
 * Builds tensors for the tests from a small description: a type, an element count and up to three
 * conversion attributes. The helpers fill that description for a fix-point, a quantized or an
 * attribute-free tensor, and make_tensor turns it into a named one-dimensional tensor that the
 * caller owns.
 */
#pragma once

// Tensors, buffers and memory for the tests of GraphEngine::copy_buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph_engine_test/host_memory.hpp"
#include "tarq/tensor/tensor.h"

namespace copy_buffer_test {

using graph_engine_test::Region;
using graph_engine_test::ViewBuffer;

// What a test tensor carries: its type, element count and conversion attributes.
struct TensorSetup {
  tarq::DataType type;
  int elements = 16;
  std::optional<int> fix_point;
  std::optional<float> scale;
  std::optional<int> zero_point;
};

inline TensorSetup fix(tarq::DataType type, int fix_point, int elements = 16) {
  return TensorSetup{type, elements, fix_point, std::nullopt, std::nullopt};
}
inline TensorSetup quantized(tarq::DataType type, float scale, int zero_point, int elements = 16) {
  return TensorSetup{type, elements, std::nullopt, scale, zero_point};
}
inline TensorSetup plain(tarq::DataType type, int elements = 16) {
  return TensorSetup{type, elements, std::nullopt, std::nullopt, std::nullopt};
}

inline std::unique_ptr<tarq::Tensor> make_tensor(const TensorSetup& setup, const std::string& name = "t") {
  std::unique_ptr<tarq::Tensor> tensor = tarq::Tensor::create(name, {setup.elements}, setup.type);
  // An empty optional leaves its attribute off the tensor, so a test can set a missing or mistyped
  // one itself.
  if (setup.fix_point) tensor->set_attr("fix_point", *setup.fix_point);
  // scale and zero_point travel as one-element vectors, fix_point as a bare int; copy_buffer's
  // float conversions throw std::bad_any_cast for other types.
  if (setup.scale) tensor->set_attr("scale", std::vector<float>{*setup.scale});
  if (setup.zero_point) tensor->set_attr("zero_point", std::vector<int>{*setup.zero_point});
  return tensor;
}

inline const tarq::DataType kInt8{tarq::DataType::INT, 8};
inline const tarq::DataType kXint8{tarq::DataType::XINT, 8};
inline const tarq::DataType kInt16{tarq::DataType::INT, 16};
inline const tarq::DataType kFloat32{tarq::DataType::FLOAT, 32};

}  // namespace copy_buffer_test
