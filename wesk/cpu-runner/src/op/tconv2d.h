#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "op/conv_base.h"

namespace wesk::cpu {

// What the transposed convolutions share: the input spread by "stride" (zeros between its
// pixels), convolved at stride 1 with the weights as stored (never flipped).

// The spread and the window from "stride", "kernel" and "dilation" (each {w, h}): `step` the
// zero insertion, `kernel` the kernel record, `fmap_w` the dilated shape of the weights
// `raw_w`, `fmap_i` the spread input `raw_i` (not padded yet).
BRELAN_EXPORT void set_transposed_window(const tarq::Op* op, const FMap_t& raw_i, const FMap_t& raw_w, Kernel_t& kernel,
                                         FMap_t& fmap_w, Stride_t& step, FMap_t& fmap_i);
// The pads around the spread input for the pads an op gives: dilated kernel extent - 1 -
// given, per side, in 64 bits and saturated (a given pad beyond the extent crops). Mode,
// front and back are kept.
BRELAN_EXPORT Pad_t transposed_pads(const Kernel_t& kernel, const Pad_t& given);
// Widens the spread input by the pads.
BRELAN_EXPORT void grow_by_pads(FMap_t& fmap_i, const Pad_t& pad);
// The output height and width of the transposed geometry for every known pad mode:
// padded - dilated kernel + 1; an unknown mode is fatal "Not support pad mode <mode>".
BRELAN_EXPORT std::pair<std::int32_t, std::int32_t> transposed_output(std::int32_t mode, const FMap_t& padded,
                                                                      const Kernel_t& kernel);

// Kernel of "transposed-conv2d". The pads around the spread input: with pad mode SAME (no
// "pad" value may be non-zero) t = ceil((step h + kernel h - 2) / 2), b the floor of it, and
// l, r likewise; otherwise transposed_pads of "pad", with "output_padding" {w, h} added to
// the bottom and right, so that the rows and columns the output shape counts for it get
// the transposed convolution's values. A smaller output is the top-left part.
//
// Integer instances take "pad_mode" (FLOOR without it) when `int_pad_mode`; the fix-point
// kernel built on this one keeps FLOOR for them, as its shape rule does. Without
// `output_padding` "output_padding" is left to the derived kernel.
template <typename T_in, typename T_w>
class BRELAN_EXPORT TConv2d : public ConvBase<T_in, T_w> {
 public:
  TConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
          const std::string& class_name = "TConv2d", bool int_pad_mode = true, bool output_padding = true);
  ~TConv2d() override;

  // conv, then add_bias.
  void calculate() override;

 protected:
  std::pair<std::int32_t, std::int32_t> expected_output() const override;
};

#define WESK_CPU_EXTERN_TCONV2D(T_in, T_w) extern template class TConv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_TCONV2D)

}  // namespace wesk::cpu
