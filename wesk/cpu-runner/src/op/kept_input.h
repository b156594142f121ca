#pragma once

// Whether an input buffer still holds what a kernel derived a working copy from (weights
// packed for a fast kernel, an operand transposed), known without reading the buffer: only
// for the buffer of a "const" op whose kernel keeps its values there (no kernel writes it,
// Const::set_keeps_output) with no fill since the copy was made (CPUTensorBuffer::fills: a
// host's data copied in, a new unpacking of the constant). Any other buffer may change
// between runs unseen, and the kernel makes its copy again (or compares) at every run.
//
// A kernel that makes its copy again calls forget() before it and note() once the copy is
// whole, so that a process forked between the two (op/whole_mark.h) finds nothing noted.

#include <cstdint>

#include "cpu_reg_func.h"
#include "cpu_tensor_buffer.h"
#include "op/const.h"
#include "op/whole_mark.h"

namespace wesk::cpu {

class KeptInput {
 public:
  // Whether `buffer` (of T words) holds what it held at the last note() that returned true,
  // with no forget() since.
  template <typename T>
  bool unchanged(const CPUTensorBuffer* buffer) const {
    return noted_.whole() && buffer == buffer_ && buffer->fills() == fills_ && kept<T>(buffer);
  }
  // Nothing noted until the next note(): before a copy is made again.
  void forget() { noted_.clear(); }
  // Records the state of `buffer` for a copy made from it, whole now; false (nothing
  // recorded) when the buffer may change unseen.
  template <typename T>
  bool note(const CPUTensorBuffer* buffer) {
    noted_.clear();
    buffer_ = buffer;
    fills_ = buffer->fills();
    if (!kept<T>(buffer)) return false;
    noted_.set();
    return true;
  }

 private:
  template <typename T>
  bool kept(const CPUTensorBuffer* buffer) const {
    // The producer's kernel, once there is one, lives as long as its buffer.
    if (producer_ == nullptr || producer_buffer_ != buffer) {
      producer_ = OpInstanceCache::instance().find(buffer->get_op());
      producer_buffer_ = producer_ != nullptr ? buffer : nullptr;
    }
    const auto* constant = dynamic_cast<const Const<T>*>(producer_);
    return constant != nullptr && constant->holds_kept_values(buffer);
  }

  WholeMark noted_;
  const CPUTensorBuffer* buffer_ = nullptr;
  std::uint64_t fills_ = 0;
  mutable const CPUOPBase* producer_ = nullptr;
  mutable const CPUTensorBuffer* producer_buffer_ = nullptr;
};

}  // namespace wesk::cpu
