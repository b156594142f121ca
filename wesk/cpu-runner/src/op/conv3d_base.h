#pragma once

// The 3-D convolutions of the CPU runner: "conv3d", "depthwise-conv3d", "transposed-conv3d",
// "transposed-depthwise-conv3d" (Conv3d) and their "-fix" forms (Conv3dFix, DWConv3dFix,
// TConv3dFix, TDWConv3dFix), all on Conv3dBase.
//
// Layout: 5-D tensors lie in memory as N, D, H, W, C. The kernels work in the order
// n, h, w, d, c (FMap_t's field order, which Im2Col and bfp_mac address): read() builds the
// padded input and the dilated weights in that order, transposing as it places them, and
// every path writes each output element at its N, D, H, W, C place. 4-D tensors are
// N, H, W, C with depth 1, where both orders agree.
//
// Geometry: "kernel", "stride", "dilation" (three values each) and "pad" (six) are read in
// the axis order of the op's shape function (conv3d_axes), so that the kernels and the
// output shape of the graph agree. A transposed type runs as the stride-1 correlation of the
// zero-inserted input: "stride" becomes the input spacing and each pad p the dilated extent
// - 1 - p; a converted pad below 0 crops the spaced input.
//
// Every sum starts from zero and goes over the taps h, w, d, then the channels, whatever the
// run mode (0 and others single pass, 1 direct on tasks, 2 columns and GEMM, 3 direct on
// tasks, <float,float> there through bfp_mac); depthwise ops take the direct paths only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"
#include "op/conv_base.h"
#include "op/fix_output_stage.h"

namespace wesk::cpu {

// Where an axis of a 3-D convolution finds its values: the index into "kernel", "stride"
// and "dilation" and the index of its leading pad in "pad" (the trailing one follows).
struct Conv3dAxis {
  int element;
  int pad;
};
struct Conv3dAxes {
  Conv3dAxis h;
  Conv3dAxis w;
  Conv3dAxis d;
};
// The pairing of the op type's shape function: depth with index 0 and pads 0, 1, width with
// 1 and 2, 3, height with 2 and 4, 5; the transposed depthwise forms pair height with 0 and
// pads 0, 1, depth with 1 and 2, 3, width with 2 and 4, 5.
BRELAN_EXPORT Conv3dAxes conv3d_axes(const std::string& op_type);

// Half up to an integer (floor, or ceil when the fraction is at least 0.5), then clamped to
// [-128, 127].
BRELAN_EXPORT double round_half_up_clamp_int8(double x);

// Places a feature map stored N, D, H, W, C into a zeroed one laid out n, h, w, d, c: source
// element (n, d, h, w, c) goes to (n, h * step.h + pad.t, w * step.w + pad.l, d * step.d +
// pad.front, c); what falls outside the destination (negative pads) is dropped.
template <typename T>
void place_ndhwc(const T* src, const FMap_t& from, T* dst, const FMap_t& to, const Pad_t& pad, const Stride_t& step) {
  const std::int64_t count = to.num();
  for (std::int64_t i = 0; i < count; ++i) dst[i] = T(0);
  const std::int64_t C = from.c;
  for (std::int64_t n = 0; n < from.n; ++n)
    for (std::int64_t d = 0; d < from.d; ++d) {
      const std::int64_t od = d * step.d + pad.front;
      if (od < 0 || od >= to.d) continue;
      for (std::int64_t h = 0; h < from.h; ++h) {
        const std::int64_t oh = h * step.h + pad.t;
        if (oh < 0 || oh >= to.h) continue;
        for (std::int64_t w = 0; w < from.w; ++w) {
          const std::int64_t ow = w * step.w + pad.l;
          if (ow < 0 || ow >= to.w) continue;
          const T* a = src + (((n * from.d + d) * from.h + h) * from.w + w) * C;
          T* b = dst + (((n * to.h + oh) * to.w + ow) * to.d + od) * to.c;
          for (std::int64_t c = 0; c < C; ++c) b[c] = a[c];
        }
      }
    }
}

template <typename T_in, typename T_w>
class BRELAN_EXPORT Conv3dBase : public CPUOPBase {
 public:
  ~Conv3dBase() override;

  void calculate() override {}
  void print_param() override;
  // Inputs 2 or 3, weights to output channels, dilated weights to the kernel, weights to
  // input channels, group 1.
  void check_param() override;
  void read() override;
  std::int64_t get_workload() override { return 0; }

 protected:
  Conv3dBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
             const std::string& class_name);

  // Fatal for geometry the kernels cannot compute in bounds (check_param's texts where it
  // has the relation): strides and dilations below 1, weights other than "kernel", channels
  // that disagree, a group other than 1, another batch, a window past the padded input, a
  // bias shorter than the output channels.
  void check_geometry() const;
  // The convolution into data_o_ by the run mode.
  void conv();
  void conv_single();
  void conv_normal_thread();
  void conv_gemm();
  void conv_gemm_thread();
  // One output element, at output coordinate (n, h, w, d, c), from zero.
  T_in conv_one(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t d, std::int64_t oc) const;
  T_in dwconv_one(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t d, std::int64_t c) const;
  // The element at N, D, H, W, C flat index g.
  T_in element_at(std::int64_t g) const;
  // N, D, H, W, C flat index of output element (n, h, w, d, c).
  std::int64_t out_index(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t d, std::int64_t c) const;
  // Offset of padded input element (n, h, w, d, 0) in the working order.
  std::int64_t padded_index(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t d) const;

  enum Slot : size_t { kPaddedInput = 0, kDilatedWeights = 1, kColumns = 2 };

  std::string class_name_;
  std::int64_t thread_num_ = 1;
  std::int64_t num_per_thread_ = 0;
  bool has_bias_ = false;
  bool is_depthwise_ = false;
  FMap_t fmap_o_;
  FMap_t fmap_i_;
  FMap_t fmap_padded_i_;
  FMap_t fmap_w_;
  FMap_t fmap_dilated_w_;
  Kernel_t kernel_;
  Stride_t stride_;
  Stride_t input_dilation_;
  Stride_t kernel_dilation_;
  Pad_t pad_;
  std::int32_t group_ = 1;
  // Element count of the bias tensor.
  std::int64_t bias_count_ = 0;
  T_in* data_padded_i_ = nullptr;
  T_w* data_dilated_w_ = nullptr;
  const T_w* data_b_ = nullptr;
  T_in* data_o_ = nullptr;
};

// "conv3d", "depthwise-conv3d", "transposed-conv3d", "transposed-depthwise-conv3d".
template <typename T_in, typename T_w>
class BRELAN_EXPORT Conv3d : public Conv3dBase<T_in, T_w> {
 public:
  Conv3d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  // conv, then the bias of float and double outputs; an int output with a bias is fatal.
  void calculate() override;
};

// What the four fix-point 3-D convolutions share: fix points, shifts (always from the fix
// points; "shift_bias" and "shift_cut" are not read), the activation ("NONE", "RELU",
// "RELU6", "LEAKYRELU", "HSIGMOID", "HSWISH") with its parameters, and the output stage.
template <typename T_in, typename T_w>
class BRELAN_EXPORT Conv3dFixed : public Conv3dBase<T_in, T_w> {
 public:
  // conv, then fix_output.
  void calculate() override;

 protected:
  Conv3dFixed(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
              const std::string& class_name);

  // In place over data_o_: the doubled sums with the bias floor(2^(shift_bias + 1) * b),
  // divided by 2^(shift_cut + 1), the activation, then kvu_round_clamp into the output range.
  void fix_output();

  std::int32_t fp_input_ = 0;
  std::int32_t fp_weights_ = 0;
  std::int32_t fp_bias_ = 0;
  std::int32_t fp_output_ = 0;
  std::int32_t shift_bias_ = 0;
  std::int32_t shift_cut_ = 0;
  std::int32_t hsigmoid_in_ = 0;
  std::int32_t shift_hsigmoid_ = 0;
  std::int32_t shift_hswish_ = 0;
  double alpha_ = 0.1015625;
  std::string act_type_;
};

#define WESK_CPU_CONV3D_FIX_CLASS(Name)                                                                       \
  template <typename T_in, typename T_w>                                                                      \
  class BRELAN_EXPORT Name : public Conv3dFixed<T_in, T_w> {                                                 \
   public:                                                                                                    \
    Name(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)       \
        : Conv3dFixed<T_in, T_w>(subgraph, op, std::move(inputs), output, #Name) {}                          \
  };
// "conv3d-fix", "depthwise-conv3d-fix", "transposed-conv3d-fix", "transposed-depthwise-conv3d-fix".
WESK_CPU_CONV3D_FIX_CLASS(Conv3dFix)
WESK_CPU_CONV3D_FIX_CLASS(DWConv3dFix)
WESK_CPU_CONV3D_FIX_CLASS(TConv3dFix)
WESK_CPU_CONV3D_FIX_CLASS(TDWConv3dFix)
#undef WESK_CPU_CONV3D_FIX_CLASS

#define WESK_CPU_EXTERN_CONV3D(T_in, T_w)     \
  extern template class Conv3dBase<T_in, T_w>; \
  extern template class Conv3d<T_in, T_w>;     \
  extern template class Conv3dFixed<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_CONV3D)
#undef WESK_CPU_EXTERN_CONV3D

}  // namespace wesk::cpu
