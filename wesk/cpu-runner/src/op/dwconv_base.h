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
// dwconv_rows below is the one kernel of both bases over a DWConvView: shapes, stride and
// pointers.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "alg/conv_2_gemm.h"
#include "alg/store_clamp.h"
#include "cpu_op_base.h"
#include "cpu_types.h"
#include "op/conv_base.h"
#include "op/fix_output_stage.h"

namespace wesk::cpu {

// What the depthwise kernel reads and writes beside its input (a DWConvSource): the
// dilated weights [M][kh][kw][C] and the output, with the convolution stride.
template <typename T_in, typename T_w>
struct DWConvView {
  FMap_t w;
  FMap_t out;
  Stride_t stride;
  const T_w* data_w = nullptr;
  T_in* data_out = nullptr;
};

// Where the kernel reads the padded input: pixel (y, x) of the padded map of batch item n
// is the source's pixel (y - top, x - left) of item n, zero where that lies outside the
// source's h x w pixels (of the view's channels). The padded map itself has top = left = 0.
template <typename T_in>
struct DWConvSource {
  const T_in* data = nullptr;
  std::int64_t h = 0;
  std::int64_t w = 0;
  std::int64_t top = 0;
  std::int64_t left = 0;
};

// The output positions [begin, end) (flat over n, y, x): every output channel c * M + m of
// a position sums from 0, over the taps ky, kx in that order, T_in(sum + in * w) in the
// arithmetic of T_in and T_w (int truncates after every step, int * int wraps); with a
// bias (float and double outputs), T_in(W(sum) + W(bias[c * M + m])) in the wider type W
// of the two; a float or double result that is NaN is stored as the canonical quiet NaN
// (canonical_nan.h: which NaN operand a product keeps depends on the generated code), and
// for float outputs the clamp of that. The channels run as processor vectors where the
// processor has them (BRELAN_CPU_FEATURES caps them), the channels after the last whole
// vector as one vector masked to them; every path gives the same bits.
template <typename T_in, typename T_w>
BRELAN_EXPORT void dwconv_rows(const DWConvView<T_in, T_w>& v, const DWConvSource<T_in>& src, const T_w* bias,
                               StoreClamp clamp, std::int64_t begin, std::int64_t end);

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
class BRELAN_EXPORT DWConvCommon : public CPUOPBase, public RangeWorkSource {
 public:
  // "input", "weights", "bias": the argument names read() binds.
  static const std::vector<std::string> input_arg_names;

  // Range work (RangeWorkSource) runs in dwconv_and_bias() of the float kernel, which stores
  // every element with its bias (no dump asked for); only a kernel whose calculate is that
  // takes it.
  bool takes_range_work() const override { return takes_range_work_; }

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
  // output element: run mode 0 on the calling thread, any other on up to thread_num_ tasks
  // over runs of whole positions. With `with_bias` (float and double outputs) each element
  // takes its bias as add_bias() would give it, as it is stored.
  void dwconv(bool with_bias = false);
  // bias[c] added to every element of channel c (float and double outputs); an int output
  // with a bias is fatal: "Pls do not use dwconv_base's bias while do dwconv-fix!".
  void add_bias();
  // dwconv() with the bias in the same pass where the output takes one, else dwconv() then
  // add_bias(): the calculate() of the float depthwise ops. The range work of the float
  // instance runs inside it.
  void dwconv_and_bias();
  // The fix-point output stage over the whole output, with the bias when the op has one.
  void fix_output(const FixOutputStage& stage);
  DWConvGeometry geometry() const;
  DWConvView<T_in, T_w> view() const;

  enum Slot : size_t { kPaddedInput = 0, kDilatedWeights = 1 };

  // The class named in fatal messages, with its element types.
  std::string class_name_;
  std::int32_t thread_num_ = 0;
  // The exact ceiling of the output's element count / thread_num_: the op's nominal share
  // per task (dwconv() cuts its tasks at whole positions and cache lines).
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
  // What the kernel reads: the unpadded input when the map needs no input steps and no
  // padded copy is asked for, else the padded copy in data_in_ (unbound when neither can be
  // formed).
  DWConvSource<T_in> source_;
  // Set by a derived op whose border holds another value than 0: read() then always forms
  // the padded copy, for the op to refill before dwconv().
  bool padded_copy_ = false;
  const T_w* data_w_ = nullptr;
  const T_w* data_b_ = nullptr;
  T_in* data_o_ = nullptr;
  // Set by a derived constructor whose calculate() is dwconv_and_bias() and nothing after
  // it, of the <float, float> instance.
  bool takes_range_work_ = false;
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
