// Buffer tracing of the super subgraph runner (shared holders, host buffers under external
// keys) and the debug dumps of buffer slices.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bo_trace_recorder.h"
#include "brelan_test/temp_dir.h"
#include "dorv/testing.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_runner_peer.h"

namespace {

namespace fs = std::filesystem;
using nimort::testing::BoTraceRecorder;
using nimort::testing::LogCapture;
using nimort::testing::owner_of;
using nimort::testing::TraceStep;
using KernelArg = nimort::SuperSubgraphRunner::KernelArg;
using Kind = nimort::BOTraceKind;
namespace t = nimort::testing;
namespace sr = nimort::super_runner;
constexpr auto kError = spdlog::level::err;

class BufferTracing : public ::testing::Test {
 protected:
  void SetUp() override { device = dorv::device(0); }

  t::ScopedRuntimeReset reset;
  dorv::device device;
};

TEST_F(BufferTracing, SharedHoldersAnnounceBirthAndDeath) {
  BoTraceRecorder trace;
  auto holder = std::make_shared<sr::TracedSharedBo>(dorv::ext::bo(device, 48), "input#3");
  const uint64_t owner = owner_of(holder.get());
  auto copy = holder;
  holder.reset();
  EXPECT_EQ(trace.buffer_steps(), (std::vector<TraceStep>{{Kind::Allocate, owner, "input#3", 48}}));
  copy.reset();
  EXPECT_EQ(trace.buffer_steps(),
            (std::vector<TraceStep>{{Kind::Allocate, owner, "input#3", 48}, {Kind::Free, owner, "input#3", 0}}));
  const auto events = trace.events();
  EXPECT_EQ(events[0].function, "TracedSharedBo");
  EXPECT_EQ(events[1].function, "~TracedSharedBo");
}

TEST_F(BufferTracing, AHostBufferBoundByTwoRunnersIsAllocatedAndReleasedOnce) {
  const std::vector<uint8_t> archive = t::build_super_archive(t::sample_super_archive());
  auto a = t::make_runner(archive);
  auto b = t::make_runner(archive);
  const uint64_t owner_a = owner_of(a.runner.get());
  const uint64_t owner_b = owner_of(b.runner.get());
  const dorv::bo host = dorv::ext::bo(device, 256);
  const dorv::bo other = dorv::ext::bo(device, 64);
  BoTraceRecorder trace;
  sr::trace_external_bo_allocate(a.runner.get(), host, "ext0");
  sr::trace_external_bo_allocate(b.runner.get(), host, "page0_ext1");
  sr::trace_external_bo_allocate(a.runner.get(), other, "ext1");
  const auto bound = trace.buffer_steps();
  ASSERT_EQ(bound.size(), 5u);
  const uint64_t registry_owner = bound[1].owner;
  EXPECT_NE(registry_owner, owner_a);
  EXPECT_NE(registry_owner, owner_b);
  EXPECT_EQ(bound, (std::vector<TraceStep>{{Kind::ExternalBind, owner_a, "ext0", 256},
                                           {Kind::Allocate, registry_owner, "ext0", 256},
                                           {Kind::ExternalBind, owner_b, "page0_ext1", 256},
                                           {Kind::ExternalBind, owner_a, "ext1", 64},
                                           {Kind::Allocate, bound[4].owner, "ext1", 64}}));
  EXPECT_NE(bound[4].owner, registry_owner);

  trace.clear();
  sr::trace_external_bo_release(a.runner.get(), host, "ext0");
  sr::trace_external_bo_release(b.runner.get(), host, "page0_ext1");
  // The release names the first binding and comes after the last detach.
  EXPECT_EQ(trace.buffer_steps(), (std::vector<TraceStep>{{Kind::ExternalRelease, owner_a, "ext0", 0},
                                                          {Kind::ExternalRelease, owner_b, "page0_ext1", 0},
                                                          {Kind::Free, registry_owner, "ext0", 0}}));
  for (const auto& e : trace.events()) EXPECT_EQ(e.function, "trace_external_bo_release");
  // An address the registry does not know only detaches.
  trace.clear();
  sr::trace_external_bo_release(a.runner.get(), host, "ext0");
  EXPECT_EQ(trace.buffer_steps(), (std::vector<TraceStep>{{Kind::ExternalRelease, owner_a, "ext0", 0}}));
}

TEST_F(BufferTracing, ABufferWithoutAddressIsTheRunnersAtEveryBind) {
  auto a = t::make_runner(t::build_super_archive(t::sample_super_archive()));
  const uint64_t owner = owner_of(a.runner.get());
  const dorv::bo none;
  BoTraceRecorder trace;
  for (int i = 0; i < 2; ++i) {
    sr::trace_external_bo_allocate(a.runner.get(), none, "ext2");
    sr::trace_external_bo_release(a.runner.get(), none, "ext2");
  }
  const std::vector<TraceStep> once = {{Kind::ExternalBind, owner, "ext2", 0},
                                       {Kind::Allocate, owner, "ext2", 0},
                                       {Kind::ExternalRelease, owner, "ext2", 0},
                                       {Kind::Free, owner, "ext2", 0}};
  std::vector<TraceStep> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(trace.buffer_steps(), twice);
}

TEST_F(BufferTracing, RunnersReleaseExternalKeysThroughTheRegistry) {
  auto a = t::make_runner(t::build_super_archive(t::sample_super_archive()));
  a->init();
  t::SuperSubgraphRunnerPeer peer(*a);
  const dorv::bo host = dorv::ext::bo(device, 128);
  peer.bos()["page1_ext0"] = host;
  sr::trace_external_bo_allocate(a.runner.get(), host, "page1_ext0");
  const uint64_t self = owner_of(a.runner.get());
  BoTraceRecorder trace;
  a.reset();
  // In key order: input, output, page1_ext0, scratch.
  const auto steps = trace.buffer_steps();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[2], (TraceStep{Kind::ExternalRelease, self, "page1_ext0", 0}));
  EXPECT_EQ(steps[3].kind, Kind::Free);
  EXPECT_NE(steps[3].owner, self);
  EXPECT_EQ(steps[3].name, "page1_ext0");
  EXPECT_EQ(steps[4], (TraceStep{Kind::Free, self, "scratch", 0}));
}

// ---------------------------------------------------------------- dumps

class SliceDumps : public ::testing::Test {
 protected:
  void SetUp() override {
    dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
    device = dorv::device(0);
    bo = dorv::ext::bo(device, 20);
    // Only the device holds these bytes: a dump must sync them back.
    const auto image = dorv::testing::device_image(bo);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(100 + i);
  }

  t::ScopedRuntimeReset reset;
  brelan_test::TempDir dir{"super_runner_dumps"};
  dorv::device device;
  dorv::bo bo;
};

TEST_F(SliceDumps, ASliceIsWrittenFromTheDevice) {
  LogCapture log;
  const std::string out = dir.path() + "/a/b";
  sr::dump_bo_slice(out, "ker0001_arg0_input", "_pre", bo, 4, 8);
  const std::string file = out + "/ker0001_arg0_input_pre.bin";
  EXPECT_EQ(t::read_bytes(file), (std::vector<uint8_t>{104, 105, 106, 107, 108, 109, 110, 111}));
  EXPECT_TRUE(log.has(spdlog::level::info, "[DUMP] Saved " + file + " (offset=4, size=8 bytes)"));
  sr::dump_bo_slice(out, "whole", "", bo, 0, 20);
  EXPECT_EQ(t::read_bytes(out + "/whole.bin").size(), 20u);
}

TEST_F(SliceDumps, RangesPastTheBufferWriteNothing) {
  LogCapture log;
  struct Case {
    uint64_t offset, size;
  };
  // The last one would wrap a sum of offset and size.
  for (const Case c : {Case{8, 16}, Case{21, 0}, Case{0, 21}, Case{UINT64_MAX - 3, 8}}) {
    sr::dump_bo_slice(dir.path(), "x", "_post", bo, c.offset, c.size);
    EXPECT_TRUE(log.has(kError, "[DUMP] Invalid range for x_post: offset=" + std::to_string(c.offset) +
                                    ", size=" + std::to_string(c.size) + ", bo.size=20"))
        << c.offset << "+" << c.size;
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/x_post.bin"));
}

TEST_F(SliceDumps, AFolderThatCannotBeMadeOnlyLogs) {
  LogCapture log;
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";
  sr::dump_bo_slice(blocker + "/sub", "x", "_pre", bo, 0, 4);
  EXPECT_EQ(log.count_prefix(kError, "[DUMP] Failed to dump x_pre: "), 1u) << log.dump();
}

TEST_F(SliceDumps, KernelArgumentDumps) {
  EXPECT_EQ(sr::kernel_dump_prefix(7), "ker0007");
  EXPECT_EQ(sr::kernel_dump_prefix(0), "ker0000");
  EXPECT_EQ(sr::kernel_dump_prefix(12345), "ker12345");

  std::map<std::string, dorv::bo> bos = {
      {"input", bo}, {"page0_ext0", dorv::ext::bo(device, 8)}, {"page1_ext0", dorv::ext::bo(device, 12)}};
  const std::vector<KernelArg> args = {KernelArg(2, "input", 2, 6, 0, 0), KernelArg(5, "ext0", 0, 4, 0, 0),
                                       KernelArg(6, "ext3", 0, 4, 0, 0), KernelArg(1, "scratch", 0, 4, 0, 0)};
  sr::dump_kernel_args(dir.path(), 3, "_pre", args, 2, 0, bos, {}, {}, {});
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"ker0003_arg2_input_pre.bin", "ker0003_arg5_page0_ext0_pre.bin",
                                             "ker0003_arg5_page1_ext0_pre.bin"}));
  EXPECT_EQ(t::read_bytes(dir.path() + "/ker0003_arg2_input_pre.bin"),
            (std::vector<uint8_t>{102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(t::read_bytes(dir.path() + "/ker0003_arg5_page1_ext0_pre.bin").size(), 12u);

  // A stepped argument of a state index outside the table is not caught here.
  const std::vector<KernelArg> stepped = {KernelArg(0, "input", 0, 4, 1, 8)};
  t::expect_throw_text<std::runtime_error>(
      [&] { sr::dump_kernel_args(dir.path(), 4, "_post", stepped, 1, 0, bos, {}, {0}, {0}); },
      "[SuperSubgraphRunner] Invalid state index: 1");
}

}  // namespace
