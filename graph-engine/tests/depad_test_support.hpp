#pragma once

// What the depad tests share: layouts, a naive reference, guarded buffers, and the paths
// a kernel can take on this processor.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "graph-engine/kernel_runners/utils/FastDepad.hpp"
#include "guarded_bytes.hpp"
#include "platform/os/cpu_features.h"

namespace depad_test {

struct Layout {
  std::vector<std::int32_t> shapes;
  std::vector<std::int32_t> strides;

  // The image extent as the kernels see it: strides[0] x batches.
  size_t strided_size() const {
    if (shapes.empty()) return 0;
    return static_cast<size_t>(strides[0]) * static_cast<size_t>(shapes[0]);
  }
  size_t dense_size() const {
    size_t n = 1;
    for (std::int32_t s : shapes) n *= static_cast<size_t>(s);
    return shapes.empty() ? 0 : n;
  }
  // One past the last byte of any element (0 when the tensor is empty).
  size_t extent() const {
    size_t last = 0;
    for (size_t k = 0; k < shapes.size(); ++k) {
      if (shapes[k] == 0) return 0;
      last += static_cast<size_t>(shapes[k] - 1) * static_cast<size_t>(strides[k]);
    }
    return shapes.empty() ? 0 : last + 1;
  }
  std::string text() const {
    std::ostringstream out;
    auto list = [&out](const std::vector<std::int32_t>& v) {
      out << "[";
      for (size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << v[i];
      out << "]";
    };
    list(shapes);
    out << " / ";
    list(strides);
    return out.str();
  }
};

// Byte b of every element, from the sum of index x stride over all dimensions (the
// last one counting bytes), into the next dense byte.
inline std::vector<std::uint8_t> reference_depad(const Layout& layout, const std::uint8_t* original) {
  std::vector<std::uint8_t> dense;
  const size_t rank = layout.shapes.size();
  if (rank == 0 || layout.dense_size() == 0) return dense;
  std::vector<std::int64_t> index(rank, 0);
  while (true) {
    std::int64_t offset = 0;
    for (size_t k = 0; k < rank; ++k) offset += index[k] * layout.strides[k];
    dense.push_back(original[offset]);
    size_t k = rank;
    while (k > 0) {
      --k;
      if (++index[k] < layout.shapes[k]) break;
      index[k] = 0;
      if (k == 0) return dense;
    }
  }
}

// Source buffers: exactly the strided size, between two inaccessible pages.
using GuardedBuffer = graph_engine_test::GuardedBytes;

// The paths a depad can take.
enum class Path {
  kScalar,     // every flag capped off
  kAvx2,       // capped at AVX2
  kAvx512,     // the processor's AVX-512 (machine code)
  kArrays,     // every AVX-512 flag claimed, kernels as plain arrays
  kArraysVl,   // AVX-512 BW, VL, VBMI, VBMI2 without F, plain arrays: the 32-byte plans
};

inline const char* path_name(Path path) {
  switch (path) {
    case Path::kScalar: return "scalar";
    case Path::kAvx2: return "avx2";
    case Path::kAvx512: return "avx512";
    case Path::kArrays: return "arrays";
    case Path::kArraysVl: return "arraysVl";
  }
  return "?";
}

inline bool has_cap(platform::os::CpuCap cap) {
  for (platform::os::CpuCap c : platform::os::available_cpu_caps())
    if (c == cap) return true;
  return false;
}

inline platform::os::CpuCap cap_of(Path path) {
  switch (path) {
    case Path::kScalar: return platform::os::CpuCap::none;
    case Path::kAvx2: return platform::os::CpuCap::avx2;
    default: return platform::os::CpuCap::avx512;
  }
}

// Why the processor cannot take the path as machine code ("" when it can).
inline std::string missing_for(Path path) {
  if (path == Path::kAvx2 && !has_cap(platform::os::CpuCap::avx2)) return "the processor reports no AVX2";
  if (path == Path::kAvx512 && !has_cap(platform::os::CpuCap::avx512)) return "the processor reports no AVX-512";
  return "";
}

// Whether the processor has every flag of the byte-permute kernels (else its AVX-512
// path runs the down-conversions and AVX2 for the rest).
inline bool has_byte_permutes() {
  const GraphEngine::CpuFlags f = GraphEngine::cpu_flags();
  return f.avx2 && f.avx512f && f.avx512bw && f.avx512vl && f.avx512vbmi && f.avx512vbmi2;
}

inline GraphEngine::CpuFlags all_flags() {
  GraphEngine::CpuFlags f;
  f.avx = f.avx2 = f.avx512f = f.avx512bw = f.avx512vbmi2 = f.avx512vl = f.avx512vbmi = true;
  return f;
}

// The extensions of a plain-array path (the machine-code paths take the process's).
inline GraphEngine::DepadIsa array_isa(Path path) {
  GraphEngine::CpuFlags f = all_flags();
  if (path == Path::kArraysVl) f.avx512f = false;
  return GraphEngine::DepadIsa{f, true};
}

inline bool is_array_path(Path path) { return path == Path::kArrays || path == Path::kArraysVl; }

}  // namespace depad_test
