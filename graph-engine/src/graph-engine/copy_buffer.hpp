#pragma once

// Copies between host arrays and tensor buffers. Float host data is converted on the
// way to and from the tensor's stored form: 8-bit fixed point ("fix_point", an int:
// real value = stored integer x 2^-fix_point) or 8- and 16-bit quantized integers
// ("scale", a std::vector<float>, and "zero_point", a std::vector<int>: their first
// elements s and z).
//
// Every copy treats the buffer as one flat array from the first byte that
// `TensorBuffer::data` gives, in memory order. A copy moves at most n host elements and
// at most what the buffer holds, and leaves the rest of the destination as it was:
//
//   out (buffer to host)        tensor type              elements moved
//   int8_t                      any                      min(n, buffer bytes), bytes as they are
//   int16_t                     INT16                    min(n, buffer bytes / 2), as they are
//   float                       FLOAT                    min(n, buffer bytes / 4), as 32-bit floats
//   float                       INT8 / XINT8, fix_point  FIX_TO_FLOAT of min(n, buffer bytes)
//   float                       INT8 / XINT8             INT8_TO_FLOAT of min(n, buffer bytes)
//   float                       INT16                    INT16_TO_FLOAT of min(n, buffer bytes / 2)
//
//   in (host to buffer)
//   int8_t                      any                      min(n, tensor bytes, buffer bytes)
//   int16_t                     INT16                    min(n, tensor elements, buffer bytes / 2)
//   float                       FLOAT                    min(n, tensor elements, buffer bytes / 4)
//   float                       INT8 / XINT8, fix_point  FLOAT_TO_FIX of min(n, buffer bytes)
//   float                       INT8 / XINT8             FLOAT_TO_INT8 of min(n, buffer bytes)
//   float                       INT16                    FLOAT_TO_INT16 of min(n, buffer bytes / 2)
//
// The conversions, element by element (R: round to nearest, ties to even, NaN to 0, then
// saturate to the 32-bit integer range; the zero point is used at its full int value and
// the sums and differences are exact):
//
//   FIX_TO_FLOAT    float(v) x 2^-fix_point
//   INT8_TO_FLOAT   float(v - z) x s
//   INT16_TO_FLOAT  float(v - z) x s
//   FLOAT_TO_FIX    R(x x 2^fix_point), saturated to int8
//   FLOAT_TO_INT8   R(x / s) + z, saturated to int8
//   FLOAT_TO_INT16  R(x / s) + z, saturated to int16
//
// The factors 2^(+-fix_point) are single-precision powers of two; x / s is a division.
//
// Failures, all before anything is written:
// - std::invalid_argument "[file:line] Unsupported type: <type>" from the int16_t and
//   float members for another tensor type (the int8_t members accept every type);
// - std::invalid_argument naming the tensor for a buffer without host address, and
//   naming the tensor and the attribute for a missing "scale" or "zero_point", or an
//   empty one, that the conversion needs; also for a null buffer or tensor, and for a
//   null host array when there is something to copy;
// - std::bad_any_cast for an attribute of another type.
//
// Each copy writes the provider events "copy_buffer: Begin" and "copy_buffer: End".
// Each conversion is a profiling scope named after it; when HALDEN_PROFILING is not 0
// or profiling is enabled it records its duration in microseconds ("us").
//
// With AVX-512 F, BW and VL (F alone for FIX_TO_FLOAT) the conversions run 16 elements
// per step, with streaming stores where the destination is aligned (16 bytes for
// FLOAT_TO_INT8, 32 for FLOAT_TO_INT16, INT8_TO_FLOAT and INT16_TO_FLOAT); with AVX2 the
// same steps run on 256-bit registers; otherwise (the element path) on the baseline's
// 128-bit registers. All paths give the same bits. The path of each conversion is
// chosen once, at its first use.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarq/export.h"
#include "wesk/runner/tensor_buffer.h"

namespace GraphEngine {

// Out copies: from the buffer into host data.
BRELAN_EXPORT void copy_buffer(std::int8_t* dst, size_t n, wesk::TensorBuffer* src);
BRELAN_EXPORT void copy_buffer(std::int16_t* dst, size_t n, wesk::TensorBuffer* src);
BRELAN_EXPORT void copy_buffer(float* dst, size_t n, wesk::TensorBuffer* src);
BRELAN_EXPORT void copy_buffer(std::vector<std::int8_t>& dst, wesk::TensorBuffer* src);
BRELAN_EXPORT void copy_buffer(std::vector<std::int16_t>& dst, wesk::TensorBuffer* src);
BRELAN_EXPORT void copy_buffer(std::vector<float>& dst, wesk::TensorBuffer* src);

// In copies: from host data into the buffer.
BRELAN_EXPORT void copy_buffer(wesk::TensorBuffer* dst, std::int8_t* src, size_t n);
BRELAN_EXPORT void copy_buffer(wesk::TensorBuffer* dst, std::int16_t* src, size_t n);
BRELAN_EXPORT void copy_buffer(wesk::TensorBuffer* dst, float* src, size_t n);
BRELAN_EXPORT void copy_buffer(wesk::TensorBuffer* dst, std::vector<std::int8_t>& src);
BRELAN_EXPORT void copy_buffer(wesk::TensorBuffer* dst, std::vector<std::int16_t>& src);
BRELAN_EXPORT void copy_buffer(wesk::TensorBuffer* dst, std::vector<float>& src);

// The conversions and the code paths that run them.
enum class ConversionKind : int {
  FIX_TO_FLOAT = 0,
  INT8_TO_FLOAT,
  INT16_TO_FLOAT,
  FLOAT_TO_FIX,
  FLOAT_TO_INT8,
  FLOAT_TO_INT16,
};
inline constexpr int kConversionKinds = 6;

enum class ConversionPath : int { element = 0, avx2 = 1, avx512 = 2 };

// "FIX_TO_FLOAT" ..., the name of the conversion's profiling scope.
BRELAN_EXPORT const char* conversion_name(ConversionKind kind);
// "element", "avx2", "avx512".
BRELAN_EXPORT const char* conversion_path_name(ConversionPath path);

// The path the conversion takes: chosen at its first use from cpu_flags() and kept.
BRELAN_EXPORT ConversionPath conversion_path(ConversionKind kind);
// For tests and benchmarks: forgets the chosen paths, so that the next use of each
// conversion chooses again under the cap then in force (platform::os::ScopedCpuCap).
BRELAN_EXPORT void reset_conversion_paths_for_testing();

}  // namespace GraphEngine

// The vector forms under plain names, for hosts that bind by symbol name.
BRELAN_C_EXPORT void copy_buffer_in_int8_cif(wesk::TensorBuffer* dst, std::vector<std::int8_t>& src);
BRELAN_C_EXPORT void copy_buffer_in_int16_cif(wesk::TensorBuffer* dst, std::vector<std::int16_t>& src);
BRELAN_C_EXPORT void copy_buffer_in_float_cif(wesk::TensorBuffer* dst, std::vector<float>& src);
BRELAN_C_EXPORT void copy_buffer_out_int8_cif(std::vector<std::int8_t>& dst, wesk::TensorBuffer* src);
BRELAN_C_EXPORT void copy_buffer_out_int16_cif(std::vector<std::int16_t>& dst, wesk::TensorBuffer* src);
BRELAN_C_EXPORT void copy_buffer_out_float_cif(std::vector<float>& dst, wesk::TensorBuffer* src);
