#pragma once

// The element conversions of copy_buffer on their chosen path; not part of the library's
// interface. Each runs over n elements, source and destination not overlapping. The
// arrays hold elements of the named types at any alignment.

#include <cstddef>
#include <cstdint>

#include "graph-engine/copy_buffer.hpp"

namespace GraphEngine::internal {

// int8 to float
void fix_to_float(const void* src, void* dst, size_t n, int fix_point);
void int8_to_float(const void* src, void* dst, size_t n, float scale, std::int32_t zero_point);
// int16 to float
void int16_to_float(const void* src, void* dst, size_t n, float scale, std::int32_t zero_point);
// float to int8
void float_to_fix(const void* src, void* dst, size_t n, int fix_point);
void float_to_int8(const void* src, void* dst, size_t n, float scale, std::int32_t zero_point);
// float to int16
void float_to_int16(const void* src, void* dst, size_t n, float scale, std::int32_t zero_point);

}  // namespace GraphEngine::internal
