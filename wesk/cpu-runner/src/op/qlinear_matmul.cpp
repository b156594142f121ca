/*
 * Multiplies batches of integer matrices and requantizes the products with constant tables taken
 * from the op's attributes. The constructor settles the shapes, loads the tables and checks their
 * sizes, so that the inner loops can index without tests. read() then checks the buffers and takes
 * their pointers, and must run before calculate(), which steps through the batches and calls
 * qmatmul() for each. All accumulation is in 64 bits, and results are clamped before they are
 * narrowed.
 */
#include "op/qlinear_matmul.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "cpu_helper.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const char* const kWeights = "weights";

// The shapes of every tensor of `arg`, each at most 6 dims.
std::vector<std::vector<int>> shapes_of(const tarq::Op* op, const std::string& arg) {
  // Callers take element 0 of the result unchecked, so an argument without tensors is fatal here.
  const int n = op->get_input_num(arg);
  if (n < 1) check_failed("input_num >= 1", ", " + std::to_string(n) + " < 1");
  std::vector<std::vector<int>> shapes;
  for (int i = 0; i < n; ++i) shapes.push_back(input_shape_at_most(op, arg, i, 6));
  return shapes;
}

std::vector<char> blob(const tarq::Op* op, const std::string& name) {
  if (!op->has_attr(name)) check_failed("tarq_op_->has_attr(\"" + name + "\")", "attr not found: " + name);
  std::vector<char> bytes = op->get_attr<std::vector<char>>(name);
  // An empty blob is rejected because the constructor reads byte 0 of the shift blobs and
  // qmatmul() reads entry 0 of the tables.
  if (bytes.empty()) check_failed("!" + name + ".empty()", "");
  return bytes;
}

// The bytes of a blob as little-endian elements of E.
template <typename E>
std::vector<E> blob_elements(const std::vector<char>& bytes) {
  // A partial trailing element is fatal: 10 bytes cannot be split into 4-byte values. The bytes
  // are copied rather than reinterpreted in place, which avoids any alignment demand on the char
  // buffer.
  if (bytes.size() % sizeof(E) != 0) check_failed("false", "Data size not aligned with target type");
  std::vector<E> values(bytes.size() / sizeof(E));
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

inline std::int64_t round_shift(std::int64_t value, int shift) {
  if (shift < 0) check_failed("shift >= 0", "Negative shift is not allowed");
  return shift_round_even(value, shift);
}

}  // namespace

template <typename T>
QMatmul<T>::QMatmul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const std::vector<std::vector<int>> inputs_shapes = shapes_of(op, kInput);
  std::vector<Dimension> dims;
  for (const std::vector<int>& s : inputs_shapes) dims.emplace_back(s);
  fmap_Q1_ = dims[0];
  const tarq::Tensor* b_tensor = nullptr;
  // A second "input" tensor takes precedence over "weights". read() makes the same choice from its
  // buffer list, and the two must agree or the shape and the data would belong to different
  // tensors.
  if (dims.size() >= 2) {
    fmap_Q2_ = dims[1];
    b_tensor = find_input_tensor(op, kInput, 1);
  } else {
    fmap_Q2_ = Dimension(shapes_of(op, kWeights)[0]);
    b_tensor = find_input_tensor(op, kWeights, 0);
  }
  const tarq::DataType a_type = find_input_tensor(op, kInput, 0)->get_data_type();
  const tarq::DataType b_type = b_tensor->get_data_type();
  a_unsigned_b_signed_ = a_type.type == tarq::DataType::UINT && b_type.type == tarq::DataType::INT;
  signed_product_ = is_signed(a_type) || is_signed(b_type);
  // Only the number of weight scales matters here; their values play no part in the arithmetic,
  // which uses the integer tables.
  per_channel_ = op->get_attr<std::vector<float>>("w_scale").size() > 1;
  fmap_Q3_ = Dimension(output_shape_at_most(op, 6));

  vec_M0_ = blob_elements<std::int32_t>(blob(op, "vec_M0"));
  vec_M1_ = blob_elements<std::int64_t>(blob(op, "vec_M1"));
  vec_M2_ = blob_elements<std::int32_t>(blob(op, "vec_M2"));
  vec_M3_ = blob_elements<std::int64_t>(blob(op, "vec_M3"));
  if (!op->has_attr("transpose_b")) check_failed("tarq_op_->has_attr(\"transpose_b\")", "attr not found: transpose_b");
  transpose_b_ = op->get_attr<bool>("transpose_b");
  // Only the first byte counts, and it is read as signed: a byte of 200 becomes -56, which
  // round_shift() rejects when the product runs, not here.
  sft_ = static_cast<std::int8_t>(blob(op, "sft")[0]);
  shift_ = static_cast<std::int8_t>(blob(op, "shift")[0]);

  const int r1 = fmap_Q1_.ndims(), r2 = fmap_Q2_.ndims();
  if (r1 < 2) check_failed("fmap_Q1_.ndims() >= 2", ", " + std::to_string(r1) + " < 2");
  if (r2 < 2) check_failed("fmap_Q2_.ndims() >= 2", ", " + std::to_string(r2) + " < 2");
  X_ = fmap_Q1_.dim(r1 - 2);
  K_ = fmap_Q1_.dim(r1 - 1);
  // With transpose_b the last dimension of B is K: a B of [5, 8] then has Y = 5 and K = 8, while
  // without it Y = 8 and K = 5.
  Y_ = transpose_b_ ? fmap_Q2_.dim(r2 - 2) : fmap_Q2_.dim(r2 - 1);
  if (!transpose_b_) {
    if (fmap_Q2_.dim(r2 - 2) != K_)
      check_failed("fmap_Q1_[fmap_Q1_.ndims() - 1] == fmap_Q2_[fmap_Q2_.ndims() - 2]",
                   "can't matmul " + std::to_string(K_) + ", " + std::to_string(fmap_Q2_.dim(r2 - 2)));
  } else {
    if (fmap_Q2_.dim(r2 - 1) != K_)
      check_failed("fmap_Q1_[fmap_Q1_.ndims() - 1] == fmap_Q2_[fmap_Q2_.ndims() - 1]",
                   "can't matmul " + std::to_string(K_) + ", " + std::to_string(fmap_Q2_.dim(r2 - 1)));
  }
  const std::int64_t m3 = static_cast<std::int64_t>(vec_M3_.size());
  // vec_M3 is checked apart from the other tables because qmatmul() selects its entry by the
  // table's own size and not by per_channel_.
  if (!(m3 == 1 || m3 == Y_)) check_failed("m3_sz == 1 || m3_sz == Y", "");

  // What a run would otherwise read or write outside its buffers and tables.
  const std::int64_t b_batches = fmap_Q2_.num() / Y_ / K_;
  if (b_batches != 1 && b_batches != batches())
    check_failed("b_batches == 1 || b_batches == batches",
                 ", " + std::to_string(b_batches) + " vs " + std::to_string(batches()));
  // Only the element count of the output is compared, so its shape may differ from the product's
  // and it may be larger.
  const std::int64_t needed = batches() * X_ * Y_;
  if (fmap_Q3_.num() < needed)
    check_failed("fmap_Q3_.num() >= batches * X * Y",
                 ", " + std::to_string(fmap_Q3_.num()) + " < " + std::to_string(needed));
  // Without per-channel scales only entry 0 is read, and blob() together with the size check in
  // blob_elements() already guarantees that one exists.
  if (per_channel_) {
    for (const auto& [name, size] : {std::pair<const char*, size_t>{"vec_M0", vec_M0_.size()},
                                     {"vec_M1", vec_M1_.size()}, {"vec_M2", vec_M2_.size()}})
      if (static_cast<std::int64_t>(size) < Y_)
        check_failed(std::string(name) + ".size() >= Y", ", " + std::to_string(size) + " < " + std::to_string(Y_));
  }
}

// Dividing out the matrix size leaves the product of the leading dimensions: an A of [2, 3, 4, 8]
// has 192 / 4 / 8 = 6 batches.
template <typename T>
std::int64_t QMatmul<T>::batches() const {
  return static_cast<std::int64_t>(fmap_Q1_.num()) / X_ / K_;
}

template <typename T>
bool QMatmul<T>::b_shared() const {
  return static_cast<std::int64_t>(fmap_Q2_.num()) / Y_ / K_ == 1;
}

template <typename T>
void QMatmul<T>::read() {
  const std::vector<CPUTensorBuffer*>& in = checked_at(inputs_, kInput);
  const CPUTensorBuffer* a = checked_at(in, 0);
  const CPUTensorBuffer* b = in.size() == 1 ? checked_at(checked_at(inputs_, kWeights), 0) : checked_at(in, 1);
  // Sizes are checked in bytes against sizeof(T) before the typed pointers are taken, since
  // calculate() and qmatmul() do no bounds checks.
  check_buffer_bytes(a, fmap_Q1_.num(), sizeof(T), "input buffer");
  check_buffer_bytes(b, fmap_Q2_.num(), sizeof(T), "weights buffer");
  check_buffer_bytes(output_, batches() * X_ * Y_, sizeof(T), "output buffer");
  data_a_ = a->data_as<const T>();
  data_b_ = b->data_as<const T>();
  data_out_ = output_->data_as<T>();
}

template <typename T>
void QMatmul<T>::calculate() {
  const std::int64_t n = batches();
  // The strides are widened before multiplying so that a large matrix does not overflow int.
  const std::int64_t xk = static_cast<std::int64_t>(X_) * K_, ky = static_cast<std::int64_t>(K_) * Y_,
                     xy = static_cast<std::int64_t>(X_) * Y_;
  const bool shared = b_shared();
  for (std::int64_t i = 0; i < n; ++i) qmatmul(data_a_ + i * xk, data_b_ + (shared ? 0 : i * ky), data_out_ + i * xy);
}

template <typename T>
void QMatmul<T>::qmatmul(const T* a, const T* b, T* out) {
  if constexpr (std::is_same_v<T, float>) {
    (void)a, (void)b, (void)out;
    check_failed("false", "qmatmul not support float/bf16 now");
  } else if constexpr (std::is_same_v<T, double>) {
    (void)a, (void)b, (void)out;
    check_failed("false", "qmatmul not support double now");
  } else {
    const std::int64_t X = X_, K = K_, Y = Y_;
    using I = std::int64_t;
    // B[k][j] at k * bk + j * bj.
    const std::int64_t bk = transpose_b_ ? 1 : Y, bj = transpose_b_ ? K : 1;
    // Entries are widened to 64 bits here, so the products below are not formed in the tables'
    // 32-bit type.
    auto pick = [&](const auto& table, std::int64_t j) { return static_cast<I>(table[per_channel_ ? j : 0]); };
    // These sums feed the M1 and M2 terms. They are taken once per batch, outside the main loops,
    // because the column sums depend only on B and each row sum only on its own row of A.
    std::vector<I> colsum(static_cast<size_t>(Y), 0), rowsum(static_cast<size_t>(X), 0);
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t j = 0; j < Y; ++j) colsum[j] = wrap_add<I>(colsum[j], b[k * bk + j * bj]);
    for (std::int64_t i = 0; i < X; ++i)
      for (std::int64_t k = 0; k < K; ++k) rowsum[i] = wrap_add<I>(rowsum[i], a[i * K + k]);
    // For a shifted product of 3000000000, the signed bounds cut it to 2147483647 while the
    // unsigned ones keep it.
    const I low = signed_product_ ? std::numeric_limits<std::int32_t>::min() : 0;
    const I high = signed_product_ ? I{std::numeric_limits<std::int32_t>::max()} : I{0xFFFFFFFFll};
    std::vector<I> raw(static_cast<size_t>(Y));
    for (std::int64_t i = 0; i < X; ++i) {
      // One row buffer serves all rows of A, so leftovers of the previous row must be cleared.
      std::fill(raw.begin(), raw.end(), 0);
      for (std::int64_t k = 0; k < K; ++k) {
        const I av = a[i * K + k];
        const T* brow = b + k * bk;
        for (std::int64_t j = 0; j < Y; ++j) raw[j] = wrap_add<I>(raw[j], wrap_mul<I>(av, brow[j * bj]));
      }
      for (std::int64_t j = 0; j < Y; ++j) {
        I acc = static_cast<I>(vec_M3_[vec_M3_.size() == 1 ? 0 : j]);
        acc = wrap_add<I>(acc, wrap_mul<I>(colsum[j], pick(vec_M1_, j)));
        acc = wrap_add<I>(acc, wrap_mul<I>(rowsum[i], pick(vec_M2_, j)));
        // The shift comes before the saturation and both before the multiplication by M0; changing
        // that order changes which products get cut.
        const I p = std::clamp(round_shift(raw[j], shift_), low, high);
        acc = wrap_add<I>(acc, wrap_mul<I>(p, pick(vec_M0_, j)));
        // Ties go to the even neighbour: with sft_ = 4, an acc of 40 is 2.5 and gives 2, while 56
        // is 3.5 and gives 4.
        const I r = round_shift(acc, sft_);
        // The clamp is done in 64 bits, before the cast, so an oversized result saturates instead
        // of being truncated.
        out[i * Y + j] = static_cast<T>(std::max<I>(std::min<I>(r, data_max_), data_min_));
      }
    }
  }
}

template class QMatmul<int>;
template class QMatmul<float>;
template class QMatmul<double>;

}  // namespace wesk::cpu
