/*
 * Checks the helpers that other tests rely on: the fake info view, the log capture and the guarded
 * buffer. Each test sets up one helper and confirms its answers, its clean-up or its fault.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fake_transform_info.h"
#include "guarded_buffer.h"
#include "log_capture.h"
#include "utils/logger.h"

namespace {

using nimort::testing::FakeTransformInfoView;

TEST(FakeTransformInfo, AnswersAsTheReaderDoes) {
  FakeTransformInfoView info;
  EXPECT_FALSE(info.hasHostTensor());
  const auto absent = info.getHostTensor();
  ASSERT_NE(absent, nullptr);  // a view over nothing
  EXPECT_FALSE(absent->isValid());
  EXPECT_EQ(absent->floatValue(), 1.0f);
  EXPECT_TRUE(absent->shape().empty());
  EXPECT_FALSE(info.hasTransform());

  info.host = nimort::testing::fake_tensor(3, {2, 4});
  info.host->scale = 0.5f;
  info.host->zero_point = -3;
  // Presence and pointer are set apart here: hasNpuTensor() answers true while getNpuTensor()
  // gives null, so code under test can be shown that combination.
  info.npu_null = true;
  info.source_span = zav::NpuSpanValue{7, 16, 32};
  info.tag = "copy";
  // Keys may repeat and order matters. The entry without a value is skipped, so "from=a" wins over
  // "from=b". Keys are case-sensitive.
  info.attributes = {{"cast", std::nullopt}, {"cast", "from=a"}, {"cast", "from=b"}};
  EXPECT_TRUE(info.hasHostTensor());
  const auto host = info.getHostTensor();
  EXPECT_EQ(host->type(), zav::TensorDataType::BFloat16);
  EXPECT_EQ(host->shape(), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(host->floatValue(), 0.5f);
  EXPECT_EQ(host->intValue(), -3);
  EXPECT_TRUE(info.hasNpuTensor());
  EXPECT_EQ(info.getNpuTensor(), nullptr);
  // Setting the source span leaves the NPU span absent, and npuSpan() then returns a default
  // value.
  EXPECT_FALSE(info.hasNpuSpan());
  EXPECT_EQ(info.npuSpan(), zav::NpuSpanValue{});
  EXPECT_EQ(info.sourceSpan(), (zav::NpuSpanValue{7, 16, 32}));
  // The first entry of the key that has a value.
  EXPECT_EQ(info.getAttribute("cast"), "from=a");
  EXPECT_EQ(info.getAttribute("Cast"), std::nullopt);
}

TEST(LogCapture, TakesTheMainLoggersLinesAndRestoresIt) {
  const auto& logger = nimort::get_loggers().main;
  // Level and sink count are read before the capture exists, to compare once it is gone.
  const auto level = logger->level();
  const size_t sinks = logger->sinks().size();
  {
    // The inner block ends the capture's lifetime, and its destructor puts the logger back before
    // the final checks.
    nimort::testing::LogCapture capture(spdlog::level::debug);
    NIMORT_LOG_TRACE("test", "not at this level");
    NIMORT_LOG_DEBUG("test", "pad scalar path: {}", "nchw_hw");
    NIMORT_LOG_INFO("test", "{} {}", "simd_fast", 3);
    // at() returns lines of exactly that level: the info line is not among the debug ones.
    EXPECT_EQ(capture.at(spdlog::level::debug), std::vector<std::string>{"pad scalar path: nchw_hw"});
    EXPECT_EQ(capture.at(spdlog::level::info), std::vector<std::string>{"simd_fast 3"});
    EXPECT_TRUE(capture.contains("nchw"));
    EXPECT_FALSE(capture.contains("not at"));
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
  }
  EXPECT_EQ(logger->level(), level);
  EXPECT_EQ(logger->sinks().size(), sinks);
}

TEST(GuardedBufferDeathTest, TheByteAfterTheEndFaults) {
  nimort::testing::GuardedBuffer buffer(10);
  // Fills bytes 0 to 9, showing that the whole requested size is writable.
  std::memset(buffer.data(), 1, 10);
  // volatile keeps the compiler from dropping the store at offset 10, which must really happen to
  // fault. EXPECT_DEATH runs it in a child process, so the test program survives.
  volatile unsigned char* end = static_cast<unsigned char*>(buffer.data()) + 10;
  EXPECT_DEATH(*end = 1, "");
}

}  // namespace
