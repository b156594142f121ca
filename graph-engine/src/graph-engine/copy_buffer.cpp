#include "graph-engine/copy_buffer.hpp"

#include <algorithm>
#include <any>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph-engine/buffer_conversion.hpp"
#include "graph-engine/error.hpp"
#include "graph-engine/settings.hpp"
#include "wesk/trace/profiling.h"
#include "wesk/trace/tracelogging.h"
#include "wesk/util/env.h"

namespace GraphEngine {

namespace {

namespace profiling = brelan::ai::profiling;
namespace tracelogging = brelan::ai::tracelogging;

// The provider events of one copy: "copy_buffer: Begin" at once, "copy_buffer: End" when
// the copy returns or throws. The events' text streams are made only while a session
// listens: they cost more than a small copy.
class CopyFrame {
 public:
  CopyFrame() {
    if (!brelan::ai::wesk_tl_enable() ||
        !tracelogging::provider().is_enabled(tracelogging::kEventLevel, tracelogging::kEventKeyword)) {
      return;
    }
    end_.emplace("copy_buffer");
    tracelogging::TraceBlock("copy_buffer", *end_);
  }

 private:
  std::optional<tracelogging::Trace> end_;
};

// The buffer's memory as one flat array.
struct BufferView {
  unsigned char* data;
  size_t bytes;
};

const tarq::Tensor* tensor_of(wesk::TensorBuffer* buffer) {
  if (buffer == nullptr) GE_THROW(std::invalid_argument, "copy_buffer: no tensor buffer");
  const tarq::Tensor* tensor = buffer->get_tensor();
  if (tensor == nullptr) GE_THROW(std::invalid_argument, "copy_buffer: the tensor buffer has no tensor");
  return tensor;
}

BufferView view_of(wesk::TensorBuffer* buffer, const tarq::Tensor* tensor) {
  const auto [address, bytes] = buffer->data({});
  if (address == 0) {
    GE_THROW(std::invalid_argument, "copy_buffer: the buffer of tensor " << tensor->get_name()
                                                                         << " has no host address");
  }
  return {reinterpret_cast<unsigned char*>(address), bytes};
}

void check_host(const void* host, size_t count, const tarq::Tensor* tensor) {
  if (host == nullptr && count > 0) {
    GE_THROW(std::invalid_argument, "copy_buffer: no host data for the " << count << " elements of tensor "
                                                                         << tensor->get_name());
  }
}

bool is_int8(const tarq::DataType& type) {
  return (type.type == tarq::DataType::INT || type.type == tarq::DataType::XINT) && type.bit_width == 8;
}
bool is_int16(const tarq::DataType& type) { return type.type == tarq::DataType::INT && type.bit_width == 16; }
bool is_float(const tarq::DataType& type) { return type.type == tarq::DataType::FLOAT && type.bit_width >= 8; }

[[noreturn]] void unsupported(const tarq::Tensor* tensor) {
  GE_THROW(std::invalid_argument, "Unsupported type: " << tensor->get_data_type().to_string());
}

// Reads of the conversion attributes; all happen before anything is written.
int fix_point_of(const tarq::Tensor* tensor) { return tensor->get_attr<int>("fix_point"); }

template <typename T>
T first_of(const tarq::Tensor* tensor, const char* name) {
  if (!tensor->has_attr(name)) {
    GE_THROW(std::invalid_argument, "copy_buffer: tensor " << tensor->get_name() << " has no attribute \"" << name
                                                           << "\"");
  }
  // One copy of the attribute's value, read in place; another type is a bad_any_cast.
  const std::any value = tensor->get_attr(name);
  const std::vector<T>* values = std::any_cast<std::vector<T>>(&value);
  if (values == nullptr) throw std::bad_any_cast();
  if (values->empty()) {
    GE_THROW(std::invalid_argument, "copy_buffer: attribute \"" << name << "\" of tensor " << tensor->get_name()
                                                                << " is empty");
  }
  return values->front();
}

struct Quantization {
  float scale;
  int zero_point;
};

Quantization quantization_of(const tarq::Tensor* tensor) {
  const float scale = first_of<float>(tensor, "scale");
  const int zero_point = first_of<int>(tensor, "zero_point");
  return {scale, zero_point};
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs one conversion as a profiling scope named after it.
template <typename Run>
void profiled(ConversionKind kind, Run&& run) {
  static const bool halden_profiling = HALDEN_PROFILING != 0;
  const char* name = conversion_name(kind);
  const profiling::ScopeToken scope = profiling::begin_scope(name);
  const bool timed = halden_profiling || profiling::is_enabled();
  const std::int64_t start_ns = timed ? steady_now_ns() : 0;
  run();
  if (scope.active) profiling::end_scope(name, scope, "");
  if (timed) {
    const std::int64_t elapsed_us = (steady_now_ns() - start_ns) / 1000;
    profiling::record_event(0, name, elapsed_us, &start_ns, "us", "", nullptr);
  }
}

template <typename T>
size_t elements_in(const BufferView& view) {
  return view.bytes / sizeof(T);
}

size_t tensor_elements(const tarq::Tensor* tensor) { return static_cast<size_t>(tensor->get_element_num()); }

// What a float copy does with its tensor, with every attribute it needs already read.
struct FloatCopy {
  bool convert = false;  // false: 32-bit floats copied as they are
  ConversionKind kind = ConversionKind::FIX_TO_FLOAT;
  size_t count = 0;
  int fix_point = 0;
  Quantization q{};
};

// `in`: host to buffer. `n` host elements; the plain in copy moves no more than the tensor
// holds.
FloatCopy plan_float_copy(const tarq::Tensor* tensor, const BufferView& view, size_t n, bool in) {
  const tarq::DataType& type = tensor->get_data_type();
  FloatCopy copy;
  if (is_float(type)) {
    copy.count = std::min(n, elements_in<float>(view));
    if (in) copy.count = std::min(copy.count, tensor_elements(tensor));
    return copy;
  }
  copy.convert = true;
  if (is_int8(type)) {
    copy.count = std::min(n, elements_in<std::int8_t>(view));
    if (tensor->has_attr("fix_point")) {
      copy.kind = in ? ConversionKind::FLOAT_TO_FIX : ConversionKind::FIX_TO_FLOAT;
      copy.fix_point = fix_point_of(tensor);
    } else {
      copy.kind = in ? ConversionKind::FLOAT_TO_INT8 : ConversionKind::INT8_TO_FLOAT;
      copy.q = quantization_of(tensor);
    }
  } else {
    copy.count = std::min(n, elements_in<std::int16_t>(view));
    copy.kind = in ? ConversionKind::FLOAT_TO_INT16 : ConversionKind::INT16_TO_FLOAT;
    copy.q = quantization_of(tensor);
  }
  return copy;
}

// Runs the planned copy from `src` to `dst`, one of them the buffer's memory.
void run_float_copy(const FloatCopy& copy, const void* src, void* dst) {
  if (!copy.convert) {
    if (copy.count > 0) std::memmove(dst, src, copy.count * sizeof(float));
    return;
  }
  profiled(copy.kind, [&] {
    switch (copy.kind) {
      case ConversionKind::FIX_TO_FLOAT:
        return internal::fix_to_float(src, dst, copy.count, copy.fix_point);
      case ConversionKind::INT8_TO_FLOAT:
        return internal::int8_to_float(src, dst, copy.count, copy.q.scale, copy.q.zero_point);
      case ConversionKind::INT16_TO_FLOAT:
        return internal::int16_to_float(src, dst, copy.count, copy.q.scale, copy.q.zero_point);
      case ConversionKind::FLOAT_TO_FIX:
        return internal::float_to_fix(src, dst, copy.count, copy.fix_point);
      case ConversionKind::FLOAT_TO_INT8:
        return internal::float_to_int8(src, dst, copy.count, copy.q.scale, copy.q.zero_point);
      case ConversionKind::FLOAT_TO_INT16:
        return internal::float_to_int16(src, dst, copy.count, copy.q.scale, copy.q.zero_point);
    }
  });
}

}  // namespace

// ---- out copies ----

void copy_buffer(std::int8_t* dst, size_t n, wesk::TensorBuffer* src) {
  CopyFrame frame;
  const tarq::Tensor* tensor = tensor_of(src);
  const BufferView view = view_of(src, tensor);
  const size_t count = std::min(n, view.bytes);
  check_host(dst, count, tensor);
  if (count > 0) std::memmove(dst, view.data, count);
}

void copy_buffer(std::int16_t* dst, size_t n, wesk::TensorBuffer* src) {
  CopyFrame frame;
  const tarq::Tensor* tensor = tensor_of(src);
  if (!is_int16(tensor->get_data_type())) unsupported(tensor);
  const BufferView view = view_of(src, tensor);
  const size_t count = std::min(n, elements_in<std::int16_t>(view));
  check_host(dst, count, tensor);
  if (count > 0) std::memmove(dst, view.data, count * sizeof(std::int16_t));
}

void copy_buffer(float* dst, size_t n, wesk::TensorBuffer* src) {
  CopyFrame frame;
  const tarq::Tensor* tensor = tensor_of(src);
  const tarq::DataType& type = tensor->get_data_type();
  if (!is_float(type) && !is_int8(type) && !is_int16(type)) unsupported(tensor);
  const BufferView view = view_of(src, tensor);
  const FloatCopy copy = plan_float_copy(tensor, view, n, false);
  check_host(dst, copy.count, tensor);
  run_float_copy(copy, view.data, dst);
}

void copy_buffer(std::vector<std::int8_t>& dst, wesk::TensorBuffer* src) { copy_buffer(dst.data(), dst.size(), src); }
void copy_buffer(std::vector<std::int16_t>& dst, wesk::TensorBuffer* src) {
  copy_buffer(dst.data(), dst.size(), src);
}
void copy_buffer(std::vector<float>& dst, wesk::TensorBuffer* src) { copy_buffer(dst.data(), dst.size(), src); }

// ---- in copies ----

void copy_buffer(wesk::TensorBuffer* dst, std::int8_t* src, size_t n) {
  CopyFrame frame;
  const tarq::Tensor* tensor = tensor_of(dst);
  const BufferView view = view_of(dst, tensor);
  const size_t count = std::min({n, static_cast<size_t>(tensor->get_data_size()), view.bytes});
  check_host(src, count, tensor);
  if (count > 0) std::memmove(view.data, src, count);
}

void copy_buffer(wesk::TensorBuffer* dst, std::int16_t* src, size_t n) {
  CopyFrame frame;
  const tarq::Tensor* tensor = tensor_of(dst);
  if (!is_int16(tensor->get_data_type())) unsupported(tensor);
  const BufferView view = view_of(dst, tensor);
  const size_t count = std::min({n, tensor_elements(tensor), elements_in<std::int16_t>(view)});
  check_host(src, count, tensor);
  if (count > 0) std::memmove(view.data, src, count * sizeof(std::int16_t));
}

void copy_buffer(wesk::TensorBuffer* dst, float* src, size_t n) {
  CopyFrame frame;
  const tarq::Tensor* tensor = tensor_of(dst);
  const tarq::DataType& type = tensor->get_data_type();
  if (!is_float(type) && !is_int8(type) && !is_int16(type)) unsupported(tensor);
  const BufferView view = view_of(dst, tensor);
  const FloatCopy copy = plan_float_copy(tensor, view, n, true);
  check_host(src, copy.count, tensor);
  run_float_copy(copy, src, view.data);
}

void copy_buffer(wesk::TensorBuffer* dst, std::vector<std::int8_t>& src) { copy_buffer(dst, src.data(), src.size()); }
void copy_buffer(wesk::TensorBuffer* dst, std::vector<std::int16_t>& src) {
  copy_buffer(dst, src.data(), src.size());
}
void copy_buffer(wesk::TensorBuffer* dst, std::vector<float>& src) { copy_buffer(dst, src.data(), src.size()); }

}  // namespace GraphEngine

void copy_buffer_in_int8_cif(wesk::TensorBuffer* dst, std::vector<std::int8_t>& src) {
  GraphEngine::copy_buffer(dst, src);
}
void copy_buffer_in_int16_cif(wesk::TensorBuffer* dst, std::vector<std::int16_t>& src) {
  GraphEngine::copy_buffer(dst, src);
}
void copy_buffer_in_float_cif(wesk::TensorBuffer* dst, std::vector<float>& src) {
  GraphEngine::copy_buffer(dst, src);
}
void copy_buffer_out_int8_cif(std::vector<std::int8_t>& dst, wesk::TensorBuffer* src) {
  GraphEngine::copy_buffer(dst, src);
}
void copy_buffer_out_int16_cif(std::vector<std::int16_t>& dst, wesk::TensorBuffer* src) {
  GraphEngine::copy_buffer(dst, src);
}
void copy_buffer_out_float_cif(std::vector<float>& dst, wesk::TensorBuffer* src) {
  GraphEngine::copy_buffer(dst, src);
}
