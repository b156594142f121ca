#include "op/argmax.h"

#include <glog/logging.h>

#include <string>

#include "cpu_helper.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
constexpr std::size_t kMaxRank = 6;

}  // namespace

template <bool kMax, typename T_in, typename T_out>
ArgReduce<kMax, T_in, T_out>::ArgReduce(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                        CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  fmap_i_ = input_shape_at_most(op, kInput, 0, kMaxRank);
  fmap_o_ = output_shape_at_most(op, kMaxRank);
  const int attr_axis = op->get_attr<int>("axis");
  const int rank = static_cast<int>(fmap_i_.size());
  axis_ = attr_axis < 0 ? attr_axis + rank : attr_axis;
  if (axis_ < 0 || axis_ >= rank)
    check_failed("axis_ >= 0 && axis_ < " + std::to_string(rank), ", " + std::to_string(attr_axis) + " out of range");
  const AxisExtents extents = reduced_axis_extents(fmap_i_, axis_, fmap_o_);
  outer_ = extents.outer;
  inner_ = extents.inner;
  check_buffer_word_size(output_, sizeof(OutWord), "output");
}

template <bool kMax, typename T_in, typename T_out>
void ArgReduce<kMax, T_in, T_out>::check_param() {
  CHECK(inputs_.size() == 1);
  CHECK(fmap_i_.size() == fmap_o_.size()) << fmap_i_.size() << " != " << fmap_o_.size();
  for (size_t i = 0; i < fmap_i_.size(); ++i) {
    if (static_cast<int>(i) == axis_) continue;
    CHECK(fmap_i_[i] == fmap_o_[i]) << ", " << fmap_i_[i] << " != " << fmap_o_[i];
  }
}

template <bool kMax, typename T_in, typename T_out>
void ArgReduce<kMax, T_in, T_out>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, kInput), 0);
  check_buffer_word_size(input, sizeof(InWord), "input buffer");
  check_buffer_elements(input, get_vec_mul(fmap_i_), "input buffer");
  check_buffer_elements(output_, outer_ * inner_, "output");
  data_in_ = input->data_as<const InWord>();
  data_out_ = output_->data_as<OutWord>();
}

template <bool kMax, typename T_in, typename T_out>
void ArgReduce<kMax, T_in, T_out>::calculate() {
  const std::int64_t n = fmap_i_[static_cast<size_t>(axis_)];
  for (std::int64_t o = 0; o < outer_; ++o)
    for (std::int64_t k = 0; k < inner_; ++k) {
      const InWord* slice = data_in_ + o * n * inner_ + k;
      T_in best = static_cast<T_in>(slice[0]);
      std::int64_t index = 0;
      for (std::int64_t l = 0; l < n; ++l) {
        const T_in v = static_cast<T_in>(slice[l * inner_]);
        const bool better = kMax ? v > best : v < best;
        if (better) {
          best = v;
          index = l;
        }
      }
      data_out_[o * inner_ + k] = static_cast<OutWord>(static_cast<T_out>(index));
    }
}

namespace {

template <bool kMax>
RegFunc arg_factory(const std::string& class_name) {
  RegFunc chosen = rule_c<ArgMax>(class_name);
  if constexpr (!kMax) chosen = rule_c<ArgMin>(class_name);
  return [class_name, chosen](const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output) -> CPUOPBase* {
    const tarq::Tensor* input = find_input_tensor(op, kInput, 0);
    CHECK(input != nullptr) << ", op " << op->get_name() << " has no \"input\" tensor";
    const tarq::DataType in = input->get_data_type();
    const tarq::DataType out = op->get_output_tensor()->get_data_type();
    if (is_u16(in) && !is_f32(out)) {
      LOG(FATAL) << "Not support " << class_name << "<" << in.to_string() << ", " << out.to_string() << ">";
      std::abort();
    }
    return chosen(subgraph, op, std::move(inputs), output);
  };
}

}  // namespace

RegFunc argmax_factory() { return arg_factory<true>("ArgMax"); }
RegFunc argmin_factory() { return arg_factory<false>("ArgMin"); }

BRELAN_ARG_REDUCE_INSTANCES(true, )
BRELAN_ARG_REDUCE_INSTANCES(false, )

}  // namespace wesk::cpu
