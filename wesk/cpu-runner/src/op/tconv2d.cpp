/*
 * Runs a transposed convolution as a stride-1 convolution over an enlarged input. The constructor
 * spreads the input by the op's stride, replaces the given pads by their transposed counterparts
 * and adds them to the input extents; calculate then leaves the work to the base class. Here
 * dilation_ holds the op's stride as the spacing of the input, while the kernel's own dilation
 * stays in kernel_. The order matters, since the pads need the kernel and expected_output needs
 * extents that already include the pads.
 */
#include "op/tconv2d.h"

#include <glog/logging.h>

#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_helper.h"
#include "op/conv2d.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

void set_transposed_window(const tarq::Op* op, const FMap_t& raw_i, const FMap_t& raw_w, Kernel_t& k, FMap_t& w,
                           Stride_t& step, FMap_t& fi) {
  const std::vector<int> stride = conv_window_attr(op, "stride");
  step = Stride_t{stride[1], stride[0], 1};
  fi = raw_i;
  // Elements set step apart have no gap after the last one: 4 rows at stride 2 span 2 * 3 + 1 = 7.
  fi.h = static_cast<std::int64_t>(step.h) * (raw_i.h - 1) + 1;
  fi.w = static_cast<std::int64_t>(step.w) * (raw_i.w - 1) + 1;
  k = conv2d_kernel(op);
  w = raw_w;
  w.h = dilated_extent(static_cast<std::int32_t>(raw_w.h), k.dilation_h);
  w.w = dilated_extent(static_cast<std::int32_t>(raw_w.w), k.dilation_w);
}

Pad_t transposed_pads(const Kernel_t& k, const Pad_t& given) {
  auto transposed = [](std::int32_t extent, std::int32_t side) {
    // An extent of 3 with a given pad of 1 yields 1. A given pad above extent - 1 yields a
    // negative one, which makes grow_by_pads shrink the input.
    return saturate_int32(static_cast<std::int64_t>(extent) - 1 - side);
  };
  Pad_t pad = given;
  pad.l = transposed(k.w, given.l);
  pad.r = transposed(k.w, given.r);
  pad.t = transposed(k.h, given.t);
  pad.b = transposed(k.h, given.b);
  return pad;
}

void grow_by_pads(FMap_t& fi, const Pad_t& pad) {
  fi.h += static_cast<std::int64_t>(pad.t) + pad.b;
  fi.w += static_cast<std::int64_t>(pad.l) + pad.r;
}

std::pair<std::int32_t, std::int32_t> transposed_output(std::int32_t mode, const FMap_t& padded, const Kernel_t& k) {
  if (mode < Pad_t::PAD_MODE_FLOOR || mode > Pad_t::PAD_MODE_VALID) {
    LOG(FATAL) << "Not support pad mode " << mode;
    std::abort();
  }
  // At stride 1 FLOOR, CEIL and VALID all give this, and SAME pads to give it too.
  return {conv_output_extent(Pad_t::PAD_MODE_VALID, static_cast<double>(padded.h), 0, k.h, 1),
          conv_output_extent(Pad_t::PAD_MODE_VALID, static_cast<double>(padded.w), 0, k.w, 1)};
}

template <typename T_in, typename T_w>
TConv2d<T_in, T_w>::TConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output, const std::string& class_name, bool int_pad_mode,
                            bool output_padding)
    : ConvBase<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  Pad_t& pad = this->pad_;
  // The base keeps FLOOR for integer inputs; an int SAME op would get the FLOOR geometry's
  // top-left corner instead of the SAME result.
  if (std::is_integral_v<T_in> && int_pad_mode && op->has_attr("pad_mode")) pad = conv_given_pad(op, false, 4);
  set_transposed_window(op, this->raw_fmap_i_, this->raw_fmap_w_, this->kernel_, this->fmap_w_, this->dilation_,
                        this->fmap_i_);
  const Kernel_t& k = this->kernel_;
  const Stride_t& step = this->dilation_;
  if (pad.mode == Pad_t::PAD_MODE_SAME) {
    if (!(pad == Pad_t(Pad_t::PAD_MODE_SAME, 0, 0, 0, 0)))
      check_failed("pad_ == Pad_t(Pad_t::PAD_MODE_SAME, 0, 0, 0, 0)", "");
    // This total makes the output stride times input. At stride 2 and extent 3 it is 3, split into
    // 2 before and 1 after; 4 rows then give 7 + 3 - 3 + 1 = 8.
    const double th = static_cast<double>(step.h) + k.h - 2, tw = static_cast<double>(step.w) + k.w - 2;
    pad.t = static_cast<std::int32_t>(std::ceil(th / 2));
    pad.b = static_cast<std::int32_t>(std::floor(th / 2));
    pad.l = static_cast<std::int32_t>(std::ceil(tw / 2));
    pad.r = static_cast<std::int32_t>(std::floor(tw / 2));
  } else {
    pad = transposed_pads(k, pad);
    if (output_padding && op->has_attr("output_padding")) {
      const std::vector<int> extra = check_list_size(op->get_attr<std::vector<int>>("output_padding"), 2,
                                                     "output_padding");
      // The extra goes to the right and bottom only, width first in the list, so the output grows
      // at its far end.
      pad.r = saturate_int32(static_cast<std::int64_t>(pad.r) + extra[0]);
      pad.b = saturate_int32(static_cast<std::int64_t>(pad.b) + extra[1]);
    }
  }
  // The extents now cover all that the convolution walks: 7 spread rows with pads of 1 and 1
  // become 9, and a kernel extent of 3 leaves 7 output rows.
  grow_by_pads(this->fmap_i_, pad);
}

template <typename T_in, typename T_w>
TConv2d<T_in, T_w>::~TConv2d() = default;

template <typename T_in, typename T_w>
void TConv2d<T_in, T_w>::calculate() {
  this->conv_with_bias();
}

template <typename T_in, typename T_w>
std::pair<std::int32_t, std::int32_t> TConv2d<T_in, T_w>::expected_output() const {
  return transposed_output(this->pad_.mode, this->fmap_i_, this->kernel_);
}

#define WESK_CPU_TCONV2D(T_in, T_w) template class TConv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_TCONV2D)

}  // namespace wesk::cpu
