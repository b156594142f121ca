// The page and runlist operations of the super subgraph runner called where they cannot
// work yet (before init, on a model without paged ops, before a page or the page runlists
// exist, with indices no kernel argument reads): each says what is missing, and the
// runner works once it is there.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brelan_test/temp_dir.h"
#include "dorv/testing.h"
#include "expect_error.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"
#include "utils/buffer_limits.h"
#include "zav/loader.h"

namespace {

namespace t = nimort::testing;
using nimort::Tensor;
using nimort::testing::SuperSubgraphRunnerPeer;
using zav::testing::CopyRangeDesc;
namespace sr = nimort::super_runner;

// The paged op reads ext0 (moving with state index 0) and ext1.
t::SuperArchive paged_archive() { return t::page_archive("emu.copy"); }

// One refused call with the exact error text it has to give; a table of these is run by
// expect_texts.
struct Call {
  const char* what;
  // Held as a function so that building the table calls nothing. The lambdas capture by reference,
  // so they have to run while the test's locals still exist.
  std::function<void()> call;
  std::string text;
};

// Runs the calls in table order on whatever runner they captured. A call that throws nothing, or
// another text, fails its own row and the loop goes on, so later rows also show that the earlier
// refusals did not change the answer.
void expect_texts(const std::vector<Call>& calls) {
  for (const Call& c : calls) {
    // Adds the row's name to a failure message; without it rows sharing one expected text could
    // not be told apart.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(t::thrown_text(c.call), c.text);
  }
}

// Supplies host memory for the two external buffers of the paged model. gtest makes a new fixture
// for each test, so the tests do not share these bytes.
class SuperRunnerHostFaults : public ::testing::Test {
 protected:
  // The body runs after the members are constructed, so the kernel is registered after the runtime
  // reset has been set up, and before the test makes a runner.
  SuperRunnerHostFaults() { t::register_copy_kernel(); }

  // Declared first, so it is destroyed last: the runners are locals of the test bodies and are
  // gone by then, as are the buffers below.
  t::ScopedRuntimeReset reset;
  std::vector<uint8_t> ext0 = std::vector<uint8_t>(256, 0);
  std::vector<uint8_t> ext1 = std::vector<uint8_t>(4, 0);
  // These tensors hold raw pointers into ext0 and ext1. They have to be declared after both
  // vectors, and neither vector may be resized while a tensor or a runner still uses them.
  std::vector<Tensor> tensors{Tensor{ext0.data(), {256}, "uint8"}, Tensor{ext1.data(), {4}, "uint8"}};
};

// Runs with an unpaged and a paged model, so the text about init has to come before any text about
// pages: the unpaged model would otherwise answer that it has no pages.
TEST_F(SuperRunnerHostFaults, CallsBeforeInitSaySo) {
  for (const t::SuperArchive& archive : {t::copy_archive(), paged_archive()}) {
    auto runner = t::make_runner(t::build_super_archive(archive));
    dorv::bo buffer;
    // Each refused method puts its own name into the same text, so the expected strings are built
    // from the name alone.
    const auto before_init = [](const char* name) {
      return "[SuperSubgraphRunner] " + std::string(name) + " called before init";
    };
    // The arguments are partly empty or default constructed. The init check therefore has to come
    // before the arguments are looked at.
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

// Checks that the four page operations are refused for a model with no paged op, and that the
// shared runlists and a normal run still work on the same runner afterwards.
TEST_F(SuperRunnerHostFaults, ModelWithoutPagedOps) {
  auto runner = t::make_runner(t::build_super_archive(t::copy_archive()));
  runner->init();
  SuperSubgraphRunnerPeer peer(*runner);
  // Adds a page first, so that a missing page cannot be the reason for the refusals below; what
  // remains is that no op is paged.
  runner->increase_external_bo_page_cnt();
  const std::string no_pages = ": the model has no pages (none of its ops is paged)";
  expect_texts({
      {"page tensors", [&] { runner->update_page_external_tensors(tensors, {0, 1}); },
       "update_page_external_tensors" + no_pages},
      {"page bos", [&] { runner->update_page_external_bos({}, {}, {}); }, "update_page_external_bos" + no_pages},
      {"update", [&] { runner->update_runlist(); }, "update_runlist" + no_pages},
      {"swap", [&] { runner->swap_runlist({}); }, "swap_runlist" + no_pages},
  });
  // The refused update_page_external_tensors call was given index 0, yet it left no buffer entry
  // behind.
  EXPECT_EQ(peer.bos().count("page0_ext0"), 0u);

  // The shared runlists can be set up before any run: for the variant the calling
  // thread's bindings select (the first without a legend match).
  runner->initialize_state_table({0});
  // No input is bound yet, so no legend can match and the first variant, seq_128_, is taken and
  // prepared.
  runner->setup_page_runlist(0);
  EXPECT_EQ(peer.current_variant_key(), "seq_128_");
  EXPECT_EQ(peer.prepared_keys().count("seq_128_"), 1u);
  runner->update_dorv_runlist(false, 0);
  std::vector<uint8_t> in = t::pattern_bytes(64, 2), out(64, 0);
  // A shape of 1 by 64 fits the other variant, seq_64_. It is bound after a variant was already
  // selected, to see whether the next setup reacts to it.
  runner->bind_input(0, Tensor{in.data(), {1, 64}, "uint8"});
  runner->setup_page_runlist(0);
  EXPECT_EQ(peer.current_variant_key(), "seq_128_");  // kept from before: no run chose another
  Tensor to{out.data(), {64}, "uint8"};
  runner->bind_output(0, to);
  // The run is what looks at the bindings again: it switches from seq_128_ to seq_64_, although
  // seq_128_ was the variant set up before.
  runner->run();
  EXPECT_EQ(peer.current_variant_key(), "seq_64_");
  // The copy kernel has moved all 64 bytes. The output started as zeros, so a run that did nothing
  // would not pass.
  EXPECT_EQ(out, in);
}

// Walks one paged runner from its first refusals to a working swap. The steps build on each other:
// init, pages, bindings for page 0 and page 1, runlist setup, update, swap.
TEST_F(SuperRunnerHostFaults, PagedModelBeforeItsPagesAndRunlists) {
  auto runner = t::make_runner(t::build_super_archive(paged_archive()));
  runner->init();
  runner->enable_multi_page(true);
  runner->initialize_state_table({0});
  SuperSubgraphRunnerPeer peer(*runner);
  // Update, swap and the dorv update all depend on the runlists that setup_page_runlist makes, and
  // they name that method as the missing step.
  const auto before_setup = [](const char* name) {
    return "[SuperSubgraphRunner] " + std::string(name) + " called before setup_page_runlist";
  };
  // No page has been added so far, yet the texts count one page. The argument of
  // setup_page_runlist works as a page index here: with one page, 1 is already past the end. The
  // value 1 shifted by 40 is the 1099511627776 in the last text.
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

  // Two calls are needed to make page 1 the current page: the bindings further down appear under
  // names beginning with page1.
  runner->increase_external_bo_page_cnt();
  runner->increase_external_bo_page_cnt();
  // Index 2 is no kernel argument's external buffer: nothing of the call is bound.
  std::vector<uint8_t> spare(4, 0);
  // The first two entries stay valid and point to the same memory; only the third, at index 2, has
  // no kernel argument that reads it.
  std::vector<Tensor> three = tensors;
  three.push_back(Tensor{spare.data(), {4}, "uint8"});
  expect_texts({
      {"page tensors", [&] { runner->update_page_external_tensors(three, {0, 1, 2}); },
       "update_page_external_tensors: tensor index 2 is not the external buffer of any kernel argument"},
      {"page bos", [&] { runner->update_page_external_bos({dorv::bo()}, {}, {7}); },
       "update_page_external_bos: tensor index 7 is not the external buffer of any kernel argument"},
  });
  // Indices 0 and 1 come before the bad index 2 in the list, so a method that bound while checking
  // would have left page1_ext0 here. The whole list is checked first.
  EXPECT_EQ(peer.bos().count("page1_ext0"), 0u);

  // With pages bound the page runlists set up, update and swap.
  std::vector<uint8_t> ext0b(256, 0), ext1b(4, 0);
  // The same tensors without the bad index are accepted, so the earlier refusal left the runner
  // usable.
  runner->update_page_external_tensors(tensors, {0, 1});
  EXPECT_EQ(peer.bos().count("page1_ext0"), 1u);
  // Takes the page 1 entries away again, so that the update below, with memory of its own, starts
  // without them.
  peer.bos().erase("page1_ext0");
  peer.bos().erase("page1_ext1");
  runner->setup_external_tensors(tensors, 0);  // page 0
  // Page 1 gets other memory than page 0, which uses the fixture's tensors. The vectors ext0b and
  // ext1b have to stay alive as long as the runner uses this page.
  runner->update_page_external_tensors({Tensor{ext0b.data(), {256}, "uint8"}, Tensor{ext1b.data(), {4}, "uint8"}},
                                       {0, 1});
  // The same argument was refused above, when the runner had a single page; with two pages, index
  // 1 is the last one.
  runner->setup_page_runlist(1);
  runner->update_runlist();
  runner->swap_runlist({});
  // One swap after setup and update makes slot 1 the active one.
  EXPECT_EQ(peer.active_slot(), 1u);
}

// ---------------------------------------------------------------- sizes of damaged archives

// The copy archive with another const record and data.
t::SuperArchive with_const(zav::testing::BufferDesc record, std::vector<zav::testing::DataDesc> data) {
  // Replaces the last global buffer, so it relies on copy_archive listing the const record last.
  // The data list is replaced as a whole: the new record may name only tags found in the data
  // passed in.
  t::SuperArchive a = t::copy_archive();
  a.global_buffers.back() = std::move(record);
  a.data = std::move(data);
  return a;
}

// The runner is made outside the caught call, so an archive that cannot be loaded at all would
// fail the test directly and not pass as an init error.
std::string init_error(const t::SuperArchive& archive) {
  auto runner = t::make_runner(t::build_super_archive(archive));
  return t::thrown_text([&] { runner->init(); });
}

// A damaged size has to be refused by comparing numbers, before memory of that size is asked for.
// The gap case uses 10 bytes at destination 0 and 4 bytes at destination 12: offsets 0 to 9 and 12
// to 15 are covered, so offset 10 is the first one reported.
TEST_F(SuperRunnerHostFaults, ConstRecordSizesAreCheckedBeforeTheBufferIsMade) {
  const zav::testing::DataDesc wts = t::inline_data("wts", t::pattern_bytes(16, 3));
  // 28 PB over 16 bytes of ranges in an archive of about 2 KB.
  const uint64_t huge = uint64_t{28} << 50;
  // The single range is correct and covers 16 bytes; the declared total is the only value that is
  // out of proportion.
  const t::SuperArchive damaged = with_const(t::const_buffer(huge, {t::whole_range("wts", 16)}), {wts});
  // Built a second time only to learn the archive's size, which is part of the expected text.
  const std::vector<uint8_t> bytes = t::build_super_archive(damaged);
  EXPECT_EQ(init_error(damaged), "[ConstBO] const buffer record declares " + std::to_string(huge) +
                                     " bytes, more than its 1 data range(s) (16 bytes) and the archive (" +
                                     std::to_string(bytes.size()) + " bytes) hold");
  // Within the archive's size the ranges' own checks report it.
  EXPECT_EQ(init_error(with_const(t::const_buffer(16, {CopyRangeDesc{"wts", 10, 0, 0, "", 0},
                                                       CopyRangeDesc{"wts", 4, 0, 12, "", 0}}),
                                  {wts})),
            "[ConstBO] inline const ranges do not cover destination offset 10");

  // Without the archive's size: nothing is allocated before every range is checked and
  // the buffer is covered.
  const auto resolve_text = [&](const zav::testing::BufferDesc& record, uint64_t size) {
    // A minimal archive with one buffer record, so that record has index 0 in the view below.
    t::SuperArchive a;
    a.global_buffers = {record};
    a.data = {wts};
    const std::vector<uint8_t> archive = t::build_super_archive(a);
    // The view is made over the bytes in the local vector, which has to outlive it.
    const auto view = zav::load_from_memory(archive.data(), archive.size());
    // Calls the resolver directly, past the comparison with the archive's size that init makes, so
    // the checks of the ranges have to stop the huge size by themselves.
    return t::thrown_text([&] { sr::resolve_const_source(*view, *view->getBufferInfo(0), size, ""); });
  };
  const uint64_t big = uint64_t{1} << 50;
  // One range covers offsets 0 to 15 of the 2 to the power 50 bytes, so the first uncovered offset
  // is 16.
  EXPECT_EQ(resolve_text(t::const_buffer(big, {t::whole_range("wts", 16)}), big),
            "[ConstBO] inline const ranges do not cover destination offset 16");
  // The second range starts at 16 and is 16 bytes shorter than the buffer, so together they cover
  // it exactly and coverage cannot be the complaint. Its source, however, has 16 bytes, and the
  // source check refuses it.
  EXPECT_EQ(resolve_text(t::const_buffer(big, {t::whole_range("wts", 16), CopyRangeDesc{"wts", big - 16, 0, 16, "", 0}}),
                         big),
            "[ConstBO] inline const source range is out of bounds: tag=wts, data_size=16, src_offset=0, range_size=" +
                std::to_string(big - 16));
}

// Buffers that have no data in the archive cannot be compared with anything stored there, so a
// fixed upper bound applies to them. Both sources of such a size are tried: a global buffer record
// and a kernel argument record.
TEST_F(SuperRunnerHostFaults, BufferSizesWithoutDataStayWithinTheBound) {
  const std::string bound = "at most " + std::to_string(nimort::kMaxArchiveBufferBytes) + " bytes without)";
  // A scratch buffer of 140 TB.
  t::SuperArchive scratch = t::copy_archive();
  // 140 times 2 to the power 40 is the 153931627888640 of the error text.
  scratch.global_buffers.push_back(t::global_buffer(t::kTagScratch, uint64_t{140} << 40));
  {
    auto runner = t::make_runner(t::build_super_archive(scratch));
    EXPECT_NIMORT_ERROR(runner->init(), "utils/buffer_limits.cpp",
                        "Buffer 'scratch' declares 153931627888640 bytes, more than the archive justifies (0 bytes "
                        "of data; " + bound);
  }

  // The placeholder of argument 5 of paged runs, sized by a kernel argument record.
  t::SuperArchive paged = paged_archive();
  paged.global_buffers.push_back(t::global_buffer(t::kTagScratch, 64));
  // The size of this argument, 2 to the power 44, is the 17592186044416 in the text below. The
  // scratch record itself is an ordinary 64 bytes, so the argument alone causes the failure.
  paged.ops[0].args.push_back({t::kTagScratch, 5, 0, uint64_t{1} << 44});
  auto runner = t::make_runner(t::build_super_archive(paged));
  // Init accepts the model; the argument's size is not tested until the page runlist is set up.
  runner->init();
  // Page 0 and the state table are in place before the setup, so that the placeholder is the thing
  // it fails on.
  runner->setup_external_tensors(tensors, 0);
  runner->initialize_state_table({0});
  EXPECT_NIMORT_ERROR(runner->setup_page_runlist(0), "utils/buffer_limits.cpp",
                      "Buffer 'dummy' declares 17592186044416 bytes, more than the archive justifies (0 bytes of "
                      "data; " + bound);
}

// A const stored in a file of its own is not read by init, so a wrong size first shows in run. The
// plain and the compressed file take different paths and give different errors, and neither may
// allocate the declared size.
TEST_F(SuperRunnerHostFaults, FileConstSizesAreCheckedBeforeTheBufferIsMade) {
  brelan_test::TempDir dir{"super_runner_host_faults"};
  t::write_bytes(dir.path() + "/w.bin", t::pattern_bytes(16, 1));
  // This is the 35184372088832 of both error texts; the file holds 16 bytes.
  const uint64_t huge = uint64_t{1} << 45;
  struct Case {
    const char* what;
    std::optional<std::string> compression;
  };
  for (const Case& c : {Case{"plain", std::nullopt}, Case{"zlib", std::string("zlib")}}) {
    SCOPED_TRACE(c.what);
    NIMORuntimeConfig config;
    // The record names the file as w.bin alone; it is looked up under this folder, which is why
    // the second error shows the joined path.
    config.root_dir = dir.path();
    auto runner = t::make_runner(
        t::build_super_archive(with_const(t::const_buffer(huge, {t::whole_range("wts", huge)}),
                                          {t::file_data("wts", "w.bin", 16, {}, c.compression)})),
        config);
    // Succeeds for both cases, although the const size is wrong.
    runner->init();
    runner->initialize_state_table({0});
    std::vector<uint8_t> in(128), out(128);
    // Input and output are bound so that the run gets as far as loading the const file.
    runner->bind_input(0, Tensor{in.data(), {1, 128}, "uint8"});
    Tensor to{out.data(), {128}, "uint8"};
    runner->bind_output(0, to);
    // For the compressed file the fixed bound decides, as for a buffer without archive data. For
    // the plain file the size on disk is compared with the declared one directly.
    if (c.compression) {
      EXPECT_NIMORT_ERROR(runner->run(), "utils/buffer_limits.cpp",
                          "Buffer 'const' (file w.bin) declares 35184372088832 bytes, more than the archive justifies "
                          "(0 bytes of data; at most " + std::to_string(nimort::kMaxArchiveBufferBytes) +
                              " bytes without)");
    } else {
      EXPECT_EQ(t::thrown_text([&] { runner->run(); }), "[ConstBO] uncompressed const size mismatch for '" +
                                                           dir.path() + "/w.bin': expected=35184372088832, actual=16");
    }
  }
}

}  // namespace
