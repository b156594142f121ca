// KvuKernelRunner superlayer records: debug mode runs each superlayer with its own code
// buffer, slices of a shared "bo_sram", the ELF flow's op fallback and the fixed errors of
// the record builder.

#include <gtest/gtest.h>

#include <filesystem>

#include "brelan_test/temp_dir.h"
#include "kvu_run_fixtures.hpp"
#include "test_util.hpp"

namespace graph_engine_test {
namespace {

namespace fs = std::filesystem;

// Builds a graph whose KVU child holds two chained superlayers, constructs KvuKernelRunner on it
// with debug mode forced, and reads the layer records back through KvuKernelRunnerPeer. What a
// superlayer's "mc_code" holds decides the shape of its record, and the attributes passed to the
// runner decide where its code buffer lives. The attribute object is shared state: runners built
// from the same one take successive slices of a common buffer. Attributes must be in place before
// the runner is constructed, because the records are checked, and the builder's errors caught, at
// construction.
struct SuperlayerGraph {
  std::unique_ptr<KvuGraph> g;
  std::vector<tarq::Subgraph*> layers;
};

// Two chained ops in the KVU child, each a superlayer; `code_sizes[i]` bytes of "mc_code"
// for superlayer i, none for a negative size.
SuperlayerGraph make_superlayer_graph(const std::vector<int>& code_sizes) {
  SuperlayerGraph s;
  s.g = make_chained_kvu_graph();
  // The child's own code is filled with 1 and superlayer code with 3, so a byte read back from a
  // buffer tells whose code it holds.
  s.g->npu->set_attr("mc_code", std::vector<char>(64, 1));
  s.layers = s.g->npu->children_topological_sort();
  for (std::size_t i = 0; i < s.layers.size(); ++i) {
    s.layers[i]->set_name(std::string("sl_") + static_cast<char>('a' + i));
    // A negative size, or an index past the vector, leaves the attribute unset, while 0 sets an
    // empty vector. The two differ in effect: unset code keeps a record without a buffer, empty
    // code gives no record.
    if (i < code_sizes.size() && code_sizes[i] >= 0) {
      s.layers[i]->set_attr("mc_code", std::vector<char>(static_cast<std::size_t>(code_sizes[i]), 3));
    }
  }
  return s;
}

class KvuSuperlayerTest : public KvuRunTest {};

TEST_F(KvuSuperlayerTest, DebugModeRunsEachSuperlayerWithItsOwnCode) {
  SuperlayerGraph s = make_superlayer_graph({40, -1});
  ASSERT_EQ(s.layers.size(), 2u);
  s.layers[1]->set_attr("fusion_memory_status", std::vector<std::string>{"ON_DDR"});
  auto attrs = kvu_attrs(s.g->npu);
  attrs->set_attr("force_enable_debug", true);
  KvuKernelRunner runner(nullptr, s.g->npu, attrs.get());
  KvuKernelRunnerPeer peer{runner};
  ASSERT_TRUE(peer.debug_mode());
  const auto& records = peer.dbg_layers().at(0);
  // Two superlayers give three records because index 0 is taken by an entry ahead of them, so sl_a
  // is at 1 and sl_b at 2.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].name, "sl_a");
  EXPECT_EQ(records[1].code_bo.size(), 40u);
  // Instruction words are four bytes wide: 40 / 4 = 10.
  EXPECT_EQ(records[1].instruction_words, 10u);
  EXPECT_EQ(dorv::testing::device_image(records[1].code_bo)[39], 3);
  EXPECT_FALSE(records[2].code_bo);
  // Inputs and outputs with their device places and running numbers.
  ASSERT_EQ(records[1].inputs.size(), 1u);
  EXPECT_EQ(records[1].inputs[0].name, "in.bin");
  EXPECT_EQ(records[1].inputs[0].fusion_memory_status, "");
  ASSERT_EQ(records[1].outputs.size(), 1u);
  EXPECT_EQ(records[1].outputs[0].ddr_addr, 64u);
  EXPECT_EQ(records[1].outputs[0].fusion_memory_status, "None");
  ASSERT_EQ(records[2].inputs.size(), 1u);
  // The running number goes on across superlayers, so sl_b's first input and first output are
  // numbered 1, not 0.
  EXPECT_EQ(records[2].inputs[0].layer_index, 1u);
  EXPECT_EQ(records[2].outputs[0].layer_index, 1u);
  EXPECT_EQ(records[2].outputs[0].fusion_memory_status, "ON_DDR");

  register_add_one_kernel(kKvuKernel);
  // Dropping the calls logged so far keeps those made during construction out of the counts below.
  dorv::testing::clear_calls();
  runner.run(runner.get_inputs(), runner.get_outputs());
  // One execution: the superlayer without code has only its events.
  EXPECT_EQ(dorv::testing::calls("run", "start").size(), 1u);
  std::vector<std::uint64_t> code;
  std::vector<std::uint64_t> words;
  for (const auto& c : dorv::testing::calls("run", "set_arg")) {
    if (c.index == 5) code.push_back(c.target);
    // The word count arrives as raw little-endian bytes; the low two suffice for 10.
    if (c.index == 6) words.push_back(c.bytes[0] | (c.bytes[1] << 8));
  }
  EXPECT_EQ(code, std::vector<std::uint64_t>{dorv::testing::id_of(records[1].code_bo)});
  EXPECT_EQ(words, std::vector<std::uint64_t>{10});
}

TEST_F(KvuSuperlayerTest, SharedCodeBuffersAreCarvedInRoundedSlicesOneRunnerAfterTheOther) {
  SuperlayerGraph s = make_superlayer_graph({40000, 0});
  auto attrs = kvu_attrs(s.g->npu);
  attrs->set_attr("force_enable_debug", true);
  const dorv::hw_context& context = *attrs->get_attr<dorv::hw_context*>("dorv_hw_context");
  // The buffer has 262144 bytes. Slices start at 4096 and take 65536 each, so the fourth would end
  // at 4096 + 4 * 65536 = 266240 and is the one that cannot fit.
  dorv::bo sram(context, 4 * 65536, dorv::bo::cacheable, 0);
  attrs->set_attr("bo_sram", &sram);
  attrs->set_attr("bo_offset", std::uint64_t{4096});
  KvuKernelRunner first(nullptr, s.g->npu, attrs.get());
  KvuKernelRunner second(nullptr, s.g->npu, attrs.get());
  for (const auto& [runner, offset] : {std::pair{&first, 4096u}, std::pair{&second, 4096u + 65536u}}) {
    const auto& records = KvuKernelRunnerPeer{*runner}.dbg_layers().at(0);
    // The superlayer with empty code has no record.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].code_bo.size(), 65536u);
    EXPECT_EQ(records[1].code_bo.address(), sram.address() + offset);
    // The count covers the rounded slice, 65536 / 4 = 16384, and not the 40000 bytes of code.
    EXPECT_EQ(records[1].instruction_words, 16384u);
  }
  // The offset is advanced in the shared attributes, which is how the second runner finds the
  // first free byte.
  EXPECT_EQ(attrs->get_attr<std::uint64_t>("bo_offset"), 4096u + 2 * 65536u);
  // A third does not fit behind them.
  try {
    KvuKernelRunner third(nullptr, s.g->npu, attrs.get());
    KvuKernelRunner fourth(nullptr, s.g->npu, attrs.get());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("do not fit in bo_sram"), std::string::npos) << e.what();
  }
}

TEST_F(KvuSuperlayerTest, AnUnplacedSuperlayerTensorGivesTheFixedError) {
  SuperlayerGraph s = make_superlayer_graph({8, 8});
  // The tensor between the superlayers loses its place: sl_a's output is recorded first.
  tarq::Tensor* middle = s.g->builder.graph()->get_op("a")->get_output_tensor();
  std::unique_ptr<tarq::Attrs> placed = middle->get_attrs();
  placed->del_attr("ddr_addr");
  // The edited attributes have to be set on the tensor again for the missing address to reach the
  // record builder.
  middle->set_attrs(std::move(placed));
  auto attrs = kvu_attrs(s.g->npu);
  attrs->set_attr("force_enable_debug", true);
  try {
    KvuKernelRunner runner(nullptr, s.g->npu, attrs.get());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "KvuKernelRunner.hpp: 1302] Output tensor missing ddr_addr: a");
  }
}

TEST_F(KvuSuperlayerTest, TheElfFlowClearsDebugModeAndFallsBackToTheOps) {
  brelan_test::TempDir root("kvu_elf_dump");
  ScopedEnv dir("DEBUG_DUMP_DIR", root.path());
  auto g = make_simple_kvu_graph();
  g->npu->set_attr("enable_txn_elf", true);
  g->npu->set_attr("mc_version", std::string("elf"));
  g->npu->set_attr("mc_code", elf_bytes({kKvuKernel}));
  g->npu->set_attr("reg_id_to_dorv_id",
                   std::map<std::string, std::int32_t>{{"REG_0", 0}, {"REG_1", 4}, {"REG_2", 1}, {"REG_3", 2}});
  g->builder.root()->set_attr("enable_ddr_memory_planner", false);
  auto attrs = kvu_attrs(g->npu);
  attrs->set_attr("force_enable_debug", true);
  // Dumping is forced along with debug mode. Debug mode is cleared, yet the files checked after
  // the run show that dumping stays on.
  attrs->set_attr("force_enable_dump", true);
  KvuKernelRunner runner(nullptr, g->npu, attrs.get());
  KvuKernelRunnerPeer peer{runner};
  EXPECT_FALSE(peer.debug_mode());
  const auto& records = peer.dbg_layers().at(0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].name, "out");
  ASSERT_EQ(records[1].inputs.size(), 1u);
  EXPECT_EQ(records[1].inputs[0].layer_index, 1u);
  // The register id is the number in the key "REG_2", not the 1 it maps to; likewise 3 for "REG_3"
  // below.
  EXPECT_EQ(records[1].inputs[0].reg_id, 2u);
  ASSERT_EQ(records[1].outputs.size(), 1u);
  EXPECT_EQ(records[1].outputs[0].layer_index, 1u);
  EXPECT_EQ(records[1].outputs[0].fusion_memory_status, "None");
  EXPECT_EQ(records[1].outputs[0].reg_id, 3u);

  runner.run(runner.get_inputs(), runner.get_outputs());
  EXPECT_TRUE(fs::exists(peer.dump_folder() / "out.bin"));
  EXPECT_TRUE(fs::exists(peer.dump_folder() / "in.bin"));
}

}  // namespace
}  // namespace graph_engine_test
