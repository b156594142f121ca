/*
 * Implements a named tensor with a shape, a data type and optional attributes, plus the functions
 * that create and clone one. The constructors and reshape_ store the fields first and then pass
 * them to check_fields_, which accepts a dimension of zero or more, or -1 for one not yet
 * specified. The element and byte counts build on that and refuse -1. Once a tensor has a
 * producer, renaming it also updates the graph of that op, which looks tensors up by name.
 */
#include "tarq/tensor/tensor_imp.h"

#include <stdexcept>

#include "tarq/graph/graph_imp.h"
#include "tarq/op/op_imp.h"
#include "tarq/util/check.h"
#include "tarq/util/tool_function.h"

namespace tarq {

TensorImp::TensorImp(const std::string& name, const std::vector<int>& shape, const DataType& data_type)
    : name_(name), shape_(shape), data_type_(data_type) {
  check_fields_(name_, shape_, data_type_);
}

TensorImp::TensorImp(const std::string& name, std::vector<int>&& shape, const DataType& data_type)
    : name_(name), shape_(shape), data_type_(data_type) {
  check_fields_(name_, shape_, data_type_);
}

TensorImp::TensorImp(const std::string& name, const ShapeDims& shape, const DataType& data_type)
    : name_(name), shape_(shape), data_type_(data_type) {
  check_fields_(name_, shape_, data_type_);
}

// Name, attributes and producer stay as they are. The fields already hold the new values when the
// check runs.
void TensorImp::reshape_(const std::int32_t* dims, size_t count, const DataType& data_type) {
  shape_.assign(dims, dims + count);
  data_type_ = data_type;
  check_fields_(name_, shape_, data_type_);
}

void TensorImp::check_fields_(const std::string& name, const std::vector<int>& shape, const DataType& data_type) {
  check_fields_(name, ShapeDims(shape), data_type);
}

void TensorImp::check_fields_(const std::string& name, const ShapeDims& shape, const DataType& data_type) {
  TARQ_CHECK_TEXT(data_type.valid(), "this->data_type_.valid()") << text_of_(name, shape, data_type, ",", "{", "}") << "'s data type, "
                           << data_type.to_string() << " is invalid.";
  // A shape with no dimensions passes, and so does {0, -1}; {-2} does not.
  for (size_t i = 0; i < shape.size(); ++i) {
    TARQ_CHECK_TEXT(shape[i] >= 0 || shape[i] == -1, "(shape_[i] >= 0) | (shape_[i] == -1)")
        << "The shape of each dim can only >= 0 or == -1, -1 means that this value has not been specified yet. "
           "But tensor \""
        << name << "\"'s dims are " << tarq::to_string(shape, ",", "{", "}") << ".";
  }
}

// A negative index is not counted from the end. The result can be -1, for a dimension not yet
// specified.
int TensorImp::get_dim_size(int idx) const {
  if (idx < 0 || idx >= get_dim_num()) {
    throw std::out_of_range("dimension index " + std::to_string(idx) + " out of range for tensor " + name_);
  }
  return shape_[idx];
}

// {2, 3, 4} gives 24 and {2, 0} gives 0. A shape with no dimensions gives 0 too, not the 1 of a
// scalar.
std::int64_t TensorImp::get_element_num() const {
  if (shape_.empty()) return 0;
  std::int64_t count = 1;
  for (const int dim : shape_) {
    CHECK(dim != -1)
        << "the shape of each dimension has not been specified, so you cannot get the number of elements in this "
           "tensor.";
    // Tested at each factor: three dimensions of 2^30 overflow at the third, even if a 0 follows.
    const bool overflow = __builtin_mul_overflow(count, static_cast<std::int64_t>(dim), &count);
    CHECK(!overflow) << "the number of elements of " << to_string(",", "{", "}") << " does not fit in 64 bits.";
  }
  return count;
}

std::uint64_t TensorImp::get_data_size() const {
  const std::int64_t count = get_element_num();
  std::int64_t bits = 0;
  const bool overflow = __builtin_mul_overflow(count, static_cast<std::int64_t>(data_type_.bit_width), &bits);
  CHECK(!overflow) << "the number of bits of " << to_string(",", "{", "}") << " does not fit in 64 bits.";
  const auto ubits = static_cast<std::uint64_t>(bits);
  // Rounds up once, for the whole tensor: three 4-bit elements are 12 bits and take 2 bytes, where
  // rounding each element would give 3.
  return ubits / 8 + (ubits % 8 != 0 ? 1 : 0);
}

bool TensorImp::attrs_empty_() const { return !attrs_ || attrs_->get_keys().empty(); }

std::unique_ptr<Attrs> TensorImp::get_attrs() const {
  return attrs_ ? Attrs::clone(attrs_.get()) : Attrs::create();
}

// Replaces the whole set and takes ownership. Null is accepted and reads as no attributes.
Tensor* TensorImp::set_attrs(std::unique_ptr<Attrs> attrs) {
  attrs_ = std::move(attrs);
  return this;
}

bool TensorImp::has_attr(const std::string& key) const { return attrs_ && attrs_->has_attr(key); }

const std::any TensorImp::get_attr(const std::string& key) const { return attr_ref_(key); }

// The reference points into attrs_, so it must not be kept across a call that replaces the set or
// the value.
const std::any& TensorImp::attr_ref_(const std::string& key) const {
  TARQ_CHECK_TEXT(attrs_ && attrs_->has_attr(key), "attrs_->has_attr(key)")
      << "Attrs doesn't contain attribute " << key;
  return attrs_->get_attr(key);
}

Tensor* TensorImp::set_attr(const std::string& key, const std::any& value) {
  // attrs_ stays null until the first attribute is set, so a tensor without attributes allocates
  // nothing for them.
  if (!attrs_) attrs_ = Attrs::create();
  attrs_->set_attr(key, value);
  return this;
}

Tensor* TensorImp::rename(const std::string& name) {
  if (name == name_) return this;
  // Without a producer there is no graph to keep in step, and only name_ changes.
  if (producer_) {
    GraphImp* graph = op_down_cast(producer_)->graph_imp_();
    Tensor* existing = graph->get_tensor(name);
    if (existing && existing != this) {
      // A name clash is accepted only when the op that makes the other tensor is already marked
      // for removal.
      const OpImp* existing_op_imp = op_down_cast_const(existing->get_producer());
      CHECK(existing_op_imp->to_be_removed_)
          << producer_->to_string(",", "{", "}") << "'s output tensor can't be renamed to " << name
          << ", because this name is already used by " << existing_op_imp->to_string(",", "{", "}")
          << "'s output tensor.";
    }
    // Must come before name_ is overwritten, because the graph is given the old name as well as
    // the new one.
    graph->update_tensor_name(name_, name, this);
  }
  name_ = name;
  return this;
}

const std::string TensorImp::to_string(const std::string& delimiter, const std::string& left_bracket,
                                       const std::string& right_bracket) const {
  return text_of_(name_, shape_, data_type_, delimiter, left_bracket, right_bracket);
}

// Static, so that check_fields_ can describe fields that belong to no tensor yet. The delimiter
// separates the fields; the shape keeps its own commas and braces.
std::string TensorImp::text_of_(const std::string& name, const ShapeDims& shape, const DataType& data_type,
                                const std::string& delimiter, const std::string& left_bracket,
                                const std::string& right_bracket) {
  return "tarq::Tensor" + left_bracket + "name = " + name + delimiter + " type = " + data_type.to_string() +
         delimiter + " shape = " + tarq::to_string(shape, ",", "{", "}") + right_bracket;
}

std::unique_ptr<Tensor> Tensor::create(const std::string& name, const std::vector<int>& shape,
                                       const DataType& data_type) {
  return std::make_unique<TensorImp>(name, shape, data_type);
}

std::unique_ptr<Tensor> Tensor::create(const std::string& name, const std::vector<int>& shape,
                                       const DataType::Type& data_type, int bit_width) {
  return create(name, shape, DataType(data_type, bit_width));
}

// The copy has its own attributes and no producer, so it belongs to no graph.
std::unique_ptr<Tensor> Tensor::clone(const Tensor* tensor) {
  auto copy = create(tensor->get_name(), tensor->get_shape(), tensor->get_data_type());
  copy->set_attrs(tensor->get_attrs());
  return copy;
}

std::unique_ptr<Tensor> Tensor::clone(const Tensor* tensor, const std::string& name) {
  auto copy = clone(tensor);
  // The copy has no producer, so this cannot clash with a name in the graph of the source tensor.
  copy->rename(name);
  return copy;
}

bool TensorLexicographicalOrder(Tensor* a, Tensor* b) { return a->get_name() < b->get_name(); }

}  // namespace tarq
