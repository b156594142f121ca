#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarq/export.h"
#include "tarq/op/op.h"
#include "tarq/tensor/tensor.h"
#include "tarq/util/data_type.h"
#include "wesk/runner/tensor_buffer.h"

namespace wesk::cpu {

// Host buffer of one op's output tensor. Every element is held widened in a machine word
// (int32 for integer kinds, float for FLOAT 32 and BFLOAT 16, double for FLOAT 64) so that
// kernels compute on plain arrays; copy_in / copy_out convert from and to the tensor's
// packed external form. The data start is 4096-aligned. Buffers of "fix" ops hold a
// second int32 array ("fix" data) for the dumps.
class BRELAN_EXPORT CPUTensorBuffer : public wesk::TensorBuffer {
 public:
  CPUTensorBuffer(const tarq::Op* op, const tarq::Tensor* tensor);
  ~CPUTensorBuffer() override;
  CPUTensorBuffer(const CPUTensorBuffer&) = delete;
  CPUTensorBuffer& operator=(const CPUTensorBuffer&) = delete;

  // Address of the element at `index` and the bytes from it to the end of the data (an
  // empty index: the whole data). The inherited host copies rely on the byte count. The
  // caller may write through it at any time from then on: the call counts as a fill, and
  // the buffer is exposed for good (a write through the address cannot be seen).
  std::pair<std::uint64_t, size_t> data(std::vector<int> index) override;
  // Whether data() ever handed out an address into the data.
  bool exposed() const { return exposed_.load(std::memory_order_relaxed); }

  // Fill from / write to `size` bytes of the tensor's external form; fatal when `size` is
  // smaller than the external form of the tensor (external_size()).
  void copy_in(const void* src, std::uint64_t size);
  void copy_out(void* dst, std::uint64_t size) const;

  // How often the data was filled from outside the kernels (copy_in, data()) or marked
  // filled (note_fill: a constant's unpacking). A kernel that keeps a working copy of an
  // input it reads but never writes compares the count to see that nothing refilled it.
  std::uint64_t fills() const { return fills_.load(std::memory_order_relaxed); }
  void note_fill() { fills_.fetch_add(1, std::memory_order_relaxed); }
  // Bytes of the tensor's external form.
  std::uint64_t external_size() const;

  int get_id() const { return id_; }
  const tarq::Op* get_op() const { return op_; }
  const std::vector<int>& get_dims() const { return dims_; }
  const tarq::DataType& get_data_type() const { return data_type_; }
  bool get_is_signed() const { return is_signed_; }
  // Element count and bytes of the widened data.
  std::uint64_t data_num() const { return data_num_; }
  std::uint64_t data_size() const { return data_size_; }
  std::uint64_t element_size() const { return element_size_; }
  void* data_ptr() const { return data_; }
  template <typename T>
  T* data_as() const {
    return static_cast<T*>(data_);
  }
  // The "fix" words (one per element) of a "fix" op's buffer; null for other ops.
  std::int32_t* fix_data() const { return fix_data_; }
  std::uint64_t fix_num() const { return fix_num_; }

 private:
  int id_ = 0;
  const tarq::Op* op_;
  const tarq::Tensor* tensor_;
  std::vector<int> dims_;
  tarq::DataType data_type_;
  bool is_signed_ = false;
  std::uint64_t data_num_ = 0;
  std::uint64_t element_size_ = 4;
  std::uint64_t data_size_ = 0;
  std::vector<std::uint8_t> storage_;
  void* data_ = nullptr;
  std::uint64_t fix_num_ = 0;
  std::vector<std::uint8_t> fix_storage_;
  std::int32_t* fix_data_ = nullptr;
  std::atomic<std::uint64_t> fills_{0};
  std::atomic<bool> exposed_{false};
};

// Element strides of the tensor for the packed 4-bit paths: "strides" is refused unless
// `dump` is set; without `dump` an int vector "stride" gives them; else row-major.
BRELAN_EXPORT std::vector<std::int64_t> element_strides(const tarq::Tensor* tensor, bool dump);

// Writes the dump files of an op's output buffer into the settings' dump directory:
// "<name>.bin" (and "<name>.fix.bin" plus a "diff.sh" line for "fix" ops) when binary
// dumps are on, "<name>.txt" forms when text dumps are on. <name> is the tensor name with
// every character but letters and digits replaced by '_'. A "fix" op over a constant writes
// its fix words as "<name>.fix.ohwi.*", or under weight layout 1 as "<name>.fix.hwio.*"
// (h, w, i, o); weights that are not 4-D throw std::runtime_error there, as does another
// layout (in JobSettings made by hand: the setter takes 0 and 1 only). The "diff.sh" line
// is written whole beside other threads' dumps.
BRELAN_EXPORT void dump_tensor_buffer(const CPUTensorBuffer* tb);

}  // namespace wesk::cpu
