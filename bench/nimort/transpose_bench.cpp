// The transpose transform beside memcpy of the same bytes in the same run.
//
// Each iteration runs the transform once (the measured time) and then copies the same
// number of bytes with memcpy between two other buffers. "ratio" is the transform's rate
// over memcpy's; goal: at least 0.5 for every case. Tensors are 64 MiB, well beyond the
// caches.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "beside_memcpy.h"
#include "fake_transform_info.h"
#include "transform/transpose.h"

namespace {

using List = std::vector<uint64_t>;

struct Case {
  const char* dtype;
  uint64_t width;
  List shape;
  const char* perm;
};

void BM_Transpose(benchmark::State& state, Case c) {
  nimort::testing::FakeTransformInfoView info;
  info.tag = "transpose";
  info.attributes.push_back({"transpose", std::string(c.perm)});
  nimort::TransposeTransform transpose;
  transpose.init(&info);
  uint64_t bytes = c.width;
  for (const uint64_t d : c.shape) bytes *= d;
  const std::vector<uint8_t> in = brelan::bench::byte_pattern(bytes);
  std::vector<uint8_t> out(bytes);
  nimort::Tensor input{const_cast<uint8_t*>(in.data()), c.shape, c.dtype};
  nimort::Tensor output{out.data(), transpose.output_desc({c.shape, c.dtype}).shape, c.dtype};
  brelan::bench::measure_beside_memcpy(state, [&] { transpose.run(&input, &output); }, bytes);
}

BENCHMARK_CAPTURE(BM_Transpose, f32_4096x4096, Case{"float32", 4, {4096, 4096}, "1,0"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transpose, u8_8192x8192, Case{"uint8", 1, {8192, 8192}, "1,0"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transpose, f32_64x512x512_021, Case{"float32", 4, {64, 512, 512}, "0,2,1"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transpose, f32_8x64x128x128_0231, Case{"float32", 4, {8, 64, 128, 128}, "0,2,3,1"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
