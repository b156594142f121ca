#pragma once

// The depthwise convolutions: every input channel c is convolved with its own M filters
// (M the channel multiplier), output channel c * M + m from input channel c and the weights
// [m][kh][kw][c]. Layout channel-last; no groups, no GEMM path.
//
//   DWConvCommon  what the 2-D and the 1-D depthwise bases share: the fields, read() (the
//                 padded input and the dilated weights in scratch, bias and output bound;
//                 the output is not cleared, dwconv() writes every element), dwconv() with
//                 its geometry check, add_bias(), the fix-point output step.
//   DWConvBase    the 2-D base: tensors of 4 dims or more, the 2-D check_param, workload.
//   DWConv1dBase  the 1-D base (dwconv1d_base.h): tensors of at most 3 dims.
//
// dwconv_one and dwconv_positions below are the one kernel of both bases (and of the
// quantized depthwise kernel) over a DWConvView: shapes, stride and pointers.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "alg/conv_2_gemm.h"
#include "cpu_op_base.h"
#include "cpu_types.h"
#include "op/conv_base.h"
#include "op/fix_output_stage.h"

namespace wesk::cpu {

// What the depthwise kernel reads and writes: the padded input, the dilated weights
// [M][kh][kw][C] and the output, with the convolution stride.
template <typename T_in, typename T_w>
struct DWConvView {
  FMap_t in;
  FMap_t w;
  FMap_t out;
  Stride_t stride;
  const T_in* data_in = nullptr;
  const T_w* data_w = nullptr;
  T_in* data_out = nullptr;
};

// Every output channel of position (n, y, x): acc (out.c values) from 0, then for every tap
// ky, kx (in that order) acc[c * M + m] = T_in(acc + in * w) in the arithmetic of T_in and T_w
// (int truncates after every step, int * int wraps); then stored. Each channel's sum takes
// its taps in the order ky, kx whatever the nesting; the channels innermost keep the
// accesses contiguous.
template <typename T_in, typename T_w>
void dwconv_one(const DWConvView<T_in, T_w>& v, std::int64_t n, std::int64_t y, std::int64_t x, T_in* acc) {
  const std::int64_t M = v.w.n, KH = v.w.h, KW = v.w.w, C = v.w.c, OC = v.out.c;
  for (std::int64_t oc = 0; oc < OC; ++oc) acc[oc] = T_in(0);
  const std::int64_t row0 = n * v.in.h + y * v.stride.h, col0 = x * v.stride.w;
  for (std::int64_t ky = 0; ky < KH; ++ky)
    for (std::int64_t kx = 0; kx < KW; ++kx) {
      const T_in* in = v.data_in + ((row0 + ky) * v.in.w + col0 + kx) * v.in.c;
      for (std::int64_t m = 0; m < M; ++m) {
        const T_w* w = v.data_w + ((m * KH + ky) * KW + kx) * C;
        if (M == 1) {
          // acc is the caller's scratch, apart from the data.
          T_in* __restrict a = acc;
          const T_in* __restrict i = in;
          const T_w* __restrict k = w;
          for (std::int64_t c = 0; c < C; ++c) a[c] = detail::mac_step<T_in, T_w>(a[c], i[c], k[c]);
        } else {
          for (std::int64_t c = 0; c < C; ++c)
            acc[c * M + m] = detail::mac_step<T_in, T_w>(acc[c * M + m], in[c], w[c]);
        }
      }
    }
  T_in* out = v.data_out + ((n * v.out.h + y) * v.out.w + x) * OC;
  for (std::int64_t oc = 0; oc < OC; ++oc) out[oc] = acc[oc];
}

// The output positions [begin, end) (flat over n, y, x), one after the other.
template <typename T_in, typename T_w>
void dwconv_positions(const DWConvView<T_in, T_w>& v, std::int64_t begin, std::int64_t end) {
  std::vector<T_in> acc(static_cast<size_t>(std::max<std::int64_t>(v.out.c, 0)));
  const std::int64_t H = v.out.h, W = v.out.w;
  for (std::int64_t p = begin; p < end; ++p) dwconv_one(v, p / (H * W), p / W % H, p % W, acc.data());
}

// Depthwise geometry: the fields of both bases.
struct DWConvGeometry {
  FMap_t raw_fmap_i;
  FMap_t fmap_i;
  FMap_t raw_fmap_w;
  FMap_t fmap_w;
  FMap_t fmap_b;
  FMap_t fmap_o;
  Pad_t pad;
  Kernel_t kernel;
  Stride_t stride;
  Stride_t dilation;
  bool has_bias = false;
};

// The first relation dwconv() refuses, as the condition and detail of its fatal message
// (check_param's texts where it has the relation); nothing when the kernel computes the
// geometry in bounds. `op` names the op in the details.
BRELAN_EXPORT std::optional<std::pair<std::string, std::string>> dwconv_geometry_fault(const DWConvGeometry& g,
                                                                                      const std::string& op);
// The checks both check_params end with: "fmap_w_.n * fmap_w_.c == fmap_o_.c ", "fmap_w_.h ==
// kernel_.h ", "fmap_w_.w == kernel_.w ", "fmap_w_.c == fmap_i_.c ", with a bias "fmap_b_.c ==
// fmap_o_.c ".
BRELAN_EXPORT void check_dwconv_shapes(const DWConvGeometry& g);

template <typename T_in, typename T_w>
class BRELAN_EXPORT DWConvCommon : public CPUOPBase {
 public:
  // "input", "weights", "bias": the argument names read() binds.
  static const std::vector<std::string> input_arg_names;

  ~DWConvCommon() override;

  void calculate() override {}
  void print_param() override;
  void read() override;

 protected:
  DWConvCommon(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
               const std::string& class_name);

  // The shapes of the op's tensors by the base's rules (`operand` for input and weights,
  // `output` for the output; a bias of 1 dim), the given pad of `pad_values` values, the
  // element checks of output and bias and the thread split.
  using FMapOf = FMap_t (*)(const tarq::Tensor*);
  void bind_shapes(FMapOf operand, FMapOf output, std::size_t pad_values);
  // Fatal for what dwconv_geometry_fault() finds or what read() could not bind; then every
  // output element: run mode 0 on the calling thread, any other on thread_num_ tasks, each
  // position owned by the task whose chunk of elements holds its channel 0.
  void dwconv();
  // bias[c] added to every element of channel c (float and double outputs); an int output
  // with a bias is fatal: "Pls do not use dwconv_base's bias while do dwconv-fix!".
  void add_bias();
  // The fix-point output stage over the whole output, with the bias when the op has one.
  void fix_output(const FixOutputStage& stage);
  DWConvGeometry geometry() const;
  DWConvView<T_in, T_w> view() const;

  enum Slot : size_t { kPaddedInput = 0, kDilatedWeights = 1 };

  // The class named in fatal messages, with its element types.
  std::string class_name_;
  std::int32_t thread_num_ = 0;
  // Output elements per task: the exact ceiling of the output's element count / thread_num_.
  std::int64_t thread_workload_ = 0;
  FMap_t raw_fmap_i_;
  FMap_t fmap_i_;
  FMap_t raw_fmap_w_;
  FMap_t fmap_w_;
  FMap_t fmap_b_;
  FMap_t fmap_o_;
  Pad_t pad_;
  Kernel_t kernel_;
  Stride_t stride_;
  Stride_t dilation_;
  bool has_bias_ = false;
  T_in* data_in_ = nullptr;
  const T_w* data_w_ = nullptr;
  const T_w* data_b_ = nullptr;
  T_in* data_o_ = nullptr;
};

// T_in: element type of input and output; T_w: of weights and bias; nine instances.
template <typename T_in, typename T_w>
class BRELAN_EXPORT DWConvBase : public DWConvCommon<T_in, T_w> {
 public:
  ~DWConvBase() override;

  void check_param() override;
  // 2 * dilated kernel h * w * output h * w * input c (no batch, no multiplier).
  std::int64_t get_workload() override;

 protected:
  // Fatal for a missing tensor or a rank below 4 ("Check failed: tarq_tensor_i_dims.size()
  // >= 4 , 3 < 4"), a bias of other than 1 dim, an output or bias buffer of other elements
  // than T_in / T_w. The pad is ConvBase's: FLOOR for int, "pad_mode" otherwise.
  DWConvBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
             const std::string& class_name);

  // The output height and width check_param expects.
  virtual std::pair<std::int32_t, std::int32_t> expected_output() const;
};

#define WESK_CPU_EXTERN_DWCONV_BASE(T_in, T_w) \
  extern template class DWConvCommon<T_in, T_w>; \
  extern template class DWConvBase<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_DWCONV_BASE)

}  // namespace wesk::cpu
