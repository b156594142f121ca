// Copies between tensor buffers, batch by batch, with conversion between float and
// fix-point data.
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "runner/internal.h"
#include "wesk/runner/cpu_flat_tensor_buffer.h"
#include "wesk/runner/tensor_buffer.h"

namespace wesk {

using internal::DEBUG_RUNNER;
using location_t = TensorBuffer::location_t;

namespace {

// Relies on the order of location_t: host virtual, then host physical, then the devices.
bool host_accessible(const TensorBuffer* tb) { return tb->get_location() <= location_t::HOST_PHY; }

// First dimension of a tensor that has batches to copy.
std::int64_t batches_of(const tarq::Tensor* tensor) {
  // The result is at least 1, so callers can divide by it and write idx[0] without further tests.
  // Reading shape[0] is safe because the empty test comes first.
  const std::vector<int> shape = tensor->get_shape();
  if (shape.empty() || shape[0] <= 0)
    WESK_THROW(std::invalid_argument, "tensor " << tensor->get_name() << " has no batches to copy: "
                                                << tensor->to_string(",", "{", "}"));
  return shape[0];
}

// The frame shared by the per-batch copies: one pass per batch with idx[0] = batch.
template <typename Step>
void for_each_batch(TensorBuffer* from, int batch, Step step) {
  // The byte count of one batch comes from the source tensor: 400 bytes in 4 batches give 100 per
  // pass. The caller must pass a batch count that both buffers can serve, as the target's count is
  // not looked at here.
  const tarq::Tensor* tensor = from->get_tensor();
  std::vector<int> idx = get_index_zeros(tensor);
  const size_t single = tensor->get_data_size() / static_cast<std::uint64_t>(batches_of(tensor));
  for (int i = 0; i < batch; ++i) {
    // The same vector serves every pass; just its first entry changes, so the other indices stay 0
    // and address the start of the batch.
    idx[0] = i;
    step(static_cast<size_t>(i), idx, single);
  }
}

void copy_virt_to_virt(TensorBuffer* from, TensorBuffer* to, int batch) {
  // One batch per pass: handing on the whole rest of the source would rewrite the later
  // batches on every pass.
  for_each_batch(from, batch, [&](size_t i, const std::vector<int>& idx, size_t single) {
    auto [address, size] = from->data(idx);
    // data() may report more than one batch, up to the end of the buffer, and the minimum cuts
    // that to a single batch. If it reports less, the shorter length is copied rather than ending
    // the process, unlike in the other two helpers.
    to->copy_from_host(i, reinterpret_cast<const void*>(address), std::min(size, single), 0);
  });
}

// virt to phy and virt to device.
void copy_virt_to_other(TensorBuffer* from, TensorBuffer* to, int batch) {
  // The source is read through its host address and the target's copy_from_host does the writing,
  // so the target decides how bytes reach its memory. The source must report at least one whole
  // batch in one piece, or the process ends.
  for_each_batch(from, batch, [&](size_t i, const std::vector<int>& idx, size_t single) {
    auto [address, tensor_size] = from->data(idx);
    const size_t single_batch_size = single;
    CHECK_LE(single_batch_size, tensor_size);
    to->copy_from_host(i, reinterpret_cast<const void*>(address), single, 0);
  });
}

// phy to virt, device to virt and phy to phy.
void copy_other_to_host(TensorBuffer* from, TensorBuffer* to, int batch, bool sync_target) {
  // The roles are reversed here: the target supplies a host address and the source's copy_to_host
  // fills it. That is why the size test looks at the target's range.
  for_each_batch(from, batch, [&](size_t i, const std::vector<int>& idx, size_t single) {
    auto [address, tensor_size] = to->data(idx);
    const size_t single_batch_size = single;
    CHECK_LE(single_batch_size, tensor_size);
    from->copy_to_host(i, reinterpret_cast<void*>(address), single, 0);
    // Runs after the bytes are written, and just for phy to phy, the one case that passes true.
    if (sync_target) to->sync_for_write(0, single);
  });
}

// Selects the copy by the pair of locations. A virtual source is pushed through the target's
// copy_from_host; with another source the target must be host memory and is filled through the
// source's copy_to_host. Pairs of a device with physical memory or with another device end the
// process. Bytes move unchanged, so both buffers must have the same element type by now.
void copy_tensor_buffer_by_location(TensorBuffer* from, TensorBuffer* to, int batch) {
  const location_t f = from->get_location();
  const location_t t = to->get_location();
  const bool f_device = f > location_t::HOST_PHY;
  const bool t_device = t > location_t::HOST_PHY;
  if (f == location_t::HOST_VIRT && t == location_t::HOST_VIRT) {
    if (DEBUG_RUNNER) LOG(INFO) << "copy tensor buffer virt to virt";
    copy_virt_to_virt(from, to, batch);
  } else if (f == location_t::HOST_VIRT && t == location_t::HOST_PHY) {
    if (DEBUG_RUNNER) LOG(INFO) << "copy tensor buffer virt to phy";
    copy_virt_to_other(from, to, batch);
  } else if (f == location_t::HOST_PHY && t == location_t::HOST_VIRT) {
    if (DEBUG_RUNNER) LOG(INFO) << "copy tensor buffer phy to virt";
    copy_other_to_host(from, to, batch, false);
  } else if (f == location_t::HOST_VIRT && t_device) {
    if (DEBUG_RUNNER) LOG(INFO) << "copy tensor buffer virt to device";
    copy_virt_to_other(from, to, batch);
  } else if (f_device && t == location_t::HOST_VIRT) {
    if (DEBUG_RUNNER) LOG(INFO) << "copy tensor buffer device to virt";
    copy_other_to_host(from, to, batch, false);
  } else if (f == location_t::HOST_PHY && t == location_t::HOST_PHY) {
    copy_other_to_host(from, to, batch, true);
  } else {
    LOG(FATAL) << "TODO: from device to phy / phy to device / device to device";
  }
}

// A tensor without the attribute ends the process, since no scale can be formed without it.
int get_fix_point(const tarq::Tensor* tensor) {
  CHECK(tensor->has_attr("fix_point")) << "get tensor fix_point error! has no fix_point attr, tensor name is "
                                       << tensor->get_name();
  return tensor->get_attr<int>("fix_point");
}

// Writes one file per batch, such as "float_to_int_tb_from_0.bin", relative to the working
// directory. An existing file of that name is overwritten, so the files show the latest
// conversion.
void dump_tensor_buffer(TensorBuffer* tb, int batch, const std::string& prefix) {
  for (int i = 0; i < batch; ++i) {
    std::vector<int> idx = get_index_zeros(tb->get_tensor());
    idx[0] = i;
    auto [data, tensor_size] = tb->data(idx);
    const std::string filename = prefix + std::to_string(i) + ".bin";
    const auto mode = std::ios::binary | std::ios::out | std::ios::trunc;
    CHECK(std::ofstream(filename, mode).write((char*)data, tensor_size).good()) << " faild to write to " << filename;
  }
}

// Takes name and shape from one tensor and the type from the caller. No fix_point is handed on,
// which is why the scale is worked out from the real tensors and passed separately.
std::unique_ptr<tarq::Tensor> temporary_tensor(const tarq::Tensor* like, const tarq::DataType& type) {
  return tarq::Tensor::create(like->get_name(), like->get_shape(), type);
}

// LOG(FATAL) already ends the process; the abort makes sure that control cannot return from a
// function marked noreturn.
[[noreturn]] void unsupported_conversion(const tarq::DataType& from, const tarq::DataType& to) {
  LOG(FATAL) << "unsupported data type conversion: from " << static_cast<int>(from.type) << " to "
             << static_cast<int>(to.type) << " (bit width " << from.bit_width << " to " << to.bit_width << ")";
  std::abort();
}

// These widths must agree with the switches in transform_to and transform_elements, whose default
// case treats the remaining width as 32. A width added here alone would be handled as 32-bit data.
bool is_fix_point(const tarq::DataType& t) {
  return t.type == tarq::DataType::XINT && (t.bit_width == 8 || t.bit_width == 16 || t.bit_width == 32);
}
bool is_float32(const tarq::DataType& t) { return t.type == tarq::DataType::FLOAT && t.bit_width == 32; }

// Converts through a host temporary: either the source is read directly and the
// temporary (in the target's type) is copied on by location, or the source is copied by
// location into a temporary (in its own type) that is converted into the target.
void convert_through_temporary(TensorBuffer* from, TensorBuffer* to, int batch, float scale, bool read_source_directly,
                               const char* dump_from, const char* dump_to) {
  // The buffer that the transform touches directly must be accessible to the host: the source when
  // read_source_directly is true, otherwise the target. The other buffer is reached through the
  // copy by location, which is how device memory takes part in a conversion.
  if (DEBUG_RUNNER >= 2) dump_tensor_buffer(from, batch, dump_from);
  if (read_source_directly) {
    // The temporary buffer is given a raw pointer to this tensor. Declared first, the tensor is
    // destroyed last and outlives the buffer.
    auto tensor = temporary_tensor(from->get_tensor(), to->get_tensor()->get_data_type());
    auto temp = alloc_cpu_flat_tensor_buffer(tensor.get());
    tensor_buffer_datatype_transform(from, temp.get(), scale);
    copy_tensor_buffer_by_location(temp.get(), to, batch);
  } else {
    auto tensor = temporary_tensor(to->get_tensor(), from->get_tensor()->get_data_type());
    auto temp = alloc_cpu_flat_tensor_buffer(tensor.get());
    copy_tensor_buffer_by_location(from, temp.get(), batch);
    tensor_buffer_datatype_transform(temp.get(), to, scale);
  }
  if (DEBUG_RUNNER >= 2) dump_tensor_buffer(to, batch, dump_to);
}

// The scale comes from the target, which holds the fix-point data: with fix_point 4 it is 16, so
// 1.5 is stored as 24. The source has to be host memory because the transform reads it in place;
// the target may be a device.
void copy_tensor_buffer_float_to_xint(TensorBuffer* tb_from, TensorBuffer* tb_to, int batch) {
  LOG_IF(FATAL, !(tb_from->get_location() <= location_t::HOST_PHY))
      << "Check failed: tb_from->get_location() <= wesk::TensorBuffer::location_t::HOST_PHY "
      << " host can't access From Tensorbuffer.";
  const float scale = exp2f(static_cast<float>(get_fix_point(tb_to->get_tensor())));
  convert_through_temporary(tb_from, tb_to, batch, scale, true, "float_to_int_tb_from_", "float_to_int_tb_to_");
}

// Here the source holds the fix-point data and the exponent is negated: with fix_point 4 the scale
// is 0.0625, so 24 becomes 1.5. The target has to be host memory because the transform writes it
// in place.
void copy_tensor_buffer_xint_to_float(TensorBuffer* tb_from, TensorBuffer* tb_to, int batch) {
  LOG_IF(FATAL, !(tb_to->get_location() <= location_t::HOST_PHY))
      << "Check failed: tb_to->get_location() <= wesk::TensorBuffer::location_t::HOST_PHY "
      << "host can't access To Tensorbuffer.";
  const float scale = exp2f(-static_cast<float>(get_fix_point(tb_from->get_tensor())));
  convert_through_temporary(tb_from, tb_to, batch, scale, false, "int_to_float_tb_from_", "int_to_float_tb_to_");
}

// Fix-point data of one width into another: the integer values are kept, saturated to the
// target's range.
void copy_tensor_buffer_xint_to_xint(TensorBuffer* tb_from, TensorBuffer* tb_to, int batch) {
  // One side within the host's reach is enough, because the temporary replaces just the other
  // side. When both are, the source is read directly.
  if (!host_accessible(tb_from) && !host_accessible(tb_to))
    WESK_THROW(std::runtime_error, "the host can access neither buffer to convert "
                                       << tb_from->get_tensor()->get_name() << " from "
                                       << TensorBuffer::to_string(tb_from->get_location()) << " to "
                                       << TensorBuffer::to_string(tb_to->get_location()));
  // With scale 1 the fix_point attributes play no part: a 16-bit 300 becomes 127 in 8 bits, and
  // 100 stays 100.
  convert_through_temporary(tb_from, tb_to, batch, 1.0f, host_accessible(tb_from), "int_to_int_tb_from_",
                            "int_to_int_tb_to_");
}

// Copies the bytes instead of casting the pointer, so the address need not be aligned for T. store
// does the same for writing.
template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
void store(char* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Truncates toward zero and saturates to the range of Int; NaN gives 0. Values are
// compared as doubles, which hold every bound of a 32-bit integer exactly.
template <typename Int>
Int saturate(double value) {
  // NaN must be caught first: both comparisons below are false for it, and converting it to an
  // integer is undefined.
  if (std::isnan(value)) return 0;
  // Values at or beyond a bound return here, before a cast that would be undefined for them. For 8
  // bits, 200.7 gives 127, -300 gives -128 and -3.9 reaches the cast and gives -3.
  if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);  // the conversion truncates toward zero
}

// Converts count elements one after another, with the arithmetic chosen at compile time by the
// pair of types. The two ranges must not overlap when the sizes differ, as a wider target would
// overwrite elements not yet read.
template <typename From, typename To>
void transform_loop(const char* src, char* dst, std::int64_t count, float scale) {
  for (std::int64_t k = 0; k < count; ++k) {
    const From v = load<From>(src + k * sizeof(From));
    if constexpr (std::is_floating_point_v<To>) {
      // Works in single precision, so 32-bit integers beyond 2^24 can be rounded: 16777217 becomes
      // 16777216 before scaling.
      store(dst + k * sizeof(To), static_cast<To>(static_cast<float>(v) * scale));
    } else if constexpr (std::is_floating_point_v<From>) {
      // The product is formed in single precision, as the fix-point value it stands for.
      store(dst + k * sizeof(To), saturate<To>(v * scale));
    } else {
      // A double holds each 32-bit integer exactly, so with scale 1 values that fit the target
      // arrive unchanged.
      store(dst + k * sizeof(To), saturate<To>(static_cast<double>(v) * scale));
    }
  }
}

// Second half of the dispatch: From is already fixed, and this picks To. Testing just for FLOAT is
// enough because convertible() admits no float width but 32.
template <typename From>
void transform_to(const tarq::DataType& to, const char* src, char* dst, std::int64_t count, float scale) {
  if (to.type == tarq::DataType::FLOAT) return transform_loop<From, float>(src, dst, count, scale);
  switch (to.bit_width) {
    case 8: return transform_loop<From, std::int8_t>(src, dst, count, scale);
    case 16: return transform_loop<From, std::int16_t>(src, dst, count, scale);
    default: return transform_loop<From, std::int32_t>(src, dst, count, scale);
  }
}

// The pair of types has been checked by convertible().
void transform_elements(const tarq::DataType& from, const tarq::DataType& to, const char* src, char* dst,
                        std::int64_t count, float scale) {
  if (from.type == tarq::DataType::FLOAT) return transform_to<float>(to, src, dst, count, scale);
  switch (from.bit_width) {
    case 8: return transform_to<std::int8_t>(to, src, dst, count, scale);
    case 16: return transform_to<std::int16_t>(to, src, dst, count, scale);
    default: return transform_to<std::int32_t>(to, src, dst, count, scale);
  }
}

// Float to float is refused, even with equal types. copy_tensor_buffer does not get here with such
// a pair, as it copies equal types by location first; a direct call of the transform ends the
// process.
bool convertible(const tarq::DataType& from, const tarq::DataType& to) {
  return (is_float32(from) && is_fix_point(to)) || (is_fix_point(from) && is_float32(to)) ||
         (is_fix_point(from) && is_fix_point(to));
}

}  // namespace

// Converts in place between two buffers that the host can address, multiplying each element by
// scale. Tensor names are not compared, and the first dimension may differ: the smaller count sets
// the number of batches. The other dimensions must match.
void tensor_buffer_datatype_transform(TensorBuffer* tb_from, TensorBuffer* tb_to, float scale) {
  const tarq::Tensor* tensor_from = tb_from->get_tensor();
  const tarq::Tensor* tensor_to = tb_to->get_tensor();
  const std::int64_t from_batches = batches_of(tensor_from);
  const std::int64_t to_batches = batches_of(tensor_to);
  const int batch = static_cast<int>(std::min(from_batches, to_batches));
  const size_t from_dim_num = tensor_from->get_shape().size();
  const size_t to_dim_num = tensor_to->get_shape().size();
  CHECK_EQ(from_dim_num, to_dim_num);
  for (size_t i = 1; i < from_dim_num; ++i)
    CHECK_EQ(tensor_from->get_shape().at(i), tensor_to->get_shape().at(i)) << "dim size is not same at dim " << i;
  const std::int64_t size_from = tensor_from->get_element_num() / from_batches;
  const std::int64_t size_to = tensor_to->get_element_num() / to_batches;
  CHECK_EQ(size_from, size_to) << "element numbers is not same";
  // Returns before the types are compared, so tensors with empty batches pass for every pair of
  // types.
  if (size_from == 0) return;
  const tarq::DataType& from_type = tensor_from->get_data_type();
  const tarq::DataType& to_type = tensor_to->get_data_type();
  if (!convertible(from_type, to_type)) unsupported_conversion(from_type, to_type);

  std::vector<int> idx(from_dim_num, 0);
  // Bytes of one batch on each side: 1000 elements from 16-bit fix-point to float need 2000 bytes
  // of source and 4000 of target.
  const size_t src_bytes = static_cast<size_t>(size_from) * (from_type.bit_width / 8);
  const size_t dst_bytes = static_cast<size_t>(size_from) * (to_type.bit_width / 8);
  for (int b = 0; b < batch; ++b) {
    idx[0] = b;
    // Addresses are asked for anew for each batch, so batches need not lie next to each other;
    // within a batch the elements must be contiguous.
    auto [src, src_size] = tb_from->data(idx);
    auto [dst, dst_size] = tb_to->data(idx);
    if (src == 0 || dst == 0)
      WESK_THROW(std::runtime_error, "the host has no access to the data to convert of " << tensor_from->get_name());
    // Tested per batch, before its first element is written. If a later batch throws, the earlier
    // ones have already been converted.
    if (src_size < src_bytes || dst_size < dst_bytes)
      WESK_THROW(std::out_of_range, "batch " << b << " of " << tensor_from->get_name() << " holds " << src_size
                                             << " and " << dst_size << " bytes, fewer than the " << src_bytes
                                             << " and " << dst_bytes << " bytes to convert");
    transform_elements(from_type, to_type, reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst), size_from,
                       scale);
  }
}

// Entry point for copies between buffers of one tensor: it checks names and shapes, then picks a
// raw copy or a conversion by element type. Mismatched names or dimensions end the process, while
// a tensor without batches throws std::invalid_argument.
void TensorBuffer::copy_tensor_buffer(TensorBuffer* tb_from, TensorBuffer* tb_to) {
  if (DEBUG_RUNNER)
    LOG(INFO) << "copy_tensor_buffer: " << " from:" << tb_from->to_string() << " to:" << tb_to->to_string();
  const tarq::Tensor* tensor_from = tb_from->get_tensor();
  const tarq::Tensor* tensor_to = tb_to->get_tensor();
  CHECK_EQ(tensor_from->get_name(), tensor_to->get_name());
  const std::int64_t from_batches = batches_of(tensor_from);
  const std::int64_t to_batches = batches_of(tensor_to);
  const std::int64_t from_single_batch_size = tensor_from->get_element_num() / from_batches;
  const std::int64_t to_single_batch_size = tensor_to->get_element_num() / to_batches;
  CHECK_EQ(from_single_batch_size, to_single_batch_size);
  // The first dimension may differ. With equal types, a source of 4 batches and a target of 8 copy
  // batches 0 to 3 and leave the rest of the target alone.
  const int batch = static_cast<int>(std::min(from_batches, to_batches));
  const size_t from_dim_num = tensor_from->get_shape().size();
  const size_t to_dim_num = tensor_to->get_shape().size();
  CHECK_EQ(from_dim_num, to_dim_num);
  for (size_t i = 1; i < from_dim_num; ++i)
    CHECK_EQ(tensor_from->get_shape().at(i), tensor_to->get_shape().at(i))
        << "dim size is not same at dim " << i << " from:" << tb_from->to_string() << " to:" << tb_to->to_string();

  const tarq::DataType& from_type = tensor_from->get_data_type();
  const tarq::DataType& to_type = tensor_to->get_data_type();
  // Has to come before the conversions: equal fix-point types would also match the last one and
  // take a detour through a temporary. The fix_point attributes are not compared, and the bytes
  // are copied as they are.
  if (from_type.type == to_type.type && from_type.bit_width == to_type.bit_width) {
    copy_tensor_buffer_by_location(tb_from, tb_to, batch);
  } else if (is_float32(from_type) && is_fix_point(to_type)) {
    if (DEBUG_RUNNER) LOG(INFO) << "cope tensor buffer float to xint";
    copy_tensor_buffer_float_to_xint(tb_from, tb_to, batch);
  } else if (is_fix_point(from_type) && is_float32(to_type)) {
    if (DEBUG_RUNNER) LOG(INFO) << "cope tensor buffer xint to float";
    copy_tensor_buffer_xint_to_float(tb_from, tb_to, batch);
  } else if (is_fix_point(from_type) && is_fix_point(to_type)) {
    if (DEBUG_RUNNER) LOG(INFO) << "cope tensor buffer xint to xint";
    copy_tensor_buffer_xint_to_xint(tb_from, tb_to, batch);
  } else {
    // Reached for pairs such as 64-bit float to 8-bit fix-point; ends the process.
    unsupported_conversion(from_type, to_type);
  }
}

}  // namespace wesk
