// Paged models on the emulated device: page buffers and their binds, page runs and their
// arguments, the page runlists of both slots, the standby update and the swap, and
// scripted paged runs whose kernel marks the page buffers it is bound to.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dorv/testing.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"
#include "test_files.h"

namespace {

using nimort::Tensor;
using nimort::testing::LogCapture;
using nimort::testing::SuperArchive;
using nimort::testing::SuperSubgraphRunnerPeer;
namespace t = nimort::testing;
constexpr auto kWarn = spdlog::level::warn;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kError = spdlog::level::err;

constexpr uint64_t kPageBytes = 256;

// The step the host is at; "emu.page_mark" writes it beside the page.
std::atomic<uint32_t> g_step{0};

// Runs of "emu.page_mark" write (the page number held by argument 1, g_step) into their
// sub-buffer argument 0.
void register_page_mark_kernel() {
  dorv::testing::register_kernel("emu.page_mark", [](dorv::testing::kernel_call& call) {
    uint32_t mark[2] = {0, g_step.load()};
    std::memcpy(&mark[0], call.buffer(1).data(), sizeof(uint32_t));
    const auto to = call.buffer(0);
    std::memcpy(to.data(), mark, std::min(to.size(), sizeof(mark)));
  });
}

SuperArchive page_archive() { return t::page_archive("emu.page_mark"); }

// Host memory of one page: ext0 (marks) and ext1 (the page number).
struct PageMemory {
  std::vector<uint8_t> ext0 = std::vector<uint8_t>(kPageBytes, 0);
  std::vector<uint8_t> ext1 = std::vector<uint8_t>(4, 0);
  std::vector<Tensor> tensors(uint32_t page) {
    std::memcpy(ext1.data(), &page, 4);
    return {Tensor{ext0.data(), {kPageBytes}, "uint8"}, Tensor{ext1.data(), {4}, "uint8"}};
  }
  std::pair<uint32_t, uint32_t> mark_at(uint64_t offset) const {
    uint32_t m[2];
    std::memcpy(m, ext0.data() + offset, 8);
    return {m[0], m[1]};
  }
};

class SuperRunnerPages : public ::testing::Test {
 protected:
  void SetUp() override {
    register_page_mark_kernel();
    t::register_copy_kernel();
  }
  t::OwnedRunner init_runner(const SuperArchive& archive = page_archive()) {
    t::OwnedRunner runner = t::make_runner(t::build_super_archive(archive));
    runner->init();
    return runner;
  }
  // Adds and binds pages until the runner has `count`.
  void add_pages(t::OwnedRunner& runner, size_t count) {
    while (pages.size() < count) {
      runner->increase_external_bo_page_cnt();
      pages.emplace_back();
      runner->update_page_external_tensors(pages.back().tensors(static_cast<uint32_t>(pages.size() - 1)), {0, 1});
    }
  }
  // The pages of the runs of op 0 in a slot's runlists, from the run table.
  static std::vector<uint64_t> op_pages(SuperSubgraphRunnerPeer& peer, size_t list) {
    const auto& obj = peer.rtobjs().at("seq_1_");
    std::vector<uint64_t> out;
    for (uint64_t id : obj.op_2_run_ids.at(0)[list]) out.push_back(obj.run_entries.at(id).page);
    return out;
  }

  t::ScopedRuntimeReset reset;
  std::vector<PageMemory> pages{};
  // Keeps the page memory alive past the runner: declared after reset, destroyed first.
};

TEST_F(SuperRunnerPages, PageBindsKeysOffsetsSyncsAndReset) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  runner->setup_external_tensors({Tensor{pages.emplace_back().ext1.data(), {4}, "uint8"}}, 0);
  EXPECT_EQ(peer.bos().count("page0_ext0"), 1u);  // a paged model's externals are page 0's
  peer.bos().erase("page0_ext0");
  pages.clear();
  add_pages(runner, 3);
  EXPECT_EQ(peer.page_count(), 3u);
  EXPECT_EQ(peer.bos().count("page2_ext0"), 1u);
  EXPECT_EQ(peer.bos().count("page2_ext1"), 1u);

  dorv::bo a(static_cast<void*>(peer.device()), 8192, dorv::bo::host_only, 0);
  dorv::bo b(static_cast<void*>(peer.device()), 8192, dorv::bo::host_only, 0);
  t::expect_throw_text<std::runtime_error>([&] { runner->update_page_external_bos({a, b}, {}, {0}); },
                                           "update_page_external_bos: 2 buffers but 1 tensor indices");
  runner->update_page_external_bos({a, b}, {0, 4096}, {0, 1});
  EXPECT_EQ(peer.ext_base_offsets().count("page2_ext0"), 0u);
  EXPECT_EQ(peer.ext_base_offsets().at("page2_ext1"), 4096u);
  // A later bind without an offset starts at 0 again; a new one replaces the old.
  runner->update_page_external_bos({b}, {}, {1});
  EXPECT_EQ(peer.ext_base_offsets().count("page2_ext1"), 0u);
  runner->update_page_external_bos({b}, {512}, {1});
  runner->update_page_external_bos({b}, {1024}, {1});
  EXPECT_EQ(peer.ext_base_offsets().at("page2_ext1"), 1024u);
  runner->update_page_external_bos({b}, {0}, {1});
  EXPECT_EQ(peer.ext_base_offsets().count("page2_ext1"), 0u);

  runner->sync_paged_external_tensor_for_device(2, 1);
  t::expect_throw_text<std::runtime_error>([&] { runner->sync_paged_external_tensor_for_host(3, 0); },
                                           "sync_paged_external_tensor_for_host: page_idx 3 out of range");
  t::expect_throw_text<std::runtime_error>([&] { runner->sync_paged_external_tensor_for_device(1, 7); },
                                           "sync_paged_external_tensor_for_device: tensor_idx 7 not found for page 1");

  peer.bos()["ext0"] = a;
  runner->reset_page_external_bos();
  EXPECT_EQ(peer.bos().count("ext0"), 1u);
  EXPECT_EQ(peer.bos().count("page0_ext0"), 0u);
  EXPECT_EQ(peer.page_count(), 0u);
  EXPECT_TRUE(peer.ext_base_offsets().empty());
}

TEST_F(SuperRunnerPages, PageArgumentOffsetsFollowTheStateTable) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  add_pages(runner, 1);
  runner->initialize_state_table({10});
  runner->setup_page_runlist(0);
  dorv::run run = peer.rtobjs().at("seq_1_").runs.at(0);
  nimort::SuperSubgraphRunner::KernelArg arg(0, "ext0", 0, 8, 0, 64);
  std::vector<uint8_t> big(1024), exact(832);
  runner->update_page_external_tensors({Tensor{big.data(), {1024}, "uint8"}}, {0});
  peer.set_iter_num(2);
  dorv::testing::clear_calls();
  peer.set_page_args(run, {arg}, 0, false, false, 1);
  const auto set = dorv::testing::calls("run", "set_arg");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].offset, 64u * 13u);  // 64 x (2 + 1 + 10)
  EXPECT_EQ(set[0].size, 8u);

  runner->update_page_external_tensors({Tensor{exact.data(), {832}, "uint8"}}, {0});
  t::expect_throw_text<std::runtime_error>([&] { peer.set_page_args(run, {arg}, 0, false, false, 1); },
                                           "BO offset out of range: page0_ext0 offset=832 size=832");
  // only_dynamic_bo leaves the fixed argument alone; a page never bound has no buffer.
  dorv::testing::clear_calls();
  nimort::SuperSubgraphRunner::KernelArg fixed(1, "ext1", 0, 4, 0, 0);
  peer.set_page_args(run, {fixed}, 0, true, false, 0);
  EXPECT_TRUE(dorv::testing::calls("run", "set_arg").empty());
  t::expect_throw_text<std::runtime_error>([&] { peer.set_page_args(run, {fixed}, 5, false, false, 0); },
                                           "BO not found for arg at dorv_idx=1");
}

TEST_F(SuperRunnerPages, PageRunlistShapes) {
  struct Case {
    const char* name;
    bool multi_page, ping_pong, rt_dbg;
    std::vector<uint64_t> list0, list1, slot1;  // pages of op 0's runs; slot 1's runs of op 0
    size_t runlists;
  };
  const std::vector<Case> cases = {
      {"multi page, ping-pong", true, true, false, {0, 1, 2, 3}, {3}, {0, 1, 2, 3}, 1},
      {"multi page off", false, true, false, {3}, {3}, {3}, 1},
      {"no ping-pong", true, false, false, {0, 1, 2, 3}, {}, {}, 1},
      {"debug runlists", true, true, true, {0, 1, 2, 3}, {3}, {0, 1, 2, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pages.clear();
    t::reset_runtime_state();
    SetUp();
    auto runner = init_runner();
    SuperSubgraphRunnerPeer peer(*runner);
    add_pages(runner, 4);
    runner->enable_multi_page(c.multi_page);
    peer.set_ping_pong(c.ping_pong, false);
    peer.set_rt_dbg(c.rt_dbg);
    runner->initialize_state_table({0});
    dorv::testing::clear_calls();
    runner->setup_page_runlist(3);
    auto& obj = peer.rtobjs().at("seq_1_");
    EXPECT_EQ(op_pages(peer, 0), c.list0);
    // What the slot-1 runlists hold: the runs added after slot 0's, op 0's then op 1's.
    const auto adds = dorv::testing::calls("runlist", "add");
    ASSERT_EQ(adds.size(), obj.runs.size() - c.list1.size() + (c.ping_pong ? c.slot1.size() + 1 : 0));
    std::vector<uint64_t> slot1;
    bool ends_with_pong = false;
    for (size_t k = adds.size() - (c.ping_pong ? c.slot1.size() + 1 : 0); k + 1 < adds.size(); ++k) {
      for (size_t id = 0; id < obj.runs.size(); ++id) {
        if (dorv::testing::id_of(obj.runs[id]) != adds[k].target) continue;
        slot1.push_back(obj.run_entries[id].page);
        ends_with_pong = obj.run_entries[id].iter_offset == 1;
      }
    }
    EXPECT_EQ(slot1, c.slot1);
    EXPECT_EQ(ends_with_pong, c.ping_pong);
    EXPECT_EQ(op_pages(peer, 1), c.list1);
    for (uint64_t id : obj.op_2_run_ids.at(0)[0]) {
      const auto& e = obj.run_entries.at(id);
      EXPECT_EQ(e.recover_second_to_last, c.multi_page && e.page < 3) << id;
    }
    // The op without pages: one run on the last page.
    ASSERT_EQ(obj.op_2_run_ids.at(1)[0].size(), 1u);
    EXPECT_EQ(obj.run_entries.at(obj.op_2_run_ids.at(1)[0][0]).page, 3u);
    EXPECT_EQ(obj.runlists[0].size(), c.runlists);
    EXPECT_EQ(obj.runlists[1].size(), c.ping_pong ? c.runlists : 0u);
    if (c.ping_pong) {
      // Slot 1: the pages but the last, then the pong run.
      const auto& ids = obj.op_2_run_ids.at(0);
      const uint64_t op0_runs = c.list0.size();
      // Debug runlists count only each op's own list of the slot.
      EXPECT_EQ(peer.slot_run_counts().at("seq_1_")[1], c.rt_dbg ? 1u : op0_runs + 1);
      if (c.multi_page) {
        EXPECT_EQ(obj.run_entries.at(ids[1][0]).iter_offset, 1);
      }
    }
    EXPECT_EQ(peer.active_slot(), 0u);
    EXPECT_FALSE(runner->is_standby_ready());
    EXPECT_EQ(peer.prepared_keys().count("seq_1_"), 1u);
    runner.reset();
  }
}

TEST_F(SuperRunnerPages, SetupFailuresLeaveTheVariantUnprepared) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  add_pages(runner, 4);
  runner->initialize_state_table({0});
  peer.set_max_num_pages(3);
  t::expect_throw_text<std::runtime_error>([&] { runner->setup_page_runlist(3); },
                                           "page runtime run count exceeds MAX_RUN_NUM");
  EXPECT_EQ(peer.prepared_keys().count("seq_1_"), 0u);  // the next run sets it up again
  peer.set_max_num_pages(10000);
  runner->setup_page_runlist(3);
  EXPECT_EQ(peer.prepared_keys().count("seq_1_"), 1u);

  auto variants = std::move(peer.rtobjs());
  peer.rtobjs().clear();
  t::expect_throw_text<std::runtime_error>([&] { runner->setup_page_runlist(0); },
                                           "[SuperSubgraphRunner] the archive has no variant");
  peer.rtobjs() = std::move(variants);
}

TEST_F(SuperRunnerPages, StandbyUpdateAndSwap) {
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  add_pages(runner, 1);
  runner->initialize_state_table({0});
  {
    peer.set_ping_pong(false, false);
    runner->setup_page_runlist(0);
    LogCapture log;
    runner->update_runlist();
    runner->swap_runlist({});
    EXPECT_EQ(log.count(kWarn, "Ping-pong mode not enabled. Call enable_ping_pong() first."), 2u);
    EXPECT_EQ(peer.active_slot(), 0u);
    // No pong runs: the standby list is empty.
    peer.set_ping_pong(true, false);
    t::expect_throw_text<std::runtime_error>([&] { peer.update_dorv_runlist(false, 0); },
                                             "standby_ids_idx is out of range: 0 standby_runs.size: 0");
  }
  runner->setup_page_runlist(0);
  add_pages(runner, 2);
  runner->update_runlist();
  EXPECT_TRUE(runner->is_standby_ready());
  EXPECT_EQ(op_pages(peer, 0), (std::vector<uint64_t>{0, 1}));
  {
    // One-runlist mode: the active slot (its page count comes with the swap), its
    // second-to-last run.
    LogCapture log;
    peer.update_dorv_runlist(false, 0);
    EXPECT_EQ(log.count(kInfo, "update_dorv_runlist: standby_slot=0, one_runlist_mode=1"), 1u) << log.dump();
    EXPECT_EQ(log.count(kInfo, "Updated sub-BO for op 0 run 0 page 0"), 1u) << log.dump();
  }
  runner->swap_runlist({});
  EXPECT_EQ(peer.active_slot(), 1u);
  EXPECT_FALSE(runner->is_standby_ready());
  {
    // The standby again: slot 0, rebuilt when it holds fewer runs than slot 1.
    LogCapture log;
    peer.slot_run_counts().at("seq_1_")[0] = 1;
    peer.update_dorv_runlist(false, 0);
    EXPECT_EQ(log.count(kInfo, "update_dorv_runlist: standby_slot=0, one_runlist_mode=0"), 1u) << log.dump();
    EXPECT_EQ(log.count(kInfo, "standby size 1 < max 3, rebuilding"), 1u) << log.dump();
  }
  peer.set_iter_num(4);
  runner->swap_runlist({});  // keeps the table: offsets are iter_num + state
  EXPECT_EQ(peer.active_slot(), 0u);
  EXPECT_EQ(peer.iter_offsets(), (std::vector<uint32_t>{4}));
  runner->swap_runlist({1, 2, 3});  // a longer table: one offset per entry, iter_num each
  EXPECT_EQ(peer.state_table(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(peer.iter_offsets(), (std::vector<uint32_t>{4, 4, 4}));
  runner->swap_runlist({});
  EXPECT_EQ(peer.iter_offsets(), (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(peer.active_slot(), 0u);
}

// page_archive with a second paged op and a second copy: ops 0 mark, 1 head, 2 mark2,
// 3 tail, paged ops 0 and 2, stage ids `stages`.
SuperArchive staged_archive(const std::string& stages) {
  SuperArchive a = page_archive();
  a.ops.push_back(a.ops[0]);
  a.ops.back().name = "mark2";
  a.ops.push_back(a.ops[1]);
  a.ops.back().name = "tail";
  a.variants[0].ops = {0, 1, 2, 3};
  a.variants[0].attributes = {{"pq.mha_op_indices", std::string("0,2")}, {"pq.runlist_stage_ids", stages}};
  return a;
}

TEST_F(SuperRunnerPages, StagedPageRuntimeNumbersRunsPerStage) {
  auto runner = init_runner(staged_archive("0,0,1,1"));
  SuperSubgraphRunnerPeer peer(*runner);
  peer.set_lazy(true);
  peer.set_ping_pong(true, false);
  add_pages(runner, 2);
  runner->initialize_state_table({0});
  runner->setup_page_runlist(1);
  auto& obj = peer.rtobjs().at("seq_1_");
  ASSERT_TRUE(obj.staged);
  EXPECT_EQ(obj.runlists[0].size(), 2u);
  EXPECT_EQ(obj.runlists[1].size(), 2u);
  const auto instances = [&](uint64_t op, size_t slot) {
    std::vector<uint64_t> out;
    for (uint64_t id : obj.op_2_run_ids.at(op)[slot]) out.push_back(obj.slots[slot].run_entries.at(id).instance);
    return out;
  };
  for (size_t slot = 0; slot < 2; ++slot) {
    EXPECT_EQ(instances(0, slot), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(instances(2, slot), (std::vector<uint64_t>{0, 1}));  // again from 0 in stage 1
    EXPECT_EQ(instances(3, slot), (std::vector<uint64_t>{0}));
  }
  EXPECT_EQ(peer.runtime_pool()->run_count_with_prefix("page:slot0:"), 3u);
  EXPECT_EQ(peer.runtime_pool()->run_count_with_prefix("page:slot1:"), 3u);

  g_step = 5;
  runner->run();
  EXPECT_EQ(pages[0].mark_at(0), std::make_pair(0u, 5u));
  EXPECT_EQ(pages[1].mark_at(0), std::make_pair(1u, 5u));
  EXPECT_EQ(peer.active_slot(), 0u);  // a staged run keeps its slot

  // The standby slot grows to the new page and is swapped in.
  add_pages(runner, 3);
  runner->update_runlist();
  EXPECT_TRUE(runner->is_standby_ready());
  EXPECT_EQ(peer.slot_page_counts()[1], 3u);
  EXPECT_EQ(instances(0, 1), (std::vector<uint64_t>{0, 1, 2}));
  runner->swap_runlist({});
  EXPECT_EQ(peer.active_slot(), 1u);
  g_step = 6;
  runner->run();
  EXPECT_EQ(pages[2].mark_at(0), std::make_pair(2u, 6u));
  EXPECT_EQ(pages[0].mark_at(0), std::make_pair(0u, 6u));

  // Without pages the standby is ready at once; an unsynchronised slot cannot be swapped in.
  {
    LogCapture log;
    peer.set_page_count(0);
    runner->update_runlist();
    EXPECT_TRUE(runner->is_standby_ready());
    EXPECT_EQ(log.count(kInfo, "Rebuilt independent stage-sharing standby slot"), 0u);
    peer.set_page_count(3);
  }
  add_pages(runner, 4);
  t::expect_throw_text<std::logic_error>([&] { runner->swap_runlist({}); },
                                         "staged page standby slot is not synchronized");
}

TEST_F(SuperRunnerPages, InvalidStagePlansGiveTheFlatRuntime) {
  for (const std::string stages : {"0,2,2,2", "0,0,0,0"}) {
    SCOPED_TRACE(stages);
    pages.clear();
    auto runner = init_runner(staged_archive(stages));
    SuperSubgraphRunnerPeer peer(*runner);
    peer.set_lazy(true);
    add_pages(runner, 1);
    runner->initialize_state_table({0});
    runner->setup_page_runlist(0);
    EXPECT_FALSE(peer.rtobjs().at("seq_1_").staged);
    EXPECT_EQ(peer.rtobjs().at("seq_1_").runlists[0].size(), 1u);
  }
}

TEST_F(SuperRunnerPages, InternalBufferDumpsAroundThePageRunlist) {
  brelan_test::TempDir dir{"super_runner_page_dumps"};
  t::ScopedWorkingDirectory cwd(dir.path());
  auto runner = init_runner();
  SuperSubgraphRunnerPeer peer(*runner);
  peer.set_write_internal_bufs(true);
  add_pages(runner, 1);
  runner->initialize_state_table({0});
  g_step = 9;
  runner->run();
  std::vector<std::string> files;
  std::filesystem::path folder;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(dir.path()) / "dump")) {
    if (!entry.is_regular_file()) continue;
    files.push_back(entry.path().filename().string());
    folder = entry.path().parent_path();
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "ker0000_arg0_page0_ext0_post.bin", "ker0000_arg0_page0_ext0_pre.bin",
                       "ker0000_arg1_page0_ext1_post.bin", "ker0000_arg1_page0_ext1_pre.bin",
                       "ker0001_arg0_input_post.bin", "ker0001_arg0_input_pre.bin", "ker0001_arg1_output_post.bin",
                       "ker0001_arg1_output_pre.bin"}));
  const std::vector<uint8_t> post = t::read_bytes((folder / "ker0000_arg0_page0_ext0_post.bin").string());
  const std::vector<uint8_t> pre = t::read_bytes((folder / "ker0000_arg0_page0_ext0_pre.bin").string());
  ASSERT_EQ(post.size(), kPageBytes);
  EXPECT_EQ(pre, std::vector<uint8_t>(kPageBytes, 0));
  EXPECT_EQ(post[8], 0u);
  EXPECT_EQ(post[4], 9u);  // the step beside page 0 at offset 0
}

// The host's steps: add a page and bind it, then (past the first) update the standby,
// swap in a state table {step} and run. Page p's run writes at 8p in step p and at
// 8(p + 1) from then on, while it is second to last or older.
void expect_page_marks(const std::vector<PageMemory>& pages, uint32_t steps) {
  for (uint32_t p = 0; p < steps; ++p) {
    SCOPED_TRACE("page " + std::to_string(p));
    EXPECT_EQ(pages[p].mark_at(8 * p), std::make_pair(p, p));
    if (p + 1 < steps) {
      EXPECT_EQ(pages[p].mark_at(8 * (p + 1)), std::make_pair(p, steps - 1));
    }
    for (uint64_t off = 0; off < kPageBytes; off += 8) {
      if (off != 8 * p && off != 8 * (p + 1)) {
        EXPECT_EQ(pages[p].mark_at(off), std::make_pair(0u, 0u)) << off;
      }
    }
  }
}

class SuperRunnerPagedSteps : public SuperRunnerPages, public ::testing::WithParamInterface<bool> {
 protected:
  // A runner with ping-pong, its update on its own thread or not, and room for `steps`
  // pages (their memory must not move).
  t::OwnedRunner paged_runner(size_t steps) {
    auto runner = init_runner();
    SuperSubgraphRunnerPeer(*runner).set_ping_pong(true, GetParam());
    runner->initialize_state_table({0});
    pages.reserve(steps);
    return runner;
  }
  void step(t::OwnedRunner& runner, uint32_t s) {
    add_pages(runner, s + 1);
    if (s > 0) {
      runner->update_runlist();
      ASSERT_TRUE(runner->is_standby_ready());
      runner->swap_runlist({s});
    }
    g_step = s;
    runner->run();
  }
};

TEST_P(SuperRunnerPagedSteps, TwentyStepsMarkEveryPage) {
  auto runner = paged_runner(20);
  SuperSubgraphRunnerPeer peer(*runner);
  for (uint32_t s = 0; s < 20; ++s) ASSERT_NO_FATAL_FAILURE(step(runner, s));
  expect_page_marks(pages, 20);
  EXPECT_EQ(peer.iter_num(), 20);
}

TEST_P(SuperRunnerPagedSteps, FailedRunsLeaveAWorkingRunner) {
  auto runner = paged_runner(8);
  SuperSubgraphRunnerPeer peer(*runner);
  step(runner, 0);
  step(runner, 1);
  add_pages(runner, 3);
  runner->update_runlist();
  runner->swap_runlist({2});

  // The runlist fails: the update is joined, nothing switches.
  dorv::testing::inject_failure(dorv::testing::fault::runlist_execute, "injected");
  const uint64_t slot = peer.active_slot();
  EXPECT_ANY_THROW(runner->run());
  EXPECT_FALSE(peer.update_thread_joinable());
  EXPECT_EQ(peer.iter_num(), 2);
  EXPECT_EQ(peer.active_slot(), slot);

  // The update fails (the last page lost its buffer): thrown after the join.
  const dorv::bo kept = peer.bos().at("page2_ext0");
  peer.bos().erase("page2_ext0");
  {
    LogCapture log;
    t::expect_throw_text<std::runtime_error>([&] { runner->run(); }, "BO not found for arg at dorv_idx=0");
    if (GetParam()) {
    EXPECT_TRUE(log.has(kError, "standby runlist update failed: BO not found for arg at dorv_idx=0"));
  }
  }
  EXPECT_FALSE(peer.update_thread_joinable());
  EXPECT_EQ(peer.iter_num(), 2);
  EXPECT_EQ(peer.active_slot(), slot);
  peer.bos()["page2_ext0"] = kept;
  g_step = 2;
  runner->run();
  EXPECT_EQ(peer.iter_num(), 3);
  EXPECT_EQ(pages[2].mark_at(16), std::make_pair(2u, 2u));

  // Both fail (the update on its thread): the runlist's error is thrown, the update's
  // logged. A synchronous update fails before the runlists.
  peer.bos().erase("page2_ext0");
  dorv::testing::inject_failure(dorv::testing::fault::runlist_execute, "injected twice");
  LogCapture log;
  if (GetParam()) {
    t::expect_throw_text<std::exception>([&] { runner->run(); }, "injected twice");
    EXPECT_TRUE(log.has(kError, "standby runlist update failed: BO not found for arg at dorv_idx=0"));
  } else {
    t::expect_throw_text<std::runtime_error>([&] { runner->run(); }, "BO not found for arg at dorv_idx=0");
    dorv::testing::clear_failures();
  }
  // The runner goes with its thread joined.
  peer.bos()["page2_ext0"] = kept;
  runner.reset();
}

INSTANTIATE_TEST_SUITE_P(AsyncUpdate, SuperRunnerPagedSteps, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

// Four runners over one archive step through their pages with the asynchronous update
// while four threads rebind equal page buffers, sync pages and poll the standby flag.
TEST_F(SuperRunnerPages, ConcurrentRunnersAndPageHosts) {
  // A checksum makes the const buffer shareable.
  SuperArchive described = page_archive();
  described.data = {t::inline_data("wts", t::pattern_bytes(16, 3), t::fnv_checksum(t::pattern_bytes(16, 3)))};
  const std::vector<uint8_t> archive = t::build_super_archive(described);
  constexpr int kRunners = 4;
  constexpr uint32_t kSteps = 6;
  std::vector<t::OwnedRunner> runners;
  std::vector<std::vector<PageMemory>> memory(kRunners);
  for (int i = 0; i < kRunners; ++i) {
    runners.push_back(t::make_runner(archive));
    runners.back()->init();
    SuperSubgraphRunnerPeer(*runners.back()).set_ping_pong(true, true);
    runners.back()->initialize_state_table({0});
    memory[i].reserve(kSteps);
  }
  // The page buffers each host thread rebinds: the runner's own, made once up front.
  std::vector<std::vector<std::vector<dorv::bo>>> buffers(kRunners);
  for (int i = 0; i < kRunners; ++i) {
    SuperSubgraphRunnerPeer peer(*runners[i]);
    for (uint32_t p = 0; p < kSteps; ++p) {
      memory[i].emplace_back();
      const auto tensors = memory[i].back().tensors(p);
      buffers[i].push_back({dorv::ext::bo(peer.device(), tensors[0].data, kPageBytes),
                            dorv::ext::bo(peer.device(), tensors[1].data, 4)});
    }
  }
  std::atomic<int> done{0};
  // A host adds a page and binds it in one step: the rebinding threads wait for it.
  std::mutex host_step[kRunners];
  std::vector<std::thread> threads;
  for (int i = 0; i < kRunners; ++i) {
    threads.emplace_back([&, i] {
      auto& runner = runners[i];
      for (uint32_t s = 0; s < kSteps; ++s) {
        {
          std::lock_guard<std::mutex> lock(host_step[i]);
          runner->increase_external_bo_page_cnt();
          runner->update_page_external_bos(buffers[i][s], {}, {0, 1});
        }
        if (s > 0) {
          runner->update_runlist();
          runner->swap_runlist({s});
        }
        g_step = s;
        runner->run();
      }
      ++done;
    });
    threads.emplace_back([&, i] {
      auto& runner = runners[i];
      while (done.load() < kRunners) {
        (void)runner->is_standby_ready();
        std::lock_guard<std::mutex> lock(host_step[i]);
        if (runner->current_page_idx() == 0 && SuperSubgraphRunnerPeer(*runner).page_count() == 0) continue;
        const uint64_t page = runner->current_page_idx();
        runner->update_page_external_bos(buffers[i][page], {}, {0, 1});
        runner->sync_paged_external_tensor_for_device(static_cast<unsigned>(page), 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const uint64_t const_address = SuperSubgraphRunnerPeer(*runners[0]).bos().at("const").address();
  for (int i = 0; i < kRunners; ++i) {
    SuperSubgraphRunnerPeer peer(*runners[i]);
    EXPECT_EQ(peer.iter_num(), static_cast<int>(kSteps));
    EXPECT_EQ(peer.bos().at("const").address(), const_address);
    EXPECT_EQ(memory[i][kSteps - 1].mark_at(8 * (kSteps - 1)).first, kSteps - 1);
  }
  runners.clear();
}

}  // namespace
