#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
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

// The "zlib" mechanism: inflate_zlib_one_pass, and for a stream that it does not take
// inflate_zlib_streaming, which gives the bytes or says what is wrong. What is returned
// keeps the size of what was inflated.
std::vector<uint8_t> inflate_zlib(const uint8_t* data, uint64_t size,
                                  uint64_t max_output = kDefaultMaxDecodedBytes);

// Bytes in memory of their own from std::malloc, freed with std::free.
struct MallocFree {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};
struct MallocBytes {
  std::unique_ptr<uint8_t[], MallocFree> bytes;
  uint64_t size = 0;
};

// A zlib stream whose inflated size is not known, inflated by the one-pass decoder into a
// buffer of a guessed size that doubles while the stream does not fit (each one freed
// before the next), and is cut to less than 1 MiB above the inflated size at the end.
// Beyond the input's size only the pages the decoder writes are touched, so what is in
// memory follows the output; no buffer is larger than the stream could give or than
// `max_output` and 128 KiB, the room past the limit that shows a stream gives more than
// the limit before any fault: such a stream throws the size error zlib's streaming
// inflate gives, at once. Null bytes when the stream is refused or empty, gives nothing,
// or does not fit otherwise: zlib's streaming inflate then decides.
MallocBytes inflate_zlib_one_pass(const uint8_t* data, uint64_t size, uint64_t max_output);

// zlib's streaming inflate: the output grows as bytes arrive. It names every fault.
std::vector<uint8_t> inflate_zlib_streaming(const uint8_t* data, uint64_t size, uint64_t max_output);

// Number of streams given to zlib's streaming inflate so far; lets tests see which path a
// stream took.
uint64_t streaming_inflations() noexcept;

}  // namespace zav
