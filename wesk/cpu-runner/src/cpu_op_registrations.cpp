// The op types of the CPU runner and their factories, registered while the library loads.
// The table keeps one fixed order; an op type gets its row once its kernel exists.
#include "cpu_op_registrations.h"

#include "cpu_op_choice.h"
#include "cpu_reg_func.h"
#include "op/argmax.h"
#include "op/avg_pool.h"
#include "op/binary_add.h"
#include "op/binary_div.h"
#include "op/binary_mul.h"
#include "op/binary_sub.h"
#include "op/bn.h"
#include "op/cast.h"
#include "op/channel_shuffle.h"
#include "op/concat.h"
#include "op/const.h"
#include "op/conv1d_base.h"
#include "op/conv2d.h"
#include "op/conv2d_fix.h"
#include "op/conv3d_base.h"
#include "op/copy.h"
#include "op/correlation1d_elemwise.h"
#include "op/correlation2d_elemwise.h"
#include "op/cost_volume.h"
#include "op/data.h"
#include "op/depthwise_fix.h"
#include "op/dequantize_linear.h"
#include "op/downsample.h"
#include "op/dwconv.h"
#include "op/dwconv1d_base.h"
#include "op/dwconv_fix.h"
#include "op/eltwise.h"
#include "op/eltwise_fix.h"
#include "op/expand.h"
#include "op/fix.h"
#include "op/fix2float.h"
#include "op/flatten.h"
#include "op/float2fix.h"
#include "op/gstiling.h"
#include "op/hardsoftmax.h"
#include "op/inner_product.h"
#include "op/instancenorm-fix.h"
#include "op/instancenorm.h"
#include "op/l2norm.h"
#include "op/l2norm_fix.h"
#include "op/mac_fix.h"
#include "op/matmul.h"
#include "op/matmul_fix.h"
#include "op/max.h"
#include "op/max_pool.h"
#include "op/min.h"
#include "op/mul.h"
#include "op/pad.h"
#include "op/permute.h"
#include "op/pixel_shuffle.h"
#include "op/pool1d_base.h"
#include "op/pool_fix.h"
#include "op/priorbox.h"
#include "op/q_linear_conv2d.h"
#include "op/q_linear_conv3d.h"
#include "op/q_linear_dwconv2d.h"
#include "op/q_linear_tconv2d.h"
#include "op/qlinear_argmax.h"
#include "op/qlinear_eltwise.h"
#include "op/qlinear_expand.h"
#include "op/qlinear_gather_elements.h"
#include "op/qlinear_gridsample.h"
#include "op/qlinear_groupnorm.h"
#include "op/qlinear_instancenorm.h"
#include "op/qlinear_log_softmax.h"
#include "op/qlinear_matmul.h"
#include "op/qlinear_layernorm.h"
#include "op/qlinear_pool.h"
#include "op/qlinear_pow.h"
#include "op/qlinear_resize.h"
#include "op/qlinear_softmax.h"
#include "op/qlinear_swish.h"
#include "op/qlinear_topk.h"
#include "op/qlinear_where.h"
#include "op/ql2norm.h"
#include "op/qreduce.h"
#include "op/qsigmoid.h"
#include "op/quantize_linear.h"
#include "op/reduce_base.h"
#include "op/reduce_fix.h"
#include "op/relu_base.h"
#include "op/reorg.h"
#include "op/reshape.h"
#include "op/resize.h"
#include "op/resize_bilinear_fix.h"
#include "op/resize_fix.h"
#include "op/scale.h"
#include "op/shape.h"
#include "op/softmax.h"
#include "op/squeeze.h"
#include "op/stack.h"
#include "op/strided_slice.h"
#include "op/strided_slice_fix.h"
#include "op/tconv2d.h"
#include "op/tconv2d_fix.h"
#include "op/tdwconv.h"
#include "op/tdwconv_fix.h"
#include "op/threshold.h"
#include "op/unary_base.h"
#include "op/unary_fix.h"
#include "sample/example.h"
#include "wesk/util/env.h"

namespace wesk::cpu {

// Evaluated once while the library loads, with "0" as the default, so later changes to the
// environment do not reach it. It is defined above register_all in the same file, and initialisers
// within one file run in order, so it already has its value when the registrations run.
const int USE_QTE_API = ::brelan::ai::env_int_param("USE_QTE_API", "0");

namespace {

// One row of the table, which lives only until RegisterAll has walked it. What outlasts it is the
// factory in the registry and a string copy of the op type in the ordered list.
struct Registration {
  // Not owned. The rows point at string literals, which live as long as the library is loaded; a
  // pointer into a temporary string would dangle before the loop reads it.
  const char* op_type;
  // Has to be copyable as well as movable: building the vector from a braced list copies each row,
  // and get_op_func hands out copies later.
  RegFunc factory;
};

// A function-local static is built on first use, so the list can be reached from a static
// initialiser in another file whatever order the files start in. The vector is never deleted and
// so stays readable while other objects are destroyed at exit. There is no lock: RegisterAll is
// the sole writer and runs during load, after which the list is only read through a const
// reference.
std::vector<std::string>& types_in_order() {
  static std::vector<std::string>* types = new std::vector<std::string>();  // filled by a static initialiser
  return *types;
}

// Each op type may appear once, since register_op fails its CHECK on a duplicate and the process
// then ends during load. The same kernel class may serve several names, as Conv3d does for four of
// them and Permute for "permute" and "transpose". Similar names can also lead to different
// classes: "mul" gets Mul and "binary_mul" gets BinaryMul. Where a row passes a class name as text
// it repeats the template argument, so the two are to be changed together.
std::vector<Registration> registration_table() {
  // The row order is what registered_op_types() reports, so moving a row changes that result but
  // not the lookup by name. Two rows spell out their instances in int, float, double order instead
  // of naming one class template: "fix", and "inner-product", whose int instance takes
  // std::int64_t as its second type.
  return {
      {"add", rule_o<Add>()},
      {"argmax", argmax_factory()},
      {"argmax-fix", argmax_factory()},
      {"argmin", argmin_factory()},
      {"argmin-fix", argmin_factory()},
      {"avgpool2d", rule_o<AvgPool>()},
      {"batchnorm", rule_o<BN>()},
      {"batchnorm2d", rule_o<BN>()},
      {"div", rule_b<BinaryDiv>("BinaryDiv")},
      {"binary_mul", rule_b<BinaryMul>("BinaryMul")},
      {"sub", rule_b<BinarySub>("BinarySub")},
      {"cast", rule_c<Cast>("Cast")},
      {"channel-shuffle", rule_o<ChannelShuffle>()},
      {"concat", rule_o<Concat>()},
      {"concat-fix", rule_o<ConcatFix>()},
      {"const", rule_o<Const>()},
      {"const-fix", rule_o<Const>()},
      {"conv1d", rule_w<Conv1d>("Conv1d")},
      {"conv2d", rule_w<Conv2d>("Conv2d")},
      {"conv2d-fix", rule_w<Conv2dFix>("Conv2dFix")},
      {"conv3d", rule_w<Conv3d>("Conv3d")},
      {"depthwise-conv3d", rule_w<Conv3d>("Conv3d")},
      {"transposed-conv3d", rule_w<Conv3d>("Conv3d")},
      {"transposed-depthwise-conv3d", rule_w<Conv3d>("Conv3d")},
      {"conv3d-fix", rule_w<Conv3dFix>("Conv3dFix")},
      {"depthwise-conv3d-fix", rule_w<DWConv3dFix>("DWConv3dFix")},
      {"transposed-conv3d-fix", rule_w<TConv3dFix>("TConv3dFix")},
      {"transposed-depthwise-conv3d-fix", rule_w<TDWConv3dFix>("TDWConv3dFix")},
      {"identity", rule_o<Copy>()},
      {"upload", rule_o<Copy>()},
      {"download", rule_o<Copy>()},
      {"correlation1d_elemwise", rule_o<Correlation1dElemwise>()},
      {"correlation1d_elemwise-fix", rule_o<Correlation1dElemwiseFix>()},
      {"correlation2d_elemwise", rule_o<Correlation2dElemwise>()},
      {"correlation2d_elemwise-fix", rule_o<Correlation2dElemwiseFix>()},
      {"cost_volume", rule_o<CostVolume>()},
      {"cost_volume-fix", rule_o<CostVolumeFix>()},
      {"depthwise-conv2d", rule_w<DWConv>("DWConv")},
      {"depthwise-conv1d", rule_w<DWConv1d>("DWConv1d")},
      {"depthwise-conv2d-fix", rule_w<DWConvFix>("DWConvFix")},
      {"data", rule_o<Data>()},
      {"data-fix", rule_o<Data>()},
      {"depthwise-fix", rule_o<DepthwiseFix>()},
      {"dequantize-linear", rule_s<DequantizeLinear_impl>()},
      {"downsample", rule_o<DownSample>()},
      {"downsample-fix", rule_o<DownSampleFix>()},
      {"eltwise", rule_o<Eltwise>()},
      {"eltwise-fix", rule_o<EltwiseFix>()},
      {"example", rule_o<Example>()},
      {"expand", rule_o<Expand>()},
      {"fix", &make_by_output<Fix<int, int>, Fix<float, int>, Fix<double, int>>},
      {"fix2float", rule_s<Fix2Float>()},
      {"flatten", rule_o<Flatten>()},
      {"float2fix", rule_s<Float2Fix>()},
      {"gstiling", rule_o<GSTiling>()},
      {"tile-fix", rule_o<GSTiling>()},
      {"hard-softmax", rule_o<HardSoftmax>()},
      {"hard-softmax-fix", rule_o<HardSoftmax>()},
      {"inner-product",
       &make_by_output<InnerProduct<int, std::int64_t>, InnerProduct<float, float>, InnerProduct<double, double>>},
      {"instancenorm", rule_o<InstanceNorm>()},
      {"instancenorm-fix", rule_o<InstanceNormFix>()},
      {"l2_normalize", rule_o<L2Norm>()},
      {"l2_normalize-fix", rule_o<L2NormFix>()},
      {"leaky-relu", rule_o<LeakyRelu>()},
      {"mac-fix", rule_o<MacFix>()},
      {"matmul", rule_b_matmul<Matmul>("Matmul")},
      {"matmul-fix", rule_b_matmul<MatmulFix>("MatmulFix")},
      {"max", rule_o<Max>()},
      {"maxpool2d", rule_o<MaxPool>()},
      {"maxpool1d", rule_o<MaxPool1d>()},
      {"min", rule_o<Min>()},
      {"mul", rule_b<Mul>("Mul")},
      {"prelu", rule_o<PRelu>()},
      {"pad", rule_o<Pad>()},
      {"pad-fix", rule_o<Pad>()},
      {"qlinear-pad", rule_o<Pad>()},
      {"permute", rule_o<Permute>()},
      {"transpose", rule_o<Permute>()},
      {"pixel-shuffle", rule_o<PixelShuffle>()},
      {"pool-fix", rule_o<PoolFix>()},
      {"priorbox", rule_o<PriorBox>()},
      {"qlinear-gather-elements", rule_o<QGather_Elements>()},
      {"qlinear-grid-sample", rule_o<QGridsample>()},
      {"qlinear-groupnorm", rule_o<QGroupNorm>()},
      {"qlinear-l2_normalize", rule_o<QL2Norm>()},
      {"qlinear-layernorm", rule_o<QLNormalization>()},
      {"qlinear-conv2d", rule_w<QLinearConv2d>("QLinearConv2d")},
      {"qlinear-conv3d", rule_w<QLinearConv3d>("QLinearConv3d")},
      {"qlinear-depthwise-conv2d", rule_w<QLinearDWConv2d>("QLinearDWConv2d")},
      {"qlinear-eltwise", rule_o<QLinearEltwise>()},
      {"qlinear-transposed-conv2d", rule_w<QLinearTConv2d>("QLinearTConv2d")},
      {"qlinear-matmul", rule_o<QMatmul>()},
      {"qlinear-reduction-max", rule_o<QReduceMax>()},
      {"qlinear-reduction-mean", rule_o<QReduceMean>()},
      {"qlinear-reduction-min", rule_o<QReduceMin>()},
      {"qlinear-reduction-sum", rule_o<QReduceSum>()},
      {"qlinear-resize", rule_o<QResize>()},
      {"qlinear-hsigmoid", rule_o<Qhsigmoid>()},
      {"qlinear-instancenorm", rule_o<QinstanceNorm>()},
      {"qlinear-expand", rule_o<QlinearExpand>()},
      {"qlinear-hswish", rule_o<QlinearHswish>()},
      {"qlinear-log-softmax", rule_o<QlinearLogSoftmax>()},
      {"qlinear-pool", rule_o<QlinearPool>()},
      {"qlinear-pow", rule_o<QlinearPow>()},
      {"qlinear-hard-softmax", rule_o<QlinearSoftmax>()},
      {"qlinear-swish", rule_o<QlinearSwish>()},
      {"qlinear-topk", rule_o<QlinearTopK>()},
      {"qlinear-where", &make_qlinear_where},
      {"qlinear-argmax", rule_o<Qlinear_ArgMax>()},
      {"qlinear-sigmoid", rule_o<Qsigmoid>()},
      {"quantize-linear", rule_s<QuantizeLinear_impl>()},
      {"reduce_max", rule_o<ReduceMax>()},
      {"reduction_max", rule_o<ReduceMax>()},
      {"reduction_max-fix", rule_o<ReduceMaxFix>()},
      {"mean", rule_o<ReduceMean>()},
      {"reduction_mean", rule_o<ReduceMean>()},
      {"reduction_mean-fix", rule_o<ReduceMeanFix>()},
      {"reduction_min", rule_o<ReduceMin>()},
      {"reduction_min-fix", rule_o<ReduceMinFix>()},
      {"reduction_product", rule_o<ReduceProd>()},
      {"reduction_sum", rule_o<ReduceSum>()},
      {"reduction_sum-fix", rule_o<ReduceSumFix>()},
      {"relu", rule_o<Relu>()},
      {"relu6", rule_o<Relu6>()},
      {"reorg", rule_o<Reorg>()},
      {"reorg-fix", rule_o<ReorgFix>()},
      {"reshape", rule_o<Reshape>()},
      {"reshape-fix", rule_o<Reshape>()},
      {"qlinear-reshape", rule_o<Reshape>()},
      {"resize", rule_o<Resize>()},
      {"upsample", rule_o<Resize>()},
      {"resize-fix", rule_o<ResizeBilinearFix>()},
      {"upsample-fix", rule_o<ResizeFix>()},
      {"scale", rule_w<Scale>("Scale", "scale")},
      {"shape", rule_o<Shape>()},
      {"softmax", rule_o<Softmax>()},
      {"squeeze", rule_o<Squeeze>()},
      {"stack", rule_o<Stack>()},
      {"strided_slice", rule_o<StridedSlice>()},
      {"strided_slice-fix", rule_o<StridedSliceFix>()},
      {"transposed-conv2d", rule_w<TConv2d>("TConv2d")},
      {"transposed-conv2d-fix", rule_w<TConv2dFix>("TConv2dFix")},
      {"transposed-depthwise-conv2d", rule_w<TDWConv>("TDWConv")},
      {"transposed-depthwise-conv2d-fix", rule_w<TDWConvFix>("TDWConvFix")},
      {"threshold", rule_o<Threshold>()},
      {"exp", rule_o<UnaryExp>()},
      {"exp-fix", rule_o<UnaryExpFix>()},
      {"hard-sigmoid", rule_o<UnaryHSigmoid>()},
      {"hard-sigmoid-fix", rule_o<UnaryHSigmoidFix>()},
      {"neg", rule_o<UnaryNeg>()},
      {"sigmoid", rule_o<UnarySigmoid>()},
      {"sigmoid-fix", rule_o<UnarySigmoidFix>()},
      {"tanh", rule_o<UnaryTanh>()},
      {"tanh-fix", rule_o<UnaryTanhFix>()},
  };
}

// Holds no data; constructing it is the whole effect. All the work happens inside the constructor
// so that a single static object can trigger it during load.
struct RegisterAll {
  RegisterAll() {
    // The returned vector is a temporary that the range-for keeps alive until the loop ends. The
    // reference is non-const so that the factory can be moved out of the row.
    for (Registration& row : registration_table()) {
      // Creates the registry on first use and, through register_op, the runner settings too. An op
      // type registered earlier from anywhere else also trips the duplicate CHECK, not just a
      // repeat within this table.
      CPUOPRegistry::instance().register_op(row.op_type, std::move(row.factory));
      // Runs after the registration, so a listed name already has its factory in the registry.
      // Only the factory was moved from, which leaves op_type valid. Op types that other code
      // passes straight to register_op do not enter this list.
      types_in_order().push_back(row.op_type);
    }
  }
};

// Nothing refers to this object by name, yet it must stay: its initialiser is what fills the
// registry. Without it get_op_func would fail its CHECK for the op types in the table.
const RegisterAll register_all;

}  // namespace

// The reference stays valid for the life of the process. A static initialiser in another file that
// runs before register_all sees an empty list, so callers should wait until loading has finished.
const std::vector<std::string>& registered_op_types() { return types_in_order(); }

}  // namespace wesk::cpu
