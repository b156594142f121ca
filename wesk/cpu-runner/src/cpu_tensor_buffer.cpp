/*
 * Keeps tensor elements in zero-filled storage aligned to 4096 bytes, with a 4-byte word per
 * element whatever the declared width, or 8 bytes for a 64-bit FLOAT. copy_in widens packed
 * external bytes into these words and copy_out narrows them back; ExternalForm describes the
 * packed side for both, and external_size tells how many bytes they need. For an op of type "fix"
 * a second array of 32-bit words with the same element count stands beside the data.
 * dump_tensor_buffer writes both arrays to binary or text files as the settings ask, the binary
 * ones through the same narrowing code as copy_out.
 */
#include "cpu_tensor_buffer.h"

#include <glog/logging.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cpu_helper.h"
#include "cpu_util.h"

namespace wesk::cpu {

namespace {

// Source of the buffers' ids; atomic because buffers may be constructed on several threads at
// once.
std::atomic<int> buffer_counter{0};

using Type = tarq::DataType;

// 4-bit elements are accepted for XINT and XUINT but not for INT and UINT, and BFLOAT has 16 bits
// only. A width added here also needs a case in the width switches of external_to_words and
// words_to_external, which end in LOG(FATAL) otherwise.
bool width_supported(const tarq::DataType& type) {
  const int w = type.bit_width;
  switch (type.type) {
    case Type::INT:
    case Type::UINT:
      return w == 8 || w == 16 || w == 32 || w == 64;
    case Type::XINT:
    case Type::XUINT:
      return w == 4 || w == 8 || w == 16 || w == 32 || w == 64;
    case Type::FLOAT:
      return w == 32 || w == 64;
    case Type::BFLOAT:
      return w == 16;
    default:
      return false;
  }
}

// A range test on the enumerators: it holds only while the supported kinds lie between INT and
// BFLOAT in tarq's enum order.
bool kind_supported(const tarq::DataType& type) { return type.type >= Type::INT && type.type <= Type::BFLOAT; }

// Fatal for a data type the widened storage cannot carry.
void check_supported(const tarq::DataType& type) {
  // Tested before the width, so an unknown kind is reported as such and not as a bad bit width.
  if (!kind_supported(type)) LOG(FATAL) << "Not supported data type!";
  if (!width_supported(type)) LOG(FATAL) << "Not supported bit width " << type.bit_width;
}

// Strides in elements, the last dimension running fastest: {2, 3, 4} gives {12, 4, 1}. An empty
// shape gives no strides, and the loop's bound keeps i - 1 from going below 0.
std::vector<std::int64_t> row_major_strides(const std::vector<int>& dims) {
  std::vector<std::int64_t> strides(dims.size(), 1);
  for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  return strides;
}

// The packed external form of `count` words of a tensor with `dims`; 4-bit elements sit at
// nibble 4 * (index . strides).
struct ExternalForm {
  tarq::DataType type;
  // A reference, so a form must not outlive the shape it was built from; the functions here keep
  // theirs on the stack for one call.
  const std::vector<int>& dims;
  std::vector<std::int64_t> strides;  // used by the 4-bit widths only
  std::uint64_t count;

  // For 4 bits the size follows from the farthest nibble, which the last index of each dimension
  // reaches because strides are never negative. Dimensions {2, 3} with strides {4, 1} end at
  // nibble 1 * 4 + 2 * 1 = 6, so 6 * 4 / 8 + 1 = 4 bytes. An empty tensor returns first, as a
  // dimension of 0 would count as index -1 in that sum.
  std::uint64_t bytes() const {
    if (count == 0) return 0;
    if (type.bit_width == 4) {
      std::int64_t last = 0;
      for (size_t k = 0; k < dims.size(); ++k) last += static_cast<std::int64_t>(dims[k] - 1) * strides[k];
      return static_cast<std::uint64_t>(last * 4 / 8 + 1);
    }
    return count * static_cast<std::uint64_t>(type.bit_width / 8);
  }

  // Calls f(element number, nibble position) in row-major element order.
  template <typename F>
  void for_each_nibble(F f) const {
    // With plain row-major strides the nibble position equals the element number, so no index has
    // to be carried along.
    if (strides == row_major_strides(dims)) {
      for (std::uint64_t i = 0; i < count; ++i) f(i, static_cast<std::int64_t>(i));
      return;
    }
    std::vector<int> index(dims.size(), 0);
    std::int64_t position = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      f(i, position);
      // Counts the index up like an odometer, moving the position by strides instead of
      // recomputing it. With dimensions {2, 3} and strides {4, 1} the positions are 0, 1, 2, 4, 5,
      // 6: after 2 the inner index reaches 3.
      for (size_t k = dims.size(); k-- > 0;) {
        if (++index[k] < dims[k]) {
          position += strides[k];
          break;
        }
        // index[k] was already raised to dims[k], so the position stands index[k] - 1 strides past
        // this dimension's start; taking these back precedes the carry into the next outer
        // dimension.
        position -= static_cast<std::int64_t>(index[k] - 1) * strides[k];
        index[k] = 0;
      }
    }
  }
};

// The signedness of Ext decides how a word is filled: byte 0xFF becomes -1 through std::int8_t and
// 255 through std::uint8_t.
template <typename Ext>
void widen(const void* src, std::int32_t* words, std::uint64_t n) {
  const Ext* in = static_cast<const Ext*>(src);
  for (std::uint64_t i = 0; i < n; ++i) words[i] = static_cast<std::int32_t>(in[i]);
}

// For 8 and 16 bits the cast keeps the low bits and does not saturate: 300 is stored as byte 44.
// Signed and unsigned targets then get the same bits, which is why the callers use the unsigned
// types for both.
template <typename Ext>
void narrow(const std::int32_t* words, void* dst, std::uint64_t n) {
  Ext* out = static_cast<Ext*>(dst);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<Ext>(words[i]);
}

// The floating kinds leave in the first switch, so the switch on the width deals with integers
// alone. The caller has checked the type and the size of `src`.
void external_to_words(const ExternalForm& form, const void* src, void* storage) {
  const std::uint64_t n = form.count;
  auto* words = static_cast<std::int32_t*>(storage);
  const bool is_unsigned = form.type.type == Type::UINT || form.type.type == Type::XUINT;
  switch (form.type.type) {
    case Type::FLOAT:
      std::memcpy(storage, src, n * (form.type.bit_width / 8));
      return;
    case Type::BFLOAT: {
      const auto* in = static_cast<const std::uint16_t*>(src);
      auto* out = static_cast<std::uint32_t*>(storage);
      // A bf16 value is the upper half of a 32-bit float, so the shift yields the float of the
      // same value: 0x3F80 becomes 0x3F800000, which is 1.0f.
      for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(in[i]) << 16;
      return;
    }
    default:
      break;
  }
  switch (form.type.bit_width) {
    case 4: {
      const auto* bytes = static_cast<const std::uint8_t*>(src);
      form.for_each_nibble([&](std::uint64_t i, std::int64_t nibble) {
        const std::int64_t bit = nibble * 4;
        const std::uint8_t byte = bytes[bit / 8];
        // An even position is the low nibble of its byte. Byte 0xB7 gives 7 at position 0 and 11
        // at position 1, which a signed type turns into 11 - 16 = -5.
        const int value = (bit % 8 == 0) ? (byte & 0x0F) : (byte >> 4);
        words[i] = is_unsigned ? value : (value >= 8 ? value - 16 : value);
      });
      return;
    }
    case 8:
      return is_unsigned ? widen<std::uint8_t>(src, words, n) : widen<std::int8_t>(src, words, n);
    case 16:
      return is_unsigned ? widen<std::uint16_t>(src, words, n) : widen<std::int16_t>(src, words, n);
    case 32:
      std::memcpy(storage, src, n * 4);
      return;
    case 64: {
      const auto* in = static_cast<const std::uint64_t*>(src);
      // Storage words have 32 bits, so the upper half of a 64-bit element is dropped.
      for (std::uint64_t i = 0; i < n; ++i) words[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(in[i]));
      return;
    }
    default:
      LOG(FATAL) << "Not supported bit width " << form.type.bit_width;
  }
}

// `warn_bf16`: BFLOAT words whose low half is not zero are reported.
void words_to_external(const ExternalForm& form, const void* storage, void* dst, bool warn_bf16) {
  const std::uint64_t n = form.count;
  const auto* words = static_cast<const std::int32_t*>(storage);
  switch (form.type.type) {
    case Type::FLOAT:
      std::memcpy(dst, storage, n * (form.type.bit_width / 8));
      return;
    case Type::BFLOAT: {
      const auto* in = static_cast<const std::uint32_t*>(storage);
      auto* out = static_cast<std::uint16_t*>(dst);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (warn_bf16 && (in[i] & 0xFFFFu) != 0) LOG(WARNING) << "output should be bf16 data , index = " << i;
        // Cuts the low half off without rounding: 0x3F80FFFF is written as 0x3F80.
        out[i] = static_cast<std::uint16_t>(in[i] >> 16);
      }
      return;
    }
    default:
      break;
  }
  switch (form.type.bit_width) {
    case 4: {
      auto* bytes = static_cast<std::uint8_t*>(dst);
      form.for_each_nibble([&](std::uint64_t i, std::int64_t nibble) {
        const std::int64_t bit = nibble * 4;
        // Two elements share a byte, so it is read, changed in one half and written back. Nibbles
        // that the strides skip keep what `dst` held before.
        std::uint8_t& byte = bytes[bit / 8];
        const std::uint8_t value = static_cast<std::uint8_t>(words[i] & 0x0F);
        byte = (bit % 8 == 0) ? static_cast<std::uint8_t>((byte & 0xF0) | value)
                              : static_cast<std::uint8_t>((byte & 0x0F) | (value << 4));
      });
      return;
    }
    case 8:
      return narrow<std::uint8_t>(words, dst, n);
    case 16:
      return narrow<std::uint16_t>(words, dst, n);
    case 32:
      std::memcpy(dst, storage, n * 4);
      return;
    case 64:
      return narrow<std::int64_t>(words, dst, n);
    default:
      LOG(FATAL) << "Not supported bit width " << form.type.bit_width;
  }
}

// Aligns into a zero-filled storage of `size` + 4096 bytes.
void* aligned_storage(std::vector<std::uint8_t>& storage, std::uint64_t size) {
  // Reaching the next multiple of 4096 skips at most 4095 bytes, so `size` bytes remain behind it
  // and std::align cannot fail. The result points into the vector, which must not be resized
  // afterwards.
  storage.assign(size + 4096, 0);
  void* start = storage.data();
  size_t space = storage.size();
  return std::align(4096, size, start, space);
}

}  // namespace

// Strides in elements: those of the "stride" attribute if the tensor has one, else row-major. With
// `dump` set both attributes are ignored; without it a "strides" attribute is fatal.
std::vector<std::int64_t> element_strides(const tarq::Tensor* tensor, bool dump) {
  if (tensor->has_attr("strides") && !dump) LOG(FATAL) << "CPUTensorBuffer doesn't support strides currently!";
  const std::vector<int> dims = tensor->get_shape();
  if (!dump && tensor->has_attr("stride")) {
    const std::vector<int> stride = tensor->get_attr<std::vector<int>>("stride");
    CHECK(stride.size() == dims.size()) << ", " << stride.size() << " != " << dims.size();
    std::vector<std::int64_t> strides;
    for (int s : stride) {
      // ExternalForm::bytes takes the last index for the farthest element, which a negative stride
      // would break.
      CHECK(s >= 0) << ", " << s;
      strides.push_back(s);
    }
    return strides;
  }
  return row_major_strides(dims);
}

// Sizes and allocates the storage from the tensor's shape. Widths are checked here for FLOAT only;
// an integer type of an unsupported width gets its storage and fails later in external_size,
// copy_in or copy_out.
CPUTensorBuffer::CPUTensorBuffer(const tarq::Op* op, const tarq::Tensor* tensor)
    : TensorBuffer(tensor), op_(op), tensor_(tensor), dims_(tensor->get_shape()), data_type_(tensor->get_data_type()) {
  is_signed_ = is_signed(data_type_);
  if (data_type_.type == Type::FLOAT && data_type_.bit_width != 32 && data_type_.bit_width != 64)
    LOG(FATAL) << "Not supported bit width " << data_type_.bit_width;
  element_size_ = (data_type_.type == Type::FLOAT && data_type_.bit_width == 64) ? 8 : 4;
  if (!dims_.empty()) {
    data_num_ = 1;
    for (size_t i = 0; i < dims_.size(); ++i) {
      // A negative dimension would turn into a huge unsigned factor in the product below.
      CHECK(dims_[i] >= 0) << ", dimension " << i << " of tensor " << tensor->get_name();
      // Shape {65536, 65536, 65536, 65536} has 2^64 elements: the fourth factor overflows and
      // throws instead of wrapping to a count of 0.
      if (__builtin_mul_overflow(data_num_, static_cast<std::uint64_t>(dims_[i]), &data_num_))
        throw std::length_error("CPUTensorBuffer: element count overflow of tensor " + tensor->get_name());
    }
  }
  // Holding the size to half the 64-bit range also leaves room for the 4096 bytes that
  // aligned_storage adds.
  if (__builtin_mul_overflow(data_num_, element_size_, &data_size_) || data_size_ > (UINT64_MAX >> 1))
    throw std::length_error("CPUTensorBuffer: data size overflow of tensor " + tensor->get_name());
  data_ = aligned_storage(storage_, data_size_);
  if (op_ != nullptr && op_->get_type() == "fix") {
    fix_num_ = data_num_;
    // One 32-bit word per element; the product cannot overflow, since data_size_ passed its check
    // with at least 4 bytes per element.
    fix_data_ = static_cast<std::int32_t*>(aligned_storage(fix_storage_, fix_num_ * 4));
  }
  id_ = buffer_counter.fetch_add(1);
}

CPUTensorBuffer::~CPUTensorBuffer() = default;

// Gives the address of an element and the bytes from there to the end of the buffer, not of its
// row. In a {2, 3} tensor of 4-byte elements, index {1, 1} is element 1 * 3 + 1 = 4: base + 16,
// with (6 - 4) * 4 = 8 bytes left. An empty index means the whole buffer. The order is row-major
// even if the tensor has a "stride" attribute, which shapes the external 4-bit form alone.
std::pair<std::uint64_t, size_t> CPUTensorBuffer::data(std::vector<int> index) {
  // Both marks are set before the address leaves, since the caller can write through it without
  // the buffer noticing.
  exposed_.store(true, std::memory_order_relaxed);
  note_fill();
  const std::uint64_t base = reinterpret_cast<std::uint64_t>(data_);
  if (index.empty()) return {base, data_size_};
  CHECK(index.size() == dims_.size()) << ", " << index.size() << " != " << dims_.size();
  std::uint64_t offset = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    CHECK(index[i] >= 0) << ", " << index[i];
    CHECK(index[i] < dims_[i]) << ", " << index[i] << " >= " << dims_[i];
    offset = offset * static_cast<std::uint64_t>(dims_[i]) + static_cast<std::uint64_t>(index[i]);
  }
  CHECK(offset < data_num_) << ", " << offset << " >= " << data_num_;
  return {base + offset * element_size_, (data_num_ - offset) * element_size_};
}

// The smallest size that copy_in and copy_out accept, built from the same form as theirs. Strides
// are asked for at 4 bits only, so the other widths never reach the fatal "strides" test in
// element_strides.
std::uint64_t CPUTensorBuffer::external_size() const {
  check_supported(data_type_);
  const ExternalForm form{data_type_, dims_,
                          data_type_.bit_width == 4 ? element_strides(tensor_, false) : std::vector<std::int64_t>{},
                          data_num_};
  return form.bytes();
}

void CPUTensorBuffer::copy_in(const void* src, std::uint64_t size) {
  check_supported(data_type_);
  const ExternalForm form{data_type_, dims_,
                          data_type_.bit_width == 4 ? element_strides(tensor_, false) : std::vector<std::int64_t>{},
                          data_num_};
  const std::uint64_t bytes = form.bytes();
  // A larger `size` is accepted and the surplus ignored; a smaller one ends the process before the
  // storage is touched.
  CHECK(size >= bytes) << ", copy_in of " << tensor_->get_name() << " needs " << bytes << " bytes, given " << size;
  note_fill();
  external_to_words(form, src, data_);
}

// Counterpart of copy_in with the same size rule. A strided 4-bit tensor leaves the gaps in `dst`
// as they were, so a caller that needs them zero clears `dst` first.
void CPUTensorBuffer::copy_out(void* dst, std::uint64_t size) const {
  check_supported(data_type_);
  const ExternalForm form{data_type_, dims_,
                          data_type_.bit_width == 4 ? element_strides(tensor_, false) : std::vector<std::int64_t>{},
                          data_num_};
  const std::uint64_t bytes = form.bytes();
  CHECK(size >= bytes) << ", copy_out of " << tensor_->get_name() << " needs " << bytes << " bytes, given " << size;
  words_to_external(form, data_, dst, true);
}

// ---------------------------------------------------------------------------------------
// Dumps

namespace {

// The words in the external form of `type` with row-major strides; empty for a width the
// dumps do not write.
std::vector<std::uint8_t> dump_bytes(const tarq::DataType& type, const std::vector<int>& dims, const void* words,
                                     std::uint64_t count) {
  // Checked here so that a dump never runs into the LOG(FATAL) of words_to_external.
  if (!kind_supported(type) || !width_supported(type)) return {};
  // Row-major even for a tensor with a "stride" attribute, so a 4-bit dump has no gaps and can
  // differ from what copy_out writes.
  const ExternalForm form{type, dims, row_major_strides(dims), count};
  // The zero fill defines the spare high nibble of an odd 4-bit count: 3 elements take 2 bytes,
  // the last one half used.
  std::vector<std::uint8_t> bytes(form.bytes(), 0);
  if (count) words_to_external(form, words, bytes.data(), false);
  return bytes;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  write_bin_file(path, bytes.data(), bytes.size(), false);
}

void write_text(const std::string& path, const std::string& text) { write_bin_file(path, text.data(), text.size(), false); }

// `Stored` is the type in memory and T the one printed. Floating values come out with the stream's
// default of 6 significant digits, so a text dump does not keep their exact bits.
template <typename T, typename Stored = T>
std::string lines_of(const void* data, std::uint64_t count) {
  std::ostringstream out;
  const auto* values = static_cast<const Stored*>(data);
  for (std::uint64_t i = 0; i < count; ++i) out << static_cast<T>(values[i]) << "\n";
  return out.str();
}

// Looks at the first "input" op alone; an op without one has no weight.
bool has_weight_input(const tarq::Op* op) {
  const std::vector<const tarq::Op*> inputs = op->get_input_ops("input");
  if (inputs.empty()) return false;
  const std::string type = inputs[0]->get_type();
  return type == "const" || type == "const-fix";
}

// The fix words of a weight in the dump's weight layout, which names the files: as stored
// (o, h, w, i) for "ohwi", reordered to h, w, i, o for "hwio".
struct LaidOutWeight {
  const char* layout;
  std::vector<std::int32_t> words;
};

LaidOutWeight laid_out_weight(const CPUTensorBuffer* tb) {
  const std::int32_t* fix = tb->fix_data();
  const std::uint64_t n = tb->fix_num();
  const int layout = CpuRunnerSettings::instance().get_weight_layout();
  // A copy, so both layouts hand back words of their own.
  if (layout == 0) return {"ohwi", std::vector<std::int32_t>(fix, fix + n)};
  // A dump is no reason to end the host: a job that meets these fails with the text. The
  // setter takes 0 and 1 only; another layout comes from settings a host made by hand.
  if (layout != 1)
    throw std::runtime_error("cannot dump the weights of " + tb->get_op()->get_name() + ": " + std::to_string(layout) +
                             " is no weight layout (0 \"ohwi\" or 1 \"hwio\")");
  const std::vector<int>& dims = tb->get_dims();
  if (dims.size() != 4)
    throw std::runtime_error("cannot dump the weights of " + tb->get_op()->get_name() + " as hwio: their shape has " +
                             std::to_string(dims.size()) + " dimensions, not o, h, w, i");
  const std::int64_t O = dims[0], H = dims[1], W = dims[2], I = dims[3];
  std::vector<std::int32_t> hwio;
  hwio.reserve(n);
  // The output runs over o fastest while the source index follows the stored order. With O = 2, H
  // = W = 1 and I = 3 the stored words 0 to 5 come out as 0, 3, 1, 4, 2, 5.
  for (std::int64_t h = 0; h < H; ++h)
    for (std::int64_t w = 0; w < W; ++w)
      for (std::int64_t i = 0; i < I; ++i)
        for (std::int64_t o = 0; o < O; ++o) hwio.push_back(fix[((o * H + h) * W + w) * I + i]);
  return {"hwio", std::move(hwio)};
}

void dump_fix_bin(const CPUTensorBuffer* tb, const std::string& name) {
  const tarq::Op* op = tb->get_op();
  const tarq::DataType low_byte(Type::XINT, 8);
  // Weights leave before "bit_width" is read: they are written as a byte per word even when the op
  // has 4 bits.
  if (has_weight_input(op)) {
    const LaidOutWeight weight = laid_out_weight(tb);
    // Bytes in either order: the shape matters to the 4-bit form only.
    write_bytes(name + "." + weight.layout + ".bin",
                dump_bytes(low_byte, tb->get_dims(), weight.words.data(), weight.words.size()));
    return;
  }
  const int bit_width = op->get_attr<int>("bit_width");
  // Any width other than 4 is written as the low byte of each word.
  const tarq::DataType type = bit_width == 4 ? tarq::DataType(Type::XINT, 4) : low_byte;
  write_bytes(name + ".bin", dump_bytes(type, tb->get_dims(), tb->fix_data(), tb->fix_num()));
}

// Prints whole 32-bit words, so a value that the binary dump would cut to 4 or 8 bits shows here
// in full.
void dump_fix_txt(const CPUTensorBuffer* tb, const std::string& prefix) {
  if (!has_weight_input(tb->get_op())) {
    write_text(prefix + ".fix.txt", lines_of<std::int32_t>(tb->fix_data(), tb->fix_num()));
    return;
  }
  const LaidOutWeight weight = laid_out_weight(tb);
  write_text(prefix + ".fix." + weight.layout + ".txt",
             lines_of<std::int32_t>(weight.words.data(), weight.words.size()));
}

}  // namespace

void dump_tensor_buffer(const CPUTensorBuffer* tb) {
  const CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  const tarq::Op* op = tb->get_op();
  // A buffer may have no op, so the null test comes first; the fix dumps below rely on it when
  // they use the op.
  const bool fix = op != nullptr && op->get_type() == "fix" && tb->fix_data() != nullptr;
  const std::string name = to_dump_file_name(tb->get_tensor()->get_name());
  const std::string dir = settings.get_dump_dir();
  // Joined without a separator, so the directory setting has to end in one.
  const std::string prefix = dir + name;
  const tarq::DataType& type = tb->get_data_type();
  if (settings.get_dump_bin()) {
    if (fix) dump_fix_bin(tb, prefix + ".fix");
    // A type without an external form gets no binary file, though its text dump is still written.
    if (kind_supported(type) && width_supported(type))
      write_bytes(prefix + ".bin", dump_bytes(type, tb->get_dims(), tb->data_ptr(), tb->data_num()));
    if (fix) write_compare_script(dir, "diff ./" + name + ".fix.bin ${GOLDEN_PATH}/" + name + ".bin\n", true);
  }
  if (settings.get_dump_txt()) {
    if (fix) dump_fix_txt(tb, prefix);
    std::string text;
    // Only this type is stored in 8 bytes, so it is told apart before the general FLOAT case,
    // which reads 4-byte elements.
    if (type.type == Type::FLOAT && type.bit_width == 64)
      text = lines_of<double>(tb->data_ptr(), tb->data_num());
    else if (type.type == Type::FLOAT)
      text = lines_of<float>(tb->data_ptr(), tb->data_num());
    else if (tb->get_is_signed())
      text = lines_of<std::int32_t>(tb->data_ptr(), tb->data_num());
    else
      text = lines_of<std::uint32_t>(tb->data_ptr(), tb->data_num());
    write_text(prefix + ".txt", text);
  }
}

}  // namespace wesk::cpu
