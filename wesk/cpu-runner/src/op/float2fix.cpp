/*
 * Turns floating values into fix words, reusing the parameters, checks and loop splitting of Fix.
 * read() must come before calculate() and binds the input at its own width.
 */
#include "op/float2fix.h"

#include "cpu_helper.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

Float2Fix::Float2Fix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : Fix<float, int>(subgraph, op, std::move(inputs), output, Role::ToFix),
      wide_(is_f64(find_input_tensor(op, "input")->get_data_type())),
      params_d_(make_fix_params<double>(fix_point_, bit_width_, if_signed_)) {}

void Float2Fix::read() {
  const CPUTensorBuffer* in = checked_at(checked_at(inputs_, arg_names[0]), 0);
  data_in_ = wide_ ? nullptr : in->data_as<float>();
  data_in_d_ = wide_ ? in->data_as<double>() : nullptr;
  // Here the words are the output's main data, unlike in the "fix" op, which uses fix_data().
  data_fix_ = output_->data_as<std::int32_t>();
}

void Float2Fix::calculate() {
  const FixRound mode = fix_round_of(round_mode_);
  for_elements([&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      // The flag selects the pointer read() has set; the other one is null.
      data_fix_[i] = wide_ ? float_to_fix<double>(data_in_d_[i], params_d_, mode)
                           : float_to_fix<float>(data_in_[i], params_, mode);
    }
  });
}

}  // namespace wesk::cpu
