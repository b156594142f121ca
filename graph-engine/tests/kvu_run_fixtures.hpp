#pragma once

// Fixtures of the KVU run tests: host kernels for the emulated device (one follows the
// patched control packet and copies the input region into the output region, one adds 1
// per byte), a subgraph whose packet programs that copy, and a test base in strict
// memory mode.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dorv/testing.h"
#include "kvu_fixtures.hpp"

namespace graph_engine_test {

// The copy packet: BD 0 reads the input at `in_offset`, BD 1 writes the output at
// `out_offset`, and a register write gives the byte count.
struct CopyPacket {
  static constexpr std::uint32_t kLengthRegister = 0x1D000;
  static ControlPacket make(std::uint64_t in_offset, std::uint64_t out_offset, std::uint32_t bytes,
                            bool with_intermediate = false) {
    ControlPacket packet;
    packet.address(0, in_offset, 0);
    packet.address(1, out_offset, 2);
    packet.write(kLengthRegister, {bytes});
    if (with_intermediate) packet.address(2, 0, 3);
    return packet;
  }
  // The device address of a patched field at word `e` of the packet.
  static std::uint64_t address_at(const std::uint32_t* words, std::size_t e) {
    const std::uint64_t field = (std::uint64_t{words[e + 1] & 0xFFFF} << 32) | words[e];
    return field - GraphEngine::kControlPacketAddressBias;
  }
};

// Follows the packet bound at argument 7: copies the byte count from the input address to
// the output address, through the device's address space. Records each intermediate
// address it saw (the field of BD 2, when present).
inline void register_packet_copy_kernel(const std::string& name, std::vector<std::uint64_t>* intermediates = nullptr) {
  dorv::testing::register_kernel(name, [intermediates](dorv::testing::kernel_call& call) {
    const auto packet = call.buffer(7);
    const auto* words = reinterpret_cast<const std::uint32_t*>(packet.data());
    const std::size_t n = packet.size() / 4;
    const std::uint64_t in = CopyPacket::address_at(words, 2);
    const std::uint64_t out = CopyPacket::address_at(words, 10);
    const std::uint32_t bytes = words[18];
    if (intermediates != nullptr && n > 26) intermediates->push_back(CopyPacket::address_at(words, 26));
    const auto source = call.at_address(in, bytes);
    const auto target = call.at_address(out, bytes);
    std::memmove(target.data(), source.data(), bytes);
  });
}

// Adds 1 to every byte of the output region (argument 3); records the kernel's name.
inline void register_add_one_kernel(const std::string& name, std::vector<std::string>* order = nullptr) {
  dorv::testing::register_kernel(name, [name, order](dorv::testing::kernel_call& call) {
    for (std::uint8_t& byte : call.buffer(3)) ++byte;
    if (order != nullptr) order->push_back(name);
  });
}

class KvuRunTest : public KvuRunnerTest {
 public:
  // For helpers that several tests share.
  using KvuRunnerTest::kvu_attrs;
  using KvuRunnerTest::runner_for;

 protected:
  void SetUp() override {
    KvuRunnerTest::SetUp();
    dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  }
};

}  // namespace graph_engine_test
