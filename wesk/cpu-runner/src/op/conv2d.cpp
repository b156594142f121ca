#include "op/conv2d.h"

#include <utility>
#include <vector>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

// The dilated extent dilation * (size - 1) + 1, formed in 64 bits.
std::int32_t dilated(std::int32_t size, std::int32_t dilation) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(dilation) * (static_cast<std::int64_t>(size) - 1) + 1);
}

// The window attribute `name`, {w, h}: fatal with fewer than two values.
std::vector<int> window_attr(const tarq::Op* op, const std::string& name) {
  return check_list_size(op->get_attr<std::vector<int>>(name), 2, name);
}

}  // namespace

template <typename T_in, typename T_w>
Conv2d<T_in, T_w>::Conv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
                          const std::string& class_name)
    : ConvBase<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  const std::vector<int> kernel = window_attr(op, "kernel");
  const std::vector<int> dilation = window_attr(op, "dilation");
  Kernel_t& k = this->kernel_;
  k.raw_h = kernel[1];
  k.raw_w = kernel[0];
  k.raw_d = 1;
  k.dilation_h = dilation[1];
  k.dilation_w = dilation[0];
  k.dilation_d = 1;
  k.h = dilated(k.raw_h, k.dilation_h);
  k.w = dilated(k.raw_w, k.dilation_w);
  k.d = 1;
  FMap_t& w = this->fmap_w_;
  w.h = static_cast<std::int64_t>(k.dilation_h) * w.h - (k.dilation_h - 1);
  w.w = static_cast<std::int64_t>(k.dilation_w) * w.w - (k.dilation_w - 1);
  const std::vector<int> stride = window_attr(op, "stride");
  this->stride_ = Stride_t{stride[1], stride[0], 1};
  this->pad_ = resolve_pad(this->fmap_i_, this->fmap_o_, this->kernel_, this->stride_, this->pad_);
  this->fmap_i_.h += static_cast<std::int64_t>(this->pad_.t) + this->pad_.b;
  this->fmap_i_.w += static_cast<std::int64_t>(this->pad_.l) + this->pad_.r;
}

template <typename T_in, typename T_w>
void Conv2d<T_in, T_w>::calculate() {
  this->conv();
  this->add_bias();
}

#define WESK_CPU_CONV2D(T_in, T_w) template class Conv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_CONV2D)

}  // namespace wesk::cpu
