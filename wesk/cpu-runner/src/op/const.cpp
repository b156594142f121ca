/*
 * Expands a packed constant from an op attribute into an output buffer of int, float or double
 * elements. The constructor copies the bytes and checks their size against the shape, read() binds
 * source and target, and calculate() chooses between unpacking and leaving earlier values in
 * place. That choice rests on the buffer's address, its fill count and whether it was exposed, all
 * compared in holds_kept_values(). The decoder is picked by type kind and bit width in
 * unpack_all().
 */
#include "op/const.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cpu_util.h"

namespace wesk::cpu {

namespace {

using Type = tarq::DataType;

// Goes through memcpy because the packed bytes need not be aligned for V. The bytes are taken in
// the host's order.
template <typename V>
V load(const char* bytes, std::int64_t i) {
  V value;
  std::memcpy(&value, bytes + i * static_cast<std::int64_t>(sizeof(V)), sizeof(V));
  return value;
}

// An integer constant in the instance's element type: the int instance keeps the low 32
// bits, the float ones convert the value.
template <typename T, typename V>
T from_integer(V value) {
  // Going through the unsigned types makes dropping the high bits well defined. A UINT32
  // 4294967295 becomes -1 in the int instance, and a 64-bit 4294967301 becomes 5.
  if constexpr (std::is_same_v<T, int>)
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
  else
    return static_cast<T>(value);
}

template <typename T>
T from_float(float value) {
  if constexpr (std::is_same_v<T, int>)
    return trunc_to_int32(value);
  else
    return static_cast<T>(value);
}

template <typename T, typename V>
void unpack(const char* in, T* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = from_integer<T>(load<V>(in, i));
}

// 24-bit elements go raw into the low three bytes of a 4-byte slot.
template <typename DType>
void unpack_24(const char* in, DType* out, std::int64_t n) {
  // The double instance stops here, as its slots are 8 bytes wide.
  CHECK(sizeof(DType) == 4);
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, in + 3 * i, 3);
    std::memcpy(out + i, &word, 4);
  }
}

template <typename T>
void unpack_signed_24(const char* in, T* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, in + 3 * i, 3);
    // Moves bit 23 up to the sign bit, then shifts back to spread it: the bytes FE FF FF form
    // 0xFFFFFE and come out as -2. unpack_24() would leave 16777214.
    const std::int32_t value = static_cast<std::int32_t>(word << 8) >> 8;
    out[i] = static_cast<T>(value);
  }
}

}  // namespace

template <typename T>
Const<T>::Const(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  const std::vector<int> tarq_tensor_o_dims = tarq_tensor_o->get_shape();
  CHECK(tarq_tensor_o_dims.size() <= 6) << ", " << tarq_tensor_o_dims.size() << " != max_dim";
  dims_ = tarq_tensor_o_dims;
  data_ = op->get_attr<std::vector<char>>("data");
  // An output without dims holds nothing here, unlike a scalar's one element, and calculate() then
  // returns at once.
  std::int64_t num = dims_.empty() ? 0 : 1;
  for (int d : dims_) {
    CHECK(d >= 0) << ", dimension " << d << " of " << tarq_tensor_o->get_name();
    num *= d;
    // Tested after every factor, so num is at most the int limit before each multiplication and
    // the 64-bit product cannot overflow. It also makes the narrowing to data_num_ lossless.
    CHECK(num <= std::numeric_limits<int>::max()) << ", " << tarq_tensor_o->get_name() << " has too many elements";
  }
  data_num_ = static_cast<int>(num);
  bit_width_ = data_type_.bit_width;
  // The unpacking trusts the size, so a blob of another size is refused before any run.
  check_data_size();
}

template <typename T>
void Const<T>::set_keeps_output(bool keeps) {
  // Forgetting the address makes the next calculate() unpack, whichever way the flag was set.
  keeps_output_ = keeps;
  unpacked_into_ = nullptr;
}

template <typename T>
void Const<T>::check_data_size() const {
  const std::int64_t data_size = static_cast<std::int64_t>(data_.size());
  const std::int64_t bytes = (bit_width_ + 7) / 8;
  CHECK(data_size == data_num_ * ((bit_width_ + 7) / 8))
      << ", " << data_size << " != " << data_num_ << "*" << bytes;
}

template <typename T>
void Const<T>::check_param() {
  CHECK(inputs_.size() == 0);
  check_data_size();
}

template <typename T>
void Const<T>::read() {
  data_in_ = data_.data();
  data_out_ = output_->data_as<T>();
}

template <typename T>
bool Const<T>::holds_kept_values(const CPUTensorBuffer* buffer) const {
  return keeps_output_ && buffer != nullptr && unpacked_into_ != nullptr && unpacked_into_ == buffer->data_ptr() &&
         buffer->fills() == unpacked_fills_ && !buffer->exposed();
}

template <typename T>
void Const<T>::calculate() {
  const std::int64_t n = data_num_;
  if (n <= 0) return;
  if (holds_kept_values(output_)) return;
  unpack_all();
  // Readers that keep a copy of what they read see the new values by the count.
  output_->note_fill();
  // Recorded after note_fill(), so that this kernel's own fill is not taken for one from outside
  // on the next run.
  if (keeps_output_) {
    unpacked_into_ = data_out_;
    unpacked_fills_ = output_->fills();
  }
}

template <typename T>
void Const<T>::unpack_all() {
  const std::int64_t n = data_num_;
  const int width = data_type_.bit_width;
  const bool signed_kind = data_type_.type == Type::INT || data_type_.type == Type::XINT;
  const bool unsigned_kind = data_type_.type == Type::UINT || data_type_.type == Type::XUINT;
  if (data_type_.type == Type::FLOAT) {
    // Copied as raw bytes with no conversion to T; the smaller of the two sizes keeps the read
    // inside data_.
    std::memcpy(data_out_, data_in_, std::min<std::uint64_t>(n * sizeof(T), data_.size()));
    return;
  }
  if (data_type_.type == Type::BFLOAT) {
    if (width != 16) CHECK(0) << "Unsupport bfloat" << width;
    for (std::int64_t i = 0; i < n; ++i) {
      // A bfloat16 is the upper half of a float, so 0x3FC0 becomes 0x3FC00000, which is 1.5.
      const std::uint32_t bits = static_cast<std::uint32_t>(load<std::uint16_t>(data_in_, i)) << 16;
      data_out_[i] = from_float<T>(tarq::bit_cast<float>(bits));
    }
    return;
  }
  // Has to precede the general 24-bit line, which would take INT too and leave the sign
  // unextended.
  if (width == 24 && data_type_.type == Type::INT) return unpack_signed_24(data_in_, data_out_, n);
  if (width == 24) return unpack_24(data_in_, data_out_, n);
  if (signed_kind && width == 16) return unpack<T, std::int16_t>(data_in_, data_out_, n);
  if (signed_kind && width == 64) return unpack<T, std::int64_t>(data_in_, data_out_, n);
  if (signed_kind && width == 32) return unpack<T, std::int32_t>(data_in_, data_out_, n);
  if (unsigned_kind && width == 8) return unpack<T, std::uint8_t>(data_in_, data_out_, n);
  if (unsigned_kind && width == 16) return unpack<T, std::uint16_t>(data_in_, data_out_, n);
  // Unsigned words of 32 and 64 bits are read at their full width.
  if (unsigned_kind && width == 32) return unpack<T, std::uint32_t>(data_in_, data_out_, n);
  if (unsigned_kind && width == 64) return unpack<T, std::uint64_t>(data_in_, data_out_, n);
  // Signed 8-bit elements end up here, along with whatever matched no test above; the byte FF
  // reads as -1.
  unpack<T, std::int8_t>(data_in_, data_out_, n);
}

template class Const<int>;
template class Const<float>;
template class Const<double>;

}  // namespace wesk::cpu
