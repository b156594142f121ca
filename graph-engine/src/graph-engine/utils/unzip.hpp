#pragma once

// Inflation of zlib streams of unknown output size (compressed control code).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarq/export.h"

namespace GraphEngine {

// The most a stream may inflate to: control code is far smaller, and a stream that
// claims more is refused rather than allowed to take the host's memory.
inline constexpr std::size_t kUnzipMaxOutput = std::size_t{1} << 30;

// The inflated bytes of a zlib stream. Throws "z_stream inflateInit failed", and
// "inflate failed" for a damaged stream or one that ends early (an empty input
// included); "inflate failed: output exceeds 1 GiB" past kUnzipMaxOutput bytes; inputs of
// 4 GiB or more are refused ("inflate failed: input of 4 GiB or more").
BRELAN_EXPORT std::vector<char> unzip(const std::vector<char>& bytes);

// The same over `size` bytes at `data`, with its own output limit (named in the error
// text in GiB, MiB, KiB or bytes).
BRELAN_EXPORT std::vector<char> unzip(const void* data, std::size_t size, std::size_t max_output);

}  // namespace GraphEngine
