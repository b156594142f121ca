// A subgraph runner input fed from a runtime buffer bound with bind_external_buffer, on the
// emulated device with its memory apart from the host's: what the host writes into the
// buffer reaches the kernel on every run, through the runner's own sync.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "add_bf16_runs.h"
#include "add_bf16_model.h"
#include "capi/buffer_handle.h"
#include "dorv/testing.h"
#include "runner/subgraph_runner.h"
#include "zav/loader.h"

namespace {

using namespace nimort;
using nimort::testing::add_bf16_reference;
using nimort::testing::bf16_nearest_even;

TEST(SubGraphRunnerExternalDorv, BoundInputBufferReachesTheKernelOnEveryRun) {
  constexpr uint32_t n = 16;
  nimort::testing::fresh_add_device(true);
  const std::vector<uint8_t> bytes = nimort::testing::device_add_archive(nimort::testing::AddModel("add", n));
  const std::unique_ptr<zav::IZAVView> view = zav::load_from_memory(bytes.data(), bytes.size());
  const NIMORuntimeConfig config = nimort::testing::dorv_config(0x0E7B0000001ull);
  {
    SubGraphRunner runner(*view, "add", config, nimort::testing::elf_context());
    runner.init();
    // Input 1 (argument 1) comes from a runtime buffer of the runner's device.
    nimort_buffer b_buffer{runner.slot0().backend->allocator()->allocate(2 * n, BufferAccess::ReadWrite)};
    runner.bind_external_buffer(1, &b_buffer);
    std::vector<float> a(n), out(n, -7.0f);
    Tensor ta{a.data(), {n}, "float32"}, to{out.data(), {n}, "float32"};
    runner.bind_input(0, ta);
    runner.bind_output(0, to);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(::testing::Message() << "run " << pass);
      std::vector<float> b(n);
      for (uint32_t i = 0; i < n; ++i) {
        a[i] = 0.75f * static_cast<float>(i) - 3.0f + static_cast<float>(pass);
        b[i] = static_cast<float>(pass * 40) - 1.25f * static_cast<float>(i);
      }
      auto* b_words = static_cast<uint16_t*>(b_buffer.buffer->data());
      for (uint32_t i = 0; i < n; ++i) b_words[i] = bf16_nearest_even(b[i]);
      runner.run();
      for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], add_bf16_reference(a[i], b[i])) << "element " << i;
    }
  }
  dorv::testing::reset();
}

}  // namespace
