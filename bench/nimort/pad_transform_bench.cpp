// The pad and depad transforms beside memcpy in the same iterations.
//
// Each iteration runs the transform once (the measured time) and then copies, with memcpy
// between two other buffers, as many bytes as the larger side of the transform: the
// padded tensor (written by a pad, read by a depad). "ratio" is the transform's rate over
// memcpy's; the figure to read is the "_median" row of 5 rounds. Goal: a ratio of at least
// 0.5 in every case. The label names the path the transform chose: "simd_fast" (the
// padded layout engine, where the processor has AVX-512) or "scalar" (the portable
// copies, which move narrow rows with the vector extensions the processor has), and the
// processor-feature cap the case runs under.
//
// The narrow rows (3 of 4 bytes, 10 of 12 bytes) take the engine only with AVX-512;
// elsewhere they show what the portable copies do, also under the lower caps.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "beside_memcpy.h"
#include "cpu_cap_cases.h"
#include "fake_transform_info.h"
#include "transform/pad.h"

namespace {

using nimort::Tensor;
using List = std::vector<uint64_t>;

using brelan::bench::cap_label;
using platform::os::CpuCap;

struct Case {
  bool pad;      // else depad
  uint8_t type;  // element type code
  const char* dtype;
  List in_shape;
  const char* pads;
  std::optional<CpuCap> cap = std::nullopt;
};

uint64_t bytes_of(const List& shape, uint64_t e) {
  uint64_t n = e;
  for (const uint64_t d : shape) n *= d;
  return n;
}

template <typename Transform>
void measure(benchmark::State& state, Transform& transform, const Case& c, uint64_t e) {
  const List out_shape = transform.output_desc({c.in_shape, c.dtype}).shape;
  const uint64_t in_bytes = bytes_of(c.in_shape, e);
  const uint64_t out_bytes = bytes_of(out_shape, e);
  const std::vector<uint8_t> in = brelan::bench::byte_pattern(in_bytes);
  std::vector<uint8_t> out(out_bytes);
  Tensor input{const_cast<uint8_t*>(in.data()), c.in_shape, c.dtype};
  Tensor output{out.data(), out_shape, c.dtype};
  brelan::bench::measure_beside_memcpy(state, [&] { transform.run(&input, &output); },
                                       brelan::bench::MovedBytes{in_bytes, out_bytes});
  state.SetLabel(std::string(transform.simd_enabled() ? "simd_fast " : "scalar ") + cap_label(c.cap));
}

void BM_Transform(benchmark::State& state, Case c) {
  std::optional<platform::os::ScopedCpuCap> cap;
  if (!brelan::bench::enter_cap(state, c.cap, cap)) return;
  nimort::testing::FakeTransformInfoView info;
  const std::vector<uint32_t> dims(c.in_shape.begin(), c.in_shape.end());
  info.tag = c.pad ? "pad" : "depad";
  info.attributes.push_back({info.tag, std::string(c.pads)});
  if (c.pad) {
    info.host = nimort::testing::fake_tensor(c.type, dims);
    nimort::PadTransform pad;
    pad.init(&info);
    measure(state, pad, c, pad.element_bits() / 8);
  } else {
    info.npu = nimort::testing::fake_tensor(c.type, dims);
    nimort::DePadTransform depad;
    depad.init(&info);
    measure(state, depad, c, depad.element_bits() / 8);
  }
}

constexpr auto rounds = brelan::bench::millisecond_rounds;

constexpr uint8_t kFloat32 = 0;
constexpr uint8_t kUint8 = 9;

// H and W padded by one on each side (rows of 1024 bytes): the "nchw_hw" copies.
BENCHMARK_CAPTURE(BM_Transform, pad_u8_hw_1024_rows,
                  Case{true, kUint8, "uint8", {1, 64, 1024, 1024}, "0,0,0,0,1,1,1,1"})
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Transform, depad_u8_hw_1024_rows,
                  Case{false, kUint8, "uint8", {1, 64, 1026, 1026}, "0,0,0,0,1,1,1,1"})
    ->Apply(rounds);
// 48 channels of float32 padded to 64 (planes of 1 MiB): the "nchw_chw" copies.
BENCHMARK_CAPTURE(BM_Transform, pad_f32_channels_48_to_64,
                  Case{true, kFloat32, "float32", {1, 48, 512, 512}, "0,0,0,16,0,0,0,0"})
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Transform, depad_f32_channels_64_to_48,
                  Case{false, kFloat32, "float32", {1, 64, 512, 512}, "0,0,0,16,0,0,0,0"})
    ->Apply(rounds);
// Narrow rows: 3 channels padded to 4 (also under the lower caps, and 64 MiB of them,
// which is past the last-level cache), and 10 of 12 bytes kept.
BENCHMARK_CAPTURE(BM_Transform, pad_u8_3_to_4_channels,
                  Case{true, kUint8, "uint8", {1, 1024, 1024, 3}, "0,0,0,0,0,0,0,1"})
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Transform, pad_u8_3_to_4_channels_avx2,
                  Case{true, kUint8, "uint8", {1, 1024, 1024, 3}, "0,0,0,0,0,0,0,1", CpuCap::avx2})
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Transform, pad_u8_3_to_4_channels_avx,
                  Case{true, kUint8, "uint8", {1, 1024, 1024, 3}, "0,0,0,0,0,0,0,1", CpuCap::avx})
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Transform, pad_u8_3_to_4_channels_none,
                  Case{true, kUint8, "uint8", {1, 1024, 1024, 3}, "0,0,0,0,0,0,0,1", CpuCap::none})
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Transform, pad_u8_3_to_4_channels_64mib,
                  Case{true, kUint8, "uint8", {1, 4096, 4096, 3}, "0,0,0,0,0,0,0,1"})
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Transform, depad_u8_12_to_10_bytes,
                  Case{false, kUint8, "uint8", {1, 1024, 6555, 12}, "0,0,0,0,0,0,0,2"})
    ->Apply(rounds);

}  // namespace
