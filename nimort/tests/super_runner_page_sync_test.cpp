// The page syncs of a paged model with the device's memory apart from the host's: only
// sync_paged_external_tensor_for_device brings a page input the host changed to the
// kernel, and only sync_paged_external_tensor_for_host brings the kernel's output back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dorv/testing.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"

namespace {

using nimort::Tensor;
namespace t = nimort::testing;

// One variant "seq_1_" with one paged op "copy" (kernel "emu.copy"): the page's ext1
// (4 bytes) is its argument 0, the head of the page's ext0 its argument 1.
t::SuperArchive page_copy_archive() {
  t::SuperArchive a;
  a.ops = {{"copy", "emu.copy", true, {}, {{t::kTagExt0 + 1, 0, 0, 4}, {t::kTagExt0, 1, 0, 4}}}};
  a.variants = {{"seq_1_", {0}, {}, {}, {{"pq.mha_op_indices", std::string("0")}}}};
  a.global_buffers = {t::global_buffer(t::kTagInput, 64), t::global_buffer(t::kTagOutput, 64),
                      t::const_buffer(16, {t::whole_range("wts", 16)})};
  a.data = {t::inline_data("wts", t::pattern_bytes(16, 3))};
  return a;
}

TEST(SuperRunnerPageSync, PageSyncsMoveTheBytesBetweenHostAndDevice) {
  t::ScopedRuntimeReset reset;
  dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  t::register_copy_kernel();
  std::vector<uint8_t> input = {1, 2, 3, 4};
  std::vector<uint8_t> output(16, 0);
  const auto head = [&output] { return std::vector<uint8_t>(output.begin(), output.begin() + 4); };
  const std::vector<uint8_t> untouched(12, 0);

  t::OwnedRunner runner = t::make_runner(t::build_super_archive(page_copy_archive()));
  runner->init();
  runner->initialize_state_table({0});
  runner->increase_external_bo_page_cnt();
  // The bind syncs both page buffers to the device.
  runner->update_page_external_tensors(
      {Tensor{output.data(), {16}, "uint8"}, Tensor{input.data(), {4}, "uint8"}}, {0, 1});
  runner->run();
  EXPECT_EQ(head(), (std::vector<uint8_t>{0, 0, 0, 0}));  // still on the device
  runner->sync_paged_external_tensor_for_host(0, 0);
  EXPECT_EQ(head(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(output.begin() + 4, output.end()), untouched);

  // A new input in the host's memory: the kernel sees it only after its sync.
  const uint8_t next[] = {9, 8, 7, 6};
  std::memcpy(input.data(), next, sizeof(next));
  runner->run();
  runner->sync_paged_external_tensor_for_host(0, 0);
  EXPECT_EQ(head(), (std::vector<uint8_t>{1, 2, 3, 4}));
  runner->sync_paged_external_tensor_for_device(0, 1);
  runner->run();
  EXPECT_EQ(head(), (std::vector<uint8_t>{1, 2, 3, 4}));
  runner->sync_paged_external_tensor_for_host(0, 0);
  EXPECT_EQ(head(), (std::vector<uint8_t>{9, 8, 7, 6}));
}

}  // namespace
