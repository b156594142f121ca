#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zav {

// Upper bound of a decoded payload whose size the archive does not declare.
inline constexpr uint64_t kDefaultMaxDecodedBytes = uint64_t{4} << 30;

// Decodes a payload: "" stores it plainly, "zlib" is one zlib stream; any other
// mechanism is refused. Inflated output never grows beyond `max_output` bytes.
std::vector<uint8_t> decompress(const uint8_t* data, uint64_t size, const std::string& mechanism,
                                uint64_t max_output = kDefaultMaxDecodedBytes);

// The stored mechanism: a copy of the bytes.
std::vector<uint8_t> compression(const uint8_t* data, uint64_t size);

// The "zlib" mechanism, with zlib's streaming inflate: the output grows as bytes arrive
// and what is returned keeps the size of what was inflated.
std::vector<uint8_t> inflate_zlib(const uint8_t* data, uint64_t size,
                                  uint64_t max_output = kDefaultMaxDecodedBytes);

}  // namespace zav
