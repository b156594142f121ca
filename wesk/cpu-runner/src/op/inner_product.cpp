/*
 * Computes a fully connected layer as an M x N table of dot products of length K. The constructor
 * derives M, K and N from the producers' shapes and stops on sizes that do not fit together.
 * `read` then checks each buffer against those sizes and keeps typed pointers, which `calculate`
 * uses without further checks, so `read` has to run first. Float takes matmul's path, int and
 * double take `calculate_rows`, and one shared pass adds the bias afterwards.
 */
#include "op/inner_product.h"

#include <glog/logging.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "cpu_helper.h"
#include "op/matmul.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

// Indexed by position in the constructor and in `read`, so the order of the names matters.
const char* const kArgs[] = {"input", "weights", "bias"};

// Element count check of read: "(int)<name>_num == <fmap>.num() , <count> != <num>".
void check_count(const CPUTensorBuffer* buffer, std::int64_t expected, const std::string& name,
                 const std::string& fmap) {
  const std::int64_t count = static_cast<std::int64_t>(buffer->data_num());
  if (count != expected)
    check_failed("(int)" + name + "_num == " + fmap + ".num()",
                 ", " + std::to_string(count) + " != " + std::to_string(expected));
}

}  // namespace

template <typename T, typename U>
InnerProduct<T, U>::InnerProduct(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                 CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const std::vector<int> in_dims = input_shape_at_most(op, kArgs[0], 0, 6);
  fmap_i_ = FMap_t(in_dims);
  fmap_w_ = FMap_t(input_shape_at_most(op, kArgs[1], 0, 6));
  fmap_o_ = FMap_t(output_shape_at_most(op, 6));
  has_bias_ = op->get_input_num(kArgs[2]) > 0;
  if (has_bias_) {
    const std::vector<int> bias = input_shape_at_most(op, kArgs[2], 0, 6);
    if (bias.size() != 1) check_failed("tarq_tensor_i_dims.size() == 1", ", " + std::to_string(bias.size()) + " != 1");
    // The bias length goes into the last dimension, `c`, which the check against N_ below reads
    // back.
    fmap_b_ = FMap_t(1, 1, 1, 1, bias[0]);
  }
  input_shape_ = op->get_input_ops(kArgs[0]).front()->get_output_tensor()->get_shape();
  weights_shape_ = op->get_input_ops(kArgs[1]).front()->get_output_tensor()->get_shape();
  axis_ = op->get_attr<int>("axis");

  // 32-bit products, as the shapes fit buffers of 32-bit counts.
  std::int64_t k = 1;
  // The unsigned cast turns a negative axis into a huge index, so the loop does not run and K
  // stays 1.
  for (size_t i = static_cast<unsigned>(axis_); i < input_shape_.size(); ++i) k *= input_shape_[i];
  // A zero dimension from the axis on would make K zero; stopping here keeps the two divisions
  // below from dividing by it.
  if (k <= 0) check_failed("K > 0", ", " + std::to_string(k) + " <= 0");
  K_ = k;
  // Input [2, 3, 4] with axis 1 gives K = 12 and M = 24 / 12 = 2; weights [5, 3, 4] give N = 60 /
  // 12 = 5.
  M_ = get_vec_mul(input_shape_) / K_;
  N_ = get_vec_mul(weights_shape_) / K_;
  const std::int64_t outputs = get_vec_mul(op->get_output_tensor()->get_shape());
  // A larger output is accepted: only its first M * N elements are written.
  if (outputs < M_ * N_)
    check_failed("fmap_o_.num() >= M * N", ", " + std::to_string(outputs) + " < " + std::to_string(M_ * N_));
  if (has_bias_ && fmap_b_.c < N_)
    check_failed("fmap_b_.num() >= N", ", " + std::to_string(fmap_b_.c) + " < " + std::to_string(N_));
}

template <typename T, typename U>
void InnerProduct<T, U>::read() {
  const CPUTensorBuffer* img = checked_at(checked_at(inputs_, kArgs[0]), 0);
  // This compares the element count with the op's own shape, while the byte checks below use M, N
  // and K, which come from the producers' shapes.
  check_count(img, fmap_i_.num(), "img_data", "fmap_i_");
  const CPUTensorBuffer* weights = checked_at(checked_at(inputs_, kArgs[1]), 0);
  check_count(weights, fmap_w_.num(), "weights_data", "fmap_w_");
  // The shapes of the producers may differ from those of the op's tensors: every index the
  // run reads or writes must lie in its buffer, in words of T.
  check_buffer_bytes(img, M_ * K_, sizeof(T), "input buffer");
  check_buffer_bytes(weights, N_ * K_, sizeof(T), "weights buffer");
  img_data_ = img->data_as<const T>();
  weights_data_ = weights->data_as<const T>();
  if (has_bias_) {
    const CPUTensorBuffer* bias = checked_at(checked_at(inputs_, kArgs[2]), 0);
    check_count(bias, fmap_b_.num(), "bias_data", "fmap_b_");
    check_buffer_bytes(bias, N_, sizeof(T), "bias buffer");
    bias_data_ = bias->data_as<const T>();
  }
  check_buffer_bytes(output_, M_ * N_, sizeof(T), "output buffer");
  output_data_ = output_->data_as<T>();
}

template <typename T, typename U>
void InnerProduct<T, U>::calculate() {
  if constexpr (std::is_same_v<T, float>) {
    // The sums of the loop below (from 0, k in order), on matmul's blocked path.
    inner_product_float(img_data_, weights_data_, output_data_, M_, N_, K_);
  } else {
    calculate_rows();
  }
  // The bias goes in after the sums are complete; starting the sums from it would round float and
  // double results differently.
  if (!has_bias_) return;
  for (std::int64_t m = 0; m < M_; ++m)
    for (std::int64_t n = 0; n < N_; ++n) {
      T& out = output_data_[m * N_ + n];
      if constexpr (std::is_same_v<T, int>)
        out = wrap_add<std::int32_t>(out, bias_data_[n]);
      else
        out = out + bias_data_[n];
    }
}

template <typename T, typename U>
void InnerProduct<T, U>::calculate_rows() {
  // The loop accumulates straight into the output, so values left from an earlier run would
  // otherwise be added in.
  std::fill(output_data_, output_data_ + M_ * N_, T{0});
  for (std::int64_t m = 0; m < M_; ++m) {
    const T* x = img_data_ + m * K_;
    for (std::int64_t n = 0; n < N_; ++n) {
      const T* w = weights_data_ + n * K_;
      T& out = output_data_[m * N_ + n];
      // The order of k is part of the result for double, since every addition rounds.
      for (std::int64_t k = 0; k < K_; ++k) {
        // Signed overflow is undefined in C++, so the int instance goes through the wrapping
        // helpers for both product and sum.
        if constexpr (std::is_same_v<T, int>)
          out = wrap_add<std::int32_t>(out, wrap_mul<std::int32_t>(x[k], w[k]));
        else
          out = out + x[k] * w[k];
      }
    }
  }
}

// These match the extern template declarations in the header; a new element type needs a line in
// both places.
template class InnerProduct<int, std::int64_t>;
template class InnerProduct<float, float>;
template class InnerProduct<double, double>;

}  // namespace wesk::cpu
