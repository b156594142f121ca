#pragma once

// ConvBase: the base of the CPU kernels of 2-D convolutions ("conv2d" and the fix-point,
// transposed and quantized convolutions built on it), and the flat-index and transpose
// helpers of their partial-sum path.
//
// How a kernel on ConvBase is built and run:
//   - The ConvBase constructor binds the op's "input", "weights", optional "bias" and output
//     tensors as feature maps, reads "group", "shift_psum", "ic_iter", "layer1",
//     "is_autokvu_stride_conversion" and the unresolved pad ("pad_mode" and "pad"), and sets
//     every kernel, stride and insertion value to 1.
//   - The derived constructor completes the geometry: kernel_ (extent, dilation, dilated
//     extent), fmap_w_ (the dilated weights shape), stride_, dilation_ (the zero insertion
//     of the input, which transposed convolutions set to their stride), pad_ (resolved) and
//     fmap_i_ (the padded input shape). Conv2d's constructor is the model.
//   - read() pads the input into scratch, dilates the weights when their dilation is not 1,
//     binds bias and output (cleared) and, for <float,float>, repacks the weights for the
//     fast direct kernel. It checks no geometry: the quantized 3-D convolution reuses it
//     with geometry of its own.
//   - conv() refuses, fatally, any geometry its kernels cannot compute in bounds, then
//     computes every output element by the run mode (0 direct, 1 direct on tasks, 2
//     columns and GEMM, 3 direct on tasks, any other value direct); add_bias() adds the
//     bias of float and double outputs. calculate() of a derived kernel calls them (Conv2d:
//     conv then add_bias; the fix-point convolutions: conv, then their own output stage).
//
// Extension points for the families that follow:
//   - conv_dirty_work(): the partial-sum path chosen by "shift_psum" with "ic_iter"; fatal
//     until the fix-point convolution provides it (add_bias skips such ops already).
//   - check_geometry(): what conv() refuses; a family with other shapes calls conv()'s
//     kernels only after a check of its own.
//   - class_name_: the class named in fatal messages; derived constructors pass theirs.
//   - print_conv_param(): the parameter print of every convolution family.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alg/conv_direct.h"
#include "cpu_op_base.h"
#include "cpu_types.h"

// Applies X to the nine <T_in, T_w> pairs of the convolution kernels, for their
// instantiations: WESK_CPU_CONV_PAIRS(X) is X(int, int) X(int, float) ... X(double, double).
// clang-format off
#define WESK_CPU_CONV_PAIRS(X) \
  X(int, int) X(int, float) X(int, double) \
  X(float, int) X(float, float) X(float, double) \
  X(double, int) X(double, float) X(double, double)
// clang-format on

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Flat index and transpose helpers (row-major shapes, outermost dim first)

// Sum of coord[i] * stride[i] over the axes of `shape`, in 64 bits.
BRELAN_EXPORT std::int64_t coord_to_index(const std::vector<int>& coord, const std::vector<int>& shape);
// The coordinate of a flat offset in `shape`.
BRELAN_EXPORT std::vector<int> index_to_coord(std::int64_t index, const std::vector<int>& shape);
// The data of `shape` with its axes permuted: axis j of the result is axis order[j] of the
// input. `order` must be a permutation of the axes and `data` hold the shape's elements.
template <typename T>
std::vector<T> transpose_data(const std::vector<T>& data, const std::vector<int>& shape, const std::vector<int>& order);
extern template BRELAN_EXPORT std::vector<int> transpose_data(const std::vector<int>&, const std::vector<int>&,
                                                              const std::vector<int>&);
extern template BRELAN_EXPORT std::vector<float> transpose_data(const std::vector<float>&, const std::vector<int>&,
                                                                const std::vector<int>&);
extern template BRELAN_EXPORT std::vector<double> transpose_data(const std::vector<double>&, const std::vector<int>&,
                                                                 const std::vector<int>&);

// The parameter print of the convolution families: it reads the settings' dump flag and
// writes nothing, whether the flag is set or not.
BRELAN_EXPORT void print_conv_param();

// ---------------------------------------------------------------------------------------

// T_in: element type of input and output; T_w: of weights and bias. Each int, float or
// double: nine instances.
template <typename T_in, typename T_w>
class BRELAN_EXPORT ConvBase : public CPUOPBase {
 public:
  // "input", "weights", "bias": the argument names read() binds.
  static const std::vector<std::string> input_arg_names;

  ~ConvBase() override;

  void calculate() override {}
  void print_param() override;
  void check_param() override;
  void read() override;
  // 2 * output h * w * c * dilated kernel h * w * padded input c (batch and groups not counted).
  std::int64_t get_workload() override;

 protected:
  // Fatal, with the texts below, for a missing tensor or a rank the kernels cannot take,
  // and for an output or bias whose buffer holds other elements than T_in / T_w.
  ConvBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
           const std::string& class_name = "ConvBase");

  // Refuses, fatally, geometry the kernels would compute out of bounds: strides and
  // dilations below 1, weights that disagree with the output channels, the groups or the
  // dilated kernel, another batch in the output, a depth other than 1, a window that runs
  // past the padded input, a bias shorter than the output channels.
  void check_geometry() const;
  // The first relation check_geometry() refuses, as the condition text and the detail of
  // its fatal message; nothing when the geometry is sound.
  using Fault = std::optional<std::pair<std::string, std::string>>;
  Fault geometry_fault() const;
  void add_bias();
  void conv();
  void conv_normal();
  void conv_normal_thread();
  void conv_gemm();
  void conv_gemm_thread();
  // The partial-sum path: not built yet, so fatal.
  void conv_dirty_work();
  // The output elements [begin, end) by the direct element sum: the fast kernel when read()
  // packed the weights for it, else conv_one for each.
  void conv_range(std::int64_t begin, std::int64_t end);
  // One output element of the direct paths: from 0 over ky, kx, kz and the group's input
  // channels, each step T_in(acc + input * weight).
  T_in conv_one(std::int64_t n, std::int64_t oy, std::int64_t ox, std::int64_t oc) const;
  DirectConvShape direct_shape() const;

  // Scratch slots of read() and conv_gemm().
  enum Slot : size_t { kPaddedInput = 0, kDilatedWeights = 1, kPackedWeights = 2, kColumns = 3, kGroupOutput = 4 };

  // The class named in fatal messages, with its element types: "Conv2d<float,float>".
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
  std::int32_t group_ = 1;
  std::int32_t shift_psum_ = 0;
  bool has_shift_psum_ = false;
  std::int32_t ic_iter_ = 1;
  bool has_ic_iter_ = false;
  bool layer1_ = false;
  bool dirty_work_ = false;
  bool is_autokvu_stride_conversion_ = false;
  bool has_bias_ = false;
  T_in* data_in_ = nullptr;
  T_w* data_w_ = nullptr;
  T_w* data_b_ = nullptr;
  T_in* data_o_ = nullptr;
  // The weights of data_w_ repacked for the fast direct kernel by this run's read(), or
  // null (other instances, or a layout conv() refuses).
  float* packed_w_ = nullptr;
};

#define WESK_CPU_EXTERN_CONV_BASE(T_in, T_w) extern template class ConvBase<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_CONV_BASE)

}  // namespace wesk::cpu
