#pragma once

#include <cstdint>
#include <cstring>

// Elementwise conversion loops shared by the scalar and vector members of a kernel. The
// loop is forced inline into each member, so that the compiler vectorizes the same body
// for the instruction set of the member's target attribute; every member thus computes
// the same bytes.
namespace nimort::convert_loops {

template <typename Src, typename Dst, typename Rule, int kBlock>
__attribute__((always_inline)) inline void convert_block(const unsigned char* __restrict src,
                                                         unsigned char* __restrict dst) {
  for (int k = 0; k < kBlock; ++k) {
    Src in;
    std::memcpy(&in, src + k * sizeof(Src), sizeof(Src));
    const Dst out = Rule::apply(in);
    std::memcpy(dst + k * sizeof(Dst), &out, sizeof(Dst));
  }
}

// Converts n patterns of Src at src into patterns of Dst at dst with Rule::apply: blocks
// of 32, then of 16, then one at a time. Any alignment; source and destination must not
// overlap.
template <typename Src, typename Dst, typename Rule>
__attribute__((always_inline)) inline void convert(const void* src, void* dst, uint64_t n) {
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = static_cast<unsigned char*>(dst);
  uint64_t i = 0;
  for (; n - i >= 32; i += 32) convert_block<Src, Dst, Rule, 32>(s + i * sizeof(Src), d + i * sizeof(Dst));
  for (; n - i >= 16; i += 16) convert_block<Src, Dst, Rule, 16>(s + i * sizeof(Src), d + i * sizeof(Dst));
  for (; i < n; ++i) convert_block<Src, Dst, Rule, 1>(s + i * sizeof(Src), d + i * sizeof(Dst));
}

}  // namespace nimort::convert_loops
