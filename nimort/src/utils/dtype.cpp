/*
 * Maps element type codes to names and sizes through one table, and works out tensor storage sizes
 * from them. A host tensor's type name is parsed to a code and its extents are narrowed to 32 bits
 * before the shared size calculation runs. That calculation checks each multiplication for
 * overflow.
 */
#include "utils/dtype.h"

#include <array>
#include <limits>
#include <stdexcept>

namespace nimort {

namespace {

struct DtypeRow {
  std::string_view name;
  std::string_view alias;  // a second accepted name, or empty
  // Whole bytes per element, so int4 counts one byte each; 0 marks a type without a per-element
  // size.
  unsigned size;
};

// Indexed by code.
constexpr std::array<DtypeRow, 16> kDtypes = {{
    {"float32", "float", 4},
    {"float64", "", 8},
    {"float16", "", 2},
    {"bfloat16", "bf16", 2},
    {"int4", "", 1},
    {"int8", "", 1},
    {"int16", "", 2},
    {"int32", "", 4},
    {"int64", "", 8},
    {"uint8", "", 1},
    {"uint16", "", 2},
    {"uint32", "", 4},
    {"uint64", "", 8},
    {"boolean", "bool", 1},
    {"float8e4m3fn", "", 1},
    {"mxint8_ebs8", "", 0},
}};

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Dividing first keeps the test itself from wrapping, and the zero check avoids a division by
// zero.
void multiply_checked(uint64_t& n, uint64_t factor) {
  if (factor != 0 && n > kMax / factor) throw std::overflow_error("tensor storage size overflows uint64_t");
  n *= factor;
}

}  // namespace

std::string_view dtype_name(uint32_t code) { return code < kDtypes.size() ? kDtypes[code].name : "unknown"; }

// The mask drops the higher bits first, so 0x105 gives "int8", while dtype_name would answer
// "unknown" for it.
std::string dtype_to_string(uint32_t code) { return std::string(dtype_name(code & 0xFFu)); }

uint8_t parse_dtype(const std::string& name) {
  for (size_t code = 0; code < kDtypes.size(); ++code) {
    const DtypeRow& row = kDtypes[code];
    if (name == row.name || (!row.alias.empty() && name == row.alias)) return static_cast<uint8_t>(code);
  }
  throw std::runtime_error("Unknown dtype: " + name);
}

unsigned dtype_size(uint8_t code) { return code < kDtypes.size() ? kDtypes[code].size : 0; }

uint64_t tensor_storage_bytes(const std::vector<uint32_t>& dims, uint8_t code) {
  const bool packed = code == kBlockPackedDtype;
  if (dims.empty()) {
    if (packed) throw std::invalid_argument("block-packed tensor must have an innermost dimension");
    return 0;
  }
  uint64_t n = 1;
  // The innermost extent of a packed tensor is left out here because it is counted in blocks
  // below: {2, 16} gives 2 * (16 / 8) * 9 = 36 bytes.
  const size_t outer = packed ? dims.size() - 1 : dims.size();
  for (size_t i = 0; i < outer; ++i) multiply_checked(n, dims[i]);
  if (packed) {
    const uint32_t inner = dims.back();
    if (inner % 8 != 0) throw std::invalid_argument("innermost dimension must be a multiple of block elements");
    multiply_checked(n, inner / 8);
    multiply_checked(n, 9);
    return n;
  }
  // A code above the table has size 0, so the result is 0 rather than an error.
  multiply_checked(n, dtype_size(code));
  return n;
}

uint64_t tensor_size_bytes(const Tensor& tensor) {
  std::vector<uint32_t> dims;
  dims.reserve(tensor.shape.size());
  for (const uint64_t d : tensor.shape) {
    // Checked before the cast, which would otherwise silently drop the high bits.
    if (d > std::numeric_limits<uint32_t>::max()) throw std::overflow_error("tensor dimension exceeds uint32_t");
    dims.push_back(static_cast<uint32_t>(d));
  }
  return tensor_storage_bytes(dims, parse_dtype(tensor.dtype));
}

uint32_t element_size_of(const std::string& name) {
  const unsigned size = dtype_size(parse_dtype(name));
  if (size == 0) throw std::runtime_error("Unknown dtype: " + name);
  return size;
}

}  // namespace nimort
