#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimort/tensor.h"

// Element types: the archive's 8-bit codes, their names and sizes, and the storage size
// of a tensor. Codes:
//   0 float32   1 float64  2 float16  3 bfloat16  4 int4    5 int8    6 int16   7 int32
//   8 int64     9 uint8   10 uint16  11 uint32   12 uint64 13 boolean 14 float8e4m3fn
//  15 mxint8_ebs8 (block-packed: 8 elements in 9 bytes)
namespace nimort {

inline constexpr uint8_t kBlockPackedDtype = 15;

// The name of a code below 16, "unknown" for every other value. The one table of names:
// the archive reader names its element types with it too.
std::string_view dtype_name(uint32_t code);

// The name of a code's low 8 bits; never fails.
std::string dtype_to_string(uint32_t code);

// The code of an exact (case-sensitive) name; "float", "bf16" and "bool" are accepted
// beside the names above. Any other name throws std::runtime_error "Unknown dtype: " +
// name, without a source location.
uint8_t parse_dtype(const std::string& name);

// Bytes per element: 0 for the block-packed code and every code above it.
unsigned dtype_size(uint8_t code);

// Storage bytes of a tensor of these extents and code. An empty shape takes 0 bytes, but
// a block-packed tensor needs its innermost extent (std::invalid_argument), a multiple
// of 8 (std::invalid_argument). A size beyond 64 bits throws std::overflow_error.
uint64_t tensor_storage_bytes(const std::vector<uint32_t>& dims, uint8_t code);

// Storage bytes of a host tensor: every extent must fit 32 bits (std::overflow_error
// "tensor dimension exceeds uint32_t"), the name goes through parse_dtype.
uint64_t tensor_size_bytes(const Tensor& tensor);

// Bytes per element of a name; the block-packed type has none and fails like an unknown
// name, with "Unknown dtype: " + name.
uint32_t element_size_of(const std::string& name);

}  // namespace nimort
