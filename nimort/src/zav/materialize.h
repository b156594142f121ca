#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/mmap_ptr.h"
#include "zav/decompress.h"
#include "zav/views.h"

namespace nimort {

// Usable payload bytes with whatever keeps them alive: an owner (decoded copy, file
// mapping) or nothing when they are borrowed from the archive.
struct MaterializedBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  MmapPtr owner{nullptr, [](uint8_t*) {}};

  MaterializedBytes() = default;
  MaterializedBytes(MaterializedBytes&&) noexcept = default;
  MaterializedBytes& operator=(MaterializedBytes&&) noexcept = default;
  MaterializedBytes(const MaterializedBytes&) = delete;
  MaterializedBytes& operator=(const MaterializedBytes&) = delete;
};

// Owns the vector.
MaterializedBytes wrap_decoded(std::vector<uint8_t> bytes);

// The record's inline bytes, borrowed when stored plainly, decoded otherwise. A recorded
// source size bounds the decoded size, and a zlib stream that inflates to exactly that
// size is inflated in one pass.
MaterializedBytes materialize_inline_data(const zav::IDataInfoView& info);

// The bytes as given (owner kept) when there is nothing to decode; otherwise the decoded
// copy, and the source owner is released at once (also when decoding fails). A known
// decoded size (`declared_size` above 0) lets a zlib stream that inflates to exactly that
// size inflate in one pass; any other stream is inflated with zlib, within `max_output`.
MaterializedBytes materialize_decoded(const uint8_t* data, uint64_t size, MmapPtr owner,
                                      const std::string& mechanism,
                                      uint64_t max_output = zav::kDefaultMaxDecodedBytes, uint64_t declared_size = 0);

}  // namespace nimort
