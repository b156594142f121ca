// GraphEngine::copy_buffer conversions at 4 KiB, 1 MiB and 64 MiB of float data, on each
// path the processor has (the element path without vector extensions, AVX2, AVX-512),
// beside a plain reference loop as a host would write it. Bytes per second count the
// bytes read plus the bytes written.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph-engine/copy_buffer.hpp"
#include "graph_engine_test/host_memory.hpp"
#include "platform/os/cpu_features.h"

namespace {

using GraphEngine::ConversionKind;
using GraphEngine::ConversionPath;
using graph_engine_test::Region;
using graph_engine_test::ViewBuffer;

// The INT8 and INT16 kinds use value = (stored - 3) * 0.5, so a stored 7 stands for 2.0. The
// fix-point kinds use value = stored / 2^4, so a stored 32 stands for 2.0.
constexpr float kScale = 0.5f;
constexpr int kZeroPoint = 3;
constexpr int kFixPoint = 4;

// ---- plain reference loops ----

std::int32_t reference_round(float q) {
  // Casting a NaN to an integer is undefined, so it becomes 0 first.
  if (std::isnan(q)) return 0;
  // The upper bound is the largest float below 2^31. The int32 maximum itself would round up to
  // 2^31 as a float and overflow the cast.
  q = std::min(std::max(q, -2147483648.0f), 2147483520.0f);
  // Rounds by the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5 gives 4.
  return static_cast<std::int32_t>(std::nearbyint(q));
}

// Clamps in 64 bits before narrowing, so an out-of-range value sticks at the limit instead of
// wrapping: 403 becomes 127 as int8.
template <typename Out>
Out saturated(std::int64_t v) {
  const std::int64_t low = std::numeric_limits<Out>::min();
  const std::int64_t high = std::numeric_limits<Out>::max();
  return static_cast<Out>(std::min(std::max(v, low), high));
}

// The kind sets the direction: `host` holds the floats and `stored` the integers, and either may
// be the one written. `n` counts elements, not bytes.
void reference(ConversionKind kind, const Region& host, const Region& stored, size_t n) {
  const float* floats = host.as<float>();
  float* floats_out = host.as<float>();
  switch (kind) {
    case ConversionKind::FIX_TO_FLOAT: {
      const float factor = std::ldexp(1.0f, -kFixPoint);
      const auto* in = stored.as<std::int8_t>();
      for (size_t i = 0; i < n; ++i) floats_out[i] = static_cast<float>(in[i]) * factor;
      break;
    }
    case ConversionKind::INT8_TO_FLOAT: {
      const auto* in = stored.as<std::int8_t>();
      // The subtraction is done in int, so -128 - 3 gives -131 and then -65.5, with no wrap at 8
      // bits.
      for (size_t i = 0; i < n; ++i) floats_out[i] = static_cast<float>(in[i] - kZeroPoint) * kScale;
      break;
    }
    case ConversionKind::INT16_TO_FLOAT: {
      const auto* in = stored.as<std::int16_t>();
      for (size_t i = 0; i < n; ++i) floats_out[i] = static_cast<float>(in[i] - kZeroPoint) * kScale;
      break;
    }
    case ConversionKind::FLOAT_TO_FIX: {
      const float factor = std::ldexp(1.0f, kFixPoint);
      auto* out = stored.as<std::int8_t>();
      // With factor 16 an int8 covers -8 to 7.9375; an input of 200 scales to 3200 and is stored
      // as 127.
      for (size_t i = 0; i < n; ++i) out[i] = saturated<std::int8_t>(reference_round(floats[i] * factor));
      break;
    }
    case ConversionKind::FLOAT_TO_INT8: {
      auto* out = stored.as<std::int8_t>();
      for (size_t i = 0; i < n; ++i) {
        // The sum is formed in 64 bits, so adding the zero point to a rounded value near the int32
        // limit cannot overflow. For example, -200 gives -400, then -397, stored as -128.
        out[i] = saturated<std::int8_t>(std::int64_t{reference_round(floats[i] / kScale)} + kZeroPoint);
      }
      break;
    }
    case ConversionKind::FLOAT_TO_INT16: {
      auto* out = stored.as<std::int16_t>();
      for (size_t i = 0; i < n; ++i) {
        out[i] = saturated<std::int16_t>(std::int64_t{reference_round(floats[i] / kScale)} + kZeroPoint);
      }
      break;
    }
  }
}

// ---- the library's paths ----

bool from_float(ConversionKind kind) {
  return kind == ConversionKind::FLOAT_TO_FIX || kind == ConversionKind::FLOAT_TO_INT8 ||
         kind == ConversionKind::FLOAT_TO_INT16;
}

bool wide(ConversionKind kind) {
  return kind == ConversionKind::INT16_TO_FLOAT || kind == ConversionKind::FLOAT_TO_INT16;
}

// The attributes carry the same constants as the reference loops; change them together, or the two
// sides no longer do the same conversion.
std::unique_ptr<tarq::Tensor> tensor_for(ConversionKind kind, size_t n) {
  const tarq::DataType type(tarq::DataType::INT, wide(kind) ? 16 : 8);
  std::unique_ptr<tarq::Tensor> tensor = tarq::Tensor::create("t", {static_cast<int>(n)}, type);
  if (kind == ConversionKind::FIX_TO_FLOAT || kind == ConversionKind::FLOAT_TO_FIX) {
    tensor->set_attr("fix_point", kFixPoint);
  } else {
    tensor->set_attr("scale", std::vector<float>{kScale});
    tensor->set_attr("zero_point", std::vector<int>{kZeroPoint});
  }
  return tensor;
}

// The library on one path, or the reference loop (no path).
using Variant = std::optional<ConversionPath>;

// Gives the cap under which `convert` expects the path to be chosen. It is an upper limit only, so
// `convert` still checks which path results.
platform::os::CpuCap cap_for(ConversionPath path) {
  switch (path) {
    case ConversionPath::element:
      return platform::os::CpuCap::none;
    case ConversionPath::avx2:
      return platform::os::CpuCap::avx2;
    case ConversionPath::avx512:
      break;
  }
  return platform::os::CpuCap::avx512;
}

// Times one kind, size and variant. `float_bytes` sizes the float side, and the stored side
// follows from the element width: 4 KiB is 1024 floats and 1024 or 2048 stored bytes.
void convert(benchmark::State& state, ConversionKind kind, size_t float_bytes, Variant variant) {
  const size_t n = float_bytes / sizeof(float);
  const size_t stored_bytes = n * (wide(kind) ? 2 : 1);
  Region host(n * sizeof(float));
  Region stored(stored_bytes);
  // The fixed seed gives each variant of a kind and size the same data.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> values(-200.0f, 200.0f);
  for (size_t i = 0; i < n; ++i) host.set<float>(i, values(rng));
  for (size_t i = 0; i < stored_bytes; ++i) stored.set<std::uint8_t>(i, static_cast<std::uint8_t>(rng()));
  std::unique_ptr<tarq::Tensor> tensor = tensor_for(kind, n);
  // The buffer is given a raw pointer to the tensor, which is declared first and so destroyed
  // after it.
  ViewBuffer buffer(tensor.get(), stored);

  std::optional<platform::os::ScopedCpuCap> cap;
  if (variant) {
    cap.emplace(cap_for(*variant));
    // Comes after the cap is set, so that the path is chosen again under it.
    GraphEngine::reset_conversion_paths_for_testing();
    // A processor without the path ends up on another one, whose times would then appear under the
    // wrong name.
    if (GraphEngine::conversion_path(kind) != *variant) {
      state.SkipWithError("skipped: this processor lacks the path");
      GraphEngine::reset_conversion_paths_for_testing();
      return;
    }
  }
  for (auto _ : state) {
    if (!variant) {
      reference(kind, host, stored, n);
    } else if (from_float(kind)) {
      GraphEngine::copy_buffer(&buffer, host.as<float>(), n);
    } else {
      GraphEngine::copy_buffer(host.as<float>(), n, &buffer);
    }
    // Makes the compiler treat the written memory as read, so the stores of a pass cannot be
    // dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n * sizeof(float) + stored_bytes));
  GraphEngine::reset_conversion_paths_for_testing();
}

// The initializer registers the benchmarks during static initialization; the bool exists only to
// run it.
const bool registered = [] {
  const struct {
    size_t bytes;
    const char* name;
  } sizes[] = {{4 << 10, "4KiB"}, {1 << 20, "1MiB"}, {64 << 20, "64MiB"}};
  // Relies on the kinds being numbered from 0 without gaps.
  for (int k = 0; k < GraphEngine::kConversionKinds; ++k) {
    const auto kind = static_cast<ConversionKind>(k);
    for (const auto& size : sizes) {
      // The empty Variant is the reference loop.
      for (Variant variant : {Variant{}, Variant{ConversionPath::element}, Variant{ConversionPath::avx2},
                              Variant{ConversionPath::avx512}}) {
        const std::string name = std::string(GraphEngine::conversion_name(kind)) + "/" + size.name + "/" +
                                 (variant ? GraphEngine::conversion_path_name(*variant) : "reference");
        benchmark::RegisterBenchmark(name.c_str(), convert, kind, size.bytes, variant)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  return true;
}();

}  // namespace
