/*
 * Turns fix words back into floating values, reusing the parameters, checks and loop splitting of
 * Fix. read() must come before calculate(), as it binds the output pointer that matches the
 * output's width.
 */
#include "op/fix2float.h"

#include "cpu_helper.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

Fix2Float::Fix2Float(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : Fix<float, int>(subgraph, op, std::move(inputs), output, Role::ToFloat),
      wide_(is_f64(op->get_output_tensor()->get_data_type())),
      params_d_(make_fix_params<double>(fix_point_, bit_width_, if_signed_)) {}

void Fix2Float::read() {
  data_fix_ = checked_at(checked_at(inputs_, arg_names[0]), 0)->data_as<std::int32_t>();
  // Only the pointer for the chosen width is set; calculate() tests the same flag before using it.
  data_out_ = wide_ ? nullptr : output_->data_as<float>();
  data_out_d_ = wide_ ? output_->data_as<double>() : nullptr;
}

void Fix2Float::calculate() {
  fix_round_of(round_mode_);  // the result does not depend on it, but it must be one of the three
  for_elements([&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      if (wide_)
        data_out_d_[i] = fix_to_float<double>(data_fix_[i], params_d_);
      else
        data_out_[i] = fix_to_float<float>(data_fix_[i], params_);
    }
  });
}

}  // namespace wesk::cpu
