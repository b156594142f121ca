#pragma once

// In-place compaction of a strided output (pixels wider than their data, rows and planes
// with extra bytes) into the dense row-major tensor, inside the mapped device buffer.
//
// Layouts are given as extents and byte strides, row-major, the last extent counting
// the data bytes of one pixel and the last stride normally 1: before compaction byte b
// of the element with index (i0, ...) lies at sum(i_k * stride_k) + b. Afterwards the
// buffer starts with the dense tensor; the bytes behind it hold leftovers. Every move
// goes forward (a destination byte never lies after its source byte in the padded
// layouts the NPU writes), so nothing is overwritten before it is read.
//
// The vector kernels read nothing beyond the image (buffer start + strides[0] x
// batches) and store only into bytes they already read or compact into.

#include <cstdint>
#include <vector>

#include "graph-engine/settings.hpp"
#include "tarq/export.h"

namespace GraphEngine {

// Which instruction-set extensions the depad kernels may use.
//
// By default the processor's flags (cpu_flags()), the vector kernels running as machine
// code; flags the processor lacks are never used as machine code, whatever is asked.
// With `plain_arrays` the AVX-512 kernels run as plain C++ over byte arrays with the
// instructions' exact semantics (same loads, block counts, index tables, masks and
// stores), so that their loops can be checked on a processor without AVX-512. Every
// flag then counts as given for those plain forms (the AVX2 that fastDepad's byte
// permutes ask for too); the AVX2 kernels, which stay machine code, get AVX and AVX2
// only as the processor has them.
struct DepadIsa {
  CpuFlags flags;
  bool plain_arrays = false;
};

// The process's flags, machine code.
BRELAN_EXPORT DepadIsa process_depad_isa();

// The routine `fastDepad` chooses for a layout.
enum class FastDepadRoutine {
  kDense,         // already dense: nothing moves
  kVector1from4,  // the seven 32-byte masked-permute kernels: d from p bytes per pixel
  kVector1from8,
  kVector1from16,
  kVector3from4,
  kVector3from8,
  kVector10from12,
  kVector3from16,
  kRowMoves,      // 4-D, pixels contiguous inside a row: one move per row
  kPixelMoves,    // 4-D, pixel data contiguous: one move per pixel
  kSingleBytes,   // 4-D, 1-byte pixels: one byte per pixel
  kGather4d,      // other 4-D layouts: byte by byte
  kInnerRuns,     // 5-D: one move per innermost run
  kGather,        // any other rank or batch: byte by byte
};
BRELAN_EXPORT const char* to_string(FastDepadRoutine routine);

// Compacts the tensor at `buffer` in place. Throws std::invalid_argument when the lists
// differ in length ("[<source>:<line>] srcShapes and srcStrides must have same size!"),
// hold a negative value, or describe a tensor larger than the address space.
BRELAN_EXPORT void fastDepad(const std::vector<std::int32_t>& srcShapes, const std::vector<std::int32_t>& srcStrides,
                             void* buffer);
BRELAN_EXPORT void fastDepad(const std::vector<std::int32_t>& srcShapes, const std::vector<std::int32_t>& srcStrides,
                             void* buffer, const DepadIsa& isa);

// The routine fastDepad runs for the layout with these extensions; throws as fastDepad.
BRELAN_EXPORT FastDepadRoutine fast_depad_routine(const std::vector<std::int32_t>& srcShapes,
                                                  const std::vector<std::int32_t>& srcStrides, const DepadIsa& isa);

}  // namespace GraphEngine
