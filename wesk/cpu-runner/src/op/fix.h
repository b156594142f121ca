#pragma once

// "fix", "fix2float", "float2fix": values between floating point and fix point, v standing
// for v * 2^-fix_point. These kernels round "STD_ROUND" with ties away from zero (not the
// ties to even of round_clamp), "KVU_ROUND" through kvu_round_clamp and "PY3_ROUND" through
// py3_round. Only run mode 1 splits the loops, over log_task_num() tasks.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_split.h"
#include "cpu_util.h"

namespace wesk::cpu {

enum class FixRound { Std, Kvu, Py3 };

// The rule of a round-mode name; another name logs "Not supported round mode <name>" and aborts.
BRELAN_EXPORT FixRound fix_round_of(const std::string& round_mode);

// Scale and bounds of a conversion in F, the element type of the floating side.
template <typename F>
struct FixParams {
  F scale = 1;
  F fix_min = 0;
  F fix_max = 0;
  F float_min = 0;
  F float_max = 0;
  // The bounds as the int words kvu_round_clamp takes (an unsigned 32-bit maximum saturates).
  std::int32_t fix_min_word = 0;
  std::int32_t fix_max_word = 0;
};

// 2^fix_point, the range of a bit_width-bit integer and its floating image. For F = int the
// values beyond int32 saturate and the float bounds are quotients truncated toward zero.
template <typename F>
BRELAN_EXPORT FixParams<F> make_fix_params(int fix_point, int bit_width, bool if_signed);

// One element each way. The fix word saturates into int32 (NaN gives 0).
template <typename F>
BRELAN_EXPORT std::int32_t float_to_fix(F x, const FixParams<F>& p, FixRound mode);
template <typename F>
BRELAN_EXPORT F fix_to_float(std::int32_t v, const FixParams<F>& p);

template <typename T, typename T_fix>
class BRELAN_EXPORT Fix : public CPUOPBase {
 public:
  Fix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  void read() override;

  static const std::vector<std::string> arg_names;

  int thread_num() const { return thread_num_; }
  std::int64_t chunk_size() const { return chunk_size_; }
  std::int64_t elem_num() const { return elem_num_; }
  bool is_const_input() const { return is_const_input_; }
  const std::string& fix_round_mode() const { return round_mode_; }
  const FixParams<T>& params() const { return params_; }

 protected:
  // Which side each buffer holds: the "fix" op reads floats and writes both, "float2fix"
  // reads floats and writes fix words, "fix2float" reads fix words and writes floats.
  enum class Role { Both, ToFix, ToFloat };
  Fix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output, Role role);

  // body(begin, end) over the elements: two tasks in run mode 1, else one pass.
  template <typename Body>
  void for_elements(const Body& body) const;

  int thread_num_ = 1;
  std::int64_t chunk_size_ = 0;
  std::int64_t elem_num_ = 0;
  bool is_const_input_ = false;
  std::vector<int> fmap_i_;
  std::vector<int> fmap_o_;
  bool if_signed_ = true;
  int fix_point_ = 0;
  int bit_width_ = 0;
  std::string round_mode_;
  FixParams<T> params_;
  T* data_in_ = nullptr;
  T* data_out_ = nullptr;
  std::int32_t* data_fix_ = nullptr;
};

template <typename T, typename T_fix>
template <typename Body>
void Fix<T, T_fix>::for_elements(const Body& body) const {
  if (CpuRunnerSettings::instance().get_run_mode() == 1)
    run_tasks(elem_num_, thread_num_, body);
  else
    body(0, elem_num_);
}

extern template class Fix<int, int>;
extern template class Fix<float, int>;
extern template class Fix<double, int>;

}  // namespace wesk::cpu
