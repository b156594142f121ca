// KvuKernelRunner control code: the patch of the shim DMA address fields, the packet in
// bo_mc_ after construction and after the buffers change, the parameters, and the code
// register.

#include <gtest/gtest.h>

#include <optional>

#include "kvu_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::ControlPacket;
using graph_engine_test::error_text;
using graph_engine_test::KvuRunnerTest;
using graph_engine_test::located;
using graph_engine_test::make_simple_kvu_graph;
using graph_engine_test::set_control_packet;
using graph_engine_test::words_of;
using Words = std::vector<std::uint32_t>;

// KvuPatchTest::expected adds this same bias to the addresses of the runner's real buffers, so the
// fixed bases below and the live ones go through the same arithmetic.
constexpr std::uint64_t kBias = 0x80000000ull;

// Buffer bases as a patch gets them (device address + 0x80000000); the intermediate one
// carries into the high word.
constexpr std::uint64_t kInputBase = 0x10000000ull + kBias;
constexpr std::uint64_t kParameterBase = 0x10042000ull + kBias;
// With the bias this is 0x1A3456000, which does not fit in 32 bits, so the high word of a patched
// output field depends on the base and not just on the offset.
constexpr std::uint64_t kOutputBase = 0x123456000ull + kBias;
constexpr std::uint64_t kIntermediateBase = 0x7FFFF000ull + kBias;

// Sets the expected words of the address field whose low word is at `at`.
void expect_field(Words& expected, std::size_t at, std::uint64_t base, std::uint64_t offset, std::uint16_t upper = 0) {
  // `at` is the index of the low word, not of the operation, and `at + 1` must still lie inside
  // the packet. `upper` has to repeat the upper bits the field was written with, or the high words
  // differ.
  const auto [low, high] = ControlPacket::patched(base, offset, upper);
  expected[at] = low;
  expected[at + 1] = high;
}

// The expected packet is a copy of the unpatched one with just the address fields replaced, and
// whole vectors are compared. A patch that misses a field fails, and so does one that touches a
// header, a gap or a foreign register.
TEST(KvuControlPacket, PatchAddsEachFieldsBufferBase) {
  for (bool padded : {true, false}) {
    SCOPED_TRACE(padded ? "padded operations" : "operations without gaps");
    ControlPacket packet(padded);
    // address() returns the index of the operation's first word. Two header words come first, so
    // the low address word is at + 2 and the high word at + 3, padded or not. The third argument
    // picks the buffer: 0 input, 1 parameters, 2 output, 3 intermediate.
    const std::size_t output = packet.address(0, 0x100, 2, 0xABCD);
    const std::size_t input = packet.address(1, 0x10, 0);
    const std::size_t parameters = packet.address(2, 0x3, 1);  // bits 0 and 1 are cleared
    // BD 15 is the last one that is patched and BD 16 below the first that is not, so the two pin
    // the upper edge of the range. The offset is wider than 32 bits: 0xFFFFF000 + 0x100000020 =
    // 0x1FFFFF020, so its high part must survive.
    const std::size_t intermediate = packet.address(15, (1ull << 32) | 0x20, 3, 0x1234);
    const std::size_t other_type = packet.address(3, 0x40, 5, 0x00FF);
    const std::size_t beyond_bds = packet.address(16, 0x40, 2);  // 0x1D208: not a BD address
    packet.write(0x1D008, {0x00002000});                         // count 0: no pair
    packet.write(0x2000, {1, 2, 3, 4});                          // no BD register
    // Three data words whose second and third are BD 0's address.
    const std::size_t middle = packet.write(0x1D000, {0x55, 0x80, 0x2000});
    const Words unpatched = packet.words();

    Words expected = unpatched;
    // 0x1A3456000 + 0x100 = 0x1A3456100: the low word becomes 0xA3456100 and the carry above 32
    // bits goes to the high word, beside the 0xABCD in its top half.
    expect_field(expected, output + 2, kOutputBase, 0x100, 0xABCD);
    expect_field(expected, input + 2, kInputBase, 0x10);
    // The low word ends as 0x90042000: the offset 0x3 has nothing left once its two lowest bits
    // are gone.
    expect_field(expected, parameters + 2, kParameterBase, 0x3);
    expect_field(expected, intermediate + 2, kIntermediateBase, (1ull << 32) | 0x20, 0x1234);
    // Another type adds nothing, but its type bits are overwritten all the same.
    expect_field(expected, other_type + 2, 0, 0x40, 0x00FF);
    // Two header words and the leading 0x55 put the low address word at + 3. The 0x2000 after it
    // is type 2 (2 << 12), hence the output base.
    expect_field(expected, middle + 3, kOutputBase, 0x80);

    Words words = unpatched;
    // The size is given in bytes, so the word count is multiplied by 4.
    EXPECT_EQ(GraphEngine::patch_control_packet(kInputBase, kParameterBase, kOutputBase, kIntermediateBase,
                                                words.data(), static_cast<std::uint32_t>(words.size() * 4), padded),
              0);
    EXPECT_EQ(words, expected);
    EXPECT_EQ(words[beyond_bds + 3], unpatched[beyond_bds + 3]);
    // Checks the helper as well as the engine: if ControlPacket::patched dropped the upper 16
    // bits, the comparison above could not be relied on for them.
    EXPECT_EQ(expected[output + 3] >> 16, 0xABCDu);

    // Every patch starts from the unpatched packet: twice gives what once gives.
    Words again = unpatched;
    for (int i = 0; i < 2; ++i) {
      // The patch works in place and overwrites the type bits, so a patched packet no longer tells
      // which base a field needs. A caller has to go back to the unpatched words before each
      // patch, as this reset does.
      again = unpatched;
      GraphEngine::patch_control_packet(kInputBase, kParameterBase, kOutputBase, kIntermediateBase, again.data(),
                                        static_cast<std::uint32_t>(again.size() * 4), padded);
    }
    EXPECT_EQ(again, expected);
  }
}

// The size may be no multiple of four; the patch then works on the whole words that fit, here 19 /
// 4 = 4, which is exactly one operation without gaps.
TEST(KvuControlPacket, ByteSizeCountsWholeWordsAndAnEmptyPacketIsLeftAlone) {
  ControlPacket packet(false);
  packet.address(0, 0x100, 2);
  Words words = packet.words();
  // A trap for rounding up: a fifth word would start an operation at word 4 with no second header
  // word, and the patch would throw.
  words.push_back(0xFFFFFFFF);
  // Three bytes of the last word do not make a word.
  GraphEngine::patch_control_packet(0, 0, kOutputBase, 0, words.data(), 4 * 4 + 3, false);
  EXPECT_EQ(words[2], ControlPacket::patched(kOutputBase, 0x100).first);
  EXPECT_EQ(words[4], 0xFFFFFFFFu);
  // Three bytes hold no whole word, so the null pointer is not read and the call still reports
  // success.
  EXPECT_EQ(GraphEngine::patch_control_packet(1, 2, 3, 4, nullptr, 3, true), 0);
}

// In the packets made from `two` and `padded`, the first operation is a valid output address. A
// patch that checked bounds as it went would already have changed it before finding the bad
// operation, so the comparison with c.words shows that checking comes before writing.
TEST(KvuControlPacket, AnOperationRunningPastThePacketIsRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    Words words;
    bool padded;
    std::string message;
  };
  ControlPacket two(false);
  two.address(0, 0x100, 2);
  two.address(1, 0x100, 2);
  Words cut_data = two.words();
  // Seven words remain: the operation at word 4 has its two header words but just one of its two
  // data words.
  cut_data.pop_back();
  Words cut_header = two.words();
  // Word 4 is the first header word of the second operation; the second header word, which carries
  // the count, is gone.
  cut_header.resize(5);
  ControlPacket padded(true);
  padded.address(0, 0x100, 2);
  Words padded_tail = padded.words();
  // The count field holds the data words less one, so 3 << 20 means four. The first padded
  // operation fills words 0 to 7; this one would need 8 + 2 + 4 = 14 words and the packet has 12.
  padded_tail.insert(padded_tail.end(), {0xF, 0x1D004 | (3u << 20), 0, 0});
  const Case cases[] = {
      {"the last data word missing", cut_data, false,
       "Control packet operation at word 4 runs past the end of the packet: 2 data words, the packet has 7 words"},
      {"no header", cut_header, false, "Control packet operation at word 4 has no header: the packet has 5 words"},
      {"one word", {0xF}, false, "Control packet operation at word 0 has no header: the packet has 1 words"},
      {"a padded operation of four data words with two", padded_tail, true,
       "Control packet operation at word 8 runs past the end of the packet: 4 data words, the packet has 12 words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words words = c.words;
    const std::string text = error_text<std::runtime_error>([&] {
      GraphEngine::patch_control_packet(kInputBase, kParameterBase, kOutputBase, kIntermediateBase, words.data(),
                                        static_cast<std::uint32_t>(words.size() * 4), c.padded);
    });
    EXPECT_TRUE(located(text, "KvuKernelRunner_patch.cpp", c.message)) << text;
    EXPECT_EQ(words, c.words);
  }
}

TEST(KvuCodeRegister, TheFirstCodeRegisterOfTheNewerMap) {
  using Types = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // nullopt means the attribute is not set at all, which differs from a map without CODE: a v2
    // map that is present decides alone, even when it names no code register.
    std::optional<Types> v2;
    std::optional<Types> v1;
    std::string found;
  };
  const Case cases[] = {
      {"v2 names REG_3", Types{{"REG_0", "PARAM"}, {"REG_3", "CODE"}}, std::nullopt, "REG_3"},
      {"the smaller key wins", Types{{"REG_9", "CODE"}, {"REG_10", "CODE"}}, std::nullopt, "REG_10"},
      {"exact text only", Types{{"REG_1", "code"}, {"REG_2", "CODE "}}, std::nullopt, ""},
      {"v2 without CODE hides v1", Types{{"REG_0", "PARAM"}}, Types{{"REG_4", "CODE"}}, ""},
      {"v1 alone", std::nullopt, Types{{"REG_4", "CODE"}}, "REG_4"},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  // The keys are compared as text, in std::map order, so REG_10 comes before REG_9 because '1'
  // sorts before '9'.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = make_simple_kvu_graph();
    if (c.v2) g->npu->set_attr("reg_id_to_context_type_v2", *c.v2);
    if (c.v1) g->npu->set_attr("reg_id_to_context_type", *c.v1);
    EXPECT_EQ(GraphEngine::find_code_register(g->npu), c.found);
  }
}

// fill and expected are a pair: the offsets, types and upper bits written by one are repeated in
// the other, so a field changed in one has to be changed in both.
class KvuPatchTest : public KvuRunnerTest {
 protected:
  // A packet with one field of each buffer type and one of no type, and where they lie.
  struct Fields {
    // Indices of the first word of each operation; the address words follow two words later.
    std::size_t input, parameters, output, intermediate, none;
  };
  static Fields fill(ControlPacket& packet) {
    Fields f{};
    f.input = packet.address(0, 0x40, 0);
    f.parameters = packet.address(1, 0x8, 1);
    f.output = packet.address(2, 0x100, 2, 0x5A5A);
    f.intermediate = packet.address(3, 0x1000, 3);
    // An operation on a register outside the BDs, placed between fields, so the patch has to step
    // over it by its length to find the last field.
    packet.write(0x3000, {7, 8});
    f.none = packet.address(4, 0x20, 7);
    return f;
  }

  // The packet patched for the runner's current buffers.
  static Words expected(const ControlPacket& packet, const Fields& f, KvuKernelRunnerPeer& p) {
    // Buffer addresses are read when this is called, so after the runner changes a buffer the same
    // call gives the new expected packet. at(0) throws if there is no intermediate buffer, as
    // under memory reduction between runs.
    Words words = packet.words();
    expect_field(words, f.input + 2, p.input().address() + kBias, 0x40);
    expect_field(words, f.parameters + 2, p.parameter().address() + kBias, 0x8);
    expect_field(words, f.output + 2, p.output().address() + kBias, 0x100, 0x5A5A);
    expect_field(words, f.intermediate + 2, p.intermediate().at(0).address() + kBias, 0x1000);
    expect_field(words, f.none + 2, 0, 0x20);
    return words;
  }
};

TEST_F(KvuPatchTest, AfterConstructionBoMcHoldsThePacketPatchedForTheRunnersBuffers) {
  for (bool padded : {true, false}) {
    SCOPED_TRACE(padded ? "padded operations" : "operations without gaps");
    registry().reset_for_testing();
    auto g = make_simple_kvu_graph();
    ControlPacket packet(padded);
    const Fields fields = fill(packet);
    const std::vector<char> parameters{1, 2, 3, 4, 5, 6};
    set_control_packet(g->npu, packet.bytes(), parameters);
    // Without the attribute the runner takes the packet as padded, so it is set for the other
    // layout alone.
    if (!padded) g->npu->set_attr("enable_pad_control_packet", false);
    auto attrs = kvu_attrs(g->npu);
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};

    EXPECT_EQ(p.regid_addr_patch(), "REG_4");
    EXPECT_TRUE(p.need_addr_patch());
    EXPECT_EQ(p.num_args(), 8);
    EXPECT_EQ(p.bo_mc().size(), packet.bytes().size());
    // bo_mc_ is kernel argument 7 and is allocated in that argument's memory group, which is why
    // the runner needs a kernel with eight arguments to patch.
    EXPECT_EQ(dorv::testing::info(p.bo_mc()).group, 7u);
    EXPECT_EQ(words_of(p.bo_mc()), expected(packet, fields, p));
    // The unpatched packet is kept for the next patch.
    EXPECT_EQ(p.shim_dma_buffer(), packet.bytes());
    // Parameters: written and synced; the patched packet synced whole.
    EXPECT_EQ(std::vector<char>(p.parameter().map<char*>(), p.parameter().map<char*>() + 6), parameters);
    EXPECT_EQ(p.parameter().size(), 6u);
    // Direction 0 is towards the device. A sync counts only from offset 0 and over the full size,
    // since a partial one would leave old words on the device.
    bool parameters_synced = false, packet_synced = false;
    for (const auto& call : dorv::testing::calls("bo", "sync")) {
      if (call.direction != 0 || call.offset != 0) continue;
      if (call.object == dorv::testing::id_of(p.parameter()) && call.size == 6) parameters_synced = true;
      if (call.object == dorv::testing::id_of(p.bo_mc()) && call.size == p.bo_mc().size()) packet_synced = true;
    }
    EXPECT_TRUE(parameters_synced);
    EXPECT_TRUE(packet_synced);
  }
}

TEST_F(KvuPatchTest, NewOutputBuffersAreRepatchedFromTheUnpatchedPacket) {
  auto g = make_simple_kvu_graph();
  ControlPacket packet;
  const Fields fields = fill(packet);
  set_control_packet(g->npu, packet.bytes());
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer p{runner};
  // Kept to prove that the address really changes below; with an equal address a forgotten patch
  // would go unnoticed.
  const std::uint64_t built_output = p.output().address();

  // The runner is held outside this body and outlives it, so static storage keeps the output
  // memory valid for as long as the runner may refer to it.
  alignas(4096) static std::uint8_t user[8192];
  runner.set_output_ptrs({user});
  ASSERT_NE(p.output().address(), built_output);
  EXPECT_EQ(words_of(p.bo_mc()), expected(packet, fields, p));
  // Once more for the same buffers: the same words.
  p.repatch_control_packet();
  EXPECT_EQ(words_of(p.bo_mc()), expected(packet, fields, p));

  // The sub-buffer takes 8192 bytes from offset 4096, which ends at 12288 and so lies inside the
  // parent's 16384. The packet must carry the address with the offset included.
  dorv::bo parent(p.hw_context(), 16384, dorv::bo::host_only, 3);
  runner.create_output_sub_bo(&parent, 8192, 4096);
  EXPECT_EQ(p.output().address(), parent.address() + 4096);
  EXPECT_EQ(words_of(p.bo_mc()), expected(packet, fields, p));
}

// bo_mc_ holds the packet only when it was made for it; otherwise it keeps its 16 zero bytes.
TEST_F(KvuPatchTest, APacketGoesIntoBoMcOnlyWhenBoMcWasMadeForIt) {
  ControlPacket packet;
  fill(packet);
  struct Case {
    const char* name;
    std::uint32_t num_args;
    bool x1_flow;
    bool patched_packet;
  };
  const Case cases[] = {
      {"8 arguments", 8, false, true},
      {"7 arguments: no argument 7 for bo_mc_", 7, false, false},
      {"the X1 flow patches nothing", 8, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry().reset_for_testing();
    auto g = make_simple_kvu_graph();
    set_control_packet(g->npu, packet.bytes());
    if (c.x1_flow) {
      g->npu->set_attr("enable_txn_elf", true);
      g->npu->set_attr("mc_code_elf", graph_engine_test::elf_bytes({"KVU"}));
    }
    auto attrs = kvu_attrs(g->npu, 0, graph_engine_test::kvu_kupabin(c.num_args));
    // A kernel without argument 7 has no memory group for it: memory reduction allocates
    // without groups.
    if (c.num_args < 8) attrs->set_attr("mem_reduce", 1);
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};
    if (c.patched_packet) {
      EXPECT_EQ(p.bo_mc().size(), packet.bytes().size());
      continue;
    }
    EXPECT_EQ(p.bo_mc().size(), 16u);
    // Memory reduction keeps no intermediate buffer between runs, so one is added by hand before
    // calling the patch steps that a run would take. Neither may write the larger packet into the
    // 16 bytes.
    if (c.num_args < 8) {
      // The run's patch (memory reduction patches before every run) leaves it too.
      p.intermediate().push_back(p.allocate_dorv_bo(64, 4));
      p.init_run_obj_patch();
      p.repatch_control_packet();
    }
    EXPECT_EQ(words_of(p.bo_mc()), Words(4, 0));
  }
}

// Without any attribute the parameter buffer still exists with 4 bytes. In the second case the
// parameters have values and just the packet is empty, so the two are handled independently: 2
// parameter bytes, and bo_mc_ left at its zeros.
TEST_F(KvuPatchTest, ParametersAndPacketsWithoutValues) {
  {
    SCOPED_TRACE("no reg_id_to_parameter_value");
    auto g = make_simple_kvu_graph();
    KvuKernelRunnerPeer p{runner_for(g->npu)};
    EXPECT_EQ(p.parameter().size(), 4u);
    EXPECT_TRUE(p.shim_dma_buffer().empty());
    EXPECT_FALSE(p.need_addr_patch());
    EXPECT_EQ(p.bo_mc().size(), 16u);
  }
  {
    SCOPED_TRACE("an empty packet: no code register");
    auto g = make_simple_kvu_graph();
    set_control_packet(g->npu, {}, {9, 9});
    KvuKernelRunnerPeer p{runner_for(g->npu)};
    EXPECT_EQ(p.regid_addr_patch(), "");
    EXPECT_FALSE(p.need_addr_patch());
    EXPECT_EQ(p.parameter().size(), 2u);
    EXPECT_EQ(words_of(p.bo_mc()), Words(4, 0));
  }
}

}  // namespace
