#include "tarq/op/shape_inference.h"

#include <algorithm>
#include <cstring>

#include "tarq/util/check.h"
#include "tarq/util/tool_function.h"

namespace tarq {

void shape_infer_data(Op* op) {
  const std::vector<int> out_shape = op->get_attr<std::vector<int>>("shape");
  CHECK(out_shape.size() > 0) << op->to_string(",", "{", "}") << "'s output tensor's shape is zero dimension.";
  CHECK(std::all_of(out_shape.begin(), out_shape.end(), [](const std::int32_t& dim) { return (dim > 0); }))
      << op->to_string(",", "{", "}") << " has negtive shape : " << to_string(out_shape, ",", "{", "}") << ".";
  const Tensor* old = op->get_output_tensor();
  const DataType type =
      op->has_attr("data_type") ? DataType(op->get_attr<std::string>("data_type")) : old->get_data_type();
  auto tensor = Tensor::create(old->get_name(), out_shape, type);
  tensor->set_attrs(old->get_attrs());
  op->replace_output_tensor(std::move(tensor));
}

void shape_infer_const(Op* op) { shape_infer_data(op); }
void shape_infer_data_fix(Op* op) { shape_infer_data(op); }
void shape_infer_const_fix(Op* op) { shape_infer_data(op); }

namespace {
template <typename T>
int element_as_int(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return static_cast<int>(value);
}

using Reader = int (*)(const char*);

Reader reader_for(const DataType& type) {
  switch (type.type) {
    case DataType::INT:
      switch (type.bit_width) {
        case 8: return &element_as_int<std::int8_t>;
        case 16: return &element_as_int<std::int16_t>;
        case 32: return &element_as_int<std::int32_t>;
        case 64: return &element_as_int<std::int64_t>;
      }
      break;
    case DataType::UINT:
      switch (type.bit_width) {
        case 8: return &element_as_int<std::uint8_t>;
        case 16: return &element_as_int<std::uint16_t>;
        case 32: return &element_as_int<std::uint32_t>;
        case 64: return &element_as_int<std::uint64_t>;
      }
      break;
    case DataType::FLOAT:
      switch (type.bit_width) {
        case 32: return &element_as_int<float>;
        case 64: return &element_as_int<double>;
      }
      break;
    default:
      break;
  }
  return nullptr;
}
}  // namespace

template <>
std::vector<int> read_data_in_attr<int>(Op* op) {
  const std::vector<char> data = op->get_attr<std::vector<char>>("data");
  const Tensor* output = op->get_output_tensor();
  const DataType& type = output->get_data_type();
  const std::int64_t element_num = output->get_element_num();
  if (element_num <= 0) return {};
  Reader read = reader_for(type);
  if (!read) TARQ_FATAL() << "do not support this data type.";
  const auto element_bytes = static_cast<std::uint64_t>(type.bit_width / 8);
  // The blob comes from graph files: never read past it.
  const bool fits = static_cast<std::uint64_t>(element_num) <= data.size() / element_bytes;
  TARQ_CHECK_TEXT(fits, "data.size() >= element_num * element_bytes")
      << op->to_string(",", "{", "}") << "'s attribute data holds " << data.size() << " bytes, but "
      << element_num << " elements of " << type.to_string() << " need " << element_num << " * " << element_bytes
      << " bytes.";
  std::vector<int> values;
  values.reserve(static_cast<size_t>(element_num));
  for (std::int64_t i = 0; i < element_num; ++i) values.push_back(read(data.data() + i * element_bytes));
  return values;
}

}  // namespace tarq
