#pragma once

// The pooling kernels of channel-last maps: what the 2-D ("avgpool2d", "maxpool2d",
// "pool-fix", "qlinear-pool") and the 1-D ("maxpool1d") kernels share, and PoolBase<T>, the
// virtual base of AvgPool<T> and MaxPool<T>.
//
// A pooling op is read once into a PoolGeometry (pool_geometry): window, stride, the
// resolved pad and the padded input shape. Every run then takes the input as it is, or
// copied into the kernel's scratch slot with the pad value around it (pool_input), so the
// window loops test only the padded map's far edge. The window passes (pool_max_pixels,
// pool_sum_pixels) work on a range of output pixels, all channels of each, and run either
// in one pass or split by pixels over the pooling task count (pool_pixel_split).
//
// What indices rely on is checked at construction (fatal): list lengths, windows and
// strides of at least 1, pads not negative, output batch and channels those of the input,
// depth 1. check_param keeps the checks of the parameter pass.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "cpu_helper.h"
#include "cpu_op_base.h"
#include "cpu_split.h"
#include "cpu_types.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

// The window geometry of one pooling op. `fmap_i` is the padded input, `fmap_i_unpadded`
// the input tensor's map; `kernel` holds the window extents in h and w.
struct PoolGeometry {
  FMap_t fmap_i_unpadded{0, 0, 0, 1, 0};
  FMap_t fmap_i{0, 0, 0, 1, 0};
  FMap_t fmap_o{0, 0, 0, 1, 0};
  Pad_t pad_attr;
  Pad_t pad;
  Kernel_t kernel;
  Stride_t stride;
  bool global = false;
  std::int64_t output_count = 0;
  int task_num = 1;
  std::int64_t task_chunk = 0;

  bool padded() const { return pad.l != 0 || pad.t != 0 || pad.r != 0 || pad.b != 0; }
  std::int64_t output_pixels() const { return fmap_o.n * fmap_o.h * fmap_o.w; }
};

// Reads the window of a pooling op over the input map `in` and the output map `out`
// (for 1-D pooling both of height 1). `axes` is 2 for the 2-D kernels ("kernel" and
// "stride" {width, height}, "pad" {left, right, top, bottom}) and 1 for the 1-D one
// ("kernel" and "stride" {length}, "pad" {left, right}). Global pooling takes the whole
// input map: its h and w. Fatal for what memory safety needs (see the file comment).
BRELAN_EXPORT PoolGeometry pool_geometry(const tarq::Op* op, const FMap_t& in, const FMap_t& out, int axes);

// The output height and width the pad mode gives ("Not support pad mode <m>" for another).
BRELAN_EXPORT std::pair<std::int64_t, std::int64_t> pool_output_extent(const PoolGeometry& g);

// The parameter pass of every pooling kernel.
BRELAN_EXPORT void check_pool_param(const PoolGeometry& g, const CPUInputs& inputs);

// kernel w extent * h extent * output channels * width * height (batch not counted).
inline std::int64_t pool_workload(const PoolGeometry& g) {
  return static_cast<std::int64_t>(g.kernel.w) * g.kernel.h * g.fmap_o.c * g.fmap_o.w * g.fmap_o.h;
}

// The value of padded positions: 0 for the averaging family, the lowest finite T for max.
template <typename T>
T pool_pad_value(int pool_type) {
  return pool_type != 0 ? T(0) : std::numeric_limits<T>::lowest();
}

// The elements the window passes read: buffer 0 of "input" itself when no pad is set, else
// its padded copy in scratch slot 0 (the same block every run). Fatal when the buffer holds
// fewer elements than the input map.
template <typename T>
const T* pool_input(const PoolGeometry& g, const CPUInputs& inputs, ScratchBlocks& scratch, T pad_value);

// Window maxima / sums of the output pixels [begin, end) (flat n, h, w), every channel. The
// maximum starts at the lowest finite T and takes a value only when it is strictly
// greater, so NaNs never win (float maxima run over channel vectors, the same selects per
// lane); int sums wrap.
template <typename T>
void pool_max_pixels(const PoolGeometry& g, const T* in, T* out, std::int64_t begin, std::int64_t end);
template <typename T>
void pool_sum_pixels(const PoolGeometry& g, const T* in, T* out, std::int64_t begin, std::int64_t end);

// body over every output pixel: in run modes 1 and 3 on up to g.task_num tasks (fewer where
// the windows hold too little work to pay for a task), a pixel going to the task whose chunk
// of the flat output holds its first channel; else in one pass.
BRELAN_EXPORT void pool_pixel_split(const PoolGeometry& g, const TaskBody& body);
// The whole window pass of every output pixel, split by pool_pixel_split.
template <typename T>
void pool_max(const PoolGeometry& g, const T* in, T* out);
template <typename T>
void pool_sum(const PoolGeometry& g, const T* in, T* out);

// body over every flat output element: on up to g.task_num tasks in run modes 1 and 3 (fewer
// for a small output, by element_tasks), else one pass.
BRELAN_EXPORT void pool_element_split(const PoolGeometry& g, const TaskBody& body);

// The kernel state both pooling bases hold: the geometry (fixed at construction), the pool
// type that picks the pad value, and the pointers read() binds every run. `axes` 2 reads
// NHWC maps of 4 or 5 dims, 1 (N, L, C) tensors of at most 3.
template <typename T>
class BRELAN_EXPORT PoolCommon : public CPUOPBase {
 public:
  void calculate() override {}
  // Prints nothing.
  void print_param() override;
  void check_param() override;
  void read() override;
  std::int64_t get_workload() override;

  const PoolGeometry& geometry() const { return geo_; }
  int pool_type() const { return pool_type_; }

 protected:
  PoolCommon(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output, int axes);

  int pool_type_ = 0;
  PoolGeometry geo_;
  T pad_value_ = T(0);
  const T* input_data_ = nullptr;
  T* output_data_ = nullptr;
};

// The virtual base of the 2-D pooling kernels; computes nothing.
template <typename T>
class BRELAN_EXPORT PoolBase : public PoolCommon<T> {
 public:
  PoolBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
      : PoolCommon<T>(subgraph, op, std::move(inputs), output, 2) {}
};

// "type" of "pool-fix" and "qlinear-pool": "MAX" 0, "AVG" 1, fatal "Unknown avgpool type: <t>".
BRELAN_EXPORT int pool_type_attr(const tarq::Op* op);

extern template class PoolCommon<int>;
extern template class PoolCommon<float>;
extern template class PoolCommon<double>;

}  // namespace wesk::cpu
