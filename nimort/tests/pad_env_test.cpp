// Runs only in a process started with NIMORT_PAD_FORCE_FALLBACK=1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brelan_test/env_suite.h"
#include "log_capture.h"
#include "pad_reference.h"
#include "pad_test_support.h"
#include "transform/pad.h"

namespace {

using nimort::Tensor;
using nimort::testing::LogCapture;
using Lines = std::vector<std::string>;

TEST(EnvPadForceFallback, EveryPortTakesTheCopies) {
  // The variable applies to the whole process here, so the test skips itself unless it was started
  // through the matching entry.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_pad_force_fallback");
  ASSERT_STREQ(std::getenv("NIMORT_PAD_FORCE_FALLBACK"), "1");
  EXPECT_TRUE(nimort::pad_fallback_forced());
  // With AVX-512 claimed present, both pad layouts below would qualify for the vector path, so the
  // forced fallback alone explains the pad's scalar init line.
  nimort::testing::ClaimedProcessor claim(true);
  const nimort::testing::PadPairs w1 = {{0, 0}, {0, 0}, {0, 0}, {0, 1}};

  struct Case {
    uint8_t type;
    std::vector<uint32_t> shape;
    uint64_t e;
  };
  // The first shape has rows of 3 bytes padded to 4, 192 bytes in and 256 out; the second has one
  // two-byte element per row, padded to 4 bytes.
  for (const Case& c :
       {Case{nimort::testing::kUint8, {1, 8, 8, 3}, 1}, Case{nimort::testing::kBf16, {1, 4, 4, 1}, 2}}) {
    const std::string dtype = nimort::testing::dtype_name_of(c.type);
    const std::vector<uint64_t> shape(c.shape.begin(), c.shape.end());
    nimort::PadTransform pad;
    auto info = nimort::testing::port("pad", nimort::testing::fake_tensor(c.type, c.shape), std::nullopt, "pad",
                                      "0,0,0,0,0,0,0,1");
    LogCapture capture;
    ASSERT_TRUE(pad.init(&info));
    EXPECT_EQ(capture.at(spdlog::level::info),
              Lines{"PadTransform init: scalar_fallback arch=x64_avx512 (NIMORT_PAD_FORCE_FALLBACK) (not eligible)"});
    EXPECT_FALSE(pad.simd_enabled());
    const std::vector<uint8_t> in = nimort::testing::pattern_bytes(nimort::testing::reference_elements(shape) * c.e);
    const std::vector<uint8_t> expected = nimort::testing::reference_pad(shape, w1, c.e, in.data());
    std::vector<uint8_t> out(expected.size());
    Tensor input{const_cast<uint8_t*>(in.data()), shape, dtype};
    Tensor output{out.data(), nimort::testing::reference_padded_shape(shape, w1), dtype};
    capture.clear();
    ASSERT_TRUE(pad.run(&input, &output));
    // A second run on the same object has to log its path again, since the expected lines hold one
    // entry per run.
    ASSERT_TRUE(pad.run(&input, &output));
    EXPECT_EQ(capture.at(spdlog::level::info),
              (Lines{"PadTransform run: scalar_norm", "PadTransform run: scalar_norm"}));
    EXPECT_EQ(out, expected);

    nimort::DePadTransform depad;
    // The depad is described from the NPU side, so its shape is the padded one: W is 4 in the
    // first case and 2 in the second.
    auto npu = nimort::testing::port("depad", std::nullopt,
                                     nimort::testing::fake_tensor(c.type, nimort::testing::dims32(output.shape)),
                                     "depad", "0,0,0,0,0,0,0,1");
    capture.clear();
    ASSERT_TRUE(depad.init(&npu));
    EXPECT_EQ(
        capture.at(spdlog::level::info),
        Lines{"DePadTransform init: scalar_fallback arch=x64_avx512 (NIMORT_PAD_FORCE_FALLBACK) (layout ineligible)"});
    std::vector<uint8_t> back(in.size());
    // The pad's own output is the depad's input, which makes the last check a round trip back to
    // the original bytes.
    Tensor padded{out.data(), output.shape, dtype};
    Tensor dense{back.data(), shape, dtype};
    capture.clear();
    ASSERT_TRUE(depad.run(&padded, &dense));
    EXPECT_EQ(capture.at(spdlog::level::info), Lines{"DePadTransform run: scalar_norm"});
    EXPECT_EQ(back, in);
  }
}

}  // namespace
