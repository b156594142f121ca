// fastDepad of 4-D layouts whose pixel and row strides are those of the dense tensor but
// whose data bytes are spaced (innermost byte stride not 1): not dense, so they are
// compacted, on every path the processor has.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "depad_test_support.hpp"
#include "graph-engine/kernel_runners/utils/FastDepad.hpp"
#include "platform/os/cpu_features.h"

namespace {

using depad_test::Layout;

TEST(FastDepadByteStride, DenseLookingOuterStridesWithSpacedBytesAreCompacted) {
  const Layout layouts[] = {
      {{1, 2, 3, 2}, {16, 6, 2, 3}},  // bytes 3 apart
      {{1, 3, 2, 4}, {40, 8, 4, 2}},  // bytes 2 apart
  };
  for (const Layout& layout : layouts) {
    for (const std::optional<platform::os::CpuCap> cap :
         {std::optional<platform::os::CpuCap>{}, std::optional<platform::os::CpuCap>{platform::os::CpuCap::none}}) {
      SCOPED_TRACE(layout.text() + (cap ? ", every extension capped off" : ", the processor's extensions"));
      std::optional<platform::os::ScopedCpuCap> scope;
      if (cap) scope.emplace(*cap);
      depad_test::GuardedBuffer buffer(layout.strided_size());
      for (size_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
      const std::vector<std::uint8_t> original(buffer.data(), buffer.data() + buffer.size());
      GraphEngine::fastDepad(layout.shapes, layout.strides, buffer.data());
      const std::vector<std::uint8_t> expected = depad_test::reference_depad(layout, original.data());
      EXPECT_EQ(std::vector<std::uint8_t>(buffer.data(), buffer.data() + expected.size()), expected);
    }
  }
}

}  // namespace
