#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/util/data_type.h"

namespace tarq {

class Op;

// The value on a graph edge: name, shape (-1 marks an unknown dimension), data type,
// attributes and the op that produces it. A tensor holds no data.
class BRELAN_EXPORT Tensor {
 public:
  virtual const std::string get_name() const = 0;
  virtual Op* get_producer() = 0;
  virtual const Op* get_producer() const = 0;
  virtual const std::vector<int> get_shape() const = 0;
  virtual const std::vector<int> get_dims() const = 0;
  virtual int get_dim_num() const = 0;
  // Throws std::out_of_range outside 0..get_dim_num()-1.
  virtual int get_dim_size(int idx) const = 0;
  // 0 for a tensor without dimensions; fatal when a dimension is unknown.
  virtual std::int64_t get_element_num() const = 0;
  virtual const DataType& get_data_type() const = 0;
  virtual int get_bit_width() const = 0;
  // Bytes, rounded up from bits.
  virtual std::uint64_t get_data_size() const = 0;
  virtual std::unique_ptr<Attrs> get_attrs() const = 0;
  virtual Tensor* set_attrs(std::unique_ptr<Attrs> attrs) = 0;
  virtual bool has_attr(const std::string& key) const = 0;
  virtual const std::any get_attr(const std::string& key) const = 0;
  virtual Tensor* set_attr(const std::string& key, const std::any& value) = 0;
  virtual Tensor* rename(const std::string& name) = 0;
  virtual const std::string to_string(const std::string& delimiter = ",", const std::string& left_bracket = "{",
                                      const std::string& right_bracket = "}") const = 0;
  virtual ~Tensor() = default;

  template <typename T>
  const T get_attr(const std::string& key) const {
    return std::any_cast<T>(get_attr(key));
  }
  template <typename T>
  Tensor* set_attr(const std::string& key, const T& value) {
    return set_attr(key, std::any(value));
  }

  static std::unique_ptr<Tensor> create(const std::string& name, const std::vector<int>& shape,
                                        const DataType& data_type);
  static std::unique_ptr<Tensor> create(const std::string& name, const std::vector<int>& shape,
                                        const DataType::Type& data_type, int bit_width);
  static std::unique_ptr<Tensor> clone(const Tensor* tensor);
  static std::unique_ptr<Tensor> clone(const Tensor* tensor, const std::string& name);
};

// Byte-wise name order, for sorted tensor lists.
BRELAN_EXPORT bool TensorLexicographicalOrder(Tensor* a, Tensor* b);

}  // namespace tarq
