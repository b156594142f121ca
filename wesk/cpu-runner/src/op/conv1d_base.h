#pragma once

// Conv1dBase and Conv1d: the CPU kernels of "conv1d", a 1-D convolution of a channel-last
// input [batch, length, channels] with weights [out channels, kernel length, in channels]
// and an optional bias [out channels].
//
// The tensors (at most 3 dims) are taken as feature maps of height 1 with batch and height
// exchanged: [N, L, C] is {n N, h 1, w L, d 1, c C}. The length axis is w. Conv1d's
// constructor completes the geometry from element 0 of "kernel", "dilation" and "stride"
// and the resolved pad.
//
// read() pads the input and dilates the weights into the kernel's scratch blocks (so
// repeated runs hold the same blocks), binds bias and output and clears the output.
// conv() first refuses, fatally, any geometry its loops would compute out of bounds, then
// computes by the run mode: 0 direct, 1 direct on tasks, 2 columns and GEMM, 3 the GEMM
// element sums on tasks (<float,float>: block floating point through bfp_mac), any other
// value direct. Every path but <float,float> run mode 3 gives the same bits.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alg/conv_direct.h"
#include "cpu_op_base.h"
#include "cpu_types.h"
#include "op/conv_base.h"

namespace wesk::cpu {

// T_in: element type of input and output; T_w: of weights and bias. Each int, float or
// double: nine instances.
template <typename T_in, typename T_w>
class BRELAN_EXPORT Conv1dBase : public CPUOPBase {
 public:
  // "input", "weights", "bias": the argument names read() binds.
  static const std::vector<std::string> input_arg_names;

  ~Conv1dBase() override;

  void calculate() override {}
  void print_param() override;
  // The checks of the check pass (run mode 11): 2 or 3 inputs, the output width the pad
  // mode gives, then weights, channels and bias against the output and the kernel.
  void check_param() override;
  void read() override;
  // 2 * dilated kernel w * output c * output w * padded input c (batch not counted).
  std::int64_t get_workload() override;

 protected:
  // Fatal for a missing tensor, more than 3 dims, a bias of other than 1 dim, an output or
  // bias buffer of other elements than T_in / T_w, a "pad" of fewer than two values.
  Conv1dBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
             const std::string& class_name = "Conv1dBase");

  using Fault = std::optional<std::pair<std::string, std::string>>;
  // The first relation conv() refuses (condition text and detail), nothing when sound.
  Fault geometry_fault() const;
  void check_geometry() const;
  void conv();
  void conv_normal();
  void conv_normal_thread();
  void conv_gemm();
  void conv_gemm_thread();
  // One output element of the direct paths: from 0 over kw and the input channels, each
  // step T_in(acc + input * weight) in the wider type.
  T_in conv_one(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t oc) const;
  // The elements [begin, end) of the direct paths: the fast kernel when read() packed the
  // weights for it, else conv_one for each.
  void conv_range(std::int64_t begin, std::int64_t end);
  // The element sum of the GEMM split: conv_one, or bfp_mac for <float,float>.
  T_in conv_gemm_one(std::int64_t n, std::int64_t w, std::int64_t oc) const;
  DirectConvShape direct_shape() const;

  enum Slot : size_t { kPaddedInput = 0, kDilatedWeights = 1, kPackedWeights = 2, kColumns = 3 };

  // The class named in fatal messages, with its element types: "Conv1d<float,float>".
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
  T_w* data_w_ = nullptr;
  T_w* data_b_ = nullptr;
  T_in* data_o_ = nullptr;
  // This run's weights repacked for the fast direct kernel (<float,float> only), or null.
  float* packed_w_ = nullptr;
};

// Kernel of "conv1d": "kernel", "dilation" and "stride" (one value each at least) and the
// resolved pad.
template <typename T_in, typename T_w>
class BRELAN_EXPORT Conv1d : public Conv1dBase<T_in, T_w> {
 public:
  Conv1d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // conv, then the bias (fatal for an int output with a bias); every NaN of a float output
  // stored as the fast direct kernel stores it, but for the block floating point sums.
  void calculate() override;
};

#define WESK_CPU_EXTERN_CONV1D(T_in, T_w)        \
  extern template class Conv1dBase<T_in, T_w>; \
  extern template class Conv1d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_CONV1D)

}  // namespace wesk::cpu
