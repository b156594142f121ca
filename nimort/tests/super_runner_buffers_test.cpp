// Named buffers of the super subgraph runner: names, global buffers, shared-memory
// buffers, the dummy buffer and the slices kernel arguments resolve to.

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "bo_trace_recorder.h"
#include "dorv/testing.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_runner_peer.h"
#include "utils/checked_access.h"
#include "utils/hash.h"

namespace {

using nimort::NIMORuntimeConfig;
using nimort::SuperSubgraphRunner;
using nimort::testing::BoTraceRecorder;
using nimort::testing::LogCapture;
using nimort::testing::owner_of;
using nimort::testing::SuperArchive;
using nimort::testing::SuperSubgraphRunnerPeer;
using nimort::testing::TraceStep;
using KernelArg = SuperSubgraphRunner::KernelArg;
using Kind = nimort::BOTraceKind;
namespace t = nimort::testing;
namespace sr = nimort::super_runner;
constexpr auto kInfo = spdlog::level::info;

// An archive of global buffers only.
std::vector<uint8_t> globals_archive(std::vector<zav::testing::BufferDesc> buffers) {
  // There are no ops or variants, so init() has just the buffers to set up, which is enough for
  // tests of names, sizes and sharing.
  SuperArchive a;
  a.global_buffers = std::move(buffers);
  return t::build_super_archive(a);
}

class SuperRunnerBuffers : public ::testing::Test {
 protected:
  // Resets state that outlives a runner. Names such as "input#0" and "output#1" below count on the
  // numbering starting over for each test.
  t::ScopedRuntimeReset reset;
};

// ---------------------------------------------------------------- names

TEST(SuperRunnerBufferNames, KindsKeysAndTests) {
  // From 5 up the name is "ext" and the tag minus 5, so 17 gives ext12. Negative tags follow the
  // same rule: -1 gives -6, and INT_MIN gives -2147483653, which does not fit in 32 bits and so
  // needs a wider subtraction.
  const std::vector<std::pair<int32_t, std::string>> kinds = {
      {0, "input"}, {1, "output"}, {2, "scratch"}, {3, "const"},  {4, "scalar"},
      {5, "ext0"},  {6, "ext1"},   {17, "ext12"},  {-1, "ext-6"}, {INT_MIN, "ext-2147483653"}};
  for (const auto& [tag, name] : kinds) EXPECT_EQ(sr::kernel_arg_kind_name(tag), name) << tag;

  // A key counts as external if it starts with "ext", or starts with "page" and has "_ext" further
  // on. The number is not checked, so "extra" and "page_ext" pass.
  for (const char* key : {"ext", "ext0", "ext12", "extra", "page0_ext0", "page12_ext3", "pagex_ext", "page_ext"}) {
    EXPECT_TRUE(sr::is_external_bo_key(key)) << key;
  }
  // The prefix has to stand at the start: "my_ext0" and "pag_ext" contain "_ext" and still fail,
  // while "page0" has the prefix but no "_ext".
  for (const char* key : {"ex", "input", "page", "page0", "pag_ext", "my_ext0", "const", ""}) {
    EXPECT_FALSE(sr::is_external_bo_key(key)) << key;
  }
  for (const char* kind : {"input", "output", "scratch"}) EXPECT_TRUE(sr::is_shareable_kind(kind));
  // The match is exact, so a capital letter or a trailing space is enough to fail it.
  for (const char* kind : {"const", "Input", "scratch ", "ext0", "scalar"}) EXPECT_FALSE(sr::is_shareable_kind(kind));
  EXPECT_EQ(sr::shared_memory_key(0, "input"), "0:input");
  EXPECT_EQ(sr::page_ext_key(3, 0), "page3_ext0");
  // With the last argument false the slot number is left out of the key, even for slot 1.
  EXPECT_EQ(sr::page_run_key("k_attn", 1, false), "page:k_attn");
  EXPECT_EQ(sr::page_run_key("k_attn", 1, true), "page:slot1:k_attn");
}

TEST(SuperRunnerBufferNames, KernelArgumentDerivesExternalAndScalarFields) {
  // The constructor takes index, kind, offset, size, state index and step, and derives the
  // external and scalar fields from the kind's text.
  const KernelArg ext(2, "ext12", 8, 16, 1, 64);
  EXPECT_TRUE(ext.is_ext_buffer);
  EXPECT_EQ(ext.ext_buf_idx, 12u);
  EXPECT_FALSE(ext.is_scalar);
  EXPECT_EQ(ext.state_idx, 1);
  EXPECT_EQ(ext.step, 64u);
  const KernelArg scalar(0, "scalar", 0, 4, 0, 0);
  EXPECT_TRUE(scalar.is_scalar);
  EXPECT_FALSE(scalar.is_ext_buffer);
  // The kind is shorter than the "ext" prefix, and testing for the prefix must cope with that.
  // ext_buf_idx stays 0, which is also the number of "ext0", so it means something only when
  // is_ext_buffer is set.
  const KernelArg short_key(0, "ex", 0, 4, 0, 0);
  EXPECT_FALSE(short_key.is_ext_buffer);
  EXPECT_EQ(short_key.ext_buf_idx, 0u);
  // What follows "ext" is parsed as a number. An empty rest here and "ra" below both make the
  // constructor throw, although is_external_bo_key accepts the same two keys.
  t::expect_throw_text<std::invalid_argument>([] { KernelArg(0, "ext", 0, 0, 0, 0); }, "invalid stoull argument");
  t::expect_throw_text<std::invalid_argument>([] { KernelArg(0, "extra", 0, 0, 0, 0); }, "invalid stoull argument");
  // The number is above the largest 64-bit value, 18446744073709551615.
  t::expect_throw_text<std::out_of_range>([] { KernelArg(0, "ext99999999999999999999", 0, 0, 0, 0); },
                                          "stoull argument out of range");
}

// ---------------------------------------------------------------- global buffers

TEST_F(SuperRunnerBuffers, EveryKindButExternalAndConstGetsABuffer) {
  LogCapture log;
  // Five records give three buffers: the two scratch records share one name, and tag 7 is ext2 (7
  // - 5), which is skipped.
  auto runner = t::make_runner(globals_archive({t::global_buffer(t::kTagScratch, 0), t::global_buffer(t::kTagScalar, 8),
                                                t::global_buffer(t::kTagScratch, 48), t::global_buffer(7, 32),
                                                t::global_buffer(t::kTagInput, 16)}));
  runner->init();
  SuperSubgraphRunnerPeer peer(*runner);
  ASSERT_EQ(peer.bos().size(), 3u);
  EXPECT_EQ(peer.bos().at("scalar").size(), 8u);
  EXPECT_EQ(peer.bos().at("scratch").size(), 48u);  // the later record of a kind wins
  EXPECT_EQ(peer.bos().at("input").size(), 16u);
  // The archive has no const record, hence no const buffer.
  EXPECT_EQ(peer.const_bo(), nullptr);
  EXPECT_TRUE(log.has(spdlog::level::debug, "allocated scratch buffer, size=1"));  // size 0 takes one byte
  EXPECT_TRUE(log.has(spdlog::level::debug, "skip external bo allocation: ext2"));
}

TEST_F(SuperRunnerBuffers, SharedMemoryIsReusedWhileItIsLargeEnough) {
  LogCapture log;
  BoTraceRecorder trace;
  // Sharing is switched on before init(), because that is where the buffers are allocated.
  auto make = [](uint64_t size) {
    auto runner = t::make_runner(globals_archive({t::global_buffer(t::kTagInput, size)}));
    runner->set_shared_memory_enabled(true);
    runner->init();
    return runner;
  };
  // The three runners are alive together. The 80 bytes of b fit into the 100 of a; the 200 of c do
  // not.
  auto a = make(100);
  auto b = make(80);
  auto c = make(200);
  SuperSubgraphRunnerPeer pa(*a), pb(*b), pc(*c);
  const uint64_t address = pa.bos().at("input").address();
  EXPECT_EQ(pb.bos().at("input").address(), address);
  // The second runner sees the shared buffer's actual size, not the 80 bytes it asked for.
  EXPECT_EQ(pb.bos().at("input").size(), 100u);
  // Growing makes a second buffer. The first is neither moved nor resized, so the address a and b
  // hold stays valid.
  EXPECT_NE(pc.bos().at("input").address(), address);
  EXPECT_EQ(pc.bos().at("input").size(), 200u);
  EXPECT_EQ(pa.shared_bos().at("input"), pb.shared_bos().at("input"));
  // One holder, so one lock for the runs of both runners.
  EXPECT_EQ(&pa.shared_bos().at("input")->run_turn(), &pb.shared_bos().at("input")->run_turn());
  EXPECT_EQ(pa.shared_bos().at("input")->name(), "input#0");
  EXPECT_EQ(pc.shared_bos().at("input")->name(), "input#1");

  // In the trace an allocation belongs to the shared holder, while a runner's use of it is a bind
  // under the runner's own id. Both kinds of id are needed to tell the steps apart.
  const uint64_t first = owner_of(pa.shared_bos().at("input").get());
  const uint64_t second = owner_of(pc.shared_bos().at("input").get());
  // The second runner adds a bind but no allocation.
  EXPECT_EQ(trace.buffer_steps(),
            (std::vector<TraceStep>{{Kind::Allocate, first, "input#0", 100},
                                    {Kind::ExternalBind, owner_of(a.runner.get()), "input", 100},
                                    {Kind::ExternalBind, owner_of(b.runner.get()), "input", 100},
                                    {Kind::Allocate, second, "input#1", 200},
                                    {Kind::ExternalBind, owner_of(c.runner.get()), "input", 200}}));
  EXPECT_TRUE(log.has(kInfo, "[SharedMemoryBO] create shared input bo, device_id=0, size=100"));
  EXPECT_TRUE(log.has(kInfo,
                      "[SharedMemoryBO] reuse shared input bo, device_id=0, requested_size=80, "
                      "actual_size=100, device_addr=" +
                          nimort::to_hex_string(address)));
  EXPECT_TRUE(log.has(kInfo, "[SharedMemoryBO] grow shared input bo, device_id=0, old_size=100, new_size=200"));
  EXPECT_TRUE(log.has(kInfo, "[SharedMemoryBO] shared input bo, device_id=0, size=200, device_addr=" +
                                 nimort::to_hex_string(pc.bos().at("input").address())));
  EXPECT_TRUE(log.has(spdlog::level::debug, "using shared input buffer, size=80"));

  // The first two keep the 100-byte buffer: its release follows the last detach.
  const uint64_t owner_a = owner_of(a.runner.get());
  const uint64_t owner_b = owner_of(b.runner.get());
  trace.clear();
  a.reset();
  b.reset();
  // There is one free, and it follows b's release: resetting a alone must leave the memory in
  // place for b.
  EXPECT_EQ(trace.buffer_steps(), (std::vector<TraceStep>{{Kind::ExternalRelease, owner_a, "input", 0},
                                                          {Kind::ExternalRelease, owner_b, "input", 0},
                                                          {Kind::Free, first, "input#0", 0}}));
  // A later runner asking for more than the live buffer gets the next number.
  auto d = make(300);
  EXPECT_EQ(SuperSubgraphRunnerPeer(*d).shared_bos().at("input")->name(), "input#2");
}

TEST_F(SuperRunnerBuffers, SharedMemoryOffGivesEachRunnerItsOwn) {
  // One record for each shareable kind, and a scalar as the kind that is not shareable.
  const std::vector<uint8_t> bytes =
      globals_archive({t::global_buffer(t::kTagInput, 64), t::global_buffer(t::kTagOutput, 64),
                       t::global_buffer(t::kTagScratch, 64), t::global_buffer(t::kTagScalar, 8)});
  auto a = t::make_runner(bytes);
  auto b = t::make_runner(bytes);
  a->init();
  b->init();
  for (const char* kind : {"input", "output", "scratch"}) {
    EXPECT_NE(SuperSubgraphRunnerPeer(*a).bos().at(kind).address(),
              SuperSubgraphRunnerPeer(*b).bos().at(kind).address());
  }
  // With it on, only the three shareable kinds are shared.
  auto c = t::make_runner(bytes);
  auto d = t::make_runner(bytes);
  for (auto* r : {&c, &d}) {
    (*r)->set_shared_memory_enabled(true);
    (*r)->init();
  }
  SuperSubgraphRunnerPeer pc(*c), pd(*d);
  for (const char* kind : {"input", "output", "scratch"}) {
    EXPECT_EQ(pc.bos().at(kind).address(), pd.bos().at(kind).address()) << kind;
  }
  EXPECT_NE(pc.bos().at("scalar").address(), pd.bos().at("scalar").address());
  EXPECT_EQ(pc.shared_bos().size(), 3u);
  // The number counts across kinds: input took 0, so output gets 1. The buffers of a and b, made
  // with sharing off, used up no numbers.
  EXPECT_EQ(pc.shared_bos().at("output")->name(), "output#1");
}

// ---------------------------------------------------------------- the dummy buffer

TEST_F(SuperRunnerBuffers, DummyBufferOnlyGrows) {
  auto runner = t::make_runner(globals_archive({}));
  runner->init();
  BoTraceRecorder trace;
  // Drops the calls made by init(), so the creations counted below are those of the dummy buffer.
  dorv::testing::clear_calls();
  // A request for zero bytes creates nothing, and the buffer stays empty.
  runner->ensure_dummy_bo(0);
  EXPECT_EQ(SuperSubgraphRunnerPeer(*runner).dummy_bo().size(), 0u);
  // This call allocates. The repeat and the smaller request after it find 4096 bytes enough, so
  // one creation is recorded.
  runner->ensure_dummy_bo(4096);
  runner->ensure_dummy_bo(4096);
  runner->ensure_dummy_bo(100);
  const auto created = dorv::testing::calls("bo", "create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].size, 4096u);
  EXPECT_EQ(created[0].flags, 0x20000000u);
  EXPECT_EQ(created[0].group, 0u);
  runner->ensure_dummy_bo(8192);
  const uint64_t self = owner_of(runner.runner.get());
  // When growing, the old buffer is freed before the larger one is allocated, so the two are not
  // held at the same time.
  EXPECT_EQ(trace.buffer_steps(), (std::vector<TraceStep>{{Kind::Allocate, self, "dummy", 4096},
                                                          {Kind::Free, self, "dummy", 0},
                                                          {Kind::Allocate, self, "dummy", 8192}}));
  // The free that happens during growth carries the same function label as the allocations.
  for (const auto& e : trace.events()) EXPECT_EQ(e.function, "ensure_dummy_bo");
}

// ---------------------------------------------------------------- argument slices

class ArgumentSlices : public ::testing::Test {
 protected:
  // The reset comes first, so that the device and the buffers are made in the fresh state.
  void SetUp() override {
    t::reset_runtime_state();
    device = dorv::device(0);
    bos["input"] = dorv::ext::bo(device, 1024);
    bos["page2_ext0"] = dorv::ext::bo(device, 512);
  }
  void TearDown() override { t::reset_runtime_state(); }

  // Passes the fixture's maps and tables as they stand, so a test changes bases or offsets first
  // and then calls this. The result's bo points into the map bos and is valid as long as that
  // entry is.
  sr::ArgSlice slice(const KernelArg& arg, uint64_t page, uint64_t iter) const {
    return sr::get_arg_bo_and_offset(arg, page, iter, bos, bases, table, offsets);
  }

  dorv::device device;
  std::map<std::string, dorv::bo> bos;
  std::map<std::string, uint64_t> bases;
  // A stepped argument adds step x (iteration + table[i] - offsets[i]) to its own offset. With
  // state index 1 at iteration 0 that is 0 + 5 - 2 = 3 steps.
  std::vector<uint32_t> table = {0, 5};
  std::vector<uint32_t> offsets = {0, 2};
};

TEST_F(ArgumentSlices, SteppedArgumentsMoveWithTheStateTable) {
  const sr::ArgSlice moved = slice(KernelArg(0, "input", 0, 100, 1, 64), 0, 3);
  EXPECT_EQ(moved.offset, 384u);  // 64 x (3 + 5 - 2)
  EXPECT_EQ(moved.size, 100u);
  EXPECT_EQ(moved.bo, &bos.at("input"));
  // The slice ends at the buffer's end.
  EXPECT_EQ(slice(KernelArg(0, "input", 600, 1000, 1, 64), 0, 3).size, 40u);
  // Here 640 + 384 = 1024 is exactly the buffer's end. The result is an empty slice and not an
  // exception; it is the runner's binding that rejects such an offset.
  EXPECT_EQ(slice(KernelArg(0, "input", 640, 16, 1, 64), 0, 3).size, 0u);
  // State index 9 lies outside the two-entry table, which does not matter while the step is 0.
  EXPECT_EQ(slice(KernelArg(0, "input", 64, 16, 9, 0), 0, 3).offset, 64u);  // no step: no state look-up
}

TEST_F(ArgumentSlices, ExternalArgumentsUseTheirPageAndBaseOffset) {
  // A base offset is stored under the same page key as its buffer and adds to the argument's own
  // offset: 100 + 8 = 108.
  bases["page2_ext0"] = 100;
  // Page 2 and kind "ext0" make the key "page2_ext0"; a kind such as "input" is looked up without
  // a page.
  const sr::ArgSlice s = slice(KernelArg(0, "ext0", 8, 64, 0, 0), 2, 0);
  EXPECT_EQ(s.bo, &bos.at("page2_ext0"));
  EXPECT_EQ(s.offset, 108u);
  EXPECT_EQ(s.size, 64u);
  // A missing buffer is reported by a null bo and not by an exception, so a caller has to test for
  // it before using the slice.
  EXPECT_EQ(slice(KernelArg(0, "ext0", 8, 64, 0, 0), 1, 0).bo, nullptr);  // no such page
  EXPECT_EQ(slice(KernelArg(0, "scratch", 0, 64, 0, 0), 0, 0).bo, nullptr);
}

TEST_F(ArgumentSlices, AStateIndexOutsideTheTableThrows) {
  LogCapture log;
  // The table has two entries, so 2 is the first index past its end.
  for (const int index : {2, -1}) {
    const std::string text = "[SuperSubgraphRunner] Invalid state index: " + std::to_string(index);
    t::expect_throw_text<std::runtime_error>([&] { slice(KernelArg(0, "input", 0, 8, index, 64), 0, 0); }, text);
    EXPECT_TRUE(log.has(spdlog::level::err, text));
  }
  // Iteration offsets shorter than the table are a caller's error, not a read past them.
  offsets.resize(1);
  t::expect_throw_text<std::out_of_range>([&] { slice(KernelArg(0, "input", 0, 8, 1, 64), 0, 0); },
                                          "invalid vector subscript");
}

TEST_F(ArgumentSlices, OffsetsPastAnExternalBufferContinueInTheNext) {
  // Together the buffers span 64 + 64 + 32 = 160 bytes, so 159 is the last offset that still falls
  // into one.
  std::map<std::string, dorv::bo> ext = {
      {"ext0", dorv::ext::bo(device, 64)}, {"ext1", dorv::ext::bo(device, 64)}, {"ext2", dorv::ext::bo(device, 32)}};
  // The offset goes in and comes out: the search subtracts the size of each buffer it passes, 70 -
  // 64 = 6, which leaves the position inside the buffer it returns.
  uint64_t offset = 70;
  auto it = sr::find_ext_bo_for_offset(ext, "ext0", offset);
  ASSERT_NE(it, ext.end());
  EXPECT_EQ(it->first, "ext1");
  EXPECT_EQ(offset, 6u);
  offset = 150;
  EXPECT_EQ(sr::find_ext_bo_for_offset(ext, "ext0", offset)->first, "ext2");
  // Two buffers were passed: 150 - 64 - 64 = 22.
  EXPECT_EQ(offset, 22u);
  offset = 160;
  EXPECT_EQ(sr::find_ext_bo_for_offset(ext, "ext0", offset), ext.end());  // the chain runs out
  offset = 10;
  // The walk begins at the buffer named, not at ext0, and an offset that lies inside it is left
  // unchanged.
  EXPECT_EQ(sr::find_ext_bo_for_offset(ext, "ext1", offset)->first, "ext1");
  EXPECT_EQ(offset, 10u);

  // Without "ext1" the search ends without a buffer.
  std::map<std::string, dorv::bo> single = {{"ext0", dorv::ext::bo(device, 64)}};
  offset = 70;
  EXPECT_EQ(sr::find_ext_bo_for_offset(single, "ext0", offset), single.end());
  // Keys that are not "ext" and a number, and empty buffers, are left as found.
  std::map<std::string, dorv::bo> other = {{"page0_ext0", dorv::ext::bo(device, 64)}, {"ext3", dorv::bo()}};
  offset = 70;
  EXPECT_EQ(sr::find_ext_bo_for_offset(other, "page0_ext0", offset)->first, "page0_ext0");
  EXPECT_EQ(offset, 70u);
  EXPECT_EQ(sr::find_ext_bo_for_offset(other, "ext3", offset)->first, "ext3");
  // A starting key that is not in the map gives end(), unlike an empty buffer that is in it.
  EXPECT_EQ(sr::find_ext_bo_for_offset(other, "ext9", offset), other.end());
}

TEST_F(SuperRunnerBuffers, ResolveArgBoNamesABufferOrNone) {
  auto runner = t::make_runner(globals_archive({t::global_buffer(t::kTagInput, 16)}));
  runner->init();
  SuperSubgraphRunnerPeer peer(*runner);
  // The result points at the entry in the runner's own map, not at a copy.
  EXPECT_EQ(runner->resolve_arg_bo(KernelArg(0, "input", 0, 4, 0, 0)), &peer.bos().at("input"));
  // For a scalar, null is a normal answer; an external buffer that is missing is an error and
  // throws.
  EXPECT_EQ(runner->resolve_arg_bo(KernelArg(0, "scalar", 0, 4, 0, 0)), nullptr);
  t::expect_throw_text<std::out_of_range>([&] { runner->resolve_arg_bo(KernelArg(0, "ext3", 0, 4, 0, 0)); },
                                          "invalid map<K, T> key");
  EXPECT_EQ(peer.bos().count("ext3"), 0u);  // nothing was added
}

// ---------------------------------------------------------------- checked look-ups

TEST(CheckedAccess, ReferencePlatformTexts) {
  std::vector<int> v = {1, 2};
  // Returns a reference, so the assignment changes the vector itself.
  nimort::vec_at(v, 1) = 5;
  EXPECT_EQ(v[1], 5);
  const std::vector<int>& cv = v;
  EXPECT_EQ(nimort::vec_at(cv, 0), 1);
  t::expect_throw_text<std::out_of_range>([&] { nimort::vec_at(v, 2); }, "invalid vector subscript");
  // The bounds check must hold for the largest index too: adding 1 to SIZE_MAX would wrap to 0 and
  // seem to be in range.
  t::expect_throw_text<std::out_of_range>([&] { nimort::vec_at(cv, SIZE_MAX); }, "invalid vector subscript");
  std::map<std::string, int> m = {{"a", 1}};
  // The key may be a literal or a std::string, and the reference is to the existing entry.
  nimort::map_at(m, "a") = 3;
  EXPECT_EQ(m.at("a"), 3);
  const auto& cm = m;
  EXPECT_EQ(nimort::map_at(cm, std::string("a")), 3);
  // The helpers fix these texts. Those of std::vector::at and std::map::at differ between standard
  // libraries and could not be compared like this.
  t::expect_throw_text<std::out_of_range>([&] { nimort::map_at(m, "b"); }, "invalid map<K, T> key");
  t::expect_throw_text<std::out_of_range>([&] { nimort::map_at(cm, "b"); }, "invalid map<K, T> key");
  // The failed look-ups inserted no entry for "b".
  EXPECT_EQ(m.size(), 1u);
}

}  // namespace
