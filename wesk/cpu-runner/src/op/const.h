#pragma once

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

// Kernel of the constant ops ("const", "const-fix"). The values travel in the op's "data"
// attribute, packed in the output type's storage form: little-endian elements of
// (bit width + 7) / 8 bytes each. Every run unpacks them into the output buffer, unless the
// owner of the buffers knows that no kernel writes it (set_keeps_output): then the values
// stay there from the run that unpacked them, until the buffer is filled from outside the
// kernels (a runner whose subgraph takes the constant's tensor as an input copies a host's
// data into it: CPUTensorBuffer::fills). A buffer whose address was handed out
// (CPUTensorBuffer::exposed) may be written at any time unseen: every run unpacks into it
// again, so that every reader sees the constant's own values.
template <typename T>
class BRELAN_EXPORT Const : public CPUOPBase {
 public:
  Const(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  void read() override;

  int data_num() const { return data_num_; }
  // Whether the values unpacked by a run are left in the output buffer for the next runs
  // (set: the next run unpacks them once more, then no run until the buffer moves).
  bool keeps_output() const { return keeps_output_; }
  void set_keeps_output(bool keeps);
  // Whether `buffer` holds the values now and keeps them until this kernel unpacks again or
  // the buffer is filled: the output is kept and the values were unpacked into it, with no
  // fill since. A kernel that reads the buffer may then keep what it derived from it for
  // as long as the buffer's fill count stays.
  bool holds_kept_values(const CPUTensorBuffer* buffer) const;

 private:
  // Fatal unless "data" holds exactly the bytes of data_num_ elements.
  void check_data_size() const;
  // Unpacks every element into data_out_.
  void unpack_all();

  std::vector<int> dims_;
  // The product of the dims; 0 for an output without dims.
  int data_num_ = 0;
  // 64-bit so that the size product cannot overflow.
  std::int64_t bit_width_ = 0;
  std::vector<char> data_;
  const char* data_in_ = nullptr;
  T* data_out_ = nullptr;
  bool keeps_output_ = false;
  // The buffer the values were last unpacked into, while they are known to be there, and its
  // fill count once they were.
  const void* unpacked_into_ = nullptr;
  std::uint64_t unpacked_fills_ = 0;
};

extern template class Const<int>;
extern template class Const<float>;
extern template class Const<double>;

}  // namespace wesk::cpu
