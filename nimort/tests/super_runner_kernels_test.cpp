// Variant metadata of the super subgraph runner: ports, control-code ELF configs, kernel
// plans, stage ids and paged ops, as init reads them from the archive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_error.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_runner_peer.h"
#include "test_files.h"
#include "utils/hash.h"

namespace {

using nimort::NIMORuntimeConfig;
using nimort::SuperSubgraphRunner;
using nimort::testing::FixtureArg;
using nimort::testing::LogCapture;
using nimort::testing::SuperArchive;
using nimort::testing::SuperSubgraphRunnerPeer;
using KernelArg = SuperSubgraphRunner::KernelArg;
namespace t = nimort::testing;

// The fields of a kernel argument as one comparable value.
struct ArgFields {
  // The order of the fields matters: the expected values in the tests and the conversion in
  // fields() are written as plain brace lists. Two neighbours of the same type, if swapped here,
  // would still compile and compare the wrong values.
  int32_t dorv_idx;
  std::string bo_key;
  uint64_t offset, size;
  // Signed, unlike the offsets and sizes: a negative state index read from the archive is kept as
  // it is.
  int32_t state_idx;
  uint64_t step;
  bool is_ext;
  uint64_t ext_idx;
  bool is_scalar;
  // Compares member by member, so a field added to the struct takes part without a change here.
  bool operator==(const ArgFields&) const = default;
};

// gtest finds this operator through the type and prints readable fields when a comparison fails;
// otherwise it would show raw bytes.
std::ostream& operator<<(std::ostream& out, const ArgFields& a) {
  return out << "{" << a.dorv_idx << ", " << a.bo_key << ", " << a.offset << ", " << a.size << ", " << a.state_idx
             << ", " << a.step << ", " << a.is_ext << ", " << a.ext_idx << ", " << a.is_scalar << "}";
}

// Copies the runner's arguments into comparable values in the same order, so the tests check the
// order of the arguments as well as their contents.
std::vector<ArgFields> fields(const std::vector<KernelArg>& args) {
  std::vector<ArgFields> out;
  for (const KernelArg& a : args) {
    out.push_back(
        {a.dorv_idx, a.bo_key, a.offset, a.size, a.state_idx, a.step, a.is_ext_buffer, a.ext_buf_idx, a.is_scalar});
  }
  return out;
}

// Supplies the two steps nearly every test needs: a changed copy of the sample archive and a
// runner initialised from it.
class SuperRunnerKernels : public ::testing::Test {
 protected:
  // An initialised runner over the archive.
  t::OwnedRunner init_runner(const SuperArchive& archive, const NIMORuntimeConfig& config = {}) {
    // The returned owner keeps the archive bytes together with the runner, which matters because
    // the runner's ELF configs point into them.
    t::OwnedRunner runner = t::make_runner(t::build_super_archive(archive), config);
    runner->init();
    return runner;
  }
  // The sample with a variant attribute replaced (or added).
  static SuperArchive with_attribute(size_t variant, const std::string& key, std::optional<std::string> value) {
    // Works on a fresh copy of the sample, so one case cannot leak an attribute into the next.
    SuperArchive a = t::sample_super_archive();
    auto& attrs = a.variants[variant].attributes;
    // The old entry is erased before the new one is added, so that the key occurs once and the
    // result does not depend on which of two duplicates is read.
    std::erase_if(attrs, [&](const auto& at) { return at.key == key; });
    // A null value still adds the key, which is a different case from leaving the attribute out.
    attrs.push_back({key, std::move(value)});
    return a;
  }

  t::ScopedRuntimeReset reset;
};

// Ports are not buffers of their own: each is an offset and a size in the one input or output
// buffer. The two outputs of seq_128_ take bytes 0 to 63 and 64 to 127.
TEST_F(SuperRunnerKernels, PortsLieInTheInputAndOutputBuffers) {
  auto runner = init_runner(t::sample_super_archive());
  SuperSubgraphRunnerPeer peer(*runner);
  EXPECT_EQ(fields(peer.input_args().at("seq_128_")),
            (std::vector<ArgFields>{{0, "input", 0, 64, 0, 0, false, 0, false}}));
  EXPECT_EQ(fields(peer.output_args().at("seq_128_")),
            (std::vector<ArgFields>{{0, "output", 0, 64, 0, 0, false, 0, false},
                                    {0, "output", 64, 64, 0, 0, false, 0, false}}));
  // A port of size 0 takes one byte.
  EXPECT_EQ(fields(peer.input_args().at("seq_64_")),
            (std::vector<ArgFields>{{0, "input", 64, 1, 0, 0, false, 0, false}}));
}

// Checks where each config's bytes, label and checksum come from. The label is built from the
// variant and the op's position in that variant.
TEST_F(SuperRunnerKernels, ElfConfigsPointIntoTheArchiveWithTheirChecksums) {
  SuperArchive archive = t::sample_super_archive();
  const std::vector<uint8_t> stored = {1, 2, 3, 4, 5, 6, 7, 8};
  // A checksum is stored for op 1 alone, so one archive shows both cases: op 0 has its checksum
  // computed and op 1 keeps the stored one, which is not a hash of its bytes.
  archive.ops[1].elf_checksum = stored;
  auto runner = init_runner(archive);
  SuperSubgraphRunnerPeer peer(*runner);
  const auto& configs = peer.rtobjs().at("seq_128_").elf_configs;
  ASSERT_EQ(configs.size(), 2u);  // "head" has no ELF
  const std::vector<uint8_t> embed = t::op_elf(archive.ops[0]);
  EXPECT_EQ(configs[0].tag, "elf.embed");
  EXPECT_EQ(configs[0].label, "      nimort.variant[seq_128_].op[0].");
  EXPECT_EQ(configs[0].checksum, t::fnv_checksum(embed));  // none stored: FNV-1a of the bytes
  // Has to stop the test on a mismatch, because the comparison below reads as many bytes from the
  // config as the expected ELF has.
  ASSERT_EQ(configs[0].size, embed.size());
  EXPECT_TRUE(std::equal(embed.begin(), embed.end(), configs[0].data));
  EXPECT_EQ(configs[1].tag, "elf.attn");
  EXPECT_EQ(configs[1].label, "      nimort.variant[seq_128_].op[1].");
  EXPECT_EQ(configs[1].checksum, stored);
  // Not copied: the bytes are the archive's.
  const auto* bytes = peer.zav_bytes();
  // Start and end of each range have to lie within the archive's vector. The configs are therefore
  // valid only as long as that vector lives and is not changed.
  for (const auto& c : configs) {
    EXPECT_GE(c.data, bytes->data());
    EXPECT_LE(c.data + c.size, bytes->data() + bytes->size());
  }
  // "seq_64_" lists embed and head: op 1 of it is head.
  const auto& second = peer.rtobjs().at("seq_64_").elf_configs;
  // One config for two ops: head brings no ELF in this variant either.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].label, "      nimort.variant[seq_64_].op[0].");
}

TEST_F(SuperRunnerKernels, DebugModeLogsEachElf) {
  // Set before the runner is initialised, since init is what reads the variable, and it has to
  // stay set until init is done.
  t::ScopedEnv dbg("RT_DBG", std::string("1"));
  LogCapture log;
  auto runner = init_runner(t::sample_super_archive());
  const std::vector<uint8_t> elf = t::fixture_elf("k_attn");
  // The hash is written as a decimal number, so it is formatted here in the same way as the size.
  EXPECT_TRUE(log.has(spdlog::level::info, "[seq_128_][ELF] kernel=k_attn, size=" + std::to_string(elf.size()) +
                                               ", hash=" + std::to_string(nimort::fnv1a_64(elf.data(), elf.size()))))
      << log.dump();
}

// Follows arguments from the archive records into the runner's plans: one plan per op in the
// variant's order, each with its arguments in the order of the archive.
TEST_F(SuperRunnerKernels, KernelPlansFollowTheArchive) {
  SuperArchive archive = t::sample_super_archive();
  // Negative index on purpose: the plan below shows it as 0, while offset 8 and size 4 pass
  // unchanged.
  archive.ops[2].args.push_back(FixtureArg{t::kTagScalar, -3, 8, 4});
  // External buffers are numbered from kTagExt0 upwards, so 12 above it gives the key ext12 and
  // the external index 12.
  archive.ops[2].args.push_back(FixtureArg{t::kTagExt0 + 12, 7, 0, 16});
  auto runner = init_runner(archive);
  SuperSubgraphRunnerPeer peer(*runner);
  const auto& obj = peer.rtobjs().at("seq_128_");
  EXPECT_EQ(obj.kernel_names, (std::vector<std::string>{"k_embed", "k_attn", "k_head"}));
  // Stops here on a wrong count, because the plans are indexed directly below.
  ASSERT_EQ(obj.kernel_plans.size(), 3u);
  EXPECT_EQ(fields(obj.kernel_plans[0]), (std::vector<ArgFields>{{0, "input", 0, 64, 0, 0, false, 0, false},
                                                                 {1, "const", 0, 32, 0, 0, false, 0, false},
                                                                 {2, "output", 0, 64, 0, 0, false, 0, false}}));
  // The external argument carries its state index and its step of 64; the scratch argument has no
  // such attributes and gets 0 for both.
  EXPECT_EQ(fields(obj.kernel_plans[1]), (std::vector<ArgFields>{{3, "ext0", 16, 64, 0, 64, true, 0, false},
                                                                 {0, "scratch", 0, 128, 0, 0, false, 0, false}}));
  // A negative argument index is stored as 0.
  EXPECT_EQ(fields(obj.kernel_plans[2]), (std::vector<ArgFields>{{0, "scratch", 0, 128, 0, 0, false, 0, false},
                                                                 {1, "output", 64, 64, 0, 0, false, 0, false},
                                                                 {0, "scalar", 8, 4, 0, 0, false, 0, true},
                                                                 {7, "ext12", 0, 16, 0, 0, true, 12, false}}));
  // The variant lists ops 0 and 2 of the archive, so k_attn is missing and k_head moves up to
  // position 1.
  EXPECT_EQ(peer.rtobjs().at("seq_64_").kernel_names, (std::vector<std::string>{"k_embed", "k_head"}));
}

// The text attributes of a kernel argument are converted during init, and an error of the
// conversion reaches the caller with its text unchanged.
TEST_F(SuperRunnerKernels, BadArgumentAttributesFailInit) {
  struct Case {
    std::optional<std::string> state_idx, step;
    const char* text;
  };
  // Each case breaks one attribute and leaves the other out, so the error shows which one was
  // read. 99999999999 does not fit a 32-bit integer, and 18446744073709551616 is 2 to the power
  // 64, one more than the largest unsigned 64-bit value.
  const Case cases[] = {
      {std::string("x"), std::nullopt, "invalid stoi argument"},
      {std::string("99999999999"), std::nullopt, "stoi argument out of range"},
      {std::nullopt, std::string("-"), "invalid stoull argument"},
      {std::nullopt, std::string("18446744073709551616"), "stoull argument out of range"},
  };
  for (const Case& c : cases) {
    SuperArchive archive = t::sample_super_archive();
    archive.ops[1].args[0].state_idx = c.state_idx;
    archive.ops[1].args[0].step = c.step;
    // Not init_runner, which would already initialise it: the throw has to happen inside the
    // caught call.
    auto runner = t::make_runner(t::build_super_archive(archive));
    EXPECT_EQ(t::thrown_text([&] { runner->init(); }), c.text);
  }
  // Standard conversions: leading blanks and a sign are read, the rest of the text is not.
  SuperArchive archive = t::sample_super_archive();
  // Reading stops at the first character that is no digit: this gives -2, and the step below gives
  // 8.
  archive.ops[1].args[0].state_idx = " -2x";
  archive.ops[1].args[0].step = "+8 bytes";
  auto runner = init_runner(archive);
  const KernelArg& arg = SuperSubgraphRunnerPeer(*runner).rtobjs().at("seq_128_").kernel_plans[1][0];
  EXPECT_EQ(arg.state_idx, -2);
  EXPECT_EQ(arg.step, 8u);
}

// The list is read strictly, unlike the argument attributes: one bad item drops the whole list and
// init still succeeds. The good cases have three ids because seq_128_ has three ops.
TEST_F(SuperRunnerKernels, StageIdsFromTheArchive) {
  struct Case {
    std::optional<std::string> text;
    std::vector<uint64_t> expected;  // empty: none
  };
  // Leading zeros and the largest 64-bit value are accepted. A trailing comma, a blank, an empty
  // item, a letter, a sign or a value of 2 to the power 64 each leave no ids at all.
  const Case cases[] = {
      {std::string("0,0,1"), {0, 0, 1}},
      {std::string("00,7,18446744073709551615"), {0, 7, 18446744073709551615ull}},
      {std::string(""), {}},
      {std::string("0,0,1,"), {}},
      {std::string("0, 0,1"), {}},
      {std::string("0,,1"), {}},
      {std::string("0,a,1"), {}},
      {std::string("0,-1,1"), {}},
      {std::string("0,0,18446744073709551616"), {}},
      {std::nullopt, {}},  // an attribute without a value
  };
  for (const Case& c : cases) {
    auto runner = init_runner(with_attribute(0, "pq.runlist_stage_ids", c.text));
    EXPECT_EQ(SuperSubgraphRunnerPeer(*runner).rtobjs().at("seq_128_").stage_ids, c.expected)
        << (c.text ? *c.text : "<no value>");
  }
}

// Each op needs one stage id. A list that reads well but has another length is dropped with a
// warning, and the variant stays usable.
TEST_F(SuperRunnerKernels, StageIdsWhoseCountDiffersAreDropped) {
  LogCapture log;
  // Two ids for the three ops of seq_128_.
  auto runner = init_runner(with_attribute(0, "pq.runlist_stage_ids", "0,1"));
  EXPECT_TRUE(SuperSubgraphRunnerPeer(*runner).rtobjs().at("seq_128_").stage_ids.empty());
  EXPECT_EQ(log.count_exact(spdlog::level::warn, "Ignoring invalid runlist stage metadata for seq_128_"), 1u);
}

// With the override on, the config is the sole source of stage ids; it is not merged with what the
// archive holds.
TEST_F(SuperRunnerKernels, StageIdsFromTheConfigOverrideTheArchive) {
  LogCapture log;
  NIMORuntimeConfig config;
  config.override_runlist_stage_ids = true;
  // Two ids match the two ops of seq_64_. The name "other" belongs to no variant of the archive
  // and passes without a warning.
  config.runlist_stage_ids = {{"seq_64_", {0, 1}}, {"other", {5}}};
  auto runner = init_runner(t::sample_super_archive(), config);
  SuperSubgraphRunnerPeer peer(*runner);
  EXPECT_EQ(peer.rtobjs().at("seq_64_").stage_ids, (std::vector<uint64_t>{0, 1}));
  // No config entry: no stage ids, whatever the archive says.
  EXPECT_TRUE(peer.rtobjs().at("seq_128_").stage_ids.empty());
  EXPECT_EQ(log.count(spdlog::level::warn, "Ignoring"), 0u);

  // Three ids for two ops: values from the config go through the same count check as those of the
  // archive.
  config.runlist_stage_ids = {{"seq_64_", {0, 1, 2}}};
  auto mismatched = init_runner(t::sample_super_archive(), config);
  EXPECT_TRUE(SuperSubgraphRunnerPeer(*mismatched).rtobjs().at("seq_64_").stage_ids.empty());
  EXPECT_EQ(log.count_exact(spdlog::level::warn, "Ignoring invalid runlist stage metadata for seq_64_"), 1u);
}

// A model counts as paged as soon as one of its variants lists an op index. Empty items between
// commas are skipped, so ",3,,5" gives 3 and 5.
TEST_F(SuperRunnerKernels, PagedOpsAndThePagedTest) {
  LogCapture log;
  auto runner = init_runner(with_attribute(1, "pq.mha_op_indices", ",3,,5"));
  SuperSubgraphRunnerPeer peer(*runner);
  EXPECT_TRUE(peer.paged());
  EXPECT_EQ(peer.rtobjs().at("seq_64_").mha_op_indices, (std::vector<uint64_t>{3, 5}));
  EXPECT_TRUE(peer.rtobjs().at("seq_128_").mha_op_indices.empty());
  EXPECT_TRUE(log.has(spdlog::level::info, "MHA op indices: ,3,,5"));

  // Lists made of nothing but commas hold no index, so the model stays unpaged, although the
  // attribute is present.
  for (const char* empty : {"", ",", ",,,"}) {
    auto plain = init_runner(with_attribute(0, "pq.mha_op_indices", empty));
    EXPECT_FALSE(SuperSubgraphRunnerPeer(*plain).paged()) << empty;
  }
  // Items are read by the standard unsigned conversion.
  auto blanks = init_runner(with_attribute(0, "pq.mha_op_indices", " 1, 2x"));
  EXPECT_EQ(SuperSubgraphRunnerPeer(*blanks).rtobjs().at("seq_128_").mha_op_indices, (std::vector<uint64_t>{1, 2}));
  // A blank is an item without digits and fails, whereas an empty item is skipped. Unlike bad
  // stage ids, a bad index here stops init.
  for (const auto& [text, error] :
       std::vector<std::pair<std::string, std::string>>{{"1,a", "invalid stoull argument"},
                                                        {" ", "invalid stoull argument"},
                                                        {"99999999999999999999", "stoull argument out of range"}}) {
    auto bad = t::make_runner(t::build_super_archive(with_attribute(0, "pq.mha_op_indices", text)));
    EXPECT_EQ(t::thrown_text([&] { bad->init(); }), error) << text;
  }
}

// A scalar argument is allowed as long as no variant is paged; another test in this file puts one
// into a plan. One paged variant makes init refuse it for the whole model.
TEST_F(SuperRunnerKernels, ScalarArgumentsAreRefusedInPagedModels) {
  // Marks the second variant as paged, while the op changed below is used by the first variant
  // too.
  SuperArchive archive = with_attribute(1, "pq.mha_op_indices", "1");
  // Index 6 is the one the error text repeats, together with the kernel's name.
  archive.ops[0].args.push_back(FixtureArg{t::kTagScalar, 6, 0, 8});
  auto runner = t::make_runner(t::build_super_archive(archive));
  nimort::testing::expect_throw_text<std::runtime_error>(
      [&] { runner->init(); },
      "scalar kernel args (buffer tag 4) are not supported in paged models: kernel k_embed, dorv_idx 6");
  // The paged test comes first: the variant listed before the paged one fails too.
  EXPECT_TRUE(SuperSubgraphRunnerPeer(*runner).rtobjs().empty());
}

// A variant that lists no ops still gets its ports, but no runtime object. Code that looks up a
// runtime object by variant key therefore cannot count on finding one.
TEST_F(SuperRunnerKernels, VariantsWithoutOpsHavePortsButNoRuntimeObject) {
  SuperArchive archive = t::sample_super_archive();
  // One input port, no outputs and no ops.
  archive.variants.push_back({"empty", {}, {{8, 8}}, {}, {}});
  LogCapture log;
  auto runner = init_runner(archive);
  SuperSubgraphRunnerPeer peer(*runner);
  EXPECT_EQ(peer.rtobjs().count("empty"), 0u);
  EXPECT_EQ(peer.input_args().at("empty").size(), 1u);
  EXPECT_TRUE(peer.output_args().at("empty").empty());
  EXPECT_TRUE(log.has(spdlog::level::info, "create runtime metadata for empty"));
  // The archive has three variants; the log counts the two that have a runtime object.
  EXPECT_TRUE(log.has(spdlog::level::info, "kernel metadata ready: variants=2, lazy=true"));
}

// The switch for lazy variants appears in the log as a word, taken from the config when the
// environment does not override it.
TEST_F(SuperRunnerKernels, LazyModeIsLogged) {
  NIMORuntimeConfig config;
  config.lazy_variant_runtime = false;
  LogCapture log;
  auto runner = init_runner(t::sample_super_archive(), config);
  EXPECT_TRUE(log.has(spdlog::level::info, "kernel metadata ready: variants=2, lazy=false"));
  EXPECT_TRUE(log.has(spdlog::level::trace, "ss: 1 count: 2"));
}

}  // namespace
