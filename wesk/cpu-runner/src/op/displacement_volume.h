#pragma once

// DisplacementVolume<T>, what the correlation and cost-volume kernels share: two feature
// maps of one shape (n, h, w, c, depth 1) as "input", an output read as (n, h, w, D, c) with
// D displacement planes (a 4-D output has D = 1, the order the graph's shape functions
// give), the binding of both inputs with a zero-filled output, and the threaded split of
// calculate over the per-range kernel (slot 8) that each kernel defines.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

// An output position of a displacement volume: a = (((b * H + y) * W + x) * D + k) * C + ch.
struct VolumePosition {
  std::int64_t b;
  std::int64_t y;
  std::int64_t x;
  std::int64_t k;
  std::int64_t ch;
};

inline VolumePosition volume_position(std::int64_t a, const FMap_t& o) {
  VolumePosition p{};
  p.ch = a % o.c;
  a /= o.c;
  p.k = a % o.d;
  a /= o.d;
  p.x = a % o.w;
  a /= o.w;
  p.y = a % o.h;
  p.b = a / o.h;
  return p;
}

// The output shape of a displacement volume: at most 5 dims, each at least 1; five dims are
// (n, h, w, D, c), fewer are FMap_t's reading (four: n, h, w, c with D = 1).
BRELAN_EXPORT FMap_t volume_output_fmap(const tarq::Op* op);

// Fatal "Check failed: <condition> , <a> != <b>" unless a == b.
BRELAN_EXPORT void check_equal_extent(std::int64_t a, std::int64_t b, const std::string& condition);

// The element product of the plain int kernels wraps around in 32 bits, as the device's
// datapath does, without signed overflow; the float instances multiply in T.
template <typename T>
T wrapping_product(T a, T b) {
  if constexpr (std::is_same_v<T, int>)
    return static_cast<int>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
  else
    return a * b;
}
// The product the fix-point kernels rescale: 64 bits for int, T otherwise.
template <typename T>
auto exact_product(T a, T b) {
  if constexpr (std::is_same_v<T, int>)
    return static_cast<std::int64_t>(a) * static_cast<std::int64_t>(b);
  else
    return a * b;
}

template <typename T>
class BRELAN_EXPORT DisplacementVolume : public CPUOPBase {
 public:
  void calculate() override;
  void print_param() override {}
  // Binds both inputs (std::out_of_range when the inputs lack them; fatal when a buffer
  // holds fewer elements than its map) and zero-fills the output.
  void read() override;

  const std::vector<FMap_t>& input_fmaps() const { return fmap_i_; }
  const FMap_t& output_fmap() const { return fmap_o_; }

 protected:
  // Reads the maps. Fatal, in this order: no "input" ("Check failed: input_num >= 1 "), a
  // missing tensor, fewer than 4 or more than 5 dims, a dim below 1, a missing tensor or
  // more than 5 dims of the output, other than two inputs (`count_condition`, detail
  // ", Err: inputs size is <n>"), a depth other than 1, inputs that differ in n, h, w or c
  // (check_input_pair), an output whose n, h or w differ from the inputs' or with more than
  // max_channel_factor times their channels. The 1-D and 2-D correlations name the input
  // count fmap_i_.size(), the cost volume input_num_.
  DisplacementVolume(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
                     const std::string& count_condition, std::int64_t max_channel_factor);

  // The agreement of the two input maps in n, h, w and c, with the texts of check_param
  // ("Check failed: <name>[0].n == <name>[1].n , <a> != <b>" and alike).
  void check_input_pair(const std::vector<FMap_t>& fmaps, const std::string& name) const;

  // The work of positions [start, end) of the output, called through the slot by every task.
  virtual void range_kernel(std::int64_t start, std::int64_t end) = 0;

  std::int32_t thread_num_ = 0;
  std::int32_t chunk_size_ = 0;
  std::vector<FMap_t> fmap_i_;
  FMap_t fmap_o_;
  std::vector<const T*> data_in_;
  T* data_out_ = nullptr;
};

extern template class DisplacementVolume<int>;
extern template class DisplacementVolume<float>;
extern template class DisplacementVolume<double>;

}  // namespace wesk::cpu
