// KvuKernelRunner construction: control-code flows and their kernel arguments, the full-ELF
// switch, buffer sizes, user-buffer modes, record 0 and the tensor marks, instruction
// buffers, and the construction errors.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "graph-engine/kernel_runner_factory.hpp"
#include "kvu_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::call_count;
using graph_engine_test::ControlPacket;
using graph_engine_test::elf_bytes;
using graph_engine_test::error_text;
using graph_engine_test::KvuRunnerTest;
using graph_engine_test::KvuTensor;
using graph_engine_test::make_kvu_graph;
using graph_engine_test::make_simple_kvu_graph;
using graph_engine_test::positioned;
using graph_engine_test::ScopedEnv;
using Ids = std::map<std::string, std::int32_t>;

// Checks what a kernel runner looks like right after it is built, before anything is run. A test
// makes a small subgraph, adjusts its attributes, derives the runner's attribute set from it and
// constructs the runner; the result is then read through KvuKernelRunnerPeer and through the calls
// and buffer facts that dorv::testing records. The order matters: environment switches and most
// subgraph attributes go in before kvu_attrs, settings of the attribute set after it, and both
// before make_runner. Table-driven tests reset the shared registry for each row, so that a row
// sees its own state. The last test covers constructions that must throw, matching their messages.
class KvuConstructionTest : public KvuRunnerTest {};

// Sets no flow switch, so this pins down the baseline from which the later tests deviate: default
// argument indices, one code stream, one kernel and one prepared run.
TEST_F(KvuConstructionTest, TheFactoryMakesAKvuRunnerOutsideTheElfFlowWithTheDefaultLayout) {
  auto g = make_simple_kvu_graph();
  auto attrs = kvu_attrs(g->npu);
  // The creators must be registered before create() is asked for one by name.
  KernelRunnerFactory::register_builtin_creators();
  auto made = KernelRunnerFactory::create("KvuKernelRunner", nullptr, g->npu, attrs.get());
  // The factory hands back the base type; the cast proves which runner was made, while made keeps
  // the object alive for the raw pointer and the peer.
  auto* runner = dynamic_cast<KvuKernelRunner*>(made.get());
  ASSERT_NE(runner, nullptr);
  KvuKernelRunnerPeer p{*runner};

  EXPECT_EQ(runner->get_kernel_name(), "KVU_1x4");
  EXPECT_FALSE(p.elf_flow());
  EXPECT_FALSE(p.full_elf_flow());
  EXPECT_EQ(p.kernel_args(), KernelArgs{});
  EXPECT_EQ(p.kernel_name(), graph_engine_test::kKvuKernel);
  // The expected stream is read back from the subgraph, so the check follows the fixture's bytes
  // rather than a copy of them.
  const std::vector<char> code = g->npu->get_attr<std::vector<char>>("mc_code");
  EXPECT_EQ(p.mc_codes(), std::vector<std::vector<char>>{code});
  // The count is in 32-bit words, not bytes: the fixture's 64 bytes of mc_code give 64 / 4 = 16.
  EXPECT_EQ(p.mc_code_words(), std::vector<std::uint32_t>{16});
  ASSERT_EQ(p.kernels().size(), 1u);
  EXPECT_EQ(p.kernels()[0].get_name(), graph_engine_test::kKvuKernel);
  EXPECT_EQ(p.pdi_kernels().size(), 1u);
  EXPECT_EQ(p.pdi_count(), 1);
  EXPECT_TRUE(p.modules().empty());
  // Outside the ELF flow the prepared run is bound before each start.
  ASSERT_EQ(p.runs().size(), 1u);
  // Construction prepares the run object but must leave its arguments unset, in contrast to the
  // ELF flow, where the bindings are already recorded at this point.
  EXPECT_TRUE(dorv::testing::calls("run", "set_arg").empty());
  // There is an entry for the one kernel even though no profiler was made, so code that indexes
  // this list must still test the pointer.
  EXPECT_EQ(p.kernel_profilers().size(), 1u);
  EXPECT_EQ(p.kernel_profilers()[0], nullptr);
  // The runner works in the hardware context of its attributes.
  EXPECT_EQ(dorv::testing::id_of(p.hw_context()),
            dorv::testing::id_of(*attrs->get_attr<dorv::hw_context*>("dorv_hw_context")));
}

// The X2 flows take their argument indices from "reg_id_to_dorv_id" (the transaction ELF
// after three fixed arguments); X1 keeps the defaults.
TEST_F(KvuConstructionTest, ControlCodeFlowsGiveTheirKernelArguments) {
  // One ELF serves all the rows; they differ in which attribute carries it, in the version text
  // and in whether it is compressed.
  const std::vector<char> elf = elf_bytes({"KVU"});
  struct Case {
    const char* name;
    // Left empty, mc_version is not set at all, which is different from setting it to some text.
    std::optional<std::string> version;
    bool mc_code_elf;
    bool compressed;
    KernelArgs args;
    int kind;
  };
  // With the ids set below, REG_2, REG_0, REG_3 and REG_1 fill the first four values in that
  // order. The "elf" rows take them as they are: 1, 0, 2, -1. The "txn_elf" rows add 3 to the
  // first three, giving 4, 3, 5, but REG_1 stays at -1 and is not shifted to 2. The closing 6 and
  // 0 do not come from the map.
  const Case cases[] = {
      {"X2 transaction ELF", "txn_elf", false, false, {4, 3, 5, -1, 6, 0}, 1},
      {"X2 transaction ELF, compressed", "txn_elf", false, true, {4, 3, 5, -1, 6, 0}, 1},
      {"X2 ELF", "elf", false, false, {1, 0, 2, -1, 6, 0}, 1},
      {"X2 ELF, compressed", "elf", false, true, {1, 0, 2, -1, 6, 0}, 1},
      {"X1 by mc_code_elf", std::nullopt, true, false, KernelArgs{}, 0},
      {"X1 by mc_version", "txn_elf_x1", false, false, KernelArgs{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The open count checked below is for one runner, so what earlier rows left behind must be
    // gone before this row starts.
    registry().reset_for_testing();
    auto g = make_simple_kvu_graph();
    g->npu->set_attr("enable_txn_elf", true);
    // The map is present in the X1 rows too, which shows that X1 ignores it and keeps
    // KernelArgs{}.
    g->npu->set_attr("reg_id_to_dorv_id", Ids{{"REG_0", 0}, {"REG_1", -1}, {"REG_2", 1}, {"REG_3", 2}});
    if (c.version) g->npu->set_attr("mc_version", *c.version);
    // Even the row that uses mc_code_elf gets the ELF in mc_code, so the choice of flow there
    // rests on the extra attribute and not on missing code.
    g->npu->set_attr("mc_code", c.compressed ? graph_engine_test::zlib_compress(elf) : elf);
    if (c.mc_code_elf) g->npu->set_attr("mc_code_elf", elf);
    auto attrs = kvu_attrs(g->npu);
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};
    EXPECT_TRUE(p.elf_flow());
    EXPECT_EQ(p.kernel_args(), c.args);
    EXPECT_EQ(p.elf_flow_kind(), c.kind);
    // The ELF became a module (inflated first when it was compressed); its bytes are gone.
    ASSERT_EQ(p.modules().count("kvu"), 1u);
    const auto opens = dorv::testing::calls("elf", "open");
    ASSERT_EQ(opens.size(), 1u);
    // Compares with the plain size also in the compressed rows; opening the compressed bytes
    // directly would show up here as a different size.
    EXPECT_EQ(opens[0].size, elf.size());
    EXPECT_TRUE(p.ctrl_code().empty());
    EXPECT_TRUE(p.mc_codes().empty());
    // No instruction buffer outside bo_sram in the ELF flow.
    EXPECT_FALSE(p.instruction_bo());
    // The ELF flow also leaves one prepared run behind; the next test looks at what it is bound
    // to.
    ASSERT_EQ(p.runs().size(), 1u);
  }
}

// The X1 run binds fixed indices; the X2 run binds 1 to 7 to 0, then its buffers, then 3 at
// index 0 (which the parameters' index 0 gives way to).
TEST_F(KvuConstructionTest, ElfFlowRunsAreBoundAtConstruction) {
  using graph_engine_test::words_of;
  struct Binding {
    int index;
    std::string what;  // "input", "parameter", "output", "intermediate", "bo_mc" or a value
  };
  // Replays the recorded set_arg calls in order into a map from argument index to a readable name.
  // A later call for an index overwrites the earlier one, so the result is the final binding and
  // not the history, which is what the X2 row depends on.
  const auto bindings = [](KvuKernelRunnerPeer& p) {
    std::map<int, std::string> bound;
    // Buffers are recognised by id, so the table can name them without knowing any handle. The
    // at(0) needs an intermediate buffer made at construction, which the default memory level
    // provides.
    const std::map<std::uint64_t, std::string> buffers{{dorv::testing::id_of(p.input()), "input"},
                                                       {dorv::testing::id_of(p.parameter()), "parameter"},
                                                       {dorv::testing::id_of(p.output()), "output"},
                                                       {dorv::testing::id_of(p.intermediate().at(0)), "intermediate"},
                                                       {dorv::testing::id_of(p.bo_mc()), "bo_mc"}};
    for (const auto& call : dorv::testing::calls("run", "set_arg")) {
      if (call.target != 0) {
        // An id outside the table becomes "other", so an unexpected buffer fails the comparison
        // with a visible name instead of throwing from at().
        bound[call.index] = buffers.count(call.target) != 0 ? buffers.at(call.target) : "other";
      } else {
        // A target of 0 marks a plain value; its first word is turned into text so that values and
        // buffer names fit in one map.
        bound[call.index] = std::to_string(words_of(call.bytes.data(), call.bytes.size()).at(0));
      }
    }
    return bound;
  };
  const std::vector<char> elf = elf_bytes({"KVU"});
  struct Case {
    const char* name;
    // Receives the subgraph before the attributes are derived from it, so a row can choose its
    // flow by attributes alone.
    std::function<void(tarq::Subgraph*)> flow;
    std::map<int, std::string> bound;
  };
  const Case cases[] = {
      {"X1",
       [&](tarq::Subgraph* npu) { npu->set_attr("mc_code_elf", elf); },
       {{0, "3"},
        {1, "input"},
        {2, "parameter"},
        {3, "output"},
        {4, "intermediate"},
        {5, "0"},
        {6, "0"},
        {7, "bo_mc"}}},
      {"X2",
       [&](tarq::Subgraph* npu) {
         npu->set_attr("mc_version", std::string("elf"));
         npu->set_attr("mc_code", elf);
         // REG_2, REG_3 and REG_1 place the input at 1, the output at 2 and the intermediate
         // buffer at 4. Indices 3, 5, 6 and 7 keep the 0 from the first pass. REG_0 asks for index
         // 0, but the value 3 is written there last, so no "parameter" appears in the expected
         // map.
         npu->set_attr("reg_id_to_dorv_id", Ids{{"REG_0", 0}, {"REG_1", 4}, {"REG_2", 1}, {"REG_3", 2}});
       },
       {{0, "3"}, {1, "input"}, {2, "output"}, {3, "0"}, {4, "intermediate"}, {5, "0"}, {6, "0"}, {7, "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry().reset_for_testing();
    auto g = make_simple_kvu_graph();
    g->npu->set_attr("enable_txn_elf", true);
    c.flow(g->npu);
    auto attrs = kvu_attrs(g->npu);
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};
    // Whole maps are compared, so an extra binding fails as much as a missing or wrong one.
    EXPECT_EQ(bindings(p), c.bound);
  }
}

// The switch is compared as text, not parsed: "01" and "true" leave the flow off although a number
// or boolean parser could accept them.
TEST_F(KvuConstructionTest, OnlyTheExactTextOneForcesTheFullElfFlow) {
  for (const char* value : {"1", "true", "01", ""}) {
    SCOPED_TRACE(std::string("ZOLT_WESK_ENABLE_FULL_ELF=") + value);
    registry().reset_for_testing();
    // Has to stand before kvu_attrs, because the attributes and the runner must see the same
    // setting; a mismatch would give a context that does not know the kernel the runner asks for.
    ScopedEnv env("ZOLT_WESK_ENABLE_FULL_ELF", std::string(value));
    const bool forced = std::string(value) == "1";
    auto g = make_simple_kvu_graph();
    // Default initialization reads the same switch: with it the context knows the ELF's "KVU".
    g->npu->set_attr("mc_code", elf_bytes({"KVU"}));
    auto attrs = kvu_attrs(g->npu);
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};
    EXPECT_EQ(p.full_elf_flow(), forced);
    // The forced flow takes the kernel name from the ELF; otherwise the name of the fixture's
    // kernel is used, although the same ELF bytes sit in mc_code.
    EXPECT_EQ(p.kernel_name(), forced ? "KVU" : graph_engine_test::kKvuKernel);
    // Full-ELF buffers are made on the device, others in the hardware context.
    EXPECT_EQ(dorv::testing::info(p.input()).context == 0, forced);
    EXPECT_EQ(dorv::testing::info(p.parameter()).context == 0, forced);
    // This buffer exists outside the full-ELF flow and is left empty inside it, so users of
    // bo_mc() must check it first.
    EXPECT_EQ(static_cast<bool>(p.bo_mc()), !forced);
  }
  // The subgraph's own switch does the same.
  registry().reset_for_testing();
  auto g = make_simple_kvu_graph();
  g->npu->set_attr("mc_code", elf_bytes({"KVU"}));
  g->npu->set_attr("enable_full_elf", true);
  auto attrs = kvu_attrs(g->npu);
  // The temporary runner lives until the end of the full expression, so the peer's reference to it
  // is still valid when full_elf_flow() is read.
  EXPECT_TRUE(KvuKernelRunnerPeer{*make_runner(g->npu, attrs.get())}.full_elf_flow());
}

// The intermediate size comes from REG_1 when that is positive and otherwise falls back to a
// default; two further settings then shrink the buffer or postpone it.
TEST_F(KvuConstructionTest, IntermediateSizeAndMemoryReduction) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> reg1;
    bool workspace_not_required;
    std::optional<std::int32_t> mem_reduce;
    std::size_t size;  // 0: no intermediate buffer at construction
  };
  // Absent, zero and negative sizes all lead to 0x100000 = 1048576 bytes. A subgraph that needs no
  // workspace gets 4 bytes even though REG_1 says 300, so a valid buffer still exists to bind. For
  // mem_reduce, 1 postpones the buffer, while 2 is treated as level 0 and allocates the 300 bytes
  // at once.
  const Case cases[] = {
      {"REG_1 absent", std::nullopt, false, std::nullopt, 0x100000},
      {"REG_1 0", 0, false, std::nullopt, 0x100000},
      {"REG_1 -5", -5, false, std::nullopt, 0x100000},
      {"REG_1 300", 300, false, std::nullopt, 300},
      {"workspace_buffer_not_required", 300, true, std::nullopt, 4},
      {"mem_reduce 2 is level 0", 300, false, 2, 300},
      {"mem_reduce 1", 300, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry().reset_for_testing();
    auto g = make_simple_kvu_graph();
    auto sizes = graph_engine_test::kvu_register_sizes();
    // Removes the fixture's own entry first, so the "absent" row really has no REG_1 and the
    // others have just the row's value.
    sizes.erase("REG_1");
    if (c.reg1) sizes["REG_1"] = *c.reg1;
    g->npu->set_attr("reg_id_to_size", sizes);
    if (c.workspace_not_required) g->npu->set_attr("workspace_buffer_not_required", true);
    auto attrs = kvu_attrs(g->npu);
    // This setting belongs to the attribute set and not to the subgraph, so it can be added only
    // after kvu_attrs has made that set.
    if (c.mem_reduce) attrs->set_attr("mem_reduce", *c.mem_reduce);
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};
    // An empty optional compares unequal to 1, so rows without the setting expect level 0, as does
    // the row with 2.
    EXPECT_EQ(p.mem_reduce(), c.mem_reduce == 1 ? 1 : 0);
    if (c.size == 0) {
      // The run makes it, and patches and prepares then.
      EXPECT_TRUE(p.intermediate().empty());
      // A run cannot be prepared without the buffer it would be bound to, so it is postponed
      // together with it.
      EXPECT_TRUE(p.runs().empty());
      // The size from REG_1 is kept although nothing was allocated, because the later allocation
      // needs it.
      EXPECT_EQ(p.intermediate_size(), 300);
    } else {
      ASSERT_EQ(p.intermediate().size(), 1u);
      EXPECT_EQ(p.intermediate()[0].size(), c.size);
      EXPECT_EQ(dorv::testing::info(p.intermediate()[0]).group, 4u);
    }
  }
}

TEST_F(KvuConstructionTest, BuffersTakeTheirRegisterSizesAndUserModesGetPlaceholders) {
  for (const char* mode : {"normal", "user_input_output_ptr", "user_sub_bo"}) {
    SCOPED_TRACE(mode);
    registry().reset_for_testing();
    auto g = make_simple_kvu_graph();
    // The two sizes differ, so mixing up the input and output registers would fail. REG_0 and
    // REG_1 are left out, which construction must accept.
    g->npu->set_attr("reg_id_to_size", std::map<std::string, std::int32_t>{{"REG_2", 4096}, {"REG_3", 8192}});
    auto attrs = kvu_attrs(g->npu);
    attrs->set_attr("work_mode", std::string(mode));
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};
    const bool user = std::string(mode) != "normal";
    // The 4 bytes only give the runner a valid buffer object until the user's memory is set; they
    // cannot hold tensor data.
    EXPECT_EQ(p.input().size(), user ? 4u : 4096u);
    EXPECT_EQ(p.output().size(), user ? 4u : 8192u);
    EXPECT_EQ(dorv::testing::info(p.input()).mode, dorv::ext::bo::read_only);
    EXPECT_EQ(dorv::testing::info(p.output()).group, 3u);
    EXPECT_EQ(dorv::testing::info(p.output()).flags, dorv::bo::host_only);
    // With placeholders there is nothing useful to hand out, so callers in the user modes must
    // expect empty lists here.
    EXPECT_EQ(runner->get_inputs().size(), user ? 0u : 1u);
    EXPECT_EQ(runner->get_outputs().size(), user ? 0u : 1u);
    // These come from the register sizes and not from the allocated buffers, so they read 4096 and
    // 8192 even where the buffers hold 4 bytes.
    EXPECT_EQ(runner->get_input_buffer_size(), 4096u);
    EXPECT_EQ(runner->get_output_buffer_size(), 8192u);
  }
}

// Record 0 describes the subgraph as a whole for debugging, and the marks let later code find the
// buffer behind a tensor.
TEST_F(KvuConstructionTest, RecordZeroAndTheTensorMarks) {
  auto g =
      make_kvu_graph({{"b/in", {1, 2, 2, 4}, 2, 64}, {"a:in", {1, 2, 2, 4}, 3, 128}}, {{"out", {1, 2, 2, 4}, 3, 0}});
  g->npu->set_attr("workload", std::uint64_t{1234});
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer p{runner};
  ASSERT_EQ(p.dbg_layers().size(), 1u);
  ASSERT_EQ(p.dbg_layers()[0].size(), 1u);
  // The inputs were given as "b/in" then "a:in", so both sorting and renaming are exercised:
  // "a:in" moves to the front with its own register 3 and offset 128, and both ':' and '/' become
  // '_'.
  const SuperlayerInfo& record = p.dbg_layers()[0][0];
  EXPECT_EQ(record.name, "kvu");
  EXPECT_EQ(record.workload, 1234u);
  EXPECT_EQ(record.depth, 0);
  ASSERT_EQ(record.inputs.size(), 2u);
  ASSERT_EQ(record.outputs.size(), 1u);
  // Inputs in name order, numbered from 0; names as dump file names.
  EXPECT_EQ(record.inputs[0].name, "a_in.bin");
  EXPECT_EQ(record.inputs[0].layer_index, 0u);
  EXPECT_EQ(record.inputs[0].reg_id, 3u);
  EXPECT_EQ(record.inputs[0].ddr_addr, 128u);
  EXPECT_EQ(record.inputs[1].name, "b_in.bin");
  EXPECT_EQ(record.inputs[1].layer_index, 1u);
  EXPECT_EQ(record.inputs[1].fusion_memory_status, "");
  EXPECT_EQ(record.outputs[0].layer_index, 0u);
  // Compares pointers: the record refers to the runner's tensor itself and not to a copy.
  EXPECT_EQ(record.outputs[0].tensor, runner.get_output_tensors()[0]);

  for (const tarq::Tensor* t : runner.get_input_tensors()) {
    EXPECT_EQ(t->get_attr<std::int32_t>("buffer_type"), 2);
    // Each input is marked with the input buffer, whatever its register: "a:in" uses register 3
    // and still gets &p.input(). The mark is the address of the runner's own buffer object, not of
    // another handle to the same memory.
    EXPECT_EQ(t->get_attr<dorv::bo*>("parent_bo"), &p.input());
  }
  EXPECT_EQ(runner.get_output_tensors()[0]->get_attr<dorv::bo*>("parent_bo"), &p.output());
  EXPECT_TRUE(p.enable_ddr_memory_planner());
}

TEST_F(KvuConstructionTest, InstructionBuffersHoldTheControlCode) {
  auto g = make_simple_kvu_graph();
  std::vector<char> code(6000);
  // Gives neighbouring bytes different values, 0, 7, 14 and so on, wrapping at 256: index 37 gives
  // 259, stored as 3.
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<char>(i * 7);
  g->npu->set_attr("mc_code", code);
  {
    SCOPED_TRACE("own buffer");
    KvuKernelRunnerPeer p{runner_for(g->npu)};
    ASSERT_EQ(p.instruction_bos().size(), 1u);
    const dorv::bo& bo = p.instruction_bos()[0];
    // The buffer is exactly as long as the code, with no rounding up, so comparing all bo.size()
    // bytes below is valid.
    EXPECT_EQ(bo.size(), code.size());
    EXPECT_EQ(dorv::testing::info(bo).flags, dorv::bo::cacheable);
    EXPECT_EQ(dorv::testing::info(bo).group, 5u);
    EXPECT_EQ(std::vector<char>(bo.map<char*>(), bo.map<char*>() + bo.size()), code);
    EXPECT_TRUE(p.fast_pm_instruction_bos().empty());
  }
  {
    SCOPED_TRACE("fast-PM offset 4096");
    // Set only now, so the block above saw a subgraph without an offset and therefore got no
    // fast-PM buffer.
    g->npu->set_attr("fast_pm_mc_code_offset", std::uint64_t{4096});
    KvuKernelRunnerPeer p{runner_for(g->npu)};
    EXPECT_TRUE(p.has_fast_pm_mc_code_offset());
    ASSERT_EQ(p.fast_pm_instruction_bos().size(), 1u);
    const dorv::bo& short_form = p.fast_pm_instruction_bos()[0];
    // The short form is the tail of the same stream: 6000 - 4096 = 1904 bytes. The full stream
    // keeps its own buffer of 6000 bytes beside it.
    EXPECT_EQ(short_form.size(), code.size() - 4096);
    EXPECT_EQ(std::vector<char>(short_form.map<char*>(), short_form.map<char*>() + short_form.size()),
              std::vector<char>(code.begin() + 4096, code.end()));
    EXPECT_EQ(p.instruction_bos()[0].size(), code.size());
    // One more than the code's length. Construction must refuse it, since 6000 - 6001 would wrap
    // around in unsigned arithmetic.
    g->npu->set_attr("fast_pm_mc_code_offset", std::uint64_t{6001});
    EXPECT_TRUE(positioned(error_text<std::runtime_error>([&] { runner_for(g->npu); }),
                           "fast_pm_mc_code_offset 6001 lies past the 6000 bytes of mc_code"));
  }
}

// A caller-given "bo_sram" holds the instruction stream at its start; one that is too small
// is refused by name.
TEST_F(KvuConstructionTest, SharedInstructionBufferMustHoldTheStream) {
  auto g = make_simple_kvu_graph();
  auto attrs = kvu_attrs(g->npu);
  auto* context = attrs->get_attr<dorv::hw_context*>("dorv_hw_context");
  // The attribute set receives only the address of this buffer, so it has to outlive the runner
  // that uses it. Its flags and group are the ones the runner gives its own instruction buffer.
  dorv::bo sram(*context, 256, dorv::bo::cacheable, 5);
  attrs->set_attr("bo_sram", &sram);
  {
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};
    // Equal ids show that the runner works in the caller's memory and did not allocate a buffer of
    // its own.
    EXPECT_EQ(dorv::testing::id_of(p.instruction_bos().at(0)), dorv::testing::id_of(sram));
    // Only the first 64 of the 256 bytes belong to this stream, so the comparison stops there.
    EXPECT_EQ(std::vector<char>(sram.map<char*>(), sram.map<char*>() + 64),
              g->npu->get_attr<std::vector<char>>("mc_code"));
  }
  dorv::bo small(*context, 32, dorv::bo::cacheable, 5);
  attrs->set_attr("bo_sram", &small);
  EXPECT_TRUE(positioned(error_text<std::runtime_error>([&] { make_runner(g->npu, attrs.get()); }),
                         "Instruction bytes [0, 64) do not fit in bo_sram of 32 bytes"));
}

// A runner has its own hardware context: user memory and control packets of a runner
// built before another are made in its own context, not the newest one.
TEST_F(KvuConstructionTest, RunnersOnTwoContextsMakeUserBuffersInTheirOwn) {
  auto g = make_simple_kvu_graph();
  auto first_attrs = kvu_attrs(g->npu, 0);
  auto first = make_runner(g->npu, first_attrs.get());
  auto second_attrs = kvu_attrs(g->npu, 1);
  auto second = make_runner(g->npu, second_attrs.get());
  const auto first_context = dorv::testing::id_of(*first_attrs->get_attr<dorv::hw_context*>("dorv_hw_context"));
  const auto second_context = dorv::testing::id_of(*second_attrs->get_attr<dorv::hw_context*>("dorv_hw_context"));
  // Without two distinct contexts the checks below would pass whichever one was used, so the test
  // stops here if they are equal.
  ASSERT_NE(first_context, second_context);

  // Each row is 8192 bytes, two times the 4096 alignment, so the second row starts on an aligned
  // address as well.
  alignas(4096) static std::uint8_t memory[2][8192];
  // Called after the second runner exists; that order is the point, since a context remembered
  // globally would by now be the second one.
  dorv::bo* made = first->create_input_bo({memory[0]}, {8192});
  EXPECT_EQ(dorv::testing::info(*made).context, first_context);
  made = first->create_output_bo({memory[1]}, {8192});
  EXPECT_EQ(dorv::testing::info(*made).context, first_context);
  first->set_output_ptrs({memory[1]});
  // The call replaces the runner's output buffer, so output() is read again afterwards instead of
  // keeping an earlier reference.
  EXPECT_EQ(dorv::testing::info(KvuKernelRunnerPeer{*first}.output()).context, first_context);
  first->set_input_ptrs({memory[0]});
  EXPECT_EQ(dorv::testing::info(KvuKernelRunnerPeer{*first}.input()).context, first_context);
  // Checks the other direction too: the calls on the first runner must not have moved the second
  // one to the first context.
  EXPECT_EQ(dorv::testing::info(*second->create_input_bo({memory[0]}, {8192})).context, second_context);
}

// Every error of construction, in the step that raises it.
TEST_F(KvuConstructionTest, ConstructionErrors) {
  using Setup = std::function<void(graph_engine_test::KvuGraph&, tarq::Attrs&)>;
  // How the text is formed: as it stands, "KvuKernelRunner.hpp: <line>] " before it, or
  // "[<source path>:<line>] " before it (the runner's header or the patch source).
  enum Form { exact, runner, header, patch_source };
  struct Case {
    const char* name;
    std::vector<KvuTensor> inputs;
    std::vector<KvuTensor> outputs;
    // May be left empty when the tensors alone cause the error.
    Setup setup;
    std::string message;
    Form form;
  };
  const std::vector<KvuTensor> in{{"in", {1, 4, 4, 4}, 2, 0}};
  const std::vector<KvuTensor> out{{"out", {1, 4, 4, 4}, 3, 0}};
  // Selects the X2 transaction flow. An empty map means the attribute is not set at all, which
  // raises a different error from a map that lacks one register.
  const auto txn = [](graph_engine_test::KvuGraph& g, Ids ids) {
    g.npu->set_attr("enable_txn_elf", true);
    g.npu->set_attr("mc_version", std::string("txn_elf"));
    g.npu->set_attr("mc_code", elf_bytes({"KVU"}));
    if (!ids.empty()) g.npu->set_attr("reg_id_to_dorv_id", ids);
  };
  // An input [1, 4, 4, 3] stored with 4-byte pixels: padded on the device.
  const KvuTensor padded{"padded", {1, 4, 4, 3}, 2, 0, {64, 16, 4, 1}};
  // The bounds rows put a tensor just across the end of an 8192-byte buffer. A plain input of 64
  // bytes at 8192 - 63 = 8129 ends at 8193, one byte too far. A padded input counts its padded
  // size, 64 bytes and not the 48 of its shape, so at 8160 it ends at 8224. A strided output
  // counts its layout: 32 bytes at 8161 end at 8193, though its shape holds only 12.
  const std::vector<Case> cases = {
      {"no hardware context", in, out, [](auto&, tarq::Attrs& a) { a.del_attr("dorv_hw_context"); },
       "KvuKernelRunner cannot access metadata from attrs.", exact},
      {"no device", in, out, [](auto&, tarq::Attrs& a) { a.del_attr("dorv_device"); },
       "KvuKernelRunner cannot access metadata from attrs.", exact},
      {"null kupabin", in, out, [](auto&, tarq::Attrs& a) { a.set_attr("dorv_kupabin", (dorv::kupabin*)nullptr); },
       "KvuKernelRunner cannot access metadata from attrs.", exact},
      {"lazy initialization", in, out, [](auto&, tarq::Attrs& a) { a.set_attr("rmm_lazy_initialization", true); },
       "RMM not enabled but rmm_lazy_initialization_ is true", header},
      {"X2 without reg_id_to_dorv_id", in, out, [&](auto& g, tarq::Attrs&) { txn(g, {}); },
       "KvuKernelRunner cannot access kernel args from attrs: kernel_args", runner},
      {"X2 without REG_1", in, out,
       [&](auto& g, tarq::Attrs&) {
         // The map exists but lacks REG_1. An absent entry is an error, whereas an entry of -1 is
         // accepted, as the argument table above shows.
         txn(g, {{"REG_0", 0}, {"REG_2", 1}, {"REG_3", 2}});
       },
       "KvuKernelRunner cannot access dorv_id from attrs: kernel_args", runner},
      {"ELF flow of no known version", in, out,
       [](auto& g, tarq::Attrs&) {
         // Turns the ELF flow on with a version that selects neither X1 nor X2, so there is no
         // source to take the ELF from.
         g.npu->set_attr("enable_txn_elf", true);
         g.npu->set_attr("mc_version", std::string("elf2"));
       },
       "KvuKernelRunner cannot access elf from attrs: mc_code_elf(X1) or ctrl_elf(X2)", runner},
      {"X1 by version without code", in, out,
       [](auto& g, tarq::Attrs&) {
         // This version selects X1 and reads the ELF from mc_code, so erasing that attribute leads
         // to the same message as an unknown version.
         g.npu->set_attr("enable_txn_elf", true);
         g.npu->set_attr("mc_version", std::string("txn_elf_x1"));
         graph_engine_test::erase_attr(g.npu, "mc_code");
       },
       "KvuKernelRunner cannot access elf from attrs: mc_code_elf(X1) or ctrl_elf(X2)", runner},
      {"no dorv_kernel", in, out, [](auto&, tarq::Attrs& a) { a.del_attr("dorv_kernel"); },
       "KvuKernelRunner cannot access kernel metadata from attrs: dorv_kernel or dorv_elf_kernel", runner},
      {"no reg_id_to_size", in, out,
       [](auto& g, tarq::Attrs&) { graph_engine_test::erase_attr(g.npu, "reg_id_to_size"); },
       "KvuKernelRunner cannot access reg_id_to_size from subgraph", runner},
      {"pad in user_sub_bo mode",
       {padded},
       out,
       [](auto&, tarq::Attrs& a) { a.set_attr("work_mode", std::string("user_sub_bo")); },
       "Pad is not supported in user_input_output_ptr or user_sub_bo mode",
       exact},
      {"input beyond input_",
       {{"in", {1, 4, 4, 4}, 2, 8192 - 63}},
       out,
       {},
       "Check failed: ddr_addr + tensor->get_data_size() <= input_.size() (8193 vs. 8192) tensor ddr_addr + size "
       "exceeds input bo size",
       exact},
      {"register-3 input beyond output_",
       {{"in", {1, 4, 4, 4}, 3, 4096}},
       out,
       [](auto& g, tarq::Attrs&) {
         // Shrinks only the output buffer. The register-3 input at 4096 then ends at 4096 + 64 =
         // 4160, while the output at offset 0 still fits, so the input is what fails. It also
         // shows that an input on register 3 is measured against output_.
         g.npu->set_attr("reg_id_to_size", std::map<std::string, std::int32_t>{{"REG_2", 8192}, {"REG_3", 4096}});
       },
       "Check failed: ddr_addr + tensor->get_data_size() <= output_.size() (4160 vs. 4096) tensor ddr_addr + size "
       "exceeds output bo size",
       exact},
      {"input of register 5", {{"in", {1, 4, 4, 4}, 5, 0}}, out, {}, "Invalid reg id for this tensor: 5", runner},
      {"output beyond output_",
       in,
       {{"out", {1, 4, 4, 4}, 3, 8192 - 32}},
       {},
       "Check failed: ddr_addr + tensor->get_data_size() <= output_.size() (8224 vs. 8192) tensor ddr_addr + size "
       "exceeds output bo size",
       exact},
      {"input of rank 6 beside a padded one",
       {padded, {"six", {1, 1, 1, 2, 2, 4}, 2, 4096}},
       out,
       {},
       "Unsupported shape dimension > 5: six",
       runner},
      {"padded input of register 4",
       {{"padded", {1, 4, 4, 3}, 4, 0, {64, 16, 4, 1}}},
       out,
       {},
       "Invalid reg id for this tensor: padded",
       exact},
      {"padded input beyond input_",
       {{"padded", {1, 4, 4, 3}, 2, 8192 - 32, {64, 16, 4, 1}}},
       out,
       {},
       "Check failed: ddr_addr + paddedOutSize <= input_.size() (8224 vs. 8192) padded input padded exceeds its buffer "
       "object",
       exact},
      {"input with a stride of 0",
       {{"flat", {1, 4, 4, 4}, 2, 0, {64, 0, 4, 1}}},
       out,
       {},
       "Input tensor flat has a stride of 0 in dimension 1",
       runner},
      {"input with fewer strides than dimensions",
       {{"short", {1, 4, 4, 4}, 2, 0, {16, 4, 1}}},
       out,
       {},
       "Input tensor short has 3 strides for 4 dimensions",
       runner},
      {"output of rank 6",
       in,
       {{"six", {1, 1, 2, 2, 2, 4}, 3, 0}},
       {},
       "Now depad only support output dimension <= 5, we got six dimension = 6",
       runner},
      {"depad in user_sub_bo mode",
       in,
       {{"strided", {1, 2, 2, 3}, 3, 0, {32, 16, 4, 1}}},
       [](auto&, tarq::Attrs& a) { a.set_attr("work_mode", std::string("user_sub_bo")); },
       "Depad is not supported in user_input_output_ptr or user_sub_bo mode",
       exact},
      {"depad of register 1",
       in,
       {{"strided", {1, 2, 2, 3}, 1, 0, {32, 16, 4, 1}}},
       {},
       "Invalid reg id for this tensor: 1",
       runner},
      {"depad beyond output_",
       in,
       {{"strided", {1, 2, 2, 3}, 3, 8192 - 31, {32, 16, 4, 1}}},
       {},
       "Output tensor strided does not lie inside its buffer object: offset 8161, layout 32 bytes, buffer object 8192 "
       "bytes",
       runner},
      {"control packet running past its end", in, out,
       [](auto& g, tarq::Attrs&) {
         // The operation announces 2 data words, but the packet is then set to 3 words in total,
         // fewer than the operation needs with its header. The patch code has to notice this
         // before reading the data.
         ControlPacket packet(false);
         packet.address(0, 0, 2);
         packet.words().resize(3);
         graph_engine_test::set_control_packet(g.npu, packet.bytes());
       },
       "Control packet operation at word 0 runs past the end of the packet: 2 data words, the packet has 3 words",
       patch_source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry().reset_for_testing();
    auto g = make_kvu_graph(c.inputs, c.outputs);
    auto attrs = kvu_attrs(g->npu);
    // Runs after kvu_attrs because a setup may change either the subgraph or the attribute set.
    // The test for an empty function is needed: calling an empty std::function throws
    // std::bad_function_call.
    if (c.setup) c.setup(*g, *attrs);
    const std::string text = error_text<std::runtime_error>([&] { make_runner(g->npu, attrs.get()); });
    switch (c.form) {
      // The whole text must match here, so an added source position would fail; the other forms
      // let the line number change when the source is edited.
      case exact:
        EXPECT_EQ(text, c.message);
        break;
      case runner:
        EXPECT_TRUE(positioned(text, c.message)) << text;
        break;
      case header:
        EXPECT_TRUE(graph_engine_test::located(text, "KvuKernelRunner.hpp", c.message)) << text;
        break;
      case patch_source:
        EXPECT_TRUE(graph_engine_test::located(text, "KvuKernelRunner_patch.cpp", c.message)) << text;
        break;
    }
  }
}

}  // namespace
