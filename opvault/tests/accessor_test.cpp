// The generated accessors, linked in as objects: entries inflate only when asked, once.
// Each test uses entries no other test of this program touches.

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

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

}  // namespace
