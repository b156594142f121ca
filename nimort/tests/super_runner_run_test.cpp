// The run of the super subgraph runner on the emulated device: the variant the bound
// inputs select, the port copies and transforms with their partial syncs, the kernel
// arguments of first and later runs, runlist failures, the debug dumps and concurrent
// runners over shared memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bo_trace_recorder.h"
#include "brelan_test/temp_dir.h"
#include "dorv/testing.h"
#include "expect_error.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using nimort::NIMORuntimeConfig;
using nimort::Tensor;
using nimort::testing::BoTraceRecorder;
using nimort::testing::LogCapture;
using nimort::testing::ScopedEnv;
using nimort::testing::SuperArchive;
using nimort::testing::SuperSubgraphRunnerPeer;
using Kind = nimort::BOTraceKind;
namespace t = nimort::testing;
using nimort::testing::value_of;
namespace sr = nimort::super_runner;
constexpr auto kWarn = spdlog::level::warn;
constexpr auto kError = spdlog::level::err;
constexpr auto kInfo = spdlog::level::info;

// Host memory with its tensor descriptor.
struct HostTensor {
  // Members are initialised in the order declared, so `bytes` must stay ahead of `tensor`, which
  // takes its data pointer. A copy of this struct would still point into the original's bytes, so
  // pass it by reference.
  std::vector<uint8_t> bytes;
  Tensor tensor;
  HostTensor(std::vector<uint8_t> data, std::vector<uint64_t> shape, std::string dtype = "uint8")
      : bytes(std::move(data)), tensor{bytes.data(), std::move(shape), std::move(dtype)} {}
};

// An input of shape [1, n] (the legend reads dimension 1) and an output of n bytes.
HostTensor input_of(size_t n, uint8_t seed) { return HostTensor(t::pattern_bytes(n, seed), {1, n}); }
// Zero-filled, so that bytes a run did not write can be told from copied ones.
HostTensor output_of(size_t n) { return HostTensor(std::vector<uint8_t>(n, 0), {n}); }

// The index of the first call of a type and method, or the call count when there is none.
size_t first_call(const std::vector<dorv::testing::call_record>& calls, const std::string& type,
                  const std::string& method) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].type == type && calls[i].method == method) return i;
  }
  return calls.size();
}

// Positions in `calls` of the syncs of the runner's "input" and "output" buffers.
std::vector<size_t> port_syncs(const std::vector<dorv::testing::call_record>& calls, SuperSubgraphRunnerPeer& peer) {
  // A sync of part of a port buffer is logged under the address of the whole buffer and told apart
  // by its offset, so comparing these two addresses finds every variant's port syncs. at() throws
  // when init made no such buffer.
  const uint64_t input = peer.bos().at("input").address();
  const uint64_t output = peer.bos().at("output").address();
  std::vector<size_t> out;
  // The log order is kept, so these positions can be compared with those from first_call.
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.type == "bo" && c.method == "sync" && (c.address == input || c.address == output)) out.push_back(i);
  }
  return out;
}

class SuperRunnerRun : public ::testing::Test {
 protected:
  // The test transforms are registered next to the kernel because
  // PortTransformsRunOnTheWayInAndOut refers to them by name from its archive.
  SuperRunnerRun() {
    t::register_copy_kernel();
    t::register_test_transforms();
  }

  t::OwnedRunner init_runner(const SuperArchive& archive = t::copy_archive(), const NIMORuntimeConfig& config = {}) {
    t::OwnedRunner runner = t::make_runner(t::build_super_archive(archive), config);
    runner->init();
    return runner;
  }

  // Binds the tensors and runs.
  static void run_with(t::OwnedRunner& runner, HostTensor& in, HostTensor& out) {
    // A run drops the bindings it used, so both tensors are bound again before each run, even when
    // they are the same ones.
    runner->bind_input(0, in.tensor);
    runner->bind_output(0, out.tensor);
    runner->run();
  }

  t::ScopedRuntimeReset reset;
};

TEST_F(SuperRunnerRun, LegendChoosesTheVariantAndOnlyThePortsAreSynced) {
  dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  // A start value other than 0 shows that the scalar uses both the table and the run count.
  runner->initialize_state_table({3});
  HostTensor in = input_of(128, 1);
  HostTensor out = output_of(128);
  // Drops the calls made by init, so that the positions and counts below belong to the run alone.
  dorv::testing::clear_calls();
  run_with(runner, in, out);

  EXPECT_EQ(peer.current_variant_key(), "seq_128_");
  EXPECT_EQ(out.bytes, in.bytes);
  const auto calls = dorv::testing::calls();
  const std::vector<size_t> syncs = port_syncs(calls, peer);
  ASSERT_EQ(syncs.size(), 2u);
  const auto& to_device = calls[syncs[0]];
  const auto& from_device = calls[syncs[1]];
  EXPECT_EQ(to_device.address, peer.bos().at("input").address());
  EXPECT_EQ(to_device.direction, 0);
  EXPECT_EQ(to_device.size, 128u);
  EXPECT_EQ(to_device.offset, 0u);
  EXPECT_EQ(from_device.address, peer.bos().at("output").address());
  EXPECT_EQ(from_device.direction, 1);
  EXPECT_EQ(from_device.size, 128u);
  EXPECT_EQ(from_device.offset, 0u);
  // The input has to reach the device before the kernel is started, or the kernel would read what
  // the port held before.
  EXPECT_LT(syncs[0], first_call(calls, "runlist", "execute"));
  // first_call gives the call count when no wait is logged, and no sync position reaches that, so
  // this also proves that a wait took place.
  EXPECT_LT(first_call(calls, "runlist", "wait"), syncs[1]);

  // The first run binds every argument; the scalar is 4 x (0 + 3) + 8.
  const auto first_args = dorv::testing::calls("run", "set_arg");
  ASSERT_EQ(first_args.size(), 4u);
  EXPECT_EQ(value_of(first_args[3].bytes), 20u);
  EXPECT_TRUE(peer.bound_inputs().empty());
  EXPECT_TRUE(peer.bound_outputs().empty());
  EXPECT_EQ(peer.iter_num(), 1);

  // A second run of the variant sets its stepped argument only.
  HostTensor in2 = input_of(128, 9);
  dorv::testing::clear_calls();
  run_with(runner, in2, out);
  EXPECT_EQ(out.bytes, in2.bytes);
  const auto second_args = dorv::testing::calls("run", "set_arg");
  // The buffer arguments 0 to 2 keep their binding: they name the runner's own port buffers, and a
  // new host tensor is only copied into those.
  ASSERT_EQ(second_args.size(), 1u);
  EXPECT_EQ(second_args[0].index, 3);
  EXPECT_EQ(value_of(second_args[0].bytes), 24u);  // 4 x (1 + 3) + 8
  EXPECT_EQ(peer.iter_num(), 2);
}

TEST_F(SuperRunnerRun, ShorterInputTakesTheOtherVariantAtItsPortOffsets) {
  dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  // Dimension 1 is 64, so the legend builds the key "seq_64_". No state table is set in this test,
  // and the run must work without one.
  HostTensor in = input_of(64, 5);
  HostTensor out = output_of(64);
  dorv::testing::clear_calls();
  run_with(runner, in, out);
  EXPECT_EQ(peer.current_variant_key(), "seq_64_");
  EXPECT_EQ(out.bytes, in.bytes);
  const auto calls = dorv::testing::calls();
  std::vector<std::pair<uint64_t, uint64_t>> synced;  // offset, size
  for (const size_t i : port_syncs(calls, peer)) synced.emplace_back(calls[i].offset, calls[i].size);
  // The input port of "seq_64_" starts 128 bytes into the shared input buffer, and its output port
  // 64 bytes into the output buffer. Each sync covers just the 64 bytes of its port, not the whole
  // buffer.
  EXPECT_EQ(synced, (std::vector<std::pair<uint64_t, uint64_t>>{{128, 64}, {64, 64}}));
}

TEST_F(SuperRunnerRun, JitConstArgumentsAreSetOnEveryRun) {
  auto runner = t::make_runner(t::build_super_archive(t::copy_archive()));
  // Has to be set before init, which is why this test does not use init_runner: that helper
  // initialises at once.
  runner->set_jit_load_const_bo_enabled(true);
  runner->init();
  runner->initialize_state_table({0});
  HostTensor in = input_of(128, 1);
  HostTensor out = output_of(128);
  run_with(runner, in, out);
  dorv::testing::clear_calls();
  run_with(runner, in, out);
  // The indices are collected in call order, so the comparison checks the order of setting as well
  // as the set of arguments.
  std::vector<int> indices;
  for (const auto& c : dorv::testing::calls("run", "set_arg")) indices.push_back(c.index);
  EXPECT_EQ(indices, (std::vector<int>{3, 2}));  // the stepped argument, then the const one
}

TEST_F(SuperRunnerRun, NewStateTableRebindsTheSteppedArguments) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  runner->initialize_state_table({3});
  HostTensor in = input_of(128, 1);
  HostTensor out = output_of(128);
  run_with(runner, in, out);
  // Two runs bring the count to 2. If the new table did not set it back to 0, the scalar below
  // would be 4 x (2 + 5) + 8 = 36 instead of 28.
  run_with(runner, in, out);
  runner->initialize_state_table({5});
  EXPECT_EQ(peer.iter_num(), 0);
  LogCapture log;
  dorv::testing::clear_calls();
  run_with(runner, in, out);
  EXPECT_TRUE(log.has(kInfo, "got new state_table, need set synamic args again")) << log.dump();
  EXPECT_TRUE(log.has(kInfo, "runlist setup already, do nothing"));
  const auto args = dorv::testing::calls("run", "set_arg");
  // The buffers stay bound and the runlist stays built; the new table costs a single argument.
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(value_of(args[0].bytes), 28u);  // 4 x (0 + 5) + 8
  // The run consumes the flag, so the run after it takes the ordinary path again.
  EXPECT_FALSE(peer.state_table_changed());
}

TEST_F(SuperRunnerRun, LargerAndSmallerBoundTensors) {
  SuperArchive archive = t::copy_archive();
  // The shapes {200} and {10} below have no dimension 1 for the legend to read. With a single
  // variant its key is taken without looking at the legend, so they are accepted.
  archive.variants.resize(1);  // one variant: the shapes choose nothing
  auto runner = init_runner(archive);
  runner->initialize_state_table({0});
  // Larger than the port: only the port's bytes are copied, in and out.
  HostTensor big(t::pattern_bytes(200, 2), {200});
  HostTensor wide = output_of(200);
  // The ports hold 128 bytes, so the last 72 bytes of `wide` keep their zeros.
  run_with(runner, big, wide);
  EXPECT_TRUE(std::equal(big.bytes.begin(), big.bytes.begin() + 128, wide.bytes.begin()));
  EXPECT_TRUE(std::all_of(wide.bytes.begin() + 128, wide.bytes.end(), [](uint8_t b) { return b == 0; }));
  // Smaller: the rest of the port keeps what it held.
  HostTensor small(t::pattern_bytes(10, 77), {10});
  HostTensor out = output_of(128);
  // The runner does not clear the port. The output is 10 bytes of `small` followed by the 118
  // bytes that the run before left at positions 10 to 127.
  run_with(runner, small, out);
  EXPECT_TRUE(std::equal(small.bytes.begin(), small.bytes.end(), out.bytes.begin()));
  EXPECT_TRUE(std::equal(big.bytes.begin() + 10, big.bytes.begin() + 128, out.bytes.begin() + 10));
}

TEST_F(SuperRunnerRun, LegendEntries) {
  using Entry = nimort::SuperSubgraphRunner::DynShapeLegendEntry;
  // Five pieces give three entries: the empty piece between the two semicolons and "bad:1", which
  // has too few fields, are skipped without an error.
  const auto legend = sr::parse_dynshape_legend("seq:0:1;;bad:1;past:2:0;x:1:2:3");
  ASSERT_EQ(legend.size(), 3u);
  const auto fields = [](const Entry& e) { return std::tuple(e.name, e.input_idx, e.shape_idx); };
  EXPECT_EQ(fields(legend[0]), std::tuple(std::string("seq"), 0ull, 1ull));
  EXPECT_EQ(fields(legend[1]), std::tuple(std::string("past"), 2ull, 0ull));
  EXPECT_EQ(fields(legend[2]), std::tuple(std::string("x"), 1ull, 2ull));  // "2:3" reads as 2
  EXPECT_TRUE(sr::parse_dynshape_legend("").empty());
  // A full entry whose number cannot be read throws, unlike an entry that is too short. The second
  // case has 20 digits and is larger than 64 bits can hold.
  t::expect_throw_text<std::invalid_argument>([] { sr::parse_dynshape_legend("seq:a:1"); }, "invalid stoull argument");
  t::expect_throw_text<std::out_of_range>([] { sr::parse_dynshape_legend("seq:0:99999999999999999999"); },
                                          "stoull argument out of range");
}

TEST_F(SuperRunnerRun, DynamicShapeKeys) {
  using Entry = nimort::SuperSubgraphRunner::DynShapeLegendEntry;
  std::map<std::string, nimort::SuperSubgraphRunner::DORVRuntimeObj> two;
  // Indexing creates an empty runtime object just to have the key. The map is sorted, so "a_first"
  // is the first variant and therefore the default.
  two["a_first"];
  two["seq_128_"];
  std::map<std::string, nimort::SuperSubgraphRunner::DORVRuntimeObj> one;
  one["only"];
  const Tensor t128{nullptr, {1, 128}, "uint8"};
  const Tensor t64{nullptr, {64}, "uint8"};
  // The braces give the shape index first, then the input index, then the name, the reverse of the
  // legend text: {1, 0, "seq"} stands for "seq:0:1". Swapped numbers would still compile.
  const std::vector<Entry> seq = {{1, 0, "seq"}};
  const std::vector<Entry> seq_past = {{1, 0, "seq"}, {0, 2, "past"}};
  struct Case {
    const char* what;
    const std::map<std::string, nimort::SuperSubgraphRunner::DORVRuntimeObj>* variants;
    std::vector<Entry> legend;
    std::map<uint64_t, Tensor> inputs;
    std::string key;
    size_t warnings;
  };
  // Bad entries are left out with one warning each, and the first variant is returned when nothing
  // remains. With shape index 2 on [1, 128], "seq" is dropped while "n" reads dimension 0, which
  // gives "n_1_". That key and "seq_128_past_64_" are not in the map and are returned all the
  // same, since looking the key up is left to the caller.
  const std::vector<Case> cases = {
      {"one variant", &one, seq, {{0, t128}}, "only", 0},
      {"no legend", &two, {}, {{0, t128}}, "a_first", 0},
      {"one entry", &two, seq, {{0, t128}}, "seq_128_", 0},
      {"two entries, inputs placed by index", &two, seq_past, {{0, t128}, {2, t64}}, "seq_128_past_64_", 0},
      {"input index past the bound ones", &two, {{1, 3, "seq"}}, {{0, t128}}, "a_first", 1},
      {"an unbound index has no dimensions", &two, {{0, 1, "seq"}}, {{0, t128}, {2, t64}}, "a_first", 1},
      {"shape index past the dimensions", &two, {{2, 0, "seq"}, {0, 0, "n"}}, {{0, t128}}, "n_1_", 1},
      {"nothing bound", &two, seq, {}, "a_first", 1},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(sr::build_dynamic_shape_run_key(*c.variants, c.legend, c.inputs), c.key) << c.what;
    EXPECT_EQ(log.count_prefix(kWarn, "[SuperSubgraphRunner] Invalid dynamic shape index (input_idx="), c.warnings)
        << c.what << "\n"
        << log.dump();
  }
  LogCapture log;
  // The table counts the warnings by prefix; this repeats one case to check that the two indices
  // stand in the right places.
  sr::build_dynamic_shape_run_key(two, {{1, 3, "seq"}}, {{0, t128}});
  EXPECT_TRUE(log.has(kWarn, "[SuperSubgraphRunner] Invalid dynamic shape index (input_idx=3, shape_idx=1)"));
}

TEST_F(SuperRunnerRun, UnknownKeyFallsBackToTheFirstVariant) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  runner->initialize_state_table({0});
  LogCapture log;
  // The 32 in dimension 1 matches neither variant, so the key that is built has to be replaced.
  HostTensor in(t::pattern_bytes(32, 4), {1, 32});
  HostTensor out = output_of(128);
  run_with(runner, in, out);
  EXPECT_TRUE(log.has(kWarn, "dynshape key 'seq_32_' not found, using default 'seq_128_'")) << log.dump();
  // This line reports the key built from the shapes, while the key kept by the runner, checked
  // next, is the one after the fallback.
  EXPECT_TRUE(log.has(kInfo, "update_current_variant_key: current_variant_key=seq_32_"));
  EXPECT_EQ(peer.current_variant_key(), "seq_128_");
  // Just the 32 bound bytes are compared, as the rest of the 128-byte port was not written by this
  // input.
  EXPECT_TRUE(std::equal(in.bytes.begin(), in.bytes.end(), out.bytes.begin()));
}

TEST_F(SuperRunnerRun, BoundIndexPastThePortsIsRefused) {
  // Variant "seq_128_" has two output ports, "seq_64_" one.
  SuperArchive a = t::copy_archive();
  // Two output ports here against one in the other variant make the limit at binding differ from
  // the limit at running.
  a.variants[0].outputs = {{0, 64}, {64, 64}};
  auto runner = init_runner(a);
  SuperSubgraphRunnerPeer peer(*runner);
  runner->initialize_state_table({0});
  HostTensor in = input_of(64, 1);
  HostTensor out = output_of(64);
  // No variant has the port: refused at once, and nothing is kept.
  t::expect_throw_text<std::out_of_range>([&] { runner->bind_input(1, in.tensor); },
                                          "SuperSubgraphRunner::bind_input - index 1 out of range. Expected 0 to 0");
  // The bound is the largest port count over the variants, so output 1 is allowed here although
  // "seq_64_" has no such port.
  t::expect_throw_text<std::out_of_range>([&] { runner->bind_output(2, out.tensor); },
                                          "SuperSubgraphRunner::bind_output - index 2 out of range. Expected 0 to 1");
  EXPECT_EQ(peer.threads_with_bindings(), 0u);

  // A port of another variant: the run that selects this one refuses before any copy and
  // forgets the bindings.
  runner->bind_input(0, in.tensor);
  // Accepted, because the variant is not known until run() reads the shapes. The 64-byte input
  // then selects "seq_64_", which has port 0 alone.
  runner->bind_output(1, out.tensor);
  dorv::testing::clear_calls();
  LogCapture log;
  const std::string text = "[SuperSubgraphRunner] output index 1 is out of range (ports: 1)";
  t::expect_throw_text<std::runtime_error>([&] { runner->run(); }, text);
  EXPECT_TRUE(log.has(kError, text));
  // Output ports are checked before the inputs are copied, so a refused run leaves the device
  // buffers as they were.
  EXPECT_TRUE(dorv::testing::calls("bo", "sync").empty());
  EXPECT_TRUE(dorv::testing::calls("runlist", "execute").empty());
  EXPECT_EQ(peer.threads_with_bindings(), 0u);
  // A refused run is not counted, so the next one still gets the scalar of the first run.
  EXPECT_EQ(peer.iter_num(), 0);
  // The runner is not poisoned: correct bindings run.
  runner->bind_input(0, in.tensor);
  runner->bind_output(0, out.tensor);
  runner->run();
  EXPECT_EQ(out.bytes, in.bytes);
}

TEST_F(SuperRunnerRun, NoBoundInputFailsUnlessTheVariantHasNoInputPorts) {
  {
    auto runner = init_runner();
    HostTensor out = output_of(128);
    // An output alone does not make a run possible while the selected variant has an input port.
    runner->bind_output(0, out.tensor);
    t::expect_throw_text<std::runtime_error>([&] { runner->run(); }, "run: no inputs");
  }
  // One variant copying its const bytes to its one output port.
  SuperArchive a;
  a.ops = {{"fill", "emu.copy", true, {}, {{t::kTagConst, 0, 0, 16}, {t::kTagOutput, 1, 0, 16}}}};
  // The empty list is the variant's input ports. With none to fill, run() has to accept that
  // nothing is bound as an input.
  a.variants = {{"fill", {0}, {}, {{0, 16}}, {}}};
  a.global_buffers = {t::global_buffer(t::kTagOutput, 16), t::const_buffer(16, {t::whole_range("wts", 16)})};
  a.data = {t::inline_data("wts", t::pattern_bytes(16, 6))};
  auto runner = init_runner(a);
  HostTensor out = output_of(16);
  runner->bind_output(0, out.tensor);
  runner->run();
  // These are the inline bytes of "wts", so the const data reached the device without any input
  // being copied.
  EXPECT_EQ(out.bytes, t::pattern_bytes(16, 6));
}

TEST_F(SuperRunnerRun, AnArchiveWithoutVariantsCannotRun) {
  SuperArchive a;
  a.global_buffers = {t::global_buffer(t::kTagInput, 16)};
  auto runner = init_runner(a);
  HostTensor in = input_of(16, 0);
  // With no variant the port count is 0, and the text prints the last index as 0 - 1 = -1. It has
  // to be computed as a signed number, or it would print a huge one.
  t::expect_throw_text<std::out_of_range>([&] { runner->bind_input(0, in.tensor); },
                                          "SuperSubgraphRunner::bind_input - index 0 out of range. Expected 0 to -1");
  // Nothing is bound at this point either, so the message also shows that the missing variant is
  // reported before the missing inputs.
  t::expect_throw_text<std::runtime_error>([&] { runner->run(); }, "[SuperSubgraphRunner] the archive has no variant");
}

TEST_F(SuperRunnerRun, FailingRunlistForgetsTheBindingsAndKeepsTheRunCount) {
  // `arrange` sets up one failure and `text` is the part of the message that must appear both in
  // the exception and in the log. A wait status set here has to last for one failing run, since
  // the good run later in the same round does not set it back.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"timeout", [] { dorv::testing::set_wait_status(dorv::run::state::timeout); },
       "runlist[0] ended in state timeout"},
      {"error", [] { dorv::testing::set_wait_status(dorv::run::state::error); }, "runlist[0] ended in state error"},
      {"aborted", [] { dorv::testing::set_wait_status(dorv::run::state::aborted); },
       "runlist[0] ended in state aborted"},
      {"kernel failure",
       [] {
         // Replaces the copy kernel under the same name, so the real one has to be registered
         // again before a run can succeed.
         dorv::testing::register_kernel("emu.copy",
                                        [](dorv::testing::kernel_call&) { throw std::runtime_error("broken"); });
       },
       "kernel 'emu.copy' failed: broken"},
  };
  for (const Case& c : cases) {
    t::register_copy_kernel();
    auto runner = init_runner();
    SuperSubgraphRunnerPeer peer(*runner);
    runner->initialize_state_table({0});
    HostTensor in = input_of(128, 3);
    HostTensor out = output_of(128);
    runner->bind_input(0, in.tensor);
    runner->bind_output(0, out.tensor);
    // The fault is arranged after init and binding, so only the run itself can meet it.
    c.arrange();
    LogCapture log;
    const std::string thrown = t::thrown_text([&] { runner->run(); });
    EXPECT_NE(thrown.find(c.text), std::string::npos) << c.what << ": " << thrown;
    EXPECT_EQ(log.count(kError, "runlist[0] execute failed: "), 1u) << c.what << "\n" << log.dump();
    EXPECT_TRUE(log.contains(c.text)) << c.what;
    EXPECT_EQ(peer.iter_num(), 0) << c.what;
    EXPECT_EQ(peer.threads_with_bindings(), 0u) << c.what;
    // Nothing is copied back to the host after a failure, so the caller's buffer keeps its zeros.
    EXPECT_EQ(out.bytes, std::vector<uint8_t>(128, 0)) << c.what;
    // The next run binds again and succeeds.
    t::register_copy_kernel();
    // Running without binding again shows that the failed run gave up its bindings; it must not
    // reuse pointers the caller may have freed since.
    t::expect_throw_text<std::runtime_error>([&] { runner->run(); }, "run: no inputs");
    runner->bind_input(0, in.tensor);
    runner->bind_output(0, out.tensor);
    runner->run();
    EXPECT_EQ(out.bytes, in.bytes) << c.what;
    // Of three calls to run() just the last one succeeded, so the count is 1 and not 3.
    EXPECT_EQ(peer.iter_num(), 1) << c.what;
  }
}

TEST_F(SuperRunnerRun, PortTransformsRunOnTheWayInAndOut) {
  SuperArchive a = t::copy_archive();
  zav::testing::PortDesc port;
  port.transform = "test.add1";
  port.npu_tensor = zav::testing::TensorDesc{};
  port.npu_tensor->type = 9;  // uint8
  port.npu_tensor->shape = std::vector<uint32_t>{128};
  // The same port description serves both sides: the input gains 1 on its way to the device and
  // the output gains 1 on its way back. The variant's attributes below are set for both directions
  // too.
  a.ops[0].inputs = {port};
  a.ops[0].outputs = {port};
  a.variants[0].attributes = {{"input_transform", std::string("0:0:0")}, {"output_transform", std::string("0:0:0")}};
  auto runner = init_runner(a);
  runner->initialize_state_table({0});
  HostTensor in = input_of(128, 11);
  HostTensor out = output_of(128);
  run_with(runner, in, out);
  // The cast makes the expected value wrap as a byte does, so 254 becomes 0 and 255 becomes 1.
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(out.bytes[i], static_cast<uint8_t>(in.bytes[i] + 2)) << i;

  // A transform that reports failure fails the run.
  a.ops[0].inputs[0].transform = "test.fail";
  auto failing = init_runner(a);
  failing->initialize_state_table({0});
  // No output is bound, because the failure comes while the inputs are prepared.
  failing->bind_input(0, in.tensor);
  t::expect_throw_text<std::runtime_error>([&] { failing->run(); },
                                           "[SuperSubgraphRunner] transform of input 0 failed");
}

TEST_F(SuperRunnerRun, BoundTensorWithoutDataFails) {
  auto runner = init_runner();
  runner->initialize_state_table({0});
  // Binding accepts a null pointer; the check is made in run(). The shape is still valid, so the
  // variant is selected and the missing data is the reason for the failure.
  runner->bind_input(0, Tensor{nullptr, {1, 128}, "uint8"});
  t::expect_throw_text<std::runtime_error>([&] { runner->run(); },
                                           "[SuperSubgraphRunner] input 0 is bound without data");
}

TEST_F(SuperRunnerRun, LabelsOfALaterRun) {
  auto runner = init_runner();
  runner->initialize_state_table({0});
  HostTensor in = input_of(128, 1);
  HostTensor out = output_of(128);
  // This first run is left out of the trace: it also binds all the arguments, and the labels below
  // describe the shorter path of a later run.
  run_with(runner, in, out);
  BoTraceRecorder trace;
  ASSERT_TRUE(trace.registered());
  run_with(runner, in, out);
  std::vector<std::string> labels;
  for (const auto& e : trace.events()) {
    // Buffer events of other kinds share the trace and are passed over.
    if (e.kind != static_cast<uint32_t>(Kind::RunMark)) continue;
    labels.push_back(e.name);
    EXPECT_EQ(e.owner, 0u);
  }
  // The indentation is part of each label and shows the nesting. The order on each side matters:
  // an input is copied into the buffer before it is synced to the device, and an output is synced
  // from the device before it is copied out. The other way round would move old bytes.
  const std::vector<std::string> expected = {
      "    nimort.run [START]",
      "      nimort.run.select_variant [START]",
      "      nimort.run.select_variant [END]",
      "      nimort.run.prepare_inputs [START]",
      "        nimort.run.input[0].memcpy [START]",
      "        nimort.run.input[0].memcpy [END]",
      "        nimort.run.input[0].sync_h2d [START]",
      "        nimort.run.input[0].sync_h2d [END]",
      "      nimort.run.prepare_inputs [END]",
      "      nimort.run.setup_or_update_kernel_args [START]",
      "      nimort.run.bind_args [START]",
      "      nimort.run.bind_args [END]",
      "      nimort.run.setup_or_update_kernel_args [END]",
      "      nimort.run.execute_runlists [START]",
      "        nimort.run.runlist[0].execute_and_wait [START]",
      "        nimort.run.runlist[0].submit [START]",
      "        nimort.run.runlist[0].submit [END]",
      "        nimort.run.runlist[0].wait [START]",
      "        nimort.run.runlist[0].wait [END]",
      "        nimort.run.runlist[0].execute_and_wait [END]",
      "      nimort.run.execute_runlists [END]",
      "      nimort.run.fetch_outputs [START]",
      "        nimort.run.output[0].sync_d2h [START]",
      "        nimort.run.output[0].sync_d2h [END]",
      "        nimort.run.output[0].memcpy [START]",
      "        nimort.run.output[0].memcpy [END]",
      "      nimort.run.fetch_outputs [END]",
      "      nimort.run.cleanup [START]",
      "      nimort.run.cleanup [END]",
      "    nimort.run [END]",
  };
  EXPECT_EQ(labels, expected);
  for (const auto& e : trace.events()) {
    // The bind_args marks are left out of this check; the others must all name run() as their
    // function.
    if (e.kind == static_cast<uint32_t>(Kind::RunMark) && e.name.find("bind_args") == std::string::npos) {
      EXPECT_EQ(e.function, "run") << e.name;
    }
  }
}

TEST_F(SuperRunnerRun, DebugModeDumpsTheArgumentsAroundEachRunlist) {
  // Set before the runner is made, so that it is in place whenever the runner reads it.
  ScopedEnv dbg("RT_DBG", std::string("1"));
  brelan_test::TempDir dir{"super_runner_dumps"};
  // The dump path is relative, so the working directory is moved into the temporary folder.
  // Declared after `dir`, this object is destroyed first, and the process has left the folder by
  // the time it is removed.
  t::ScopedWorkingDirectory cwd(dir.path());
  auto runner = init_runner();
  runner->initialize_state_table({0});
  HostTensor in = input_of(128, 21);
  HostTensor out = output_of(128);
  LogCapture log;
  run_with(runner, in, out);
  ASSERT_EQ(out.bytes, in.bytes);
  const auto announced = log.at(kInfo);
  // The folder name holds a time stamp that cannot be foreseen, so it is read from the line in
  // which the runner announces it.
  const auto line = std::find_if(announced.begin(), announced.end(), [](const std::string& text) {
    return text.rfind("[DUMP] Debug mode enabled, dump directory: ", 0) == 0;
  });
  ASSERT_NE(line, announced.end()) << log.dump();
  const std::string folder = line->substr(std::string("[DUMP] Debug mode enabled, dump directory: ").size());
  EXPECT_TRUE(t::has_shape(folder, "dump/########_######_###")) << folder;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(fs::path(dir.path()) / folder)) {
    files.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  // Three buffer arguments, each dumped before and after the runlist, make six files. The scalar
  // argument 3 is no buffer and has none.
  EXPECT_EQ(files, (std::vector<std::string>{"ker0000_arg0_input_post.bin", "ker0000_arg0_input_pre.bin",
                                             "ker0000_arg1_output_post.bin", "ker0000_arg1_output_pre.bin",
                                             "ker0000_arg2_const_post.bin", "ker0000_arg2_const_pre.bin"}));
  // After the runlist, argument 1 holds what the kernel copied from argument 0, which is the bound
  // input.
  EXPECT_EQ(t::read_bytes((fs::path(dir.path()) / folder / "ker0000_arg1_output_post.bin").string()), in.bytes);
  EXPECT_EQ(t::read_bytes((fs::path(dir.path()) / folder / "ker0000_arg2_const_pre.bin").string()),
            t::pattern_bytes(16, 3));
}

// Threads that bind and end without a run leave nothing behind, whichever of a thread and
// a runner ends first.
TEST_F(SuperRunnerRun, BindingsEndWithTheirThread) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  HostTensor in = input_of(128, 1);
  HostTensor out = output_of(128);
  // Many short-lived threads, one after another: no entry is kept for any of them.
  for (int i = 0; i < 300; ++i) {
    std::thread([&] {
      runner->bind_input(0, in.tensor);
      runner->bind_output(0, out.tensor);
      // Each thread is joined before the next one starts, so the count is 1 here only if all
      // earlier threads gave up their entries when they ended.
      EXPECT_EQ(peer.threads_with_bindings(), 1u);
    }).join();
  }
  EXPECT_EQ(peer.threads_with_bindings(), 0u);

  // Several at once, each ending while the others still hold theirs.
  constexpr int kThreads = 8;
  // Works as a barrier: no thread may end until all eight have bound, so each exit has to remove
  // its own entry from among the others.
  std::atomic<int> bound{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      runner->bind_input(0, in.tensor);
      ++bound;
      while (bound.load() < kThreads) std::this_thread::yield();
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(peer.threads_with_bindings(), 0u);

  // A runner that goes while a thread still holds bindings on it, beside one that stays.
  auto kept = init_runner();
  SuperSubgraphRunnerPeer kept_peer(*kept);
  std::atomic<int> step{0};
  std::thread holder([&] {
    // One thread binds on two runners. When it ends, it has to pass over the runner that is gone
    // and still release its entry on the one that stays.
    runner->bind_input(0, in.tensor);
    kept->bind_input(0, in.tensor);
    // The steps fix the order: 1 means that both bindings exist, 2 that `runner` has been
    // destroyed. The thread ends after that.
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_EQ(kept_peer.threads_with_bindings(), 1u);
  // From here on `peer` refers to a destroyed runner, so the checks that follow use kept_peer.
  runner.reset();
  step = 2;
  holder.join();
  EXPECT_EQ(kept_peer.threads_with_bindings(), 0u);

  // Threads ending while their runner goes: neither order may touch freed memory (seen
  // by the sanitizer builds).
  for (int round = 0; round < 20; ++round) {
    auto doomed = init_runner();
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> enders;
    for (int i = 0; i < 4; ++i) {
      enders.emplace_back([&] {
        doomed->bind_input(0, in.tensor);
        // The thread does not touch `doomed` after this count, so the reset below cannot collide
        // with a bind that is still going on.
        ++ready;
        while (!go.load()) std::this_thread::yield();
      });
    }
    while (ready.load() < 4) std::this_thread::yield();
    // The threads are let go just before the reset, so their exits overlap with the destructor and
    // either side may come first. Twenty rounds give both orders a chance.
    go = true;
    doomed.reset();
    for (std::thread& th : enders) th.join();
  }

  // This thread's own bindings stay for its next run.
  kept->initialize_state_table({0});
  kept->bind_input(0, in.tensor);
  kept->bind_output(0, out.tensor);
  // The ended threads took nothing but their own entries with them; the one left belongs to this
  // thread.
  EXPECT_EQ(kept_peer.threads_with_bindings(), 1u);
  kept->run();
  EXPECT_EQ(out.bytes, in.bytes);
  EXPECT_EQ(kept_peer.threads_with_bindings(), 0u);
}

TEST_F(SuperRunnerRun, RunnersSharingMemoryRunOneAtATime) {
  const std::vector<uint8_t> bytes = t::build_super_archive(t::copy_archive());
  std::vector<t::OwnedRunner> runners;
  for (int r = 0; r < 2; ++r) {
    runners.push_back(t::make_runner(bytes));
    // Has to come before init, which makes the buffers.
    runners.back()->set_shared_memory_enabled(true);
    runners.back()->init();
    runners.back()->initialize_state_table({0});
  }
  SuperSubgraphRunnerPeer a(*runners[0]);
  SuperSubgraphRunnerPeer b(*runners[1]);
  // An assertion, because with separate buffers the runners could not disturb each other and the
  // rest would prove nothing.
  ASSERT_EQ(a.bos().at("input").address(), b.bos().at("input").address());
  // A slow copy leaves the other runner time to write over the shared ports.
  dorv::testing::register_kernel("emu.copy", [](dorv::testing::kernel_call& call) {
    // The pause widens the time between copying an input in and reading the output back. Unless
    // the whole run is exclusive, the other thread will overwrite the ports within it.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto from = call.buffer(0);
    const auto to = call.buffer(1);
    std::memcpy(to.data(), from.data(), std::min(from.size(), to.size()));
  });
  // Nothing below reads the call log, and the 200 runs would otherwise add to it from two threads.
  dorv::testing::set_call_log(false);
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  const auto drive = [&](size_t r) {
    for (int i = 0; i < 100; ++i) {
      // Runner 0 uses the seeds 0 to 99 and runner 1 uses 100 to 199. All fit in a byte and none
      // repeats, so each run has a seed of its own.
      HostTensor in = input_of(128, static_cast<uint8_t>(r * 100 + i));
      HostTensor out = output_of(128);
      try {
        run_with(runners[r], in, out);
      } catch (const std::exception&) {
        // An exception that leaves a thread function ends the process, so it is counted here and
        // reported by the main thread. Skipping the comparison keeps a failed run from being
        // counted as wrong data too.
        ++failed;
        continue;
      }
      if (out.bytes != in.bytes) ++wrong;
    }
  };
  std::thread first(drive, 0);
  std::thread second(drive, 1);
  first.join();
  second.join();
  // Checked after both joins, when the counters are final. The two are kept apart so that a run
  // that throws can be told from one that returns another runner's bytes.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
