// KvuKernelRunner runs on the emulated device in strict memory mode: results in the
// caller's buffers, the order of device calls, failures, intermediate memory, PDI
// partitions, runlists and the fake runner.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "brelan_test/env_suite.h"
#include "graph-engine/engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/host_buffer.hpp"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph-engine/kernel_runners/FakeKvuKernelRunner.hpp"
#include "graph-engine/settings.hpp"
#include "wesk/trace/trace.h"
#include "graph_engine_test/log_capture.hpp"
#include "kvu_run_fixtures.hpp"
#include "test_util.hpp"

namespace graph_engine_test {
namespace {

using Bytes = std::vector<std::int8_t>;

// [1, 2, 16, 3] padded to 4 channels: element strides of the padded layout.
const std::vector<int> kShape{1, 2, 16, 3};
// A row is 16 * 4 = 64 bytes and the two rows take 128, while the dense data is 2 * 16 * 3 = 96
// bytes.
const std::vector<std::int32_t> kPaddedStrides{128, 64, 4, 1};

// 7 and 251 share no factor, so the first 251 bytes are all different and a byte copied to the
// wrong place shows up in a comparison. The tests use at most 96.
Bytes pattern(std::size_t n, int seed = 1) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::int8_t>((i * 7 + seed) % 251);
  return bytes;
}

// A KVU child whose padded input (REG_2 offset 0) the packet copies to its strided output
// (REG_3 offset 256); with `pad_after`, a CPU child pads the KVU result by one column on
// each side of the width.
struct PadCopyGraph {
  // The raw pointers refer to subgraphs made through the builder, so the struct has to stay alive
  // as long as a runner uses them. cpu stays null when no pad child is asked for.
  SubgraphBuilder builder;
  tarq::Subgraph* npu = nullptr;
  tarq::Subgraph* cpu = nullptr;
};

std::unique_ptr<PadCopyGraph> make_pad_copy_graph(bool pad_after) {
  auto g = std::make_unique<PadCopyGraph>();
  tarq::Op* in = g->builder.input("in", kShape);
  g->builder.place(in, Placement().reg(2).ddr(0).strides(kPaddedStrides));
  tarq::Op* out = g->builder.node("out", {in}, kShape);
  g->builder.place(out, Placement().reg(3).ddr(256).strides(kPaddedStrides));
  g->npu = g->builder.child({out}, "kvu");
  g->npu->set_attr("device", std::string("KVU"));
  g->npu->set_attr("kvu_fingerprint", kKvuFingerprint);
  g->npu->set_attr("reg_id_to_size", kvu_register_sizes());
  g->npu->set_attr("mc_code", std::vector<char>(64, 1));
  // Source offset, target offset and length must agree with the two placements above: 128 is the
  // padded size, not the 96 dense bytes. The output is at 256, clear of the offsets the input
  // uses.
  set_control_packet(g->npu, CopyPacket::make(0, 256, 128).bytes());
  if (pad_after) {
    // The numbers are pairs of before and after for each dimension; the third pair widens the
    // width from 16 to 18.
    tarq::Op* pad = g->builder.pad_fix("pad", out, {0, 0, 0, 0, 1, 1, 0, 0});
    g->builder.place(pad);
    g->cpu = g->builder.cpu_child({pad}, "cpu_pad");
  }
  return g;
}

// The KVU result padded by one column each side: [1, 2, 18, 3].
Bytes width_padded(const Bytes& dense) {
  // The added columns stay 0. The first pixel of the second row moves from dense index 16 * 3 = 48
  // to (18 + 1) * 3 = 57.
  Bytes out(2 * 18 * 3, 0);
  for (int h = 0; h < 2; ++h)
    for (int w = 0; w < 16; ++w)
      for (int c = 0; c < 3; ++c) out[(h * 18 + w + 1) * 3 + c] = dense[(h * 16 + w) * 3 + c];
  return out;
}

std::string index_of(const std::vector<dorv::testing::call_record>& calls, const std::string& type,
                     const std::string& method, std::uint64_t object, int direction, std::size_t from) {
  // An object of 0 and a negative direction match anything; `from` allows a search that starts
  // after an earlier call. The result is text so that a failed check prints "none", but std::stoul
  // throws on that, so callers assert against "none" before converting.
  for (std::size_t i = from; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.type == type && c.method == method && (object == 0 || c.object == object) &&
        (direction < 0 || c.direction == direction))
      return std::to_string(i);
  }
  return "none";
}

// graph_attrs is public because the shared test body below is a free function that gets the
// fixture by reference.
class KvuGraphRunTest : public KvuRunTest {
 public:
  std::unique_ptr<tarq::Attrs> graph_attrs() {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("kupabin_raw_data", kvu_kupabin());
    return attrs;
  }
};

// The pad and depad kernels in use (dynamic by default, legacy in the Env suite) give the
// same dense results.
void caller_buffers_receive_dense_results(KvuGraphRunTest& test) {
  KernelRunnerFactory::register_builtin_creators();
  register_packet_copy_kernel(kKvuKernel);
  const Bytes input = pattern(96);

  // Runs the graph once on the caller's host buffers; the first output's bytes.
  const auto run_graph = [&](GraphRunner& runner) {
    auto ins = make_host_buffers(runner.get_input_tensors());
    auto outs = make_host_buffers(runner.get_output_tensors());
    put_bytes(ins[0].get(), input);
    const auto in_ptrs = brelan::ai::vector_unique_ptr_get(ins);
    const auto out_ptrs = brelan::ai::vector_unique_ptr_get(outs);
    // Cleared after the tensors are made and filled, so the record covers execute_and_wait and
    // what it causes, not the setup.
    dorv::testing::clear_calls();
    runner.execute_and_wait(in_ptrs, out_ptrs, 0);
    return bytes_of(out_ptrs[0]);
  };

  auto alone = make_pad_copy_graph(false);
  auto attrs = test.graph_attrs();
  GraphRunner runner(alone->builder.root(), attrs.get(), false);
  // The bytes come back dense after a round trip: 96 bytes spread to 128 for the device, copied by
  // the packet, and gathered to 96 again.
  EXPECT_EQ(run_graph(runner), input);

  // Input to the device, output_ from it (no input lives there), the run, output_ back.
  auto& kvu = dynamic_cast<KvuKernelRunner&>(*runner.kernel_runners()[0]);
  KvuKernelRunnerPeer peer{kvu};
  // A snapshot: the indices found below all refer to this one list, so they can be compared with
  // each other.
  const auto calls = dorv::testing::calls();
  const std::uint64_t in_id = dorv::testing::id_of(peer.input());
  const std::uint64_t out_id = dorv::testing::id_of(peer.output());
  const std::string to_device = index_of(calls, "bo", "sync", in_id, 0, 0);
  const std::string output_sync = index_of(calls, "bo", "sync", out_id, 1, 0);
  const std::string start = index_of(calls, "run", "start", 0, -1, 0);
  const std::string wait = index_of(calls, "run", "wait", 0, -1, 0);
  // Has to come before the next search, which converts this index to a number.
  ASSERT_NE(wait, "none");
  // output_ is synced from the device once before the start as well, so the search begins at the
  // wait; from 0 it would find the earlier sync again.
  const std::string back = index_of(calls, "bo", "sync", out_id, 1, std::stoul(wait));
  ASSERT_NE(to_device, "none");
  ASSERT_NE(output_sync, "none");
  ASSERT_NE(back, "none");
  EXPECT_LT(std::stoul(to_device), std::stoul(output_sync));
  EXPECT_LT(std::stoul(output_sync), std::stoul(start));
  EXPECT_LT(std::stoul(start), std::stoul(wait));
  EXPECT_LT(std::stoul(wait), std::stoul(back));

  // A CPU pad child after the KVU child reads the KVU results.
  auto chained = make_pad_copy_graph(true);
  auto chained_attrs = test.graph_attrs();
  GraphRunner two(chained->builder.root(), chained_attrs.get(), false);
  // Only correct if the KVU child's output has been copied back before the CPU child reads it; the
  // whole 108 bytes are compared, with the zero columns.
  EXPECT_EQ(run_graph(two), width_padded(input));
}

TEST_F(KvuGraphRunTest, CallerBuffersReceiveDenseResultsWithTheDynamicKernels) {
  // Makes sure the dynamic kernels are really on, since the shared body would pass with either
  // kind and not tell which one ran.
  ASSERT_TRUE(GraphEngine::ENABLE_NEW_FASTPAD && GraphEngine::ENABLE_NEW_FASTDEPAD);
  caller_buffers_receive_dense_results(*this);
}

// The Env fixtures add nothing of their own. Their tests skip unless they run under the named
// environment entry, and the assert after the skip checks that the entry did change the setting.
class EnvKvuLegacy : public KvuGraphRunTest {};

TEST_F(EnvKvuLegacy, CallerBuffersReceiveDenseResultsWithTheLegacyKernels) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_legacy");
  ASSERT_FALSE(GraphEngine::ENABLE_NEW_FASTPAD || GraphEngine::ENABLE_NEW_FASTDEPAD);
  caller_buffers_receive_dense_results(*this);
}

TEST_F(KvuRunTest, UnpaddedCallerBuffersAreCopiedInAndOut) {
  register_packet_copy_kernel(kKvuKernel);
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 32}}, {{"out", {1, 4, 4, 4}, 3, 64}});
  // The packet repeats the placements: 64 bytes from offset 32 in register 2 to offset 64 in
  // register 3. Offsets other than 0 show that the copies in and out honour them.
  set_control_packet(g->npu, CopyPacket::make(32, 64, 64).bytes());
  KvuKernelRunner& runner = runner_for(g->npu);
  auto ins = make_host_buffers(runner.get_input_tensors());
  auto outs = make_host_buffers(runner.get_output_tensors());
  const Bytes input = pattern(64, 11);
  put_bytes(ins[0].get(), input);
  runner.run(brelan::ai::vector_unique_ptr_get(ins), brelan::ai::vector_unique_ptr_get(outs));
  EXPECT_EQ(bytes_of(outs[0].get()), input);
  // The runner's own views hold the same bytes.
  EXPECT_EQ(bytes_of(runner.get_inputs()[0]), input);
  EXPECT_EQ(bytes_of(runner.get_outputs()[0]), input);
}

// Input and output share register 3 and offset 0, so the output buffer also holds the input.
// Fetching it from the device before the run, as is done when no input lives there, would replace
// the bytes just written.
TEST_F(KvuRunTest, AnInputInRegisterThreeReachesTheDeviceAndViewsAreUsedInPlace) {
  register_add_one_kernel(kKvuKernel);
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 3, 0}}, {{"out", {1, 4, 4, 4}, 3, 0}});
  KvuKernelRunner& runner = runner_for(g->npu);
  const Bytes input = pattern(64, 3);
  put_bytes(runner.get_inputs()[0], input);
  runner.run(runner.get_inputs(), runner.get_outputs());
  Bytes expected = input;
  for (auto& b : expected) b = static_cast<std::int8_t>(b + 1);
  EXPECT_EQ(bytes_of(runner.get_outputs()[0]), expected);
}

TEST_F(KvuRunTest, AFailedRunThrowsOutOfExecuteAsyncAndLaterPhasesDoNotRun) {
  // With the variable set a failed run throws; without it the same failure stops the process, as
  // the death tests below expect.
  ScopedEnv hang("ZOLT_DISABLE_ML_DEBUG_HANG", "1");
  register_add_one_kernel(kKvuKernel);
  auto g = make_simple_kvu_graph();
  auto attrs = kvu_attrs(g->npu);
  KvuKernelRunner runner(Engine::instance(), g->npu, attrs.get());
  auto outs = make_host_buffers(runner.get_output_tensors());
  const auto out_ptrs = brelan::ai::vector_unique_ptr_get(outs);
  // A value the kernel does not produce here, so any copy into the caller's buffer after the
  // failure would be seen.
  put_bytes(out_ptrs[0], Bytes(64, 9));
  const auto in_ptrs = runner.get_inputs();

  dorv::testing::inject_failure(dorv::testing::fault::run_start, "no device time");
  // Outside the try on purpose: the start failure must not come out of this call but out of the
  // wait for the job.
  const auto job = runner.execute_async(in_ptrs, out_ptrs);
  try {
    runner.wait(job.first, 0);
    FAIL() << "the failed run was reported as success";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "KVU run failed: (Exception type: dorv::error), layer name:[kvu], no device time");
  }
  // The caller's bytes are untouched, so the phase that copies results out was skipped.
  EXPECT_EQ(bytes_of(out_ptrs[0]), Bytes(64, 9));

  // A wait that ends in another state fails too.
  dorv::testing::set_wait_status(dorv::run::state::timeout);
  EXPECT_THROW(runner.run(in_ptrs, out_ptrs), std::runtime_error);
  // The next run works again, on what the timed-out run left on the device.
  runner.run(in_ptrs, out_ptrs);
  // The first run never started and left zeros; the timed-out run did execute and made them 1,
  // though its result was not delivered; this run makes them 2. It also shows that each injected
  // fault is used up by one run.
  EXPECT_EQ(bytes_of(out_ptrs[0]), Bytes(64, 2));
}

// A run whose start fails stops the process with `expected`.
void failed_start_stops_the_process(KvuRunTest& test, const std::string& expected) {
  // The threadsafe style starts the test again in a new process instead of just forking, which
  // matters when the runner may have threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto g = make_simple_kvu_graph();
  KvuKernelRunner& runner = test.runner_for(g->npu);
  // The variable is removed and the fault injected inside the statement, so both happen in the
  // child process and the parent's environment and device stay as they were. `expected` is a
  // regular expression, hence the escaped brackets in the callers.
  EXPECT_DEATH(
      {
        unsetenv("ZOLT_DISABLE_ML_DEBUG_HANG");
        dorv::testing::inject_failure(dorv::testing::fault::run_start, "stuck");
        runner.run(runner.get_inputs(), runner.get_outputs());
      },
      expected);
}

TEST_F(KvuRunTest, ModeZeroWithTheHangOnStopsTheProcess) {
  failed_start_stops_the_process(*this, "KVU timeout: \\(Exception type: dorv::error\\), Timeout layer name:\\[kvu\\], stuck");
}

class EnvKvuInvalidDebugMode : public KvuRunTest {};

TEST_F(EnvKvuInvalidDebugMode, AFailedRunStopsTheProcess) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_invalid_debug_mode");
  // The setting is checked first because with another mode the process would stop too, but with
  // another message.
  ASSERT_EQ(GraphEngine::ENABLE_ML_DEBUG, 5);
  failed_start_stops_the_process(*this, "Invalid ML DEBUG MODE: 5");
}

class EnvKvuDryRun : public KvuRunTest {};

TEST_F(EnvKvuDryRun, TheDeviceIsSkippedButNotTheOtherPhases) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_dry_run");
  ASSERT_NE(GraphEngine::ZOLT_DORV_CU_DRY_RUN, 0);
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 0}}, {{"out", {1, 4, 4, 4}, 3, 0}});
  KvuKernelRunner& runner = runner_for(g->npu);
  auto outs = make_host_buffers(runner.get_output_tensors());
  const auto out_ptrs = brelan::ai::vector_unique_ptr_get(outs);
  dorv::testing::clear_calls();
  runner.run(runner.get_inputs(), out_ptrs);
  // Building a runlist must not reach the device either, so it is called before the records are
  // checked.
  runner.build_runlist(nullptr, nullptr, 0);
  EXPECT_TRUE(dorv::testing::calls("run", "").empty());
  EXPECT_TRUE(dorv::testing::calls("runlist", "").empty());
  // The data phases still run: the input to the device, output_ from it before the run, and
  // output_ again after it.
  EXPECT_EQ(dorv::testing::calls("bo", "sync").size(), 3u);
}

// ---- intermediate memory

void level_one_allocates_per_run(KvuRunTest& test) {
  // The emulated kernel notes here the intermediate address it finds in each packet, to be
  // compared with the addresses really allocated.
  std::vector<std::uint64_t> seen;
  register_packet_copy_kernel(kKvuKernel, &seen);
  auto g = make_simple_kvu_graph();
  // Source and target are both offset 0; the last argument makes the packet carry an intermediate
  // address as well.
  set_control_packet(g->npu, CopyPacket::make(0, 0, 64, true).bytes());
  auto attrs = test.kvu_attrs(g->npu);
  attrs->set_attr("mem_reduce", 1);
  KvuKernelRunner runner(nullptr, g->npu, attrs.get());
  KvuKernelRunnerPeer peer{runner};
  // At level one no intermediate buffer exists after construction; each run makes one and drops
  // it, so the list is empty again after every pass.
  EXPECT_TRUE(peer.intermediate().empty());
  LogCapture log;
  std::vector<std::uint64_t> made;
  for (int i = 0; i < 2; ++i) {
    dorv::testing::clear_calls();
    runner.run(runner.get_inputs(), runner.get_outputs());
    EXPECT_TRUE(peer.intermediate().empty());
    for (const auto& c : dorv::testing::calls("bo", "create")) {
      // The allocation is recognised by its size alone; the count of 2 asserted below confirms
      // that exactly one creation matches in each run.
      if (c.size == static_cast<std::uint64_t>(peer.intermediate_size())) made.push_back(c.address);
    }
  }
  ASSERT_EQ(made.size(), 2u);
  // The two addresses must differ for the next check to mean something: had the second run reused
  // the first address, a packet that was not patched again would still look right.
  EXPECT_NE(made[0], made[1]);
  EXPECT_EQ(seen, made);
  // The same body serves the normal and the debug test; the log lines are expected only when the
  // setting is on.
  if (GraphEngine::DEBUG_GRAPH_RUNNER) {
    const auto lines = log.info();
    for (const char* label : {"before swap intermediate: ", "after swap intermediate: "}) {
      // One line before and one after the release in each of the two runs.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), label), 2) << label;
    }
    // Matches the start of the line, since what follows depends on the memory in use.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("(Working Set): ", 0) == 0; }),
              lines.end());
  }
}

TEST_F(KvuRunTest, LevelOneAllocatesPerRunAndEachPacketCarriesItsAddress) { level_one_allocates_per_run(*this); }

class EnvKvuRunDebug : public KvuRunTest {};

TEST_F(EnvKvuRunDebug, LevelOneReportsMemoryAroundEachRelease) {
  // Repeats the level-one test with logging on, so the reports are checked together with the
  // buffer handling they surround.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_run_debug");
  ASSERT_NE(GraphEngine::DEBUG_GRAPH_RUNNER, 0);
  level_one_allocates_per_run(*this);
}

class EnvKvuRunTrace : public KvuRunTest {};

TEST_F(EnvKvuRunTrace, ARunEmitsItsEventsWithTheirAccountedSizes) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_run_trace");
  namespace trace = brelan::ai::trace;
  ASSERT_TRUE(trace::is_enabled());
  auto g = make_simple_kvu_graph();
  KvuKernelRunner& runner = runner_for(g->npu);
  trace::ringbuf* ring = trace::TraceManager::instance().ring_buffer();
  // Building the runner may already have left events in the ring, so the count and the byte total
  // are noted first and just the difference is checked.
  const std::size_t events = ring->event_count();
  const std::size_t bytes = ring->accounted_bytes();
  runner.run(runner.get_inputs(), runner.get_outputs());
  std::vector<trace::Record> added = ring->fields();
  // Drops the records from before the run, which relies on the ring still holding them at its
  // front.
  added.erase(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(events));
  std::vector<std::string> kinds;
  // Records with an event_state are labelled by it, the others by their subgraph, so one list of
  // strings shows both kinds and their order.
  for (const auto& record : added) kinds.push_back(record.at("classname") + ":" +
                                                   (record.count("event_state") ? record.at("event_state")
                                                                                : record.at("subgraph")));
  EXPECT_EQ(kinds, (std::vector<std::string>{"kvu-runner:kvu", "kvu-controller:1", "kvu-runner:kvu",
                                             "kvu-controller:1", "kvu-controller:0", "kvu-controller:0"}));
  // Two runner events of 83 bytes and four controller events of 39: 166 + 156 = 322.
  EXPECT_EQ(ring->accounted_bytes() - bytes, 2u * 83 + 4u * 39);
}

TEST_F(KvuRunTest, AFailedLevelOneAllocationLeavesNoEmptyEntry) {
  register_add_one_kernel(kKvuKernel);
  auto g = make_simple_kvu_graph();
  auto attrs = kvu_attrs(g->npu);
  attrs->set_attr("mem_reduce", 1);
  KvuKernelRunner runner(nullptr, g->npu, attrs.get());
  KvuKernelRunnerPeer peer{runner};
  // Injected after construction, so the first buffer creation it can hit is the intermediate one
  // of the run.
  dorv::testing::inject_failure(dorv::testing::fault::bo_create, "out of device memory");
  EXPECT_THROW(runner.run(runner.get_inputs(), runner.get_outputs()), dorv::error);
  // An entry left without a buffer would be taken for a usable one by the next patch, so a failed
  // allocation must leave the list as it was.
  EXPECT_TRUE(peer.intermediate().empty());
  runner.run(runner.get_inputs(), runner.get_outputs());
  // One and not two: the failed run did not get as far as the kernel.
  EXPECT_EQ(bytes_of(runner.get_outputs()[0]), Bytes(64, 1));
}

// ---- PDI partitions

struct PdiGraph {
  // `parts` points into the graph held by `g`, so the two have to be kept together.
  std::unique_ptr<KvuGraph> g;
  std::vector<tarq::Subgraph*> parts;
};

// Two chained ops in the KVU child, each a PDI partition of its own.
PdiGraph make_pdi_graph(const std::vector<std::size_t>& code_sizes) {
  PdiGraph p;
  p.g = make_chained_kvu_graph();
  tarq::Subgraph* npu = p.g->npu;
  npu->set_attr("enable_pdi", true);
  // The two operations are chained, which fixes this order: pdi_a first, then pdi_b.
  p.parts = npu->children_topological_sort();
  for (std::size_t i = 0; i < p.parts.size(); ++i) {
    p.parts[i]->set_attr("type", std::string("PDI"));
    // The name selects the kernel that runs the partition, so it must match an entry in
    // pdi_kupabin.
    p.parts[i]->set_attr("name", std::string("pdi_") + static_cast<char>('a' + i));
    // A partition beyond the given sizes gets empty code. The bytes are 2 so that copied code can
    // be told from zeros.
    p.parts[i]->set_attr("mc_code", std::vector<char>(i < code_sizes.size() ? code_sizes[i] : 0, 2));
  }
  return p;
}

std::vector<char> pdi_kupabin() {
  dorv::format::kupabin_desc desc;
  desc.kernels.push_back({kKvuKernel, 8});
  desc.kernels.push_back({"pdi_a", 8});
  desc.kernels.push_back({"pdi_b", 8});
  desc.fingerprints = {kKvuFingerprint};
  return dorv::format::write_kupabin(desc);
}

// All partitions share one instruction buffer. Each slice is rounded up to a multiple of 32768:
// 40000 bytes take 65536 and 10 bytes take 32768, so the second slice starts at 65536.
TEST_F(KvuRunTest, PdiPartitionsTakeRoundedSlicesAndRunInOrder) {
  std::vector<std::string> order;
  register_add_one_kernel("pdi_a", &order);
  register_add_one_kernel("pdi_b", &order);
  PdiGraph p = make_pdi_graph({40000, 10});
  ASSERT_EQ(p.parts.size(), 2u);
  auto attrs = kvu_attrs(p.g->npu, 0, pdi_kupabin());
  KvuKernelRunner runner(nullptr, p.g->npu, attrs.get());
  KvuKernelRunnerPeer peer{runner};
  EXPECT_EQ(peer.pdi_count(), 2);
  // Byte sizes are divided by 4 and rounded down: 40000 gives 10000 words and 10 gives 2.
  EXPECT_EQ(peer.mc_code_words(), (std::vector<std::uint32_t>{10000, 2}));
  ASSERT_EQ(peer.instruction_bos().size(), 2u);
  EXPECT_EQ(peer.instruction_bo().size(), 65536u + 32768u);
  EXPECT_EQ(peer.instruction_bos()[0].size(), 65536u);
  EXPECT_EQ(peer.instruction_bos()[1].size(), 32768u);
  EXPECT_EQ(peer.instruction_bos()[1].address(), peer.instruction_bos()[0].address() + 65536u);
  // Byte 9 is the last of the ten, so all the code is on the device although the word count covers
  // only eight bytes.
  EXPECT_EQ(dorv::testing::device_image(peer.instruction_bos()[1])[9], 2);
  dorv::testing::clear_calls();
  runner.run(runner.get_inputs(), runner.get_outputs());
  EXPECT_EQ(order, (std::vector<std::string>{"pdi_a", "pdi_b"}));
  const auto binds = dorv::testing::calls("run", "set_arg");
  std::vector<std::uint64_t> words;
  for (const auto& c : binds) {
    // Argument 6 is the word count. Its two lowest bytes are enough here: 10000 is 0x2710, stored
    // as 0x10 and 0x27.
    if (c.index == 6) words.push_back(c.bytes[0] | (c.bytes[1] << 8));
  }
  EXPECT_EQ(words, (std::vector<std::uint64_t>{10000, 2}));
}

// An empty partition is left out, which is accepted as long as another one has code; a graph where
// none is found is refused by the constructor.
TEST_F(KvuRunTest, APdiChildWithEmptyCodeAddsNoPartitionAndNoPartitionAtAllIsRefused) {
  PdiGraph p = make_pdi_graph({40000, 0});
  auto attrs = kvu_attrs(p.g->npu, 0, pdi_kupabin());
  KvuKernelRunner runner(nullptr, p.g->npu, attrs.get());
  KvuKernelRunnerPeer peer{runner};
  EXPECT_EQ(peer.pdi_count(), 1);
  EXPECT_EQ(peer.instruction_bos().size(), 1u);

  PdiGraph none = make_pdi_graph({8, 8});
  auto none_attrs = kvu_attrs(none.g->npu, 1, pdi_kupabin());
  // The children and their code remain; only the type changes, so the refusal comes from the type
  // and not from missing code.
  for (tarq::Subgraph* part : none.parts) part->set_attr("type", std::string("other"));
  try {
    KvuKernelRunner refused(nullptr, none.g->npu, none_attrs.get());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(positioned(e.what(), "Couldn't find PDI subgraph that contains mc_code ")) << e.what();
  }
}

// ---- runlists

TEST_F(KvuRunTest, BuildingAnIndexGrowsTheTableAndExecutesTheRuns) {
  register_add_one_kernel(kKvuKernel);
  auto g = make_simple_kvu_graph();
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer peer{runner};
  // Index 3 in an empty table makes four slots, of which just the last is filled.
  runner.build_runlist(nullptr, nullptr, 3);
  EXPECT_EQ(GraphEngine::runlist_slots_for_testing(peer.hw_context()), (std::vector<bool>{false, false, false, true}));
  runner.execute_runlist(3);
  // Executing a runlist does not bring the results back, so the output is synced by hand before it
  // is read.
  runner.sync_bo_from_device(&peer.output());
  EXPECT_EQ(bytes_of(runner.get_outputs()[0]), Bytes(64, 1));

  try {
    // Slot 1 lies inside the table but is empty. It is reported as out of range just like an index
    // past the end.
    runner.execute_runlist(1);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "runlist index 1 was never built");
  }
  // Index 3 is built, yet submit and wait are refused for this graph; the fast_pm graph below
  // accepts them.
  EXPECT_THROW(runner.submit_runlist(3), std::logic_error);
  EXPECT_THROW(runner.wait_runlist(3), std::logic_error);
  // Clearing removes the slots themselves, so index 3 is then past the end of the table.
  runner.clear_runlists();
  EXPECT_TRUE(GraphEngine::runlist_slots_for_testing(peer.hw_context()).empty());
  EXPECT_THROW(runner.execute_runlist(3), std::out_of_range);
}

TEST_F(KvuRunTest, RunnersOfTwoContextsKeepTheirOwnRunlists) {
  register_add_one_kernel(kKvuKernel);
  auto g0 = make_simple_kvu_graph();
  auto g1 = make_simple_kvu_graph();
  auto a0 = kvu_attrs(g0->npu, 0);
  auto a1 = kvu_attrs(g1->npu, 1);
  auto r0 = make_runner(g0->npu, a0.get());
  auto r1 = make_runner(g1->npu, a1.get());
  // Both runners use index 0. With a table shared between contexts the second build would replace
  // the first runner's entry.
  r0->build_runlist(nullptr, nullptr, 0);
  r1->build_runlist(nullptr, nullptr, 0);
  EXPECT_NO_THROW(r0->execute_runlist(0));
  EXPECT_NO_THROW(r1->execute_runlist(0));
  // Clearing one context leaves the other's; a destroyed runner takes its entries along.
  r0->clear_runlists();
  EXPECT_THROW(r0->execute_runlist(0), std::out_of_range);
  EXPECT_NO_THROW(r1->execute_runlist(0));
  // The context is copied out before the runner is destroyed, because the table is looked up by it
  // afterwards.
  const dorv::hw_context context1 = KvuKernelRunnerPeer{*r1}.hw_context();
  r1.reset();
  // Destroying a runner empties its slot but keeps the table's length, unlike clear_runlists,
  // which leaves no slots.
  EXPECT_EQ(GraphEngine::runlist_slots_for_testing(context1), std::vector<bool>{false});
}

TEST_F(KvuRunTest, FastPmBuildsTheShortFormAfterTheFirst) {
  register_add_one_kernel(kKvuKernel);
  auto g = make_simple_kvu_graph();
  // An offset in bytes. The full code is 16 words, so the short form is 16 - 16 / 4 = 12 words.
  g->npu->set_attr("fast_pm_mc_code_offset", std::uint64_t{16});
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer peer{runner};
  dorv::testing::clear_calls();
  runner.build_runlist(nullptr, nullptr, 0);
  runner.build_runlist(nullptr, nullptr, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bound;  // (instruction bo, words)
  // Argument 5 is the instruction buffer and argument 6 its word count. They are bound in that
  // order, so the latest buffer seen belongs to the next count.
  std::uint64_t instructions = 0;
  for (const auto& c : dorv::testing::calls("run", "set_arg")) {
    if (c.index == 5) instructions = c.target;
    // One byte is enough for the counts here, 16 and 12.
    if (c.index == 6) bound.push_back({instructions, c.bytes[0]});
  }
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0], std::make_pair(dorv::testing::id_of(peer.instruction_bos()[0]), std::uint64_t{16}));
  EXPECT_EQ(bound[1], std::make_pair(dorv::testing::id_of(peer.fast_pm_instruction_bos()[0]), std::uint64_t{12}));
  runner.submit_runlist(0);
  runner.wait_runlist(0);
  // Index 2 was not built, so a graph that may submit still gets the range error.
  EXPECT_THROW(runner.submit_runlist(2), std::out_of_range);
}

// ---- the fake runner

class FakeKvuTest : public KvuRunTest {
 protected:
  // The files go before the base class cleans up; removing one that no longer exists does not
  // throw.
  void TearDown() override {
    for (const auto& path : files_) std::filesystem::remove(path);
    KvuRunTest::TearDown();
  }
  std::string file_with(const Bytes& bytes) {
    // The process id keeps test processes running side by side apart, and the number of files so
    // far keeps apart those of one test.
    auto path = std::filesystem::temp_directory_path() /
                ("fake_kvu_" + std::to_string(::getpid()) + "_" + std::to_string(files_.size()) + ".bin");
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before a runner opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    files_.push_back(path);
    return path.string();
  }
  std::vector<std::filesystem::path> files_;
};

TEST_F(FakeKvuTest, OutputsComeFromTheFilesAsFarAsTheyReach) {
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 0}},
                          {{"o1", {1, 4, 4, 4}, 3, 0}, {"o2", {1, 4, 4, 4}, 3, 64}, {"o3", {1, 4, 4, 4}, 3, 128}});
  auto attrs = kvu_attrs(g->npu);
  const Bytes first = pattern(64, 5);
  // One file per output: one of full length, one of 10 bytes, and one that does not exist, which
  // is accepted at construction and in the run.
  attrs->set_attr("fake_kvu_binary_output_files",
                  std::vector<std::string>{file_with(first), file_with(Bytes(10, 7)), "/nonexistent/fake.bin"});
  KernelRunnerFactory::register_builtin_creators();
  auto runner = KernelRunnerFactory::create("FakeKvuKernelRunner", nullptr, g->npu, attrs.get());
  auto outs = make_host_buffers(runner->get_output_tensors());
  const auto out_ptrs = brelan::ai::vector_unique_ptr_get(outs);
  // The caller's buffers start at 3, so the bytes a file does not reach can be recognised
  // afterwards.
  for (auto* out : out_ptrs) put_bytes(out, Bytes(64, 3));
  dorv::testing::clear_calls();
  runner->run(runner->get_inputs(), out_ptrs);
  EXPECT_TRUE(dorv::testing::calls("run", "").empty());
  EXPECT_EQ(bytes_of(out_ptrs[0]), first);
  Bytes second(64, 3);
  // A short file replaces the first 10 bytes and leaves the other 54 as the caller had them; the
  // missing file leaves all 64.
  std::fill(second.begin(), second.begin() + 10, 7);
  EXPECT_EQ(bytes_of(out_ptrs[1]), second);
  EXPECT_EQ(bytes_of(out_ptrs[2]), Bytes(64, 3));
}

// The constructor checks that the list is there and long enough for the outputs, so a wrong setup
// shows up before any run.
TEST_F(FakeKvuTest, MissingOrTooFewFilesFailAtConstruction) {
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 0}}, {{"o1", {1, 4, 4, 4}, 3, 0}, {"o2", {1, 4, 4, 4}, 3, 64}});
  auto attrs = kvu_attrs(g->npu);
  try {
    FakeKvuKernelRunner runner(nullptr, g->npu, attrs.get());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "FakeKvuKernelRunner cannot access metadata from attrs.");
  }
  // One file for two outputs: the attribute is now present, so the error must come from the count.
  attrs->set_attr("fake_kvu_binary_output_files", std::vector<std::string>{file_with(Bytes(64, 1))});
  try {
    FakeKvuKernelRunner runner(nullptr, g->npu, attrs.get());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("needs one file per output: 1 files"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace graph_engine_test
