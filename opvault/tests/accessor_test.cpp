// The generated accessors, linked in as objects: entries inflate only when asked, once.
// Each test uses entries no other test of this program touches.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <latch>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "entry.h"
#include "inflate.h"
#include "opvault/opvault.h"
#include "vault_manifest.h"

namespace {

struct Pick {
  const opvault::Accessor* funcs;
  std::size_t index;
  std::string path;
};

// The largest entry of both tables, or the last transaction entry.
Pick pick(bool largest) {
  const auto manifest = opvault::testing::read_manifest(OPVAULT_MANIFEST);
  if (!largest) return {get_large_txn_ops_funcs(), manifest.txn.size() - 1, manifest.txn.back().path};
  Pick best{nullptr, 0, ""};
  std::uint64_t size = 0;
  for (const bool txn : {true, false}) {
    const auto& entries = txn ? manifest.txn : manifest.elf;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].size >= size) {
        size = entries[i].size;
        best = {txn ? get_large_txn_ops_funcs() : get_large_elf_ops_funcs(), i, entries[i].path};
      }
  }
  return best;
}

TEST(VaultAccessor, InflatesOnTheFirstCallOnly) {
  const auto before = opvault::inflation_count();
  const Pick p = pick(false);
  ASSERT_NE(p.funcs, nullptr);
  EXPECT_EQ(opvault::inflation_count(), before) << "reading the tables inflates nothing";
  const std::string& first = p.funcs[p.index]();
  EXPECT_EQ(opvault::inflation_count(), before + 1);
  EXPECT_EQ(&p.funcs[p.index](), &first);
  EXPECT_EQ(opvault::inflation_count(), before + 1) << "a second call inflates again";
  EXPECT_TRUE(first == opvault::testing::read_file(p.path));
}

TEST(VaultAccessor, EightConcurrentFirstCallersShareOneInflation) {
  const Pick p = pick(true);
  ASSERT_NE(p.funcs, nullptr);
  const auto before = opvault::inflation_count();
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const std::string*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &p.funcs[p.index]();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opvault::inflation_count(), before + 1);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
  EXPECT_TRUE(*seen[0] == opvault::testing::read_file(p.path));
}

// A slot of our own over a stream of our own.
class EntrySlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 70000; ++i) text_ += "kernel word " + std::to_string(i % 977) + ";";
    uLongf n = compressBound(text_.size());
    good_.resize(n);
    ASSERT_EQ(compress2(good_.data(), &n, reinterpret_cast<const Bytef*>(text_.data()), text_.size(), 6), Z_OK);
    good_.resize(n);
    bad_ = good_;
    bad_[n / 2] ^= 0xFF;
    data_ = {static_cast<std::uint32_t>(text_.size()), 1, {0, 0}, {static_cast<std::uint32_t>(n), 0}};
  }
  // A built slot stays listed for destruction at unload; this one dies with the test.
  void TearDown() override { opvault::destroy_built_entries(); }

  std::string text_;
  std::vector<unsigned char> good_, bad_;
  opvault::EntryData data_{};
  opvault::EntrySlot slot_;
};

TEST_F(EntrySlotTest, AFailedBuildLeavesTheSlotEmptyAndTheNextCallTriesAgain) {
  EXPECT_THROW(opvault::entry_string(slot_, data_, bad_.data()), std::runtime_error);
  const auto before = opvault::inflation_count();
  const std::string& built = opvault::entry_string(slot_, data_, good_.data());
  EXPECT_TRUE(built == text_);
  EXPECT_EQ(&opvault::entry_string(slot_, data_, bad_.data()), &built) << "a built slot is only read";
  EXPECT_EQ(opvault::inflation_count(), before + 1);
}

TEST_F(EntrySlotTest, WaitersTakeOverWhenTheBuilderFails) {
  // Every thread in turn finds the slot empty again, tries, and gets the error; none waits
  // forever and none gets a string.
  constexpr int kThreads = 8;
  const auto before = opvault::inflation_count();
  std::latch start(kThreads);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      try {
        opvault::entry_string(slot_, data_, bad_.data());
      } catch (const std::runtime_error&) {
        ++errors;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), kThreads);
  EXPECT_EQ(opvault::inflation_count(), before + kThreads);
}

// A fork while another thread builds a slot: in the child the slot is empty again and the
// child's first caller builds it (forks that came after the build ended count for
// nothing; enough of them land inside it).
TEST_F(EntrySlotTest, AChildForkedWhileAnotherThreadBuildsASlotBuildsItItself) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  // Long enough to inflate that most forks land inside the build.
  std::mt19937 rng(5);
  text_.assign(24u << 20, '\0');
  for (char& c : text_) c = static_cast<char>(rng() % 16);
  uLongf n = compressBound(text_.size());
  good_.resize(n);
  ASSERT_EQ(compress2(good_.data(), &n, reinterpret_cast<const Bytef*>(text_.data()), text_.size(), 1), Z_OK);
  good_.resize(n);
  data_ = {static_cast<std::uint32_t>(text_.size()), 1, {0, 0}, {static_cast<std::uint32_t>(n), 0}};
  brelan_test::ForkedChildren children;
  int inside = 0;
  for (int attempt = 0; attempt < 40 && inside < 5; ++attempt) {
    opvault::EntrySlot slot;
    std::thread builder([&] { opvault::entry_string(slot, data_, good_.data()); });
    ASSERT_TRUE(brelan_test::eventually([&] { return slot.state.load() != 0; }));
    children.fork([&] {
      const std::string& built = opvault::entry_string(slot, data_, good_.data());
      return built == text_ && &opvault::entry_string(slot, data_, good_.data()) == &built ? 0 : 1;
    });
    // Still building once the fork returned: the fork came inside the build.
    inside += slot.state.load() == 1;
    builder.join();
    children.wait_all();
    EXPECT_TRUE(opvault::entry_string(slot, data_, good_.data()) == text_);
    opvault::destroy_built_entries();
  }
  EXPECT_GE(inside, 1);
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

TEST_F(EntrySlotTest, DestroyingBuiltEntriesEmptiesTheirSlots) {
  opvault::entry_string(slot_, data_, good_.data());
  opvault::destroy_built_entries();
  const auto before = opvault::inflation_count();
  EXPECT_TRUE(opvault::entry_string(slot_, data_, good_.data()) == text_);
  EXPECT_EQ(opvault::inflation_count(), before + 1) << "the emptied slot is built again";
}

}  // namespace
