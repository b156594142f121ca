/*
 * Multiplies batches of M x K by K x N matrices, with an optional bias per output column, for a
 * list of element type triples. The constructor settles the shapes: init_param() derives the sizes
 * and evens out the ranks, then check_shapes() compares them with the output and the bias. read()
 * binds the buffers and brings transposed operands into the order the product expects, reusing
 * earlier work for unchanged constants. calculate() relies on that state: the all-float instance
 * hands each matrix, bias included, to a float kernel, while the others run a scalar loop and add
 * the bias afterwards.
 */
#include "op/matmul.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "alg/data_moves.h"
#include "cpu_helper.h"
#include "cpu_util.h"
#include "op/kept_input.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const char* const kWeights = "weights";
const char* const kBias = "bias";

// The plane transpose of the data movers: vector blocks straight into the output where the
// plane stays in the caches, else through cache-sized tiles, whole output lines; only
// moves, so every bit pattern passes unchanged.
template <typename W>
void transpose_words(std::int64_t rows, std::int64_t cols, const W* src, W* dst) {
  // The element count is widened to 64 bits before it is turned into bytes, and the same flag
  // decides both the path and the fence after it. Callers read dst as soon as this returns, so the
  // fence belongs inside.
  const bool stream = static_cast<std::uint64_t>(rows * cols) * sizeof(W) >= moves::kStreamBytes;
  moves::transpose(moves::Plane{src, cols, dst, rows, cols, rows}, sizeof(W), stream, moves::usable_isa());
  if (stream) moves::stream_fence();
}

// Each of `blocks` consecutive blocks of rows x cols elements of `buffer`'s data `src`
// transposed into `copy`, unless the copy was made from the buffer before and it is a
// constant's that nothing can have changed since (KeptInput).
template <typename T>
const T* transposed_blocks(const CPUTensorBuffer* buffer, const T* src, std::int64_t blocks, std::int64_t rows,
                           std::int64_t cols, std::vector<T>& copy, KeptInput& kept, std::int64_t& copies) {
  if (kept.unchanged<T>(buffer)) return copy.data();
  // The old record is dropped before the copy is touched and the new one is noted after the last
  // block. If resize() throws in between, no record claims a finished copy, and the next read()
  // transposes again.
  kept.forget();
  // Counts the transposes really done; a reused copy returns above without changing it.
  ++copies;
  using W = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  // Blocks keep their order and position; only the inside of each one is turned. In a 2 x 3 block,
  // the element at row 0, column 1 moves from index 1 to index 2.
  copy.resize(static_cast<size_t>(blocks * rows * cols));
  for (std::int64_t i = 0; i < blocks; ++i)
    transpose_matrix(rows, cols, reinterpret_cast<const W*>(src + i * rows * cols),
                     reinterpret_cast<W*>(copy.data() + i * rows * cols));
  kept.note<T>(buffer);
  return copy.data();
}

// The running sum of one step: out + b*a in the instance's arithmetic (see the header).
template <typename A, typename B, typename Y>
inline A product_step(A out, A a, B b) {
  if constexpr (std::is_same_v<A, int> && std::is_same_v<B, int>) {
    // Overflow wraps modulo 2^32 instead of being undefined as in plain int arithmetic: 65536 *
    // 65536 adds 0.
    return wrap_add<std::int32_t>(out, wrap_mul<std::int32_t>(b, a));
  } else {
    // The sum is formed in Y but goes back to A after every step. With an int A and a
    // floating-point B of 0.5, two steps with a = 1 give 0 and 0 again, not 1, so summing in Y and
    // converting once at the end would change results.
    const Y sum = static_cast<Y>(b) * static_cast<Y>(a) + static_cast<Y>(out);
    if constexpr (std::is_same_v<A, int>)
      return trunc_to_int32(static_cast<double>(sum));
    else
      return static_cast<A>(sum);
  }
}

template <typename A, typename Y>
inline A bias_step(A out, Y y) {
  if constexpr (std::is_same_v<A, int> && std::is_same_v<Y, int>) {
    // Wraps like product_step(), but the choice depends on the bias type Y here, not on B.
    return wrap_add<std::int32_t>(out, y);
  } else {
    // The bias meets a product already stored as A, so an int A is truncated once more: 3 plus a
    // bias of 0.5 stays 3.
    const Y sum = y + static_cast<Y>(out);
    if constexpr (std::is_same_v<A, int>)
      return trunc_to_int32(static_cast<double>(sum));
    else
      return static_cast<A>(sum);
  }
}

// One M x N product, rows in order, each row's k in order across all its columns: every
// element still sums k = 0 ... K-1 one step at a time.
template <typename A, typename B, typename Y>
void product_rows(const A* a, const B* b, A* out, std::int64_t m_count, std::int64_t n_count,
                  std::int64_t k_count) {
  for (std::int64_t m = 0; m < m_count; ++m) {
    A* row = out + m * n_count;
    // The row is its own accumulator, cleared here and read back at each k, so out must not share
    // memory with a or b.
    std::fill(row, row + n_count, A{0});
    for (std::int64_t k = 0; k < k_count; ++k) {
      const A av = a[m * k_count + k];
      // Walking a whole row of b for one k keeps the inner loop on consecutive elements. The steps
      // over k must stay in order, since float sums and truncated sums depend on it.
      const B* brow = b + k * n_count;
      for (std::int64_t n = 0; n < n_count; ++n) row[n] = product_step<A, B, Y>(row[n], av, brow[n]);
    }
  }
}

std::string dims_text(const std::vector<int>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

}  // namespace

void transpose_matrix(std::int64_t rows, std::int64_t cols, const std::uint32_t* src, std::uint32_t* dst) {
  transpose_words(rows, cols, src, dst);
}
void transpose_matrix(std::int64_t rows, std::int64_t cols, const std::uint64_t* src, std::uint64_t* dst) {
  transpose_words(rows, cols, src, dst);
}

// Expects a as m x k and b as k x n, both row by row without gaps and already in untransposed
// order; out receives m x n.
void matmul_float_rows(const float* a, const float* b, float* out, std::int64_t m, std::int64_t n,
                       std::int64_t k) {
  product_rows<float, float, float>(a, b, out, m, n, k);
}

template <typename A, typename B, typename Y>
Matmul<A, B, Y>::Matmul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                        CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const int n = op->get_input_num(kInput);
  if (n < 1) check_failed("input_num >= 1", ", " + std::to_string(n) + " < 1");
  for (int i = 0; i < n; ++i) fmap_i_.emplace_back(input_shape_at_most(op, kInput, i, 6));
  fmap_o_ = Dimension(output_shape_at_most(op, 6));
  has_weights_ = op->get_input_num(kWeights) > 0;
  if (has_weights_) {
    const tarq::Tensor* weights = find_input_tensor(op, kWeights, 0);
    if (weights == nullptr) check_failed("tarq_tensor_i != nullptr", "");
    fmap_i_.emplace_back(weights->get_shape());
  }
  // The second operand is either a second "input" or the "weights" tensor. Two inputs together
  // with weights make three shapes and fail here, as does a single input without weights.
  if (fmap_i_.size() != 2)
    check_failed("fmap_i_.size() == 2", ", " + std::to_string(fmap_i_.size()) + " != 2");
  fmap_ia_ = fmap_i_[0];
  fmap_ib_ = fmap_i_[1];
  has_bias_ = op->get_input_num(kBias) > 0;
  if (has_bias_) fmap_b_ = Dimension(output_shape_at_most(op, 6));
  transpose_a_ = op->get_attr<bool>("transpose_a");
  transpose_b_ = op->get_attr<bool>("transpose_b");
  // init_param() has to run first, because check_shapes() compares the sizes and padded shapes it
  // sets.
  init_param();
  check_shapes();
}

template <typename A, typename B, typename Y>
void Matmul<A, B, Y>::init_param() {
  if (fmap_ia_.ndims() < 2) check_failed("fmap_ia_.ndims() >= 2", "");
  if (fmap_ib_.ndims() < 2) check_failed("fmap_ib_.ndims() >= 2", "");
  std::vector<int> da = fmap_ia_.dims(), db = fmap_ib_.dims();
  const size_t na = da.size(), nb = db.size();
  // From here on the shapes describe the operands as the product sees them, while fmap_i_ keeps
  // the tensors' own. With transpose_a, {2, 3, 4} becomes {2, 4, 3}, so M_ = 4 and K_ = 3.
  if (transpose_a_) std::swap(da[na - 2], da[na - 1]);
  M_ = da[na - 2];
  K_ = da[na - 1];
  if (!transpose_b_) {
    if (db[nb - 2] != K_)
      check_failed("fmap_ib_.dim(fmap_ib_.ndims() - 2) == K_",
                   ", " + std::to_string(db[nb - 2]) + " != " + std::to_string(K_));
  } else {
    if (db[nb - 1] != K_)
      check_failed("fmap_ib_.dim(fmap_ib_.ndims() - 1) == K_",
                   ", " + std::to_string(db[nb - 1]) + " != " + std::to_string(K_));
    std::swap(db[nb - 2], db[nb - 1]);
  }
  N_ = db[nb - 1];
  while (da.size() < db.size()) da.insert(da.begin(), 1);
  while (db.size() < da.size()) db.insert(db.begin(), 1);
  // The shorter shape has gained leading dims of 1, so both operands can be compared with the
  // output dim by dim. {3, 5} against a rank 3 operand is now {1, 3, 5}.
  fmap_ia_ = Dimension(da);
  fmap_ib_ = Dimension(db);
  // Number of matrices stored in each operand, not in the output: {2, 4, 3} holds 2 and {1, 3, 5}
  // holds 1, which is then used for both products.
  batch_a_ = fmap_ia_.num() / M_ / K_;
  batch_b_ = fmap_ib_.num() / K_ / N_;
}

template <typename A, typename B, typename Y>
void Matmul<A, B, Y>::check_param() {
  if (fmap_ia_.ndims() < 2) check_failed("fmap_ia_.ndims() >= 2", "");
  if (fmap_ib_.ndims() < 2) check_failed("fmap_ib_.ndims() >= 2", "");
  if (fmap_ia_.ndims() != fmap_ib_.ndims()) check_failed("fmap_ia_.ndims() == fmap_ib_.ndims()", "");
  // The output must carry the padded rank exactly: {3, 4} times {4, 5} into {1, 3, 5} is refused
  // although the element counts agree.
  if (fmap_ia_.ndims() != fmap_o_.ndims()) check_failed("fmap_ia_.ndims() == fmap_o_.ndims()", "");
  if (M_ != fmap_o_.dim(fmap_o_.ndims() - 2)) check_failed("M_ == fmap_o_.dim(fmap_o_.ndims() - 2)", "");
  if (N_ != fmap_o_.dim(fmap_o_.ndims() - 1)) check_failed("N_ == fmap_o_.dim(fmap_o_.ndims() - 1)", "");
}

template <typename A, typename B, typename Y>
void Matmul<A, B, Y>::check_shapes() {
  check_param();
  // Each batch extent of an operand is 1 (broadcast) or the output's, so no block lies
  // outside its operand.
  for (int j = 0; j + 2 < fmap_o_.ndims(); ++j) {
    const int o = fmap_o_.dim(j);
    if (fmap_ia_.dim(j) != 1 && fmap_ia_.dim(j) != o)
      check_failed("fmap_ia_.dim(j) == 1 || fmap_ia_.dim(j) == fmap_o_.dim(j)",
                   ", " + dims_text(fmap_ia_.dims()) + " vs " + dims_text(fmap_o_.dims()));
    if (fmap_ib_.dim(j) != 1 && fmap_ib_.dim(j) != o)
      check_failed("fmap_ib_.dim(j) == 1 || fmap_ib_.dim(j) == fmap_o_.dim(j)",
                   ", " + dims_text(fmap_ib_.dims()) + " vs " + dims_text(fmap_o_.dims()));
  }
  if (has_bias_) {
    const tarq::Tensor* bias = find_input_tensor(tarq_op_, kBias, 0);
    if (bias == nullptr) check_failed("tarq_tensor_i != nullptr", "");
    const std::int64_t count = get_vec_mul(bias->get_shape());
    // A longer bias is accepted, and its first N_ elements are the ones used.
    if (count < N_) check_failed("bias_num >= N_", ", " + std::to_string(count) + " < " + std::to_string(N_));
  }
}

template <typename A, typename B, typename Y>
void Matmul<A, B, Y>::read() {
  const CPUTensorBuffer* a = checked_at(checked_at(inputs_, kInput), 0);
  const CPUTensorBuffer* b =
      has_weights_ ? checked_at(checked_at(inputs_, kWeights), 0) : checked_at(checked_at(inputs_, kInput), 1);
  // Swapping or padding dims leaves the element count alone, so these shapes also measure the
  // buffers as they are stored.
  check_buffer_bytes(a, fmap_ia_.num(), sizeof(A), "input buffer");
  check_buffer_bytes(b, fmap_ib_.num(), sizeof(B), "weights buffer");
  check_buffer_bytes(output_, fmap_o_.num(), sizeof(A), "output buffer");
  data_a_ = a->data_as<const A>();
  data_b_ = b->data_as<const B>();
  if (has_bias_) {
    const CPUTensorBuffer* bias = checked_at(checked_at(inputs_, kBias), 0);
    check_buffer_bytes(bias, N_, sizeof(Y), "bias buffer");
    data_bias_ = bias->data_as<const Y>();
  }
  data_out_ = output_->data_as<A>();
  // The buffer holds K_ x M_ blocks. Afterwards data_a_ points at M_ x K_ blocks in copy_a_, so
  // calculate() needs no transposed case for A.
  if (transpose_a_) data_a_ = transposed_blocks(a, data_a_, batch_a_, K_, M_, copy_a_, kept_a_, working_copies_);
  // Cleared on every read(), so that the flag reflects the path taken this time.
  b_panels_ = false;
  if constexpr (std::is_same_v<A, float> && std::is_same_v<B, float>) {
    // The float product packs B (N x K) into its panels straight, with no transposed copy
    // between, and keeps them while B is an unchanged constant.
    if (transpose_b_ && packs_float_b()) {
      // Reuse needs both conditions: panels that still fit the path in use, and a B unchanged
      // since they were packed. As with the transposed copies, the record is dropped before
      // packing and noted only after it.
      if (!(panels_.fits_path() && kept_b_.unchanged<float>(b))) {
        kept_b_.forget();
        ++working_copies_;
        panels_.pack(data_b_, true, batch_b_, N_, K_);
        kept_b_.note<float>(b);
      }
      // data_b_ still points at the untransposed buffer here, so calculate() has to go by this
      // flag and take B from panels_.
      b_panels_ = true;
      return;
    }
  }
  if (transpose_b_) data_b_ = transposed_blocks(b, data_b_, batch_b_, N_, K_, copy_b_, kept_b_, working_copies_);
}

template <typename A, typename B, typename Y>
bool Matmul<A, B, Y>::packs_float_b() const {
  return std::is_same_v<A, float> && std::is_same_v<B, float>;
}

template <typename A, typename B, typename Y>
void Matmul<A, B, Y>::calculate() {
  if constexpr (std::is_same_v<A, float> && std::is_same_v<B, float> && std::is_same_v<Y, float>) {
    // Each matrix with its bias and the canonical NaN as the product stores its sums, then
    // the first kernel's clamp (when the range work leaves it to the store) and the range
    // work over it.
    Run run(*this, !CpuRunnerSettings::instance().get_dump_op_output(), data_out_);
    const StoreClamp clamp = store_clamp();
    const float* bias = has_bias_ ? data_bias_ : nullptr;
    // Turns the element offset ob into the index of a packed matrix: with K_ = 3 and N_ = 5,
    // offset 30 is matrix 2. The kernel call guards the division against a size of 0.
    const std::int64_t matrix_size = static_cast<std::int64_t>(K_) * N_;
    const std::int64_t size = static_cast<std::int64_t>(M_) * N_;
    for_each_matrix([&](std::int64_t oa, std::int64_t ob, std::int64_t oo) {
      if (b_panels_)
        matmul_float_kernel(data_a_ + oa, nullptr, &panels_, matrix_size > 0 ? ob / matrix_size : 0, bias,
                            data_out_ + oo, M_, N_, K_);
      else
        matmul_float_kernel(data_a_ + oa, data_b_ + ob, nullptr, 0, bias, data_out_ + oo, M_, N_, K_);
      if (clamp != StoreClamp::none)
        for (std::int64_t i = 0; i < size; ++i) data_out_[oo + i] = clamped(data_out_[oo + i], clamp);
      // Runs on the matrix just written, after its clamp, and covers exactly that matrix's slice
      // of the output.
      if (range_work_on()) run_range_work(oo, oo + size);
    });
    run.finish();
    // The kernel has already added the bias, so falling through to the loop below would add it
    // twice.
    return;
  }
  for_each_matrix([&](std::int64_t oa, std::int64_t ob, std::int64_t oo) {
    product_rows<A, B, Y>(data_a_ + oa, data_b_ + ob, data_out_ + oo, M_, N_, K_);
  });
  if (!has_bias_) return;
  // Counts rows over the whole batch, so one bias vector serves every matrix: an output of {2, 4,
  // 5} has 8 rows of 5.
  const std::int64_t rows = fmap_o_.num() / N_;
  for (std::int64_t r = 0; r < rows; ++r) {
    A* row = data_out_ + r * N_;
    for (std::int64_t n = 0; n < N_; ++n) row[n] = bias_step<A, Y>(row[n], data_bias_[n]);
  }
}

template <typename A, typename B, typename Y>
void Matmul<A, B, Y>::print_param() {
  fmap_i_[0].to_string();
  fmap_ia_.to_string();
  fmap_i_[1].to_string();
  fmap_ib_.to_string();
  if (has_bias_) fmap_b_.to_string();
  fmap_o_.to_string();
}

template <typename A, typename B, typename Y>
std::int64_t Matmul<A, B, Y>::get_workload() {
  // One multiplication and one addition per step of k; the bias is not counted. An output of {2,
  // 4, 5} with K_ = 3 gives 3 * 40 * 2 = 240.
  workload_ = static_cast<std::int64_t>(K_) * static_cast<std::int64_t>(fmap_o_.num()) * 2;
  return workload_;
}

// The member definitions live in this file, so a type triple has to be in the list to be usable
// from elsewhere.
#define WESK_CPU_MATMUL(A, B, Y) template class Matmul<A, B, Y>;
WESK_CPU_MATMUL_TRIPLES(WESK_CPU_MATMUL)

}  // namespace wesk::cpu
