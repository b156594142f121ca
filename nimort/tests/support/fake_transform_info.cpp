/*
 * Attribute look-ups for the fake views: the search by key passes over entries without a value,
 * while access by index keeps them, with empty text as the value.
 */
#include "fake_transform_info.h"

namespace nimort::testing {

std::optional<std::string> first_attribute(const FakeAttributes& attributes, const std::string& key) {
  for (const auto& [k, value] : attributes) {
    if (k == key && value) return value;
  }
  return std::nullopt;
}

std::optional<std::string> FakeTensorInfoView::getAttribute(const std::string& key) const {
  return tensor_ ? first_attribute(tensor_->attributes, key) : std::nullopt;
}

zav::AttributePair FakeTensorInfoView::getAttributeAt(uint64_t index) const {
  // No tensor or an index past the end gives a default pair.
  if (!tensor_ || index >= tensor_->attributes.size()) return {};
  const auto& [key, value] = tensor_->attributes[index];
  return {key, value.value_or("")};
}

}  // namespace nimort::testing
