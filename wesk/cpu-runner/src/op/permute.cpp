/*
 * Reorders the dims of a tensor after merging those that stay neighbours, so that the copying
 * works on as few and as long runs as possible. The constructor validates the order and derives
 * the fused extents with their input and output steps, all counted in elements. calculate binds
 * the buffers, then picks a plain copy, a row mover or a plane transpose from those steps. Both
 * movers leave the remaining dims to for_each_outer, which supplies the base offsets of each
 * block.
 */
#include "op/permute.h"

#include <algorithm>
#include <limits>
#include <string>

#include "alg/data_moves.h"
#include "cpu_helper.h"
#include "cpu_types.h"
#include "op/strided_walk.h"  // tail_counts

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// Tensors of any rank.
constexpr size_t kAnyRank = std::numeric_limits<size_t>::max();

}  // namespace

template <typename T>
Permute<T>::Permute(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  o_shape_ = output_shape_at_most(op, kAnyRank);
  o_tail_count_ = tail_counts(o_shape_);
  i_shape_ = input_shape_at_most(op, kInput, 0, kAnyRank);
  i_tail_count_ = tail_counts(i_shape_);
  order_ = get_op_attr<std::vector<int>>(op, "order");
  const size_t n = i_shape_.size();
  if (n < 1) check_failed("i_shape_.size() >= 1", ", 0 < 1");
  if (o_shape_.size() != n)
    check_failed("o_shape_.size() == i_shape_.size()", ", " + std::to_string(o_shape_.size()) + " != " +
                                                            std::to_string(n));
  // A rank 1 tensor has only one possible order, so its "order" is neither checked nor used.
  if (n >= 2) {
    std::vector<bool> seen(n, false);
    bool permutation = order_.size() == n;
    // Stops at the first bad entry, so seen is never indexed out of range: [0, 2, 2] fails at the
    // second 2, and [0, 3, 1] at the 3.
    for (size_t j = 0; permutation && j < n; ++j) {
      const int k = order_[j];
      permutation = k >= 0 && static_cast<size_t>(k) < n && !seen[static_cast<size_t>(k)];
      if (permutation) seen[static_cast<size_t>(k)] = true;
    }
    if (!permutation)
      check_failed("order_ is a permutation of 0 .. " + std::to_string(n - 1),
                   ", [" + vec_to_string(order_, ", ") + "]");
  }
  for (size_t j = 0; j < n; ++j) {
    const int from = n >= 2 ? i_shape_[static_cast<size_t>(order_[j])] : i_shape_[j];
    if (o_shape_[j] != from)
      check_failed("o_shape_[j] == i_shape_[order_[j]]",
                   ", [" + vec_to_string(o_shape_, ", ") + "] from [" + vec_to_string(i_shape_, ", ") + "]");
  }
  check_input_word_size(inputs_, kInput, sizeof(T));

  if (n < 2) {
    fused_extent_ = {o_tail_count_[0]};
    fused_in_step_ = {1};
  } else {
    // Position of each input dim among the input dims of extent above 1.
    std::vector<int> kept_rank(n, -1);
    // Dims of extent 1 get no rank, so two dims separated only by such dims still count as
    // neighbours and can fuse. Zero extents are skipped as well, which is harmless because
    // calculate returns early for an empty output.
    for (size_t k = 0, r = 0; k < n; ++k)
      if (i_shape_[k] > 1) kept_rank[k] = static_cast<int>(r++);
    int last = -1;  // input dim of the current fused dim's innermost member
    for (size_t j = 0; j < n; ++j) {
      const int k = order_[j];
      if (i_shape_[static_cast<size_t>(k)] <= 1) continue;
      const std::int64_t step = i_tail_count_[static_cast<size_t>(k) + 1];
      // Fuses when this dim directly follows the previous one in the input too. The innermost
      // member's step becomes the step of the whole group. Shape [2, 3, 4] with order [2, 0, 1]
      // gives extents {4, 6} and input steps {1, 4}.
      if (last >= 0 && kept_rank[static_cast<size_t>(k)] == kept_rank[static_cast<size_t>(last)] + 1) {
        fused_extent_.back() *= i_shape_[static_cast<size_t>(k)];
        fused_in_step_.back() = step;
      } else {
        fused_extent_.push_back(i_shape_[static_cast<size_t>(k)]);
        fused_in_step_.push_back(step);
      }
      last = k;
    }
  }
  fused_out_step_.assign(fused_extent_.size(), 1);
  // Output steps build up from the innermost dim: extents {4, 6} give {6, 1}. With no fused dims
  // the loop does not run.
  for (size_t j = fused_extent_.size(); j-- > 1;) fused_out_step_[j - 1] = fused_out_step_[j] * fused_extent_[j];
}

template <typename T>
void Permute<T>::read() {
  data_in_ptr_ = bind_input<T>(inputs_, kInput, i_tail_count_[0]);
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void Permute<T>::calculate() {
  read();
  const std::int64_t count = o_tail_count_[0];
  if (count <= 0) return;
  // Decided once from the size of the whole output, so all copies of this call use the same
  // setting and the fence at the end matches it.
  const bool stream = static_cast<std::uint64_t>(count) * sizeof(T) >= moves::kStreamBytes;
  const size_t m = fused_extent_.size();
  // Must be tested before the step lookup below, since m is 0 when every extent is 1 and m - 1
  // would wrap. That case still copies its single element.
  if (m <= 1) {
    // One run: identity orders, rank 1 and permutations that only move unit dims.
    moves::copy(data_out_ptr_, data_in_ptr_, static_cast<size_t>(count) * sizeof(T), stream, moves::usable_isa());
  } else if (fused_in_step_[m - 1] == 1) {
    move_rows(stream);
  } else {
    move_planes(stream);
  }
  if (stream) moves::stream_fence();
}

template <typename T>
template <typename Fn>
void Permute<T>::for_each_outer(size_t a, size_t b, size_t c, Fn&& fn) const {
  std::vector<size_t> dims;
  for (size_t j = 0; j < fused_extent_.size(); ++j)
    if (j != a && j != b && j != c) dims.push_back(j);
  std::vector<std::int64_t> x(dims.size(), 0);
  std::int64_t src = 0, dst = 0;
  while (true) {
    // Runs before any stepping, so the callback is called once with offsets 0, 0 when no outer
    // dims remain.
    fn(src, dst);
    size_t k = dims.size();
    while (k > 0) {
      const size_t j = dims[k - 1];
      // Counts like an odometer, last dim fastest. A dim that reaches its extent takes back its
      // full travel and carries to the next one out; a carry past the first dim ends the walk.
      src += fused_in_step_[j];
      dst += fused_out_step_[j];
      if (++x[k - 1] < fused_extent_[j]) break;
      src -= fused_in_step_[j] * fused_extent_[j];
      dst -= fused_out_step_[j] * fused_extent_[j];
      x[k - 1] = 0;
      --k;
    }
    if (k == 0) return;
  }
}

template <typename T>
void Permute<T>::move_rows(bool stream) const {
  // Rows of the last output dim are contiguous on both sides. Output dim q (the one before
  // them) and the output dim p whose rows are input neighbours go in square tiles, so that
  // reads and writes both run through stretches of a few KiB.
  const size_t m = fused_extent_.size();
  const std::int64_t row = fused_extent_[m - 1];
  const size_t q = m - 2;
  // The search ends because the input dim just outside the rows has a step equal to the row
  // length. It cannot be q, which would then have fused with the rows. For [2, 3, 4] with order
  // [1, 0, 2] the input steps are {4, 12, 1}, so p is 0 and q is 1.
  size_t p = 0;
  while (fused_in_step_[p] != row) ++p;
  const size_t row_bytes = static_cast<size_t>(row) * sizeof(T);
  // Rows of 16 bytes would give 256 and are held to 64, rows of 1024 bytes give 4, and rows above
  // 4096 bytes give 0, raised to 1 so that the tile loops advance.
  const std::int64_t tile = std::clamp<std::int64_t>(static_cast<std::int64_t>(4096 / row_bytes), 1, 64);
  const std::int64_t p_count = fused_extent_[p], q_count = fused_extent_[q];
  const std::int64_t p_out = fused_out_step_[p], q_in = fused_in_step_[q];
  const moves::Isa isa = moves::usable_isa();
  for_each_outer(p, q, m - 1, [&](std::int64_t src, std::int64_t dst) {
    for (std::int64_t p0 = 0; p0 < p_count; p0 += tile)
      for (std::int64_t q0 = 0; q0 < q_count; q0 += tile) {
        // Clips the last tile in each direction when the count is not a multiple of the tile.
        const std::int64_t p1 = std::min(p0 + tile, p_count), q1 = std::min(q0 + tile, q_count);
        for (std::int64_t i = p0; i < p1; ++i)
          for (std::int64_t k = q0; k < q1; ++k)
            moves::copy(data_out_ptr_ + dst + i * p_out + k * row, data_in_ptr_ + src + i * row + k * q_in, row_bytes,
                        stream, isa);
      }
  });
}

template <typename T>
void Permute<T>::move_planes(bool stream) const {
  // The last output dim q walks the input with a stride and the input's innermost dim p
  // lies elsewhere in the output: each (p, q) plane is a transpose.
  const size_t m = fused_extent_.size();
  const size_t q = m - 1;
  // The input's innermost dim above extent 1 has step 1, so the search ends. It differs from q
  // because calculate comes here only when q's step is not 1.
  size_t p = 0;
  while (fused_in_step_[p] != 1) ++p;
  moves::Plane plane;
  plane.in_q = fused_in_step_[q];
  plane.out_p = fused_out_step_[p];
  plane.p_count = fused_extent_[p];
  plane.q_count = fused_extent_[q];
  const moves::Isa isa = moves::usable_isa();
  // Only two dims belong to the plane, so q is passed twice to fill the third exclusion slot.
  for_each_outer(p, q, q, [&](std::int64_t src, std::int64_t dst) {
    plane.in = data_in_ptr_ + src;
    plane.out = data_out_ptr_ + dst;
    moves::transpose(plane, sizeof(T), stream, isa);
  });
}

template class Permute<int>;
template class Permute<float>;
template class Permute<double>;

}  // namespace wesk::cpu
