#include "op/tdwconv.h"

#include <glog/logging.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "cpu_util.h"
#include "op/conv2d.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

template <typename T_in, typename T_w>
TDWConv<T_in, T_w>::TDWConv(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output, const std::string& class_name)
    : DWConvBase<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  const std::vector<int> stride = conv_window_attr(op, "stride");
  Stride_t& step = this->dilation_;
  step = Stride_t{stride[1], stride[0], 1};
  FMap_t& fi = this->fmap_i_;
  const FMap_t& raw = this->raw_fmap_i_;
  fi.h = static_cast<std::int64_t>(step.h) * raw.h - (step.h - 1);
  fi.w = static_cast<std::int64_t>(step.w) * raw.w - (step.w - 1);
  this->kernel_ = conv2d_kernel(op);
  const Kernel_t& k = this->kernel_;
  FMap_t& w = this->fmap_w_;
  w.h = dilated_extent(static_cast<std::int32_t>(this->raw_fmap_w_.h), k.dilation_h);
  w.w = dilated_extent(static_cast<std::int32_t>(this->raw_fmap_w_.w), k.dilation_w);
  Pad_t& pad = this->pad_;
  // In 64 bits, saturated: pads far beyond the kernel only crop.
  auto transposed = [](std::int32_t extent, std::int32_t given) {
    return saturate_int32(static_cast<std::int64_t>(extent) - 1 - given);
  };
  pad.l = transposed(k.w, pad.l);
  pad.r = transposed(k.w, pad.r);
  pad.t = transposed(k.h, pad.t);
  pad.b = transposed(k.h, pad.b);
  fi.h += static_cast<std::int64_t>(pad.t) + pad.b;
  fi.w += static_cast<std::int64_t>(pad.l) + pad.r;
}

template <typename T_in, typename T_w>
TDWConv<T_in, T_w>::~TDWConv() = default;

template <typename T_in, typename T_w>
void TDWConv<T_in, T_w>::calculate() {
  this->dwconv();
  this->add_bias();
}

template <typename T_in, typename T_w>
std::pair<std::int32_t, std::int32_t> TDWConv<T_in, T_w>::expected_output() const {
  const std::int32_t mode = this->pad_.mode;
  if (mode < Pad_t::PAD_MODE_FLOOR || mode > Pad_t::PAD_MODE_VALID) {
    LOG(FATAL) << "Not support pad mode " << mode;
    std::abort();
  }
  // At stride 1 FLOOR, CEIL and VALID all give this; SAME is padded as they are.
  return {conv_output_extent(Pad_t::PAD_MODE_VALID, static_cast<double>(this->fmap_i_.h), 0, this->kernel_.h, 1),
          conv_output_extent(Pad_t::PAD_MODE_VALID, static_cast<double>(this->fmap_i_.w), 0, this->kernel_.w, 1)};
}

#define WESK_CPU_TDWCONV(T_in, T_w) template class TDWConv<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_TDWCONV)

}  // namespace wesk::cpu
