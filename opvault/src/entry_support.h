#pragma once

// What the generated accessors are written in. Each accessor owns a function-local
// static string: the first call inflates into it under the language's thread-safe
// one-time initialisation, so concurrent first callers wait for one inflation and all
// get the same string; an exception (out of memory, damaged stream) leaves the entry
// unbuilt and the next call tries again. The string lives until the library unloads.

#include <cstdint>
#include <string>

#include "inflate.h"

// All compressed streams, back to back (vault_data.S brings them in with .incbin).
extern "C" __attribute__((visibility("hidden"))) const unsigned char opvault_pack[];

#define OPVAULT_ONE_PIECE(name, size, compressed_size, offset)                                        \
  const std::string& name() {                                                                        \
    static const std::string entry = ::opvault::inflate_blob(size, compressed_size, opvault_pack + offset); \
    return entry;                                                                                    \
  }

#define OPVAULT_TWO_PIECES(name, size, offset0, size0, offset1, size1)                                \
  const std::string& name() {                                                                        \
    static const unsigned char* const pieces[2] = {opvault_pack + offset0, opvault_pack + offset1};  \
    static constexpr std::uint32_t piece_sizes[2] = {size0, size1};                                  \
    static const std::string entry = ::opvault::inflate_blob_chunks(size, pieces, piece_sizes);      \
    return entry;                                                                                    \
  }
