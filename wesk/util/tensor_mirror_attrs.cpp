/*
 * Presents an existing tensor under a shape and data type of its own. Name, producer and
 * attributes are asked of the mirrored tensor on each call, while element count and byte size
 * follow from the shape and type held here. The mirrored tensor must therefore outlive this
 * object. The setters end the process.
 */
#include "wesk/util/tensor_mirror_attrs.h"

#include <glog/logging.h>

#include <sstream>
#include <stdexcept>

namespace wesk {

// An empty shape or a bit width of 0 means "as the mirrored tensor", and each is decided
// separately.
TensorMirrorAttrs::TensorMirrorAttrs(const tarq::Tensor* mirrored, std::vector<int> shape, tarq::DataType data_type)
    : mirrored_tensor_(mirrored),
      shape_(shape.empty() ? mirrored->get_shape() : std::move(shape)),
      data_type_(data_type.bit_width != 0 ? data_type : mirrored->get_data_type()) {}

TensorMirrorAttrs::~TensorMirrorAttrs() = default;

const std::string TensorMirrorAttrs::get_name() const { return mirrored_tensor_->get_name(); }

// Chosen whenever the object is not const, even for a mere read; callers need a const reference to
// reach the overload below.
tarq::Op* TensorMirrorAttrs::get_producer() { LOG(FATAL) << "not allowed"; }

const tarq::Op* TensorMirrorAttrs::get_producer() const { return mirrored_tensor_->get_producer(); }

const std::vector<int> TensorMirrorAttrs::get_shape() const { return shape_; }

const std::vector<int> TensorMirrorAttrs::get_dims() const { return shape_; }

int TensorMirrorAttrs::get_dim_num() const { return static_cast<int>(get_dims().size()); }

int TensorMirrorAttrs::get_dim_size(int idx) const {
  // Negative indexes are refused, not counted from the end.
  if (idx < 0 || idx >= get_dim_num()) throw std::out_of_range("dimension index out of range");
  return get_shape()[idx];
}

// An empty shape gives 1, and a dimension of 0 gives 0.
std::int64_t TensorMirrorAttrs::get_element_num() const {
  std::int64_t count = 1;
  for (int dim : get_shape()) count *= dim;
  return count;
}

const tarq::DataType& TensorMirrorAttrs::get_data_type() const { return data_type_; }

int TensorMirrorAttrs::get_bit_width() const { return data_type_.bit_width; }

std::uint64_t TensorMirrorAttrs::get_data_size() const {
  // Multiplies before dividing, so types narrower than a byte work: 6 elements of 4 bits give 24 /
  // 8 = 3 bytes.
  return static_cast<std::uint64_t>(get_element_num() * get_bit_width() / 8);
}

std::unique_ptr<tarq::Attrs> TensorMirrorAttrs::get_attrs() const { return mirrored_tensor_->get_attrs(); }

tarq::Tensor* TensorMirrorAttrs::set_attrs(std::unique_ptr<tarq::Attrs>) { LOG(FATAL) << "not allowed"; }

bool TensorMirrorAttrs::has_attr(const std::string& key) const { return mirrored_tensor_->has_attr(key); }

const std::any TensorMirrorAttrs::get_attr(const std::string& key) const { return mirrored_tensor_->get_attr(key); }

tarq::Tensor* TensorMirrorAttrs::set_attr(const std::string&, const std::any&) { LOG(FATAL) << "not allowed"; }

tarq::Tensor* TensorMirrorAttrs::rename(const std::string&) { LOG(FATAL) << "not allowed"; }

const std::string TensorMirrorAttrs::to_string(const std::string& delimiter, const std::string& left_bracket,
                                               const std::string& right_bracket) const {
  std::ostringstream out;
  out << "TensorMirrorAttrs{@" << "@" << static_cast<const void*>(this)
      << mirrored_tensor_->to_string(delimiter, left_bracket, right_bracket) << "}";
  return out.str();
}

}  // namespace wesk
