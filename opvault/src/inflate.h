#pragma once

#include <cstdint>
#include <string>

namespace opvault {

// How a stream is inflated. Both give the same bytes and the same errors: the one-pass
// decoder is tried first and zlib's inflate runs again on any stream it refuses. zlib
// alone is there for the benchmark and for tests that compare the two.
enum class Decoder { kOnePassFirst, kZlibOnly };

// Inflates one zlib stream of `compressed_size` bytes straight into a new string of
// exactly `size` bytes. Throws std::runtime_error when the stream is damaged or does not
// inflate to exactly `size` bytes, std::bad_alloc when memory runs out.
std::string inflate_blob(std::uint32_t size, std::uint32_t compressed_size, const unsigned char* data,
                         Decoder decoder = Decoder::kOnePassFirst);

// The same for a stream stored in two chunks, the second continuing where the first stops.
std::string inflate_blob_chunks(std::uint32_t size, const unsigned char* const chunks[2],
                                const std::uint32_t chunk_sizes[2], Decoder decoder = Decoder::kOnePassFirst);

// Number of inflations started in this process (both functions); lets tests see that an
// entry is inflated once and only on demand.
std::uint64_t inflation_count();

}  // namespace opvault
