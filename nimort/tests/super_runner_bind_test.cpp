// Argument binding of the shared variant runtimes: the index of stepped, scalar and const
// arguments, full and dynamic-only bindings, stages, scalar values, stepped offsets, the
// walk across external buffers and the errors of each.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bo_trace_recorder.h"
#include "dorv/testing.h"
#include "expect_error.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"

namespace {

using nimort::NIMORuntimeConfig;
using nimort::testing::BoTraceRecorder;
using nimort::testing::FixtureArg;
using nimort::testing::LogCapture;
using nimort::testing::SuperArchive;
using nimort::testing::SuperSubgraphRunnerPeer;
using Kind = nimort::BOTraceKind;
namespace t = nimort::testing;
using nimort::testing::value_of;
constexpr auto kError = spdlog::level::err;
constexpr auto kDebug = spdlog::level::debug;

// Two variants over two ops:
//   op 0 "k0" (kernel "k_a"): input[0,16) idx 0, output[16,16) idx 1, const[0,8) idx 2,
//     a scalar idx 3 at offset 8 with state 0 and step 4, a scalar idx 6 at offset 40,
//     scratch[0,16) idx 4 with state 0 and step 16
//   op 1 "k1" (kernel "k_b"): ext0 at offset 70 of size 4, idx 5
//   "v" = ops 0, 1 with stage ids 0, 1; "w" = op 0
//   globals: input 64, output 64, scratch 128, ext0 64, const of 8 inline bytes
SuperArchive bind_archive() {
  // Arguments are written as tag, index, offset and size, followed by state index and step if they
  // are stepped. Other tests rely on two positions: the scratch argument is ops[0].args[5], and
  // the const buffer is the last global buffer.
  SuperArchive a;
  a.ops = {
      {"k0",
       "k_a",
       true,
       {},
       {{t::kTagInput, 0, 0, 16},
        {t::kTagOutput, 1, 16, 16},
        {t::kTagConst, 2, 0, 8},
        {t::kTagScalar, 3, 8, 8, std::string("0"), std::string("4")},
        {t::kTagScalar, 6, 40, 8},
        {t::kTagScratch, 4, 0, 16, std::string("0"), std::string("16")}}},
      {"k1", "k_b", true, {}, {{t::kTagExt0, 5, 70, 4}}},
  };
  // The stage attribute splits "v" into two stages of one op each. "w" has no stages and leaves
  // out op 1, so a test that uses it needs no external tensors.
  a.variants = {
      {"v", {0, 1}, {{0, 16}}, {{16, 16}}, {{"pq.runlist_stage_ids", std::string("0,1")}}},
      {"w", {0}, {{0, 16}}, {{16, 16}}, {}},
  };
  a.global_buffers = {t::global_buffer(t::kTagInput, 64), t::global_buffer(t::kTagOutput, 64),
                      t::global_buffer(t::kTagScratch, 128), t::global_buffer(t::kTagExt0, 64),
                      t::const_buffer(8, {t::whole_range("wts", 8)})};
  a.data = {t::inline_data("wts", t::pattern_bytes(8, 1))};
  return a;
}

// One logged argument: its index and either a buffer range or a value.
struct SetArg {
  int index;
  uint64_t address;
  uint64_t size;
  // Set for a scalar and empty for a buffer range, so a scalar of value 0 still differs from a
  // buffer.
  std::optional<uint64_t> value;
  // Compares all four fields. Comparing two vectors of these also checks the order in which the
  // arguments were set.
  bool operator==(const SetArg&) const = default;
};

// gtest prints mismatches through this. std::dec must follow the address, since std::hex stays on
// the stream and would turn the size and the value into hex too.
std::ostream& operator<<(std::ostream& out, const SetArg& a) {
  out << "{" << a.index << ", 0x" << std::hex << a.address << std::dec << ", " << a.size;
  if (a.value) out << ", value " << *a.value;
  return out << "}";
}

// Reads the recorded set_arg calls in call order. The record runs on from earlier steps, so a test
// that wants the arguments of one step calls clear_calls() just before it.
std::vector<SetArg> set_args() {
  std::vector<SetArg> out;
  for (const auto& c : dorv::testing::calls("run", "set_arg")) {
    // Value bytes in the record mark a scalar; a buffer argument has none.
    if (c.bytes.empty()) {
      out.push_back({c.index, c.address, c.size, std::nullopt});
    } else {
      // The address is fixed at 0, so an expected scalar can be written without one.
      out.push_back({c.index, 0, c.size, value_of(c.bytes)});
    }
  }
  return out;
}

// Brings a runner to the point just before setup_page_runlist, where binding starts. Expected
// arguments are worked out from the archive's numbers, with buffer addresses read back from the
// runner because they are known only after allocation.
class SuperRunnerBind : public ::testing::Test {
 protected:
  // A runner with its two 64-byte external buffers and the state table {3}, on variant
  // `key`.
  t::OwnedRunner init_runner(bool lazy, const std::string& key = "v", const SuperArchive& archive = bind_archive()) {
    NIMORuntimeConfig config;
    config.lazy_variant_runtime = lazy;
    t::OwnedRunner runner = t::make_runner(t::build_super_archive(archive), config);
    runner->init();
    // The tensors below hold raw pointers to these bytes. As members of the fixture they stay
    // valid after this method returns the runner.
    ext0.assign(64, 0);
    ext1.assign(64, 0);
    runner->setup_external_tensors(
        {nimort::Tensor{ext0.data(), {64}, "uint8"}, nimort::Tensor{ext1.data(), {64}, "uint8"}}, 0);
    // One entry, so 0 is the only valid state index.
    runner->initialize_state_table({3});
    // The key is written straight into the runner without a look-up; an unknown one shows up when
    // the arguments are bound.
    SuperSubgraphRunnerPeer(*runner).current_variant_key() = key;
    return runner;
  }
  uint64_t address(t::OwnedRunner& runner, const std::string& name) {
    return SuperSubgraphRunnerPeer(*runner).bos().at(name).address();
  }
  // The arguments of op 0 bound in full at iteration 0 with the state table {3}.
  std::vector<SetArg> op0_args(t::OwnedRunner& runner) {
    // Listed in the archive's order, so index 6 comes before 4. The input is declared with 16
    // bytes at offset 0 yet bound with the buffer's whole 64, while the output at offset 16 keeps
    // its own 16. The stepped scalar is 4 x (0 + 3) + 8 = 20, the fixed one is its offset 40, and
    // the scratch slice starts at 16 x (0 + 3) = 48.
    return {{0, address(runner, "input"), 64, std::nullopt},
            {1, address(runner, "output") + 16, 16, std::nullopt},
            {2, address(runner, "const"), 8, std::nullopt},
            {3, 0, 8, 20},
            {6, 0, 8, 40},
            {4, address(runner, "scratch") + 48, 16, std::nullopt}};
  }

  t::ScopedRuntimeReset reset;
  std::vector<uint8_t> ext0, ext1;
};

TEST_F(SuperRunnerBind, SetUpBindsEverythingAndIndexesTheDynamicAndConstArguments) {
  auto runner = init_runner(false);
  SuperSubgraphRunnerPeer peer(*runner);
  dorv::testing::clear_calls();
  LogCapture log;
  // With lazy_variant_runtime off, this call binds both ops of "v" in one pass, in spite of its
  // stage ids.
  runner->setup_page_runlist(0);
  std::vector<SetArg> expected = op0_args(runner);
  // 70 bytes into ext0 of 64 bytes lies 6 bytes into ext1.
  expected.push_back({5, address(runner, "ext1") + 6, 4, std::nullopt});
  EXPECT_EQ(set_args(), expected);
  EXPECT_TRUE(
      log.has(kDebug, "[ARG] op_idx=1, arg_idx=5, tag=ext1, offset=6, size=4, dynamic_offset=0, tensor_offset=70"))
      << log.dump();
  // The position is the iteration plus the state entry, 0 + 3, before the step and the offset are
  // applied.
  EXPECT_TRUE(log.has(kDebug, "[ARG] op_idx=0, arg_idx=3, scalar position=3"));
  EXPECT_TRUE(log.has(kDebug, "[ARG] op_idx=0, arg_idx=0, tag=input, offset=0, size=64"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Shared runtime operation: setup_page_runlist"));

  const auto& rt = peer.rtobjs().at("v").runtime;
  ASSERT_TRUE(rt.arg_bindings_ready);
  std::vector<int> dynamic, constant;
  for (const auto& b : rt.dynamic_arg_bindings) dynamic.push_back(b.arg->dorv_idx);
  for (const auto& b : rt.const_arg_bindings) constant.push_back(b.arg->dorv_idx);
  // Index 6 has no step but is listed as dynamic like the other scalar, so a later update sets it
  // again to the same 40. The input, the output and the external argument 5 are in neither list.
  EXPECT_EQ(dynamic, (std::vector<int>{3, 6, 4}));
  EXPECT_EQ(constant, (std::vector<int>{2}));
  EXPECT_EQ(rt.dynamic_arg_bindings[0].bo, nullptr);  // a scalar
  EXPECT_EQ(peer.prepared_keys().count("v"), 1u);
  // Residency is what lets a later unforced update set the dynamic arguments alone.
  EXPECT_EQ(peer.resident_variant_key(), "v");
  EXPECT_TRUE(peer.const_loaded());
}

TEST_F(SuperRunnerBind, LaterUpdatesSetTheSteppedArgumentsOnly) {
  auto runner = init_runner(false);
  SuperSubgraphRunnerPeer peer(*runner);
  runner->setup_page_runlist(0);
  // The state entry stays 3, so the position goes from 3 to 5 and the scratch offset from 48 to 16
  // x 5 = 80.
  peer.set_iter_num(2);
  dorv::testing::clear_calls();
  runner->update_dorv_runlist(false, 0);
  // 4 x (2 + 3) + 8 = 28; the fixed scalar is its offset; the scratch slice moves by 16.
  EXPECT_EQ(set_args(), (std::vector<SetArg>{
                            {3, 0, 8, 28}, {6, 0, 8, 40}, {4, address(runner, "scratch") + 80, 16, std::nullopt}}));
  // Forced: everything again.
  dorv::testing::clear_calls();
  runner->update_dorv_runlist(true, 0);
  // Six arguments of op 0 and one of op 1.
  EXPECT_EQ(set_args().size(), 7u);
}

TEST_F(SuperRunnerBind, SwitchingTheVariantBindsAllOfIt) {
  auto runner = init_runner(false);
  SuperSubgraphRunnerPeer peer(*runner);
  runner->setup_page_runlist(0);
  peer.current_variant_key() = "w";
  // Makes "w" resident in place of "v", although "v" was prepared before and stays so.
  runner->setup_page_runlist(0);
  EXPECT_EQ(peer.resident_variant_key(), "w");
  peer.current_variant_key() = "v";
  dorv::testing::clear_calls();
  // Not forced, yet all seven are set: "w" is resident at this point, and the three dynamic
  // arguments would not cover a switch.
  runner->update_dorv_runlist(false, 0);
  EXPECT_EQ(set_args().size(), 7u);
  dorv::testing::clear_calls();
  // The update before made "v" resident again, so this one is back to the dynamic three.
  runner->update_dorv_runlist(false, 0);
  EXPECT_EQ(set_args().size(), 3u);
}

TEST_F(SuperRunnerBind, StagesBindTheirOwnRunsAndOnlyTheFirstLoadsTheConstBuffer) {
  NIMORuntimeConfig config;
  auto runner = t::make_runner(t::build_super_archive(bind_archive()), config);
  runner->set_jit_load_const_bo_enabled(true);
  runner->init();
  std::vector<uint8_t> e0(64), e1(64);
  runner->setup_external_tensors({nimort::Tensor{e0.data(), {64}, "uint8"}, nimort::Tensor{e1.data(), {64}, "uint8"}},
                                 0);
  runner->initialize_state_table({3});
  SuperSubgraphRunnerPeer peer(*runner);
  peer.current_variant_key() = "v";
  dorv::testing::clear_calls();
  runner->setup_page_runlist(0);
  EXPECT_EQ(set_args(), op0_args(runner));  // stage 0 is op 0
  const auto& rt = peer.rtobjs().at("v").runtime;
  EXPECT_TRUE(rt.has_stage_groups);
  // Ready, but with an empty dynamic list: a set-up by stages records nothing for a dynamic-only
  // update.
  EXPECT_TRUE(rt.arg_bindings_ready);
  EXPECT_TRUE(rt.dynamic_arg_bindings.empty());

  // Started after the set-up, so the const load done there for stage 0 is not counted below.
  BoTraceRecorder trace;
  dorv::testing::clear_calls();
  runner->update_dorv_runlist(true, 1);
  EXPECT_EQ(set_args(), (std::vector<SetArg>{{5, address(runner, "ext1") + 6, 4, std::nullopt}}));
  // Op 1 has no const argument, and binding its stage must not load the const buffer.
  EXPECT_TRUE(trace.steps({Kind::ExternalBind}).empty());
  runner->update_dorv_runlist(true, 0);
  EXPECT_EQ(trace.steps({Kind::ExternalBind}).size(), 1u);  // just in time: the const buffer again
  // The ids 0 and 1 make two stages, so 2 is the first index past the end.
  t::expect_throw_text<std::out_of_range>([&] { runner->update_dorv_runlist(true, 2); },
                                          "shared runlist index is out of range");
}

TEST_F(SuperRunnerBind, ScalarWithoutStateTable) {
  NIMORuntimeConfig config;
  config.lazy_variant_runtime = false;
  auto runner = t::make_runner(t::build_super_archive(bind_archive()), config);
  runner->init();
  // "w" has no external argument, so the missing state table is the first thing to fail.
  SuperSubgraphRunnerPeer(*runner).current_variant_key() = "w";
  t::expect_throw_text<std::runtime_error>(
      [&] { runner->setup_page_runlist(0); },
      "[SuperSubgraphRunner] scalar kernel arg dorv_idx=3 uses state_idx=0 but the state table has 0 entries "
      "(initialize_state_table not called?)");
  // The arguments before it stay set.
  EXPECT_EQ(set_args().size(), 3u);
}

TEST_F(SuperRunnerBind, SteppedBufferWithAStateIndexOutsideTheTable) {
  SuperArchive archive = bind_archive();
  // This is the scratch argument. The scalar before it keeps state index 0, which the table {3}
  // has, so the error comes from the buffer's look-up, which has its own text.
  archive.ops[0].args[5].state_idx = "2";
  auto runner = init_runner(false, "w", archive);
  LogCapture log;
  t::expect_throw_text<std::runtime_error>([&] { runner->setup_page_runlist(0); },
                                           "[SuperSubgraphRunner] Invalid state index: 2");
  EXPECT_TRUE(log.has(kError, "[SuperSubgraphRunner] Invalid state index: 2"));
  // A negative index is reported as written rather than as a large unsigned number. The archive is
  // built into the runner, so the change needs a second one.
  archive.ops[0].args[5].state_idx = "-1";
  auto negative = init_runner(false, "w", archive);
  t::expect_throw_text<std::runtime_error>([&] { negative->setup_page_runlist(0); },
                                           "[SuperSubgraphRunner] Invalid state index: -1");
}

TEST_F(SuperRunnerBind, SteppedSliceStartingPastItsBufferFails) {
  auto runner = init_runner(false, "w");
  SuperSubgraphRunnerPeer peer(*runner);
  runner->setup_page_runlist(0);
  peer.set_iter_num(5);  // 16 x (5 + 3) = 128: the end of the scratch buffer
  dorv::testing::clear_calls();
  LogCapture log;
  // The size in the text is the buffer's 128, not the slice's 16.
  const std::string text = "sub_bo offset is out of range: scratch, offset: 128, size: 128";
  t::expect_throw_text<std::runtime_error>([&] { runner->update_dorv_runlist(false, 0); }, text);
  EXPECT_TRUE(log.has(kError, text));
  // The scalars before it were set; the scratch argument was not.
  EXPECT_EQ(set_args(), (std::vector<SetArg>{{3, 0, 8, 40}, {6, 0, 8, 40}}));
  // One step less ends exactly at the buffer's end.
  peer.set_iter_num(4);
  // The slice starts at 16 x (4 + 3) = 112 and ends at 128. An exception here would fail the test,
  // so no expectation is needed.
  runner->update_dorv_runlist(false, 0);
}

TEST_F(SuperRunnerBind, ExternalBuffersThatAreMissing) {
  struct Case {
    const char* what;
    size_t buffers;
  };
  // With no tensors ext0 itself is missing. With one, ext0 exists, but offset 70 lies past its 64
  // bytes and there is no ext1 to continue in. The message names the argument's own ext0 in both
  // cases.
  for (const Case& c : {Case{"none", 0}, Case{"only ext0", 1}}) {
    NIMORuntimeConfig config;
    config.lazy_variant_runtime = false;
    auto runner = t::make_runner(t::build_super_archive(bind_archive()), config);
    runner->init();
    std::vector<uint8_t> bytes(64);
    std::vector<nimort::Tensor> tensors;
    for (size_t i = 0; i < c.buffers; ++i) tensors.push_back(nimort::Tensor{bytes.data(), {64}, "uint8"});
    runner->setup_external_tensors(tensors, 0);
    runner->initialize_state_table({3});
    SuperSubgraphRunnerPeer(*runner).current_variant_key() = "v";
    SCOPED_TRACE(c.what);
    t::expect_throw_text<std::runtime_error>([&] { runner->setup_page_runlist(0); }, "external tensor not found: ext0");
  }
}

TEST_F(SuperRunnerBind, NoConstSourceFailsTheBinding) {
  SuperArchive archive = bind_archive();
  // Drops the const buffer. init() still succeeds; the error comes when op 0's const argument is
  // bound.
  archive.global_buffers.pop_back();
  auto runner = init_runner(false, "w", archive);
  t::expect_throw_text<std::runtime_error>([&] { runner->setup_page_runlist(0); },
                                           "[ConstBO] const source was not initialized before execution");
}

TEST_F(SuperRunnerBind, UnknownCurrentVariant) {
  auto runner = init_runner(false, "x");
  SuperSubgraphRunnerPeer peer(*runner);
  t::expect_throw_text<std::out_of_range>([&] { runner->setup_page_runlist(0); }, "invalid map<K, T> key");
  t::expect_throw_text<std::out_of_range>([&] { runner->update_dorv_runlist(false, 0); }, "invalid map<K, T> key");
  // The failed look-ups must not leave an empty runtime under the unknown key, as operator[] on a
  // map would.
  EXPECT_EQ(peer.rtobjs().count("x"), 0u);
}

}  // namespace
