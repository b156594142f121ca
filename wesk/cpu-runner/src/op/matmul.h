#pragma once

// Matmul<A, B, Y>, the kernel of "matmul": batched products of the first operand ("input" 0)
// with the second ("weights" 0, or "input" 1), either one optionally transposed, batch extents
// of 1 broadcast (the operand of lower rank gains leading extents of 1), and an optional bias
// along the last output dimension. The output is written as A.
//
// Every output element sums k = 0 ... K-1 in order, the running sum taking the output type
// after each step:
//   <int,int,int>      out + b*a in int32, wrapping
//   <int,F,F>          trunc(F(a)*b + F(out))     (F float or double; trunc saturates, NaN 0)
//   <float,int,float>, <float,float,float>   b*a + out in float
//   <float,double,double>                    float(double(a)*b + double(out))
//   <double,*,double>                        b*a + out in double
// and the bias step is out + y in Y, converted back the same way. <float,float,float> stores
// every NaN result as the canonical NaN 0x7fc00000: which NaN operand a step keeps depends on
// the path's operand order, so the bits are the same on every path only so.
//
// The transposed working copy of an operand (the float product's B: its panels) is made at
// every read, unless the operand is the buffer of a constant that keeps its values there
// and nothing refilled it since the copy was made (op/kept_input.h).
//
// Construction refuses shapes a run could not compute inside its buffers: operands below
// rank 2, K mismatches, ranks that differ after padding, M or N other than the output's,
// batch extents other than 1 or the output's, a bias shorter than N.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "op/kept_input.h"
#include "op/range_work.h"

namespace wesk::cpu {

// dst (cols x rows) = the transpose of the row-major rows x cols matrix src:
// dst[c * rows + r] = src[r * cols + c]. For 4- and 8-byte elements.
BRELAN_EXPORT void transpose_matrix(std::int64_t rows, std::int64_t cols, const std::uint32_t* src,
                                    std::uint32_t* dst);
BRELAN_EXPORT void transpose_matrix(std::int64_t rows, std::int64_t cols, const std::uint64_t* src,
                                    std::uint64_t* dst);

// The paths of the float product: "avx512", "avx2" or "scalar", as the processor (under the
// cap) allows.
BRELAN_EXPORT const char* matmul_float_path();

// out (m x n, row-major) = a (m x k) times b (k x n): each element starts at 0 and takes
// out = b * a + out for k = 0 ... k-1 in order, each step rounded to float. Blocked and
// vectorised across columns where the processor allows; bit for bit the plain loop, but for
// the NaN a sum keeps where two NaNs meet (which depends on the path's operand order).
BRELAN_EXPORT void matmul_float(const float* a, const float* b, float* out, std::int64_t m, std::int64_t n,
                                std::int64_t k);
// out (m x n) = a (m x k) times the transpose of w (n x k, row j the weights of column j):
// each element starts at 0 and takes out = out + a * w for k = 0 ... k-1 in order, each step
// rounded to float: the sums of the plain inner-product loop, blocked like matmul_float
// (and like it keeping the NaN the path's operand order keeps where two NaNs meet).
BRELAN_EXPORT void inner_product_float(const float* a, const float* w, float* out, std::int64_t m, std::int64_t n,
                                       std::int64_t k);
// The same as the plain loop (rows in order, each row's k in order across its columns): the
// path without vector code.
BRELAN_EXPORT void matmul_float_rows(const float* a, const float* b, float* out, std::int64_t m, std::int64_t n,
                                     std::int64_t k);

// The second operand of float products laid out once for the path the processor takes
// (under the cap): on a vector path each matrix in the panels the blocked product packs for
// itself, so a product from them packs nothing; on the path without vector code each matrix
// row-major (k x n).
class BRELAN_EXPORT FloatPanels {
 public:
  // Lays out `matrices` consecutive matrices of B, each k x n row-major, or its transpose
  // n x k (row j the weights of column j) when `transposed`.
  void pack(const float* b, bool transposed, std::int64_t matrices, std::int64_t n, std::int64_t k);
  // Whether the layout is that of the path the processor takes now (false before a pack).
  bool fits_path() const;
  // The panel width of the layout's path (0: row-major).
  int width() const { return width_; }
  const float* matrix(std::int64_t i) const { return data_.data() + i * matrix_floats_; }

 private:
  std::vector<float> data_;
  int width_ = -1;
  std::int64_t matrix_floats_ = 0;
};

// The float product of the "matmul" kernel: out (m x n) = a (m x k) times B, which is
// matrix `matrix` of `panels` when given, else `b` (k x n, row-major); then, with a bias,
// each element out + bias[j] for its column j; every NaN stored as the canonical NaN
// (alg/canonical_nan.h), whatever NaN the path's operand order keeps. The sums are those of
// matmul_float.
BRELAN_EXPORT void matmul_float_kernel(const float* a, const float* b, const FloatPanels* panels, std::int64_t matrix,
                                       const float* bias, float* out, std::int64_t m, std::int64_t n, std::int64_t k);

template <typename A, typename B, typename Y>
class BRELAN_EXPORT Matmul : public CPUOPBase, public RangeWorkSource {
 public:
  Matmul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // The float product runs the range work of the kernels after it over each output matrix,
  // its bias added, right after computing it (not with a dump).
  void calculate() override;
  bool takes_range_work() const override {
    return std::is_same_v<A, float> && std::is_same_v<B, float> && std::is_same_v<Y, float>;
  }
  void print_param() override;
  // The shape relations (operand ranks at least 2 and equal, the output's rank, M and N).
  void check_param() override;
  void read() override;
  // 2 * K * output elements.
  std::int64_t get_workload() override;
  // M, K, N, the batch counts, the multiplication layouts and the rank padding.
  virtual void init_param();
  // Whether calculate takes a transposed float B laid out in panels (only the float
  // instance's own product): a kernel built on this one that reads data_b_ as K x N rows
  // says false.
  virtual bool packs_float_b() const;

  int M() const { return M_; }
  int K() const { return K_; }
  int N() const { return N_; }
  int batch_a() const { return batch_a_; }
  int batch_b() const { return batch_b_; }
  const Dimension& fmap_ia() const { return fmap_ia_; }
  const Dimension& fmap_ib() const { return fmap_ib_; }
  // How many transposed working copies (or panel layouts) of an operand read() has made.
  std::int64_t working_copies() const { return working_copies_; }

 protected:
  // Calls f(a_offset, b_offset, out_offset) for every output matrix, in order, with the
  // element offsets of its operand blocks (batch extents of 1 broadcast).
  template <typename F>
  void for_each_matrix(F&& f) const {
    const int rank = fmap_o_.ndims();
    const std::int64_t matrices = fmap_o_.num() / (static_cast<std::int64_t>(M_) * N_);
    for (std::int64_t t = 0; t < matrices; ++t) {
      std::int64_t oa = 0, ob = 0, rest = t;
      for (int j = rank - 3; j >= 0; --j) {
        const int extent = fmap_o_.dim(j);
        const int c = static_cast<int>(rest % extent);
        rest /= extent;
        if (fmap_ia_.dim(j) != 1) oa += static_cast<std::int64_t>(fmap_ia_.strides()[static_cast<size_t>(j)]) * c;
        if (fmap_ib_.dim(j) != 1) ob += static_cast<std::int64_t>(fmap_ib_.strides()[static_cast<size_t>(j)]) * c;
      }
      f(oa, ob, t * M_ * N_);
    }
  }

  std::vector<Dimension> fmap_i_;
  Dimension fmap_ia_{{1}};
  Dimension fmap_ib_{{1}};
  Dimension fmap_b_{{1}};
  Dimension fmap_o_{{1}};
  bool has_weights_ = false;
  bool has_bias_ = false;
  std::int32_t M_ = 0;
  std::int32_t K_ = 0;
  std::int32_t N_ = 0;
  std::int32_t batch_a_ = 0;
  std::int32_t batch_b_ = 0;
  bool transpose_a_ = false;
  bool transpose_b_ = false;
  const A* data_a_ = nullptr;
  const B* data_b_ = nullptr;
  const Y* data_bias_ = nullptr;
  A* data_out_ = nullptr;

 private:
  // The checks of check_param and those of the batch extents and the bias, at construction.
  void check_shapes();

  // The transposed working copies of the operands (B's in the float product's panels), made
  // again at every read unless the operand is a constant that nothing can have changed since.
  std::vector<A> copy_a_;
  std::vector<B> copy_b_;
  KeptInput kept_a_;
  KeptInput kept_b_;
  FloatPanels panels_;
  // Whether this read laid B out in panels_ for calculate.
  bool b_panels_ = false;
  std::int64_t working_copies_ = 0;
};

#define WESK_CPU_MATMUL_TRIPLES(X) \
  X(int, int, int)                 \
  X(int, float, float)             \
  X(int, double, double)           \
  X(float, int, float)             \
  X(float, float, float)           \
  X(float, double, double)         \
  X(double, int, double)           \
  X(double, float, double)         \
  X(double, double, double)

#define WESK_CPU_EXTERN_MATMUL(A, B, Y) extern template class Matmul<A, B, Y>;
WESK_CPU_MATMUL_TRIPLES(WESK_CPU_EXTERN_MATMUL)

}  // namespace wesk::cpu
