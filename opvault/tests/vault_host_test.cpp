// The vault as a host sees it: libopvault.so loaded with dlopen, its six exports found
// by their plain names, entries fetched through the accessor arrays and compared with
// the files the vault was built from. Each test loads the library afresh and unloads it
// at the end, so every test starts with no entry inflated.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/prefork_host.h"
#include "brelan_test/temp_dir.h"
#include "opvault/opvault.h"
#include "platform/os/dynlib.h"
#include "platform/os/process.h"
#include "vault_manifest.h"

namespace {

using opvault::testing::Manifest;
using opvault::testing::ManifestEntry;
using opvault::testing::read_file;

struct Table {
  std::string name;
  std::int32_t count = 0;
  const char* const* keys = nullptr;
  const opvault::Accessor* funcs = nullptr;
};

class VaultLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { manifest_ = new Manifest(opvault::testing::read_manifest(OPVAULT_MANIFEST)); }
  static void TearDownTestSuite() {
    delete manifest_;
    manifest_ = nullptr;
  }

  void SetUp() override {
    lib_ = platform::os::DynLib::open(OPVAULT_LIBRARY);
    ASSERT_TRUE(lib_.valid()) << platform::os::last_dynlib_error();
    tables_.clear();
    for (const char* name : {"txn", "elf"}) {
      const std::string prefix = std::string("get_large_") + name + "_ops_";
      auto count = lib_.function<std::int32_t (*)()>(prefix + "count");
      auto keys = lib_.function<const char* const* (*)()>(prefix + "keys");
      auto funcs = lib_.function<const opvault::Accessor* (*)()>(prefix + "funcs");
      ASSERT_TRUE(count && keys && funcs) << "missing export of " << prefix << "*";
      tables_.push_back(Table{name, count(), keys(), funcs()});
    }
  }

  void TearDown() override { lib_.close(); }

  const Table& table(const std::string& name) const { return tables_[name == "txn" ? 0 : 1]; }
  static const Manifest& manifest() { return *manifest_; }

  // Index of `key` in a table, as a host finds it: by scanning the key array.
  static std::int32_t find(const Table& t, const std::string& key) {
    for (std::int32_t i = 0; i < t.count; ++i)
      if (key == t.keys[i]) return i;
    return -1;
  }

  platform::os::DynLib lib_;
  std::vector<Table> tables_;
  static Manifest* manifest_;
};

Manifest* VaultLibrary::manifest_ = nullptr;

TEST_F(VaultLibrary, TablesListTheManifestsKeysInOrder) {
  for (const Table& t : tables_) {
    const auto& expected = manifest().table(t.name);
    ASSERT_EQ(t.count, static_cast<std::int32_t>(expected.size())) << t.name;
    ASSERT_NE(t.keys, nullptr);
    ASSERT_NE(t.funcs, nullptr);
    std::set<const void*> targets;
    for (std::int32_t i = 0; i < t.count; ++i) {
      ASSERT_STREQ(t.keys[i], expected[i].key.c_str()) << t.name << " " << i;
      // Each wrapper holds a plain pointer to an accessor function of its own.
      auto* fn = t.funcs[i].target<const std::string& (*)()>();
      ASSERT_NE(fn, nullptr) << t.name << " " << i;
      targets.insert(reinterpret_cast<const void*>(*fn));
    }
    EXPECT_EQ(targets.size(), static_cast<std::size_t>(t.count)) << t.name;
  }
  // Every export returns the same value each time.
  EXPECT_EQ(lib_.function<const char* const* (*)()>("get_large_txn_ops_keys")(), table("txn").keys);
  EXPECT_EQ(lib_.function<const opvault::Accessor* (*)()>("get_large_elf_ops_funcs")(), table("elf").funcs);
}

TEST_F(VaultLibrary, EveryAccessorReturnsItsFilesBytesAndTheSameStringAgain) {
  std::uint64_t total = 0;
  for (const auto& t : {manifest().txn, manifest().elf})
    for (const auto& e : t) total += e.size;
  // A real vault inflates to gigabytes, and entries stay in memory once built: past the
  // limit only a spread of entries (ends, every 97th, the largest) is compared.
  const bool sample = total > OPVAULT_COMPARE_LIMIT;
  for (const Table& t : tables_) {
    const auto& entries = manifest().table(t.name);
    std::set<std::size_t> chosen;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!sample || i % 97 == 0 || i + 1 == entries.size()) chosen.insert(i);
    if (sample && !entries.empty())
      chosen.insert(std::max_element(entries.begin(), entries.end(),
                                     [](const ManifestEntry& a, const ManifestEntry& b) { return a.size < b.size; }) -
                    entries.begin());
    for (std::size_t i : chosen) {
      const std::string& first = t.funcs[i]();
      ASSERT_EQ(first.size(), entries[i].size) << entries[i].key;
      ASSERT_TRUE(first == read_file(entries[i].path)) << entries[i].key << ": bytes differ from its file";
      EXPECT_EQ(&t.funcs[i](), &first) << entries[i].key;
    }
  }
}

TEST_F(VaultLibrary, EightThreadsFirstCallingOneAccessorGetOneString) {
  // The largest entry takes longest to inflate, so the threads really overlap.
  std::string name = "txn";
  std::size_t index = 0;
  std::uint64_t largest = 0;
  for (const char* table_name : {"txn", "elf"}) {
    const auto& entries = manifest().table(table_name);
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].size > largest) largest = entries[i].size, name = table_name, index = i;
  }
  const Table& t = table(name);
  ASSERT_LT(index, static_cast<std::size_t>(t.count));

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const std::string*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &t.funcs[index]();
    });
  for (auto& thread : threads) thread.join();
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
  EXPECT_TRUE(*seen[0] == read_file(manifest().table(name)[index].path));
}

TEST_F(VaultLibrary, UnloadFreesTheLibraryAndAReloadServesAgain) {
  const std::string name = manifest().txn.empty() ? "elf" : "txn";
  ASSERT_GT(table(name).count, 0);
  const std::string key = table(name).keys[0];
  const std::string bytes = table(name).funcs[0]();
  lib_.close();
  // Built entry strings are destroyed with the library; it must really be gone.
  EXPECT_EQ(dlopen(OPVAULT_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "library stayed loaded";

  SetUp();
  ASSERT_STREQ(table(name).keys[0], key.c_str());
  EXPECT_TRUE(table(name).funcs[0]() == bytes);
}

TEST_F(VaultLibrary, AThreadThatInflatedMayOutliveTheLibrary) {
  // Inflating leaves the thread a decompressor of the library's own: it must neither pin
  // the library nor call back into it when the thread ends after the unload.
  const std::string name = manifest().txn.empty() ? "elf" : "txn";
  ASSERT_GT(table(name).count, 0);
  const std::string expected = read_file(manifest().table(name)[0].path);
  std::latch inflated(1), unloaded(1);
  bool same = false;
  std::thread host_thread([&] {
    same = table(name).funcs[0]() == expected;
    inflated.count_down();
    unloaded.wait();
  });
  inflated.wait();
  lib_.close();
  const bool gone = dlopen(OPVAULT_LIBRARY, RTLD_NOW | RTLD_NOLOAD) == nullptr;
  unloaded.count_down();
  host_thread.join();
  EXPECT_TRUE(same);
  EXPECT_TRUE(gone) << "library stayed loaded";
}

// Once the library is unloaded, its fork handlers are gone with it: a fork neither calls
// into the unmapped library nor finds its locks.
TEST_F(VaultLibrary, AForkAfterTheUnloadCallsNothingOfTheLibrary) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  const std::string name = manifest().txn.empty() ? "elf" : "txn";
  ASSERT_GT(table(name).count, 0);
  ASSERT_TRUE(table(name).funcs[0]() == read_file(manifest().table(name)[0].path));
  lib_.close();
  ASSERT_EQ(dlopen(OPVAULT_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "library stayed loaded";
  brelan_test::ForkedChildren children;
  children.run([] { return 0; });
  EXPECT_EQ(children.hung + children.wrong, 0);
}

// A pre-fork server (opvault_prefork_host): the first process serves entries on three
// threads from a freshly loaded library, first builds included, and forks workers at
// random moments meanwhile, in rounds; each worker serves on threads of its own, some
// fork workers of their own, some unload the library and load it again, and each ends by
// exit() or by returning from main. Every process reports a line once every request it
// served was right and every worker it forked ended with 0.
TEST(VaultPreFork, WorkersForkedWhileThreadsServeServeRightAndEndWell) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  for (const char* seed : {"1", "2", "3"}) {
    SCOPED_TRACE(seed);
    brelan_test::TempDir dir("vault-prefork");
    const std::string report = dir.dir() + "report";
    EXPECT_EQ(platform::os::spawn_and_wait({OPVAULT_PREFORK_HOST, OPVAULT_LIBRARY, OPVAULT_MANIFEST, report, seed}), 0);
    // One line per process, each naming the workers it forked.
    EXPECT_EQ(brelan_test::check_report(report), "");
  }
}

// Byte-level facts of the first entries and the largest entry, as the full vault and
// both synthetic vaults have them.
class VaultFirstEntries : public VaultLibrary {
 protected:
  void SetUp() override {
    if (!OPVAULT_SHAPE_TESTS && !OPVAULT_SYNTHETIC) GTEST_SKIP() << "data folder of unknown shape";
    VaultLibrary::SetUp();
  }
};

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST_F(VaultFirstEntries, FirstTransactionStreamHasItsHeader) {
  const Table& t = table("txn");
  ASSERT_GT(t.count, 0);
  EXPECT_STREQ(t.keys[0], "bmm_bmm_v2_a16w16_12_1024_1024_2_1024_128");
  const std::string& s = t.funcs[0]();
  ASSERT_EQ(s.size(), 32432u);
  EXPECT_EQ(s.substr(0, 8), std::string("\x00\x01\x04\x06\x08\x01\x00\x00", 8));
  EXPECT_EQ(le32(s, 8), 468u);
  EXPECT_EQ(le32(s, 12), 32432u);
}

TEST_F(VaultFirstEntries, FirstElfIsA32BitLittleEndianElf) {
  const Table& t = table("elf");
  ASSERT_GT(t.count, 0);
  EXPECT_STREQ(t.keys[0], "addrmsnorm_addrmsnorm_qte4_p0_a16a16_1024_1536");
  const std::string& s = t.funcs[0]();
  ASSERT_EQ(s.size(), 429488u);
  EXPECT_EQ(s.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(s[4], 1) << "class 32-bit";
  EXPECT_EQ(s[5], 1) << "little-endian";
}

TEST_F(VaultFirstEntries, LargestElfEntryInflatesToItsFullSize) {
  const Table& t = table("elf");
  const std::int32_t i = find(t, "paged_mha_mlkzo_qte4_p1_a16bfw16bfacc16bf_32_32_8192_96_8192");
  ASSERT_GE(i, 0);
  const std::uint64_t expected = OPVAULT_SHAPE_TESTS ? 54076256u : manifest().elf[i].size;
  EXPECT_EQ(t.funcs[i]().size(), expected);
}

// The full vault's layout: counts, families in order, suffixes, companions, telling keys.
// Holds for the full-shape synthetic vault and must hold for the real data.
class VaultShape : public VaultLibrary {
 protected:
  void SetUp() override {
    if (!OPVAULT_SHAPE_TESTS) GTEST_SKIP() << "shape checks are off (BRELAN_OPVAULT_SHAPE_TESTS)";
    VaultLibrary::SetUp();
  }

  static std::string family(const std::string& key) { return key.substr(0, key.find('_')); }
  static std::string suffix(const std::string& key) {
    for (const char* s : {"_weight_format_param", "_ddr_buffer_info", "_ctrl_meta", "_param", "_ctrl", "_gm"})
      if (key.size() > std::strlen(s) && key.ends_with(s)) return s;
    return "";
  }
};

TEST_F(VaultShape, CountsFamiliesAndSuffixesMatchTheFullVault) {
  struct Expected {
    std::int32_t count;
    std::vector<std::pair<std::string, int>> families;
    std::map<std::string, int> suffixes;
  };
  const std::map<std::string, Expected> expected = {
      {"txn",
       {33233,
        {{"bmm", 2980}, {"elwmul", 1861}, {"flat", 4255}, {"llm", 103}, {"maskedsoftmax", 1154},
         {"mlkzoadd", 1083}, {"mlkzoelwmul", 1}, {"mlkzomatmulbias", 9363}, {"mlkzomharope", 2241},
         {"mlkzormsnorm", 1773}, {"mlkzosoftmax", 1}, {"mlkzo", 70}, {"paged", 474}, {"sd", 5759},
         {"silu", 2012}, {"vision", 9}, {"vrexconv2d", 94}},
        {{"", 16040}, {"_gm", 2416}, {"_ctrl", 6994}, {"_ctrl_meta", 6994}, {"_param", 743},
         {"_ddr_buffer_info", 23}, {"_weight_format_param", 23}}}},
      {"elf",
       {7795,
        {{"addrmsnorm", 344}, {"generalactivation", 7}, {"headgate", 9}, {"insertvcachepaged", 2},
         {"LinearAttention", 26}, {"llm", 60}, {"megakernel", 7}, {"mha", 709}, {"mlkzoadd", 9},
         {"mlkzogemmrmsnorm", 424}, {"mlkzohcinject", 16}, {"mlkzohcinjectnorm", 2}, {"mlkzohcmix", 16},
         {"mlkzohcnorm", 16}, {"mlkzohcupmix", 2}, {"mlkzomatmulbias", 3991}, {"mlkzople", 38},
         {"mlkzormsnorm", 541}, {"mlkzo", 12}, {"moe", 4}, {"paged", 896}, {"sd", 114}, {"ssmlp", 521},
         {"vision", 29}},
        {{"", 7173}, {"_gm", 546}, {"_ctrl_meta", 38}, {"_param", 38}}}}};

  for (const Table& t : tables_) {
    const Expected& e = expected.at(t.name);
    ASSERT_EQ(t.count, e.count) << t.name;
    std::vector<std::pair<std::string, int>> runs;  // families as they stand, with run lengths
    std::map<std::string, int> suffixes;
    for (std::int32_t i = 0; i < t.count; ++i) {
      const std::string key = t.keys[i];
      if (runs.empty() || runs.back().first != family(key)) runs.emplace_back(family(key), 0);
      ++runs.back().second;
      ++suffixes[suffix(key)];
    }
    EXPECT_EQ(runs, e.families) << t.name;
    EXPECT_EQ(suffixes, e.suffixes) << t.name;
  }
}

TEST_F(VaultShape, KeysFollowTheGrammarAndCompanionsHaveTheirEntries) {
  std::set<std::string> all;
  for (const Table& t : tables_) {
    std::set<std::string> keys(t.keys, t.keys + t.count);
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(t.count)) << t.name << ": duplicate keys";
    for (const std::string& key : keys) {
      EXPECT_TRUE(all.insert(key).second) << key << " is in both tables";
      EXPECT_GE(key.size(), 23u) << key;
      EXPECT_LE(key.size(), 97u) << key;
      EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })) << key;
      const std::string s = suffix(key);
      if (s == "_ctrl" || s == "_ctrl_meta" || s == "_param") {
        EXPECT_TRUE(keys.count(key.substr(0, key.size() - s.size()))) << key << " has no entry without its suffix";
      }
      if (s == "_ctrl") {
        EXPECT_TRUE(keys.count(key + "_meta")) << key << " has no _ctrl_meta sibling";
      }
    }
  }
}

TEST_F(VaultShape, TellingKeysStandWhereTheyShould) {
  const Table& txn = table("txn");
  const Table& elf = table("elf");
  EXPECT_STREQ(txn.keys[0], "bmm_bmm_v2_a16w16_12_1024_1024_2_1024_128");
  EXPECT_STREQ(txn.keys[txn.count - 1],
               "vrexconv2d_vrexconv2d_au16wu8outu16_3x3_s2_513x513x128_128_weight_format_param");
  EXPECT_STREQ(elf.keys[0], "addrmsnorm_addrmsnorm_qte4_p0_a16a16_1024_1536");
  EXPECT_STREQ(elf.keys[elf.count - 1], "vision_vropemha_p12_16_8192_72_8192");
  const std::string preempt = "bmm_preempt_bmm_v2_a16w16_12_1024_1024_2_1024_128";
  for (const std::string& key : {preempt, preempt + "_ctrl", preempt + "_ctrl_meta"})
    EXPECT_GE(find(txn, key), 0) << key;
  const std::vector<std::pair<std::string, std::size_t>> large = {
      {"paged_mha_mlkzo_qte4_p1_a16bfw16bfacc16bf_24_8_8192_128_8192_96", 33875120},
      {"paged_mha_mlkzo_qte4_p1_a16bfw16bfacc16bf_24_8_8192_128_8192_96_norope", 33768080},
      {"paged_mha_mlkzo_qte4_p1_a16bfw16bfacc16bf_32_32_8192_96_8192", 54076256}};
  for (const auto& [key, size] : large) {
    const std::int32_t i = find(elf, key);
    ASSERT_GE(i, 0) << key;
    EXPECT_EQ(elf.funcs[i]().size(), size) << key;
  }
}

}  // namespace
