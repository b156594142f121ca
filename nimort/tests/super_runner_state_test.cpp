// The state a host hands to a super subgraph runner: the state table, external tensors
// and buffers under their keys (with their trace events), their syncs, and clearing them.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bo_trace_recorder.h"
#include "dorv/testing.h"
#include "expect_error.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_runner_peer.h"

namespace {

using nimort::Tensor;
using nimort::testing::BoTraceRecorder;
using nimort::testing::LogCapture;
using nimort::testing::owner_of;
using nimort::testing::SuperArchive;
using nimort::testing::SuperSubgraphRunnerPeer;
using nimort::testing::TraceStep;
using Kind = nimort::BOTraceKind;
namespace t = nimort::testing;
constexpr auto kDebug = spdlog::level::debug;

SuperArchive paged_archive() {
  SuperArchive a = t::sample_super_archive();
  // With this attribute on the first variant the runner files an external tensor under a page key
  // such as "page0_ext2", and its syncs look for one key per page. The unchanged sample archive
  // gives the plain key "ext2".
  a.variants[0].attributes.push_back({"pq.mha_op_indices", std::string("1")});
  return a;
}

class SuperRunnerState : public ::testing::Test {
 protected:
  // Hands back a runner that is already initialized, so its own buffers are in the table before a
  // test adds external ones. Tests that count calls or trace events therefore start recording
  // after this returns.
  t::OwnedRunner init_runner(const SuperArchive& archive = t::sample_super_archive()) {
    t::OwnedRunner runner = t::make_runner(t::build_super_archive(archive));
    runner->init();
    return runner;
  }
  // Keys come out in the iteration order of the buffer table. The clearing test compares them with
  // an alphabetical list, so it relies on that order too.
  std::vector<std::string> keys(t::OwnedRunner& runner) {
    std::vector<std::string> out;
    for (const auto& [key, bo] : SuperSubgraphRunnerPeer(*runner).bos()) out.push_back(key);
    return out;
  }

  // Declared first, so it is destroyed after the byte vectors. The runners are locals of the test
  // bodies and are gone before it as well.
  t::ScopedRuntimeReset reset;
  // The tensors point straight into these vectors, so neither may be resized or reassigned while a
  // runner holds a buffer over it. Shapes in the tests have to fit the sizes: 16 bytes for a, 32
  // for b.
  std::vector<uint8_t> a = t::pattern_bytes(16, 1), b = t::pattern_bytes(32, 2);
};

TEST_F(SuperRunnerState, StateTableRestartsTheRunCount) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  runner->initialize_state_table({1, 2});
  // Non-zero offsets and a non-zero count, so that the next call shows which of them it keeps and
  // which it resets.
  peer.iter_offsets() = {7, 8};
  peer.set_iter_num(5);
  LogCapture log;
  runner->initialize_state_table({3, 4, 5, 6});
  EXPECT_TRUE(log.has(spdlog::level::trace, "Paging mode operation: initialize_state_table size:4"));
  EXPECT_EQ(peer.state_table(), (std::vector<uint32_t>{3, 4, 5, 6}));
  // The offsets are resized to the table's length, not cleared: going from two entries to four
  // keeps 7 and 8 and fills the rest with zeros. Only the run count goes back to 0.
  EXPECT_EQ(peer.iter_offsets(), (std::vector<uint32_t>{7, 8, 0, 0}));
  EXPECT_EQ(peer.iter_num(), 0);
  EXPECT_TRUE(peer.state_table_changed());
  // Shrinking cuts from the end, so a table of one entry leaves just the 7.
  runner->initialize_state_table({9});
  EXPECT_EQ(peer.iter_offsets(), (std::vector<uint32_t>{7}));
}

TEST_F(SuperRunnerState, ExternalTensorsGetDeviceBuffersOverTheirMemory) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  LogCapture log;
  // Drops the calls recorded during init, so that the syncs counted below come from the set-up
  // alone.
  dorv::testing::clear_calls();
  // A negative starting index counts as 0, hence the keys ext0 and ext1 and the index in the log
  // line. Byte sizes come from shape and type: 4 float32 values take 16 bytes, 2 x 8 bfloat16
  // values take 32.
  runner->setup_external_tensors({Tensor{a.data(), {4}, "float32"}, Tensor{b.data(), {2, 8}, "bfloat16"}}, -3);
  ASSERT_EQ(peer.bos().count("ext0"), 1u);
  ASSERT_EQ(peer.bos().count("ext1"), 1u);
  const dorv::bo& first = peer.bos().at("ext0");
  // The same pointer as the caller's, so the buffer wraps the tensor's memory and holds no copy.
  EXPECT_EQ(first.map(), a.data());
  EXPECT_EQ(first.size(), 16u);
  EXPECT_TRUE(dorv::testing::info(first).user_memory);
  EXPECT_EQ(peer.bos().at("ext1").size(), 32u);
  const auto syncs = dorv::testing::calls("bo", "sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].address, first.address());
  EXPECT_EQ(syncs[0].size, 16u);
  // Direction 0 is towards the device and 1 is towards the host, as the sync test further down
  // shows.
  EXPECT_EQ(syncs[0].direction, 0);
  for (const char* line : {"setup 2 ext tensors, starting index: 0", "setup external bo 0, size: 16",
                           "setup external bo 1, size: 32", "setup ext tensors done"}) {
    EXPECT_TRUE(log.has(kDebug, line)) << line << "\n" << log.dump();
  }
  // A paged model keeps them as the first page's.
  auto paged = init_runner(paged_archive());
  paged->setup_external_tensors({Tensor{a.data(), {16}, "uint8"}}, 2);
  EXPECT_EQ(SuperSubgraphRunnerPeer(*paged).bos().count("page0_ext2"), 1u);
}

TEST_F(SuperRunnerState, TensorTooLargeStopsTheSetUp) {
  auto runner = init_runner();
  const std::string thrown = t::thrown_text([&] {
    // The second dimension, 2^33, does not fit in 32 bits. The vector behind it has only 32 bytes,
    // so the check has to come before anything uses that size.
    runner->setup_external_tensors({Tensor{a.data(), {16}, "uint8"}, Tensor{b.data(), {uint64_t{1} << 33}, "uint8"}},
                                   0);
  });
  EXPECT_EQ(thrown, "tensor dimension exceeds uint32_t");
  // Tensors are set up in order and a failure undoes nothing: the one before the bad entry stays
  // bound.
  EXPECT_EQ(SuperSubgraphRunnerPeer(*runner).bos().count("ext0"), 1u);
  EXPECT_EQ(SuperSubgraphRunnerPeer(*runner).bos().count("ext1"), 0u);
}

TEST_F(SuperRunnerState, ReplacedExternalBuffersAreReleasedBeforeTheNewOnesAttach) {
  auto runner = init_runner();
  const uint64_t self = owner_of(runner.runner.get());
  const dorv::device device(0);
  const dorv::bo first = dorv::ext::bo(device, 64);
  const dorv::bo second = dorv::ext::bo(device, 128);
  // Bound before the recorder exists, so the trace below holds only the events of the replacement.
  runner->setup_external_bos({first}, 4);
  BoTraceRecorder trace;
  LogCapture log;
  dorv::testing::clear_calls();
  runner->setup_external_bos({second}, 4);
  const auto steps = trace.steps({Kind::ExternalBind, Kind::ExternalRelease});
  // The order matters: the old buffer's release is traced before the new bind under the same key.
  // A release carries size 0, a bind the size of the new buffer, here 128.
  EXPECT_EQ(steps, (std::vector<TraceStep>{{Kind::ExternalRelease, self, "ext4", 0},
                                           {Kind::ExternalBind, self, "ext4", 128}}));
  EXPECT_EQ(SuperSubgraphRunnerPeer(*runner).bos().at("ext4").address(), second.address());
  EXPECT_TRUE(log.has(kDebug, "setup 1 ext bos, starting index: 4"));
  EXPECT_TRUE(log.has(kDebug, "setup ext bos done"));
  // No sync for a caller's buffer.
  EXPECT_TRUE(dorv::testing::calls("bo", "sync").empty());
}

TEST_F(SuperRunnerState, EmptyListsChangeNothing) {
  auto runner = init_runner();
  // Not an empty list: init has already added the runner's own buffers.
  const auto before = keys(runner);
  LogCapture log;
  runner->setup_external_tensors({}, 0);
  runner->setup_external_bos({}, 0);
  EXPECT_EQ(keys(runner), before);
  for (const char* line : {"setup 0 ext tensors, starting index: 0", "setup ext tensors done",
                           "setup 0 ext bos, starting index: 0", "setup ext bos done"}) {
    EXPECT_TRUE(log.has(kDebug, line)) << line;
  }
}

TEST_F(SuperRunnerState, SyncsOfAnExternalIndex) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  runner->setup_external_tensors({Tensor{a.data(), {16}, "uint8"}}, 7);
  const uint64_t address = peer.bos().at("ext7").address();
  dorv::testing::clear_calls();
  LogCapture log;
  runner->sync_external_tensor_for_host(7);
  runner->sync_external_tensor_for_device(7);
  // Without pages the same buffer stands for every page.
  peer.set_page_count(3);
  runner->sync_external_tensor_for_host(7);
  std::vector<int> directions;
  for (const auto& c : dorv::testing::calls("bo", "sync")) {
    EXPECT_EQ(c.address, address);
    EXPECT_EQ(c.size, 16u);
    EXPECT_EQ(c.offset, 0u);
    directions.push_back(c.direction);
  }
  // One host sync, one device sync, then three host syncs for a page count of 3, all on the one
  // buffer.
  EXPECT_EQ(directions, (std::vector<int>{1, 0, 1, 1, 1}));
  EXPECT_TRUE(log.has(kDebug, "synced external tensor from device: ext7"));
  EXPECT_TRUE(log.has(kDebug, "synced external tensor to device: ext7"));

  log.clear();
  // An index with no buffer is an error that is both thrown and logged with the same text.
  t::expect_throw_text<std::runtime_error>([&] { runner->sync_external_tensor_for_device(3); },
                                           "external tensor not found at ext index 3");
  EXPECT_TRUE(log.has(spdlog::level::err, "external tensor not found at ext index 3"));
}

TEST_F(SuperRunnerState, PagedSyncsVisitEveryPageThatHasTheIndex) {
  auto runner = init_runner(paged_archive());
  SuperSubgraphRunnerPeer peer(*runner);
  const dorv::device device(0);
  // Put into the table directly, with page 1 left out, to get a gap between pages.
  peer.bos()["page0_ext7"] = dorv::ext::bo(device, 16);
  peer.bos()["page2_ext7"] = dorv::ext::bo(device, 32);
  peer.set_page_count(3);
  dorv::testing::clear_calls();
  runner->sync_external_tensor_for_device(7);
  std::vector<uint64_t> synced;
  for (const auto& c : dorv::testing::calls("bo", "sync")) synced.push_back(c.address);
  // Pages are visited in ascending order and the missing page 1 is skipped without an error.
  EXPECT_EQ(synced,
            (std::vector<uint64_t>{peer.bos().at("page0_ext7").address(), peer.bos().at("page2_ext7").address()}));
  peer.bos().erase("page0_ext7");
  peer.bos().erase("page2_ext7");
  // A gap is tolerated only while at least one page has the index; with both entries erased the
  // call throws.
  t::expect_throw_text<std::runtime_error>([&] { runner->sync_external_tensor_for_device(7); },
                                           "external tensor not found at ext index 7");
}

TEST_F(SuperRunnerState, ClearingRemovesEveryExternalKeyOnly) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  runner->setup_external_tensors({Tensor{a.data(), {16}, "uint8"}}, 0);
  const dorv::device device(0);
  // This runner is not paged, so the entry shows that clearing goes by the form of the key and not
  // by the kind of model.
  peer.bos()["page2_ext0"] = dorv::ext::bo(device, 16);
  peer.ext_base_offsets()["page2_ext0"] = 8;
  peer.ext_base_offsets()["ext0"] = 4;
  // A key without an external index, which has to survive the clearing along with the buffers from
  // init.
  SuperSubgraphRunnerPeer(*runner).bos()["const"] = dorv::ext::bo(device, 32);
  const uint64_t self = owner_of(runner.runner.get());
  BoTraceRecorder trace;
  LogCapture log;
  runner->clear_external_bos();
  EXPECT_EQ(keys(runner), (std::vector<std::string>{"const", "input", "output", "scratch"}));
  // The base offsets are stored under the same keys as the buffers and have to go with them, or a
  // later buffer under that key would meet a stale offset.
  EXPECT_TRUE(peer.ext_base_offsets().empty());
  const auto released = trace.steps({Kind::ExternalRelease});
  EXPECT_EQ(released, (std::vector<TraceStep>{{Kind::ExternalRelease, self, "ext0", 0},
                                              {Kind::ExternalRelease, self, "page2_ext0", 0}}));
  EXPECT_TRUE(log.has(kDebug, "cleared external bos"));
  runner->clear_external_bos();  // nothing left: only the log
}

}  // namespace
