// The table generator run on small data folders: which manifests it refuses (and why),
// and what it writes for a good one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "vault_manifest.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using opvault::testing::read_file;

class Generator : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's inside the string it is given, so the pattern has to be writable.
  // dir_ is set after the check: when no folder could be made it stays empty, and TearDown has
  // nothing to remove.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "opvault-gen-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the generator starts. Binary mode keeps them unchanged.
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }

  // Writes a manifest of (table, key) lines, each with a small file of its own, and runs
  // the generator. Returns its exit status; stderr goes to error().
  int run(const std::vector<std::pair<std::string, std::string>>& lines, const std::string& extra = "") {
    std::string manifest = "# table\tkey\tfile\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string file = "f" + std::to_string(i) + ".bin";
      // A file that already exists is kept. That lets a test write f0.bin or f1.bin with its own
      // content before calling run(), and lets several runs share one folder.
      if (!fs::exists(dir_ / file)) write(file, "payload " + std::to_string(i));
      manifest += lines[i].first + "\t" + lines[i].second + "\t" + file + "\n";
    }
    write("manifest.tsv", manifest + extra);
    // The redirection truncates stderr.txt, so error() holds the messages of the latest run alone.
    // Two shards are why output() is later asked for vault_entries_00.cpp and
    // vault_entries_01.cpp.
    const std::string cmd = std::string("'") + OPVAULT_PYTHON + "' '" + OPVAULT_GENERATOR + "' --manifest '" +
                            (dir_ / "manifest.tsv").string() + "' --out-dir '" + (dir_ / "out").string() +
                            "' --shards 2 2> '" + (dir_ / "stderr.txt").string() + "'";
    const int status = std::system(cmd.c_str());
    // A command that did not exit normally gives -1, which matches neither the 0 nor the 1 the
    // tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string error() const { return read_file((dir_ / "stderr.txt").string()); }
  std::string output(const std::string& name) const { return read_file((dir_ / "out" / name).string()); }

  fs::path dir_;
};

// A key that passes by itself: 30 characters, family "bmm", a kernel name, then the shape numbers
// 12, 1024 and 1024. Cases append a suffix to it, so a refusal comes from the suffix or from its
// neighbours.
const std::string kBase = "bmm_bmm_v2_a16w16_12_1024_1024";

TEST_F(Generator, RefusesKeysAndTablesThatBreakTheRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> lines;
    std::string message;
  };
  // The lengths sit close to the limits: the short key has 21 characters, the long one 8 + 85 + 5
  // = 98, one above 97. "ctrl without base" lists the "_ctrl_meta" too, so that a missing sibling
  // cannot be the reason. "families apart" ends with kBase + "_2", a new key, so it is not refused
  // as a duplicate.
  const Case cases[] = {
      {"bad character", {{"txn", "bmm_bmm-v2_a16w16_12_1024_1024"}}, "key may hold only"},
      {"too short", {{"txn", "bmm_bmm_v2_a16w16_1_2"}}, "key is 21 characters long, not 23 to 97"},
      {"too long", {{"txn", "bmm_bmm_" + std::string(85, 'a') + "_1024"}}, "key is 98 characters long"},
      {"empty token", {{"txn", "bmm__bmm_v2_a16w16_12_1024"}}, "key has an empty token"},
      {"numeric family", {{"txn", "9bmm_bmm_v2_a16w16_12_1024"}}, "family token '9bmm'"},
      {"no kernel name", {{"txn", "bmm_12_1024_1024_2_1024_128"}}, "key needs a kernel name"},
      {"no shape number", {{"txn", "bmm_bmm_v2_a16w16_big_shape"}}, "key has no shape number"},
      {"duplicate", {{"txn", kBase}, {"txn", kBase}}, "occurs twice in table txn"},
      {"in both tables", {{"txn", kBase}, {"elf", kBase}}, "occurs in both tables"},
      {"families apart", {{"txn", kBase}, {"txn", "silu_silu_a16w16_1024_1024_64"}, {"txn", kBase + "_2"}},
       "family 'bmm' does not stand together in table txn"},
      {"ctrl without base", {{"txn", kBase + "_ctrl"}, {"txn", kBase + "_ctrl_meta"}}, "has no entry " + kBase},
      {"ctrl without meta", {{"txn", kBase}, {"txn", kBase + "_ctrl"}}, "has no sibling"},
      {"meta without base", {{"elf", kBase + "_ctrl_meta"}}, "has no entry"},
      {"param without base", {{"elf", kBase + "_param"}}, "has no entry"},
      {"base in the other table", {{"txn", kBase}, {"elf", kBase + "_param"}}, "has no entry " + kBase + " in table elf"},
      {"unknown table", {{"bin", kBase}}, "unknown table 'bin'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.lines), 1) << c.what;
    EXPECT_THAT(error(), HasSubstr(c.message)) << c.what;
    EXPECT_THAT(error(), HasSubstr("manifest.tsv:")) << c.what << ": the line is named";
  }
}

TEST_F(Generator, RefusesMalformedLinesAndMissingFiles) {
  // With no entries the manifest is the header plus this raw line, which run() could not build
  // from a pair: the file field is missing.
  EXPECT_EQ(run({}, "txn\t" + kBase + "\n"), 1);
  EXPECT_THAT(error(), HasSubstr("manifest.tsv:2: expected 'table<TAB>key<TAB>file'"));
  EXPECT_EQ(run({}, "txn\t" + kBase + "\tmissing.bin\n"), 1);
  EXPECT_THAT(error(), HasSubstr("cannot read"));
  // The absolute path must be refused for its form, whether or not the machine has such a file.
  EXPECT_EQ(run({}, "txn\t" + kBase + "\t/etc/hostname\n"), 1);
  EXPECT_THAT(error(), HasSubstr("must be relative"));
}

TEST_F(Generator, AcceptsCompanionsThatNeedNoBase) {
  // "_weight_format_param" and "_ddr_buffer_info" are records of their own, and a
  // "_ctrl_meta" needs no "_ctrl".
  EXPECT_EQ(run({{"txn", kBase + "_weight_format_param"},
                 {"txn", kBase + "_ddr_buffer_info"},
                 {"txn", kBase + "_gm"},
                 {"elf", "vision_vropemha_p12_16_8192_72_8192"},
                 {"elf", "vision_vropemha_p12_16_8192_72_8192_ctrl_meta"}}),
            0)
      << error();
}

// The level and the zlib format must match the generator's, because the pack is compared byte for
// byte with these streams. compressBound gives room for the worst case, and the string is then cut
// to the length really written.
std::string deflate6(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(size);
  return out;
}

TEST_F(Generator, PacksStreamsAndSplitsLongOnesAtFourMebibytes) {
  std::mt19937 rng(7);
  // Random bytes hardly compress, so 4400000 of them give a stream longer than one chunk of
  // 4194304 bytes. The ASSERT below confirms that before the split is checked.
  std::string large(4400000, '\0');
  for (char& c : large) c = static_cast<char>(rng());
  const std::string small = "payload 0";
  write("f0.bin", small);
  write("f1.bin", large);
  ASSERT_EQ(run({{"txn", kBase}, {"elf", "paged_mha_qte4_p1_a16bfw16_24_8_8192"}}), 0) << error();

  const std::string s0 = deflate6(small), s1 = deflate6(large);
  ASSERT_GT(s1.size(), 4194304u);
  EXPECT_TRUE(output("vault_pack.bin") == s0 + s1) << "streams back to back, in table order";
  // The shards are joined, so the checks do not depend on which one an entry was written to.
  const std::string entries = output("vault_entries_00.cpp") + output("vault_entries_01.cpp");
  const std::string n0 = std::to_string(s0.size());
  // The fields are inflated size, number of chunks, chunk offsets in the pack and chunk sizes.
  // "payload 0" has 9 bytes and its stream opens the pack at offset 0; the unused second chunk is
  // zero in both pairs.
  EXPECT_THAT(entries, HasSubstr("{9u, 1u, {0u, 0u}, {" + n0 + "u, 0u}},"));
  // The second stream starts where the first ends. If the first took 17 bytes, the chunks would
  // begin at 17 and 17 + 4194304 = 4194321, and the second chunk holds what is left after 4194304
  // bytes.
  EXPECT_THAT(entries, HasSubstr("{4400000u, 2u, {" + n0 + "u, " + std::to_string(s0.size() + 4194304) +
                                 "u}, {4194304u, " + std::to_string(s1.size() - 4194304) + "u}},"));
  // Indexes restart at 0 in each table, so both entries have index 0 and the letter tells the
  // tables apart.
  EXPECT_THAT(entries, HasSubstr("OPVAULT_ACCESSOR(t0, 0)"));
  EXPECT_THAT(entries, HasSubstr("OPVAULT_ACCESSOR(e0, 0)"));
  const std::string tables = output("vault_tables.cpp");
  EXPECT_THAT(tables, HasSubstr("kTxnTable{1, txn_keys, txn_accessors}"));
  EXPECT_THAT(tables, HasSubstr("\"paged_mha_qte4_p1_a16bfw16_24_8_8192\","));
  EXPECT_THAT(output("vault_data.S"), HasSubstr(".incbin \"" + (dir_ / "out" / "vault_pack.bin").string() + "\""));
}

}  // namespace
