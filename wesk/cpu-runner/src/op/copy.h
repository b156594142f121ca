#pragma once

#include <string>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

// Kernel of "identity", "upload" and "download": on the host every tensor is in host
// memory, so each is one block copy of the input buffer, without conversion.
template <typename T>
class BRELAN_EXPORT Copy : public CPUOPBase {
 public:
  Copy(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  void read() override;

  // The input arguments the kernel reads.
  static const std::vector<std::string> arg_names;

  const Dimension& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }

 private:
  Dimension fmap_i_;
  Dimension fmap_o_;
  T* data_in_ = nullptr;
  T* data_out_ = nullptr;
  // Bytes the copy may move: the smaller of the two buffers, so that counts that differ
  // (refused only by check_param) never reach past either one.
  std::uint64_t copy_limit_ = 0;
};

extern template class Copy<int>;
extern template class Copy<float>;
extern template class Copy<double>;

}  // namespace wesk::cpu
