// Float copies into a FLOAT tensor whose buffer is larger than the tensor: only the
// tensor's elements move, the buffer's bytes past them stay as they were.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "copy_buffer_fixtures.hpp"
#include "graph-engine/copy_buffer.hpp"

namespace {

using namespace copy_buffer_test;

TEST(CopyBufferFloatBounds, BufferLargerThanTheTensorTakesOnlyTheTensorsElements) {
  constexpr size_t kTensor = 10;
  constexpr size_t kBufferFloats = 15;
  const std::unique_ptr<tarq::Tensor> tensor = make_tensor(plain(kFloat32, kTensor));
  // Host arrays longer than the tensor: as long as the buffer, and between the two.
  for (const size_t n : {kBufferFloats, size_t{12}}) {
    for (const bool vector_form : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << " host floats" << (vector_form ? ", vector form" : ""));
      std::vector<float> host(n);
      for (size_t i = 0; i < n; ++i) host[i] = 1.5f * static_cast<float>(i) - 4.0f;
      Region memory(kBufferFloats * sizeof(float));
      memory.fill(0x5A);
      ViewBuffer buffer(tensor.get(), memory);
      if (vector_form) {
        GraphEngine::copy_buffer(&buffer, host);
      } else {
        GraphEngine::copy_buffer(&buffer, host.data(), host.size());
      }
      for (size_t i = 0; i < kTensor; ++i) EXPECT_EQ(memory.get<float>(i), host[i]) << "element " << i;
      const std::vector<unsigned char> bytes = memory.snapshot();
      for (size_t b = kTensor * sizeof(float); b < bytes.size(); ++b) EXPECT_EQ(bytes[b], 0x5A) << "byte " << b;
    }
  }
}

}  // namespace
