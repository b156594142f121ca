#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarq/export.h"
#include "tarq/tensor/tensor.h"

namespace wesk {

// A read-only view of a tensor with a shape and data type of its own; name, producer and
// attributes come from the mirrored tensor, which must outlive the view. Every change is
// fatal ("not allowed").
class BRELAN_EXPORT TensorMirrorAttrs : public tarq::Tensor {
 public:
  // An empty shape or a data type of bit width 0 takes the mirrored tensor's.
  TensorMirrorAttrs(const tarq::Tensor* mirrored, std::vector<int> shape, tarq::DataType data_type);
  ~TensorMirrorAttrs() override;

  const std::string get_name() const override;
  tarq::Op* get_producer() override;
  const tarq::Op* get_producer() const override;
  const std::vector<int> get_shape() const override;
  const std::vector<int> get_dims() const override;
  int get_dim_num() const override;
  // Throws std::out_of_range outside 0..get_dim_num()-1.
  int get_dim_size(int idx) const override;
  std::int64_t get_element_num() const override;
  const tarq::DataType& get_data_type() const override;
  int get_bit_width() const override;
  std::uint64_t get_data_size() const override;
  std::unique_ptr<tarq::Attrs> get_attrs() const override;
  tarq::Tensor* set_attrs(std::unique_ptr<tarq::Attrs> attrs) override;
  bool has_attr(const std::string& key) const override;
  const std::any get_attr(const std::string& key) const override;
  tarq::Tensor* set_attr(const std::string& key, const std::any& value) override;
  tarq::Tensor* rename(const std::string& name) override;
  const std::string to_string(const std::string& delimiter, const std::string& left_bracket,
                              const std::string& right_bracket) const override;

  using tarq::Tensor::get_attr;
  using tarq::Tensor::set_attr;

 private:
  const tarq::Tensor* mirrored_tensor_;
  std::vector<int> shape_;
  tarq::DataType data_type_;
};

}  // namespace wesk
