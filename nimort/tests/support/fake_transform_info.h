#pragma once

// A transformation-info record for transform tests, answering through the archive
// reader's view interfaces. Fill the public fields, then hand the object to init.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zav/views.h"

namespace nimort::testing {

// Entries of an attribute list: a key, and a value that may be missing. A look-up answers
// the value of the first entry with the key that has a value, as the reader does.
using FakeAttributes = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::optional<std::string> first_attribute(const FakeAttributes& attributes, const std::string& key);

struct FakeTensor {
  uint8_t type = 0;  // element type code, stored as given
  uint8_t format = 0;
  std::vector<uint32_t> shape;
  float scale = 0.0f;      // floatValue
  int32_t zero_point = 0;  // intValue
  std::string name;
  FakeAttributes attributes;
};

// A tensor of an element type code and shape, the other fields at their defaults.
inline FakeTensor fake_tensor(uint8_t type, std::vector<uint32_t> shape) {
  FakeTensor t;
  t.type = type;
  t.shape = std::move(shape);
  return t;
}

// A tensor-info view over a FakeTensor, or over nothing (as the reader's view of an
// absent tensor: empty values, scale 1.0, not valid).
class FakeTensorInfoView final : public zav::ITensorInfoView {
 public:
  explicit FakeTensorInfoView(std::optional<FakeTensor> tensor) : tensor_(std::move(tensor)) {}

  std::string name() const override { return tensor_ ? tensor_->name : ""; }
  zav::TensorDataType type() const override { return static_cast<zav::TensorDataType>(tensor_ ? tensor_->type : 0); }
  zav::TensorFormat format() const override { return static_cast<zav::TensorFormat>(tensor_ ? tensor_->format : 0); }
  std::vector<uint32_t> shape() const override { return tensor_ ? tensor_->shape : std::vector<uint32_t>{}; }
  std::vector<uint32_t> dimsB() const override { return {}; }
  std::vector<uint32_t> dimsC() const override { return {}; }
  float floatValue() const override { return tensor_ ? tensor_->scale : 1.0f; }
  int32_t intValue() const override { return tensor_ ? tensor_->zero_point : 0; }
  std::vector<uint32_t> dimsD() const override { return {}; }
  std::optional<std::string> getAttribute(const std::string& key) const override;
  uint64_t attributeCount() const override { return tensor_ ? tensor_->attributes.size() : 0; }
  zav::AttributePair getAttributeAt(uint64_t index) const override;
  bool isValid() const override { return tensor_.has_value(); }

 private:
  std::optional<FakeTensor> tensor_;
};

// One port's record. A tensor that is absent answers has...() false and a view over
// nothing; a tensor marked "null" answers has...() true and no view at all.
class FakeTransformInfoView final : public zav::ITensorTransformationInfoView {
 public:
  std::optional<FakeTensor> host;
  std::optional<FakeTensor> npu;
  std::optional<FakeTensor> source;
  bool host_null = false;
  bool npu_null = false;
  bool source_null = false;
  std::optional<zav::NpuSpanValue> npu_span;
  std::optional<zav::NpuSpanValue> source_span;
  std::string tag;
  FakeAttributes attributes;
  bool valid = true;

  bool hasHostTensor() const override { return host_null || host.has_value(); }
  std::unique_ptr<zav::ITensorInfoView> getHostTensor() const override { return view(host, host_null); }
  bool hasNpuTensor() const override { return npu_null || npu.has_value(); }
  std::unique_ptr<zav::ITensorInfoView> getNpuTensor() const override { return view(npu, npu_null); }
  bool hasNpuSpan() const override { return npu_span.has_value(); }
  zav::NpuSpanValue npuSpan() const override { return npu_span.value_or(zav::NpuSpanValue{}); }
  bool hasTransform() const override { return !tag.empty(); }
  std::string transform() const override { return tag; }
  bool hasSourceTensor() const override { return source_null || source.has_value(); }
  std::unique_ptr<zav::ITensorInfoView> getSourceTensor() const override { return view(source, source_null); }
  bool hasSourceSpan() const override { return source_span.has_value(); }
  zav::NpuSpanValue sourceSpan() const override { return source_span.value_or(zav::NpuSpanValue{}); }
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return first_attribute(attributes, key);
  }
  bool isValid() const override { return valid; }

 private:
  static std::unique_ptr<zav::ITensorInfoView> view(const std::optional<FakeTensor>& tensor, bool null_view) {
    if (null_view) return nullptr;
    return std::make_unique<FakeTensorInfoView>(tensor);
  }
};

}  // namespace nimort::testing
