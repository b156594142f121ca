/*
 * Declares the concrete tensor behind the Tensor interface. The interface getters for name, shape
 * and attributes return copies, while the methods ending in an underscore give code inside the
 * library references to the same state, or change it directly. Construction and reshape_ share the
 * checks of check_fields_, so both routes accept the same fields.
 */
#pragma once

#include "tarq/tensor/shape_dims.h"
#include "tarq/tensor/tensor.h"

namespace tarq {

class TensorImp : public Tensor {
 public:
  TensorImp(const std::string& name, const std::vector<int>& shape, const DataType& data_type);
  TensorImp(const std::string& name, std::vector<int>&& shape, const DataType& data_type);
  TensorImp(const std::string& name, const ShapeDims& shape, const DataType& data_type);

  const std::string get_name() const override { return name_; }
  // This view and the two below avoid a copy, but refer to the tensor's own members: they must not
  // outlive it, and they show later changes. The attribute view is null while no attributes are
  // stored.
  const std::string& name_view_() const { return name_; }
  const ShapeDims& shape_view_() const { return shape_; }
  const Attrs* attrs_view_() const { return attrs_.get(); }
  Op* get_producer() override { return producer_; }
  const Op* get_producer() const override { return producer_; }
  // Builds a new vector on each call, as get_dims does with the same content; loops are cheaper
  // over shape_view_.
  const std::vector<int> get_shape() const override { return shape_.to_vector(); }
  const std::vector<int> get_dims() const override { return shape_.to_vector(); }
  int get_dim_num() const override { return static_cast<int>(shape_.size()); }
  int get_dim_size(int idx) const override;
  std::int64_t get_element_num() const override;
  const DataType& get_data_type() const override { return data_type_; }
  int get_bit_width() const override { return data_type_.bit_width; }
  std::uint64_t get_data_size() const override;
  std::unique_ptr<Attrs> get_attrs() const override;
  Tensor* set_attrs(std::unique_ptr<Attrs> attrs) override;
  bool has_attr(const std::string& key) const override;
  const std::any get_attr(const std::string& key) const override;
  Tensor* set_attr(const std::string& key, const std::any& value) override;
  Tensor* rename(const std::string& name) override;
  const std::string to_string(const std::string& delimiter, const std::string& left_bracket,
                              const std::string& right_bracket) const override;

  using Tensor::get_attr;
  using Tensor::set_attr;

  // Set by the op that makes this tensor its output.
  void set_producer_(Op* producer) { producer_ = producer; }
  // As a new tensor with this name and these attributes would be made: the same checks.
  void reshape_(const std::int32_t* dims, size_t count, const DataType& data_type);
  // The checks of construction, for callers that test fields before they make a tensor.
  static void check_fields_(const std::string& name, const std::vector<int>& shape, const DataType& data_type);
  static void check_fields_(const std::string& name, const ShapeDims& shape, const DataType& data_type);
  // The stored value of get_attr, not copied.
  const std::any& attr_ref_(const std::string& key) const;
  // No attribute at all.
  bool attrs_empty_() const;

 private:
  static std::string text_of_(const std::string& name, const ShapeDims& shape, const DataType& data_type,
                              const std::string& delimiter, const std::string& left_bracket,
                              const std::string& right_bracket);

  std::string name_;
  ShapeDims shape_;
  DataType data_type_;
  // Null until attributes are first set; null and an empty set mean the same to attrs_empty_.
  std::unique_ptr<Attrs> attrs_;
  // Not owned. Null for a tensor that is no op's output, which is how rename knows whether a graph
  // must be told.
  Op* producer_ = nullptr;
};

}  // namespace tarq
