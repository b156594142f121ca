// The page and runlist operations of the super subgraph runner called where they cannot
// work yet (before init, on a model without paged ops, before a page or the page runlists
// exist, with indices no kernel argument reads): each says what is missing, and the
// runner works once it is there.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/testing.h"
#include "expect_error.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"

namespace {

namespace t = nimort::testing;
using nimort::Tensor;
using nimort::testing::SuperSubgraphRunnerPeer;

// One variant over a paged op reading ext0 (moving with state index 0) and ext1, and a
// plain op over "input" and "output".
t::SuperArchive paged_archive() {
  t::SuperArchive a;
  a.ops = {
      {"mark", "emu.copy", true, {}, {{t::kTagExt0, 0, 0, 8, std::string("0"), std::string("8")},
                                      {t::kTagExt0 + 1, 1, 0, 4}}},
      {"head", "emu.copy", true, {}, {{t::kTagInput, 0, 0, 16}, {t::kTagOutput, 1, 0, 16}}},
  };
  a.variants = {{"seq_1_", {0, 1}, {}, {}, {{"pq.mha_op_indices", std::string("0")}}}};
  a.global_buffers = {t::global_buffer(t::kTagInput, 64), t::global_buffer(t::kTagOutput, 64),
                      t::const_buffer(16, {t::whole_range("wts", 16)})};
  a.data = {t::inline_data("wts", t::pattern_bytes(16, 3))};
  return a;
}

struct Call {
  const char* what;
  std::function<void()> call;
  std::string text;
};

void expect_texts(const std::vector<Call>& calls) {
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(t::thrown_text(c.call), c.text);
  }
}

class SuperRunnerHostFaults : public ::testing::Test {
 protected:
  SuperRunnerHostFaults() { t::register_copy_kernel(); }

  t::ScopedRuntimeReset reset;
  std::vector<uint8_t> ext0 = std::vector<uint8_t>(256, 0);
  std::vector<uint8_t> ext1 = std::vector<uint8_t>(4, 0);
  std::vector<Tensor> tensors{Tensor{ext0.data(), {256}, "uint8"}, Tensor{ext1.data(), {4}, "uint8"}};
};

TEST_F(SuperRunnerHostFaults, CallsBeforeInitSaySo) {
  for (const t::SuperArchive& archive : {t::copy_archive(), paged_archive()}) {
    auto runner = t::make_runner(t::build_super_archive(archive));
    dorv::bo buffer;
    const auto before_init = [](const char* name) {
      return "[SuperSubgraphRunner] " + std::string(name) + " called before init";
    };
    expect_texts({
        {"page tensors", [&] { runner->update_page_external_tensors(tensors, {0, 1}); },
         before_init("update_page_external_tensors")},
        {"page bos", [&] { runner->update_page_external_bos({}, {}, {}); }, before_init("update_page_external_bos")},
        {"page sync", [&] { runner->sync_paged_external_tensor_for_host(0, 0); },
         before_init("sync_paged_external_tensor_for_host")},
        {"setup", [&] { runner->setup_page_runlist(0); }, before_init("setup_page_runlist")},
        {"update dorv", [&] { runner->update_dorv_runlist(false, 0); }, before_init("update_dorv_runlist")},
        {"update", [&] { runner->update_runlist(); }, before_init("update_runlist")},
        {"swap", [&] { runner->swap_runlist({}); }, before_init("swap_runlist")},
        {"external tensors", [&] { runner->setup_external_tensors(tensors, 0); }, before_init("setup_external_tensors")},
        {"external bos", [&] { runner->setup_external_bos({buffer}, 0); }, before_init("setup_external_bos")},
    });
  }
}

TEST_F(SuperRunnerHostFaults, ModelWithoutPagedOps) {
  auto runner = t::make_runner(t::build_super_archive(t::copy_archive()));
  runner->init();
  SuperSubgraphRunnerPeer peer(*runner);
  runner->increase_external_bo_page_cnt();
  const std::string no_pages = ": the model has no pages (none of its ops is paged)";
  expect_texts({
      {"page tensors", [&] { runner->update_page_external_tensors(tensors, {0, 1}); },
       "update_page_external_tensors" + no_pages},
      {"page bos", [&] { runner->update_page_external_bos({}, {}, {}); }, "update_page_external_bos" + no_pages},
      {"update", [&] { runner->update_runlist(); }, "update_runlist" + no_pages},
      {"swap", [&] { runner->swap_runlist({}); }, "swap_runlist" + no_pages},
  });
  EXPECT_EQ(peer.bos().count("page0_ext0"), 0u);

  // The shared runlists can be set up before any run: for the variant the calling
  // thread's bindings select (the first without a legend match).
  runner->initialize_state_table({0});
  runner->setup_page_runlist(0);
  EXPECT_EQ(peer.current_variant_key(), "seq_128_");
  EXPECT_EQ(peer.prepared_keys().count("seq_128_"), 1u);
  runner->update_dorv_runlist(false, 0);
  std::vector<uint8_t> in = t::pattern_bytes(64, 2), out(64, 0);
  runner->bind_input(0, Tensor{in.data(), {1, 64}, "uint8"});
  runner->setup_page_runlist(0);
  EXPECT_EQ(peer.current_variant_key(), "seq_128_");  // kept from before: no run chose another
  Tensor to{out.data(), {64}, "uint8"};
  runner->bind_output(0, to);
  runner->run();
  EXPECT_EQ(peer.current_variant_key(), "seq_64_");
  EXPECT_EQ(out, in);
}

TEST_F(SuperRunnerHostFaults, PagedModelBeforeItsPagesAndRunlists) {
  auto runner = t::make_runner(t::build_super_archive(paged_archive()));
  runner->init();
  runner->enable_multi_page(true);
  runner->initialize_state_table({0});
  SuperSubgraphRunnerPeer peer(*runner);
  const auto before_setup = [](const char* name) {
    return "[SuperSubgraphRunner] " + std::string(name) + " called before setup_page_runlist";
  };
  expect_texts({
      {"page tensors", [&] { runner->update_page_external_tensors(tensors, {0, 1}); },
       "update_page_external_tensors: no page has been added (increase_external_bo_page_cnt adds one)"},
      {"page bos", [&] { runner->update_page_external_bos({}, {}, {}); },
       "update_page_external_bos: no page has been added (increase_external_bo_page_cnt adds one)"},
      {"update", [&] { runner->update_runlist(); }, before_setup("update_runlist")},
      {"swap", [&] { runner->swap_runlist({}); }, before_setup("swap_runlist")},
      {"update dorv", [&] { runner->update_dorv_runlist(false, 0); }, before_setup("update_dorv_runlist")},
      // Pages the runner does not have would size the run pool for nothing.
      {"setup past the pages", [&] { runner->setup_page_runlist(1); },
       "setup_page_runlist: page_count 1 is past the last page (pages: 1)"},
      {"setup far past the pages", [&] { runner->setup_page_runlist(uint64_t{1} << 40); },
       "setup_page_runlist: page_count 1099511627776 is past the last page (pages: 1)"},
  });

  runner->increase_external_bo_page_cnt();
  runner->increase_external_bo_page_cnt();
  // Index 2 is no kernel argument's external buffer: nothing of the call is bound.
  std::vector<uint8_t> spare(4, 0);
  std::vector<Tensor> three = tensors;
  three.push_back(Tensor{spare.data(), {4}, "uint8"});
  expect_texts({
      {"page tensors", [&] { runner->update_page_external_tensors(three, {0, 1, 2}); },
       "update_page_external_tensors: tensor index 2 is not the external buffer of any kernel argument"},
      {"page bos", [&] { runner->update_page_external_bos({dorv::bo()}, {}, {7}); },
       "update_page_external_bos: tensor index 7 is not the external buffer of any kernel argument"},
  });
  EXPECT_EQ(peer.bos().count("page1_ext0"), 0u);

  // With pages bound the page runlists set up, update and swap.
  std::vector<uint8_t> ext0b(256, 0), ext1b(4, 0);
  runner->update_page_external_tensors(tensors, {0, 1});
  EXPECT_EQ(peer.bos().count("page1_ext0"), 1u);
  peer.bos().erase("page1_ext0");
  peer.bos().erase("page1_ext1");
  runner->setup_external_tensors(tensors, 0);  // page 0
  runner->update_page_external_tensors({Tensor{ext0b.data(), {256}, "uint8"}, Tensor{ext1b.data(), {4}, "uint8"}},
                                       {0, 1});
  runner->setup_page_runlist(1);
  runner->update_runlist();
  runner->swap_runlist({});
  EXPECT_EQ(peer.active_slot(), 1u);
}

}  // namespace
