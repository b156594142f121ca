#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/env_suite.h"
#include "utils/buffer_codes.h"
#include "utils/hash.h"
#include "utils/weak_store.h"

namespace {

using nimort::TagKey;
using Store = nimort::WeakStore<TagKey, int, nimort::TagKeyHash>;

TEST(Fnv1a, KnownValues) {
  EXPECT_EQ(nimort::fnv1a_64(nullptr, 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(nimort::fnv1a_64("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(nimort::fnv1a_64("foobar", 6), 0x85944171f73967e8ull);
}

TEST(ContentChecksum, HashThenLengthLittleEndian) {
  const std::vector<uint8_t> empty = nimort::content_checksum(nullptr, 0);
  EXPECT_EQ(empty, (std::vector<uint8_t>{0x25, 0x23, 0x22, 0x84, 0xe4, 0x9c, 0xf2, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::vector<uint8_t> a = nimort::content_checksum("a", 1);
  EXPECT_EQ(a, (std::vector<uint8_t>{0x8c, 0xec, 0x01, 0x86, 0x4c, 0xdc, 0x63, 0xaf, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TagKeyHash, SixteenBytesInFieldOrder) {
  const uint8_t zeros[16] = {};
  EXPECT_EQ(nimort::TagKeyHash{}(TagKey{}), nimort::fnv1a_64(zeros, 16));
  const uint8_t bytes[16] = {1, 0, 0, 0, 0, 0, 0, 0x80, 2, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(nimort::TagKeyHash{}(TagKey{0x8000000000000001ull, 2, 3}), nimort::fnv1a_64(bytes, 16));
}

TEST(Codes, NamesAndHex) {
  EXPECT_EQ(nimort::to_hex_string(0), "0x0");
  EXPECT_EQ(nimort::to_hex_string(0xABCDEF), "0xabcdef");
  EXPECT_EQ(nimort::to_hex_string(~0ull), "0xffffffffffffffff");
  EXPECT_EQ(nimort::to_string(nimort::SrcType::ProduceBuffer), "ProduceBuffer");
  EXPECT_EQ(nimort::to_string(static_cast<nimort::SrcType>(6)), "Unknown");
  EXPECT_EQ(nimort::to_string(nimort::BufferAccess::KernelWriteOnly), "KernelWriteOnly");
  EXPECT_EQ(nimort::to_string(static_cast<nimort::BufferAccess>(4)), "UNKNOWN");
}

TEST(WeakStore, ReleasedValueIsExpiredBeforeAndAfterPruning) {
  Store store;
  const TagKey key{1, 2, 0};
  EXPECT_FALSE(store.is_expired(key));
  auto value = std::make_shared<int>(7);
  store.store(key, value);
  EXPECT_EQ(store.find(key), value);
  EXPECT_FALSE(store.is_expired(key));
  value.reset();
  EXPECT_EQ(store.find(key), nullptr);
  EXPECT_TRUE(store.is_expired(key));
  EXPECT_EQ(store.prune_expired(), 1u);
  EXPECT_TRUE(store.is_expired(key));  // retired
  EXPECT_EQ(store.prune_expired(), 0u);
  auto again = std::make_shared<int>(8);
  store.store(key, again);
  EXPECT_FALSE(store.is_expired(key));
}

TEST(WeakStore, SixtyFourthPublicationPrunes) {
  Store store;
  auto dead = std::make_shared<int>(0);
  store.store(TagKey{0, 0, 0}, dead);  // publication 1
  dead.reset();
  std::vector<std::shared_ptr<int>> keep;
  for (uint32_t i = 1; i < 63; ++i) {  // publications 2..63
    keep.push_back(std::make_shared<int>(i));
    store.store(TagKey{0, i, 0}, keep.back());
  }
  keep.push_back(std::make_shared<int>(63));
  store.store(TagKey{0, 63, 0}, keep.back());  // publication 64: prunes
  EXPECT_EQ(store.prune_expired(), 0u);
  EXPECT_TRUE(store.is_expired(TagKey{0, 0, 0}));  // now retired
}

TEST(WeakStore, SixtyThirdPublicationDoesNotPrune) {
  Store store;
  auto dead = std::make_shared<int>(0);
  store.store(TagKey{0, 0, 0}, dead);
  dead.reset();
  std::vector<std::shared_ptr<int>> keep;
  for (uint32_t i = 1; i < 63; ++i) {
    keep.push_back(std::make_shared<int>(i));
    store.store(TagKey{0, i, 0}, keep.back());
  }
  EXPECT_EQ(store.prune_expired(), 1u);  // still there after 63 publications
}

TEST(WeakStore, ErasingParentCascadesToLiveChildren) {
  Store store;
  auto parent = std::make_shared<int>(1);
  auto child = std::make_shared<int>(2);
  auto grandchild = std::make_shared<int>(3);
  const TagKey pk{5, 1, 0}, ck{5, 2, 0}, gk{5, 3, 0};
  store.store(pk, parent);
  store.store_child(ck, child, pk);
  store.store_child(gk, grandchild, ck);
  parent.reset();
  EXPECT_EQ(store.prune_expired(), 1u);  // only the parent is counted
  EXPECT_EQ(store.find(ck), nullptr);
  EXPECT_EQ(store.find(gk), nullptr);
  EXPECT_TRUE(store.is_expired(ck));
  EXPECT_TRUE(store.is_expired(gk));
}

// Erasing the root of a chain of a million parent-to-child links walks the whole chain
// without using the stack for each link.
TEST(WeakStore, ErasingTheRootOfAMillionLinkChain) {
  constexpr uint64_t kLinks = 1'000'000;
  nimort::WeakStore<uint64_t, int> store;
  // Every child but the last is published and pruned at once: its link to its own child
  // stays, and the store's live entries stay few while the chain grows.
  for (uint64_t key = 1; key < kLinks; ++key) {
    store.store_child(key, std::make_shared<int>(0), key - 1);
    store.prune_expired();
  }
  auto last = std::make_shared<int>(2);
  store.store_child(kLinks, last, kLinks - 1);
  auto root = std::make_shared<int>(1);
  store.store(0, root);
  root.reset();
  EXPECT_EQ(store.prune_expired(), 1u);
  EXPECT_EQ(store.find(kLinks), nullptr) << "the end of the chain goes with its root";
  EXPECT_TRUE(store.is_expired(kLinks));
  EXPECT_TRUE(store.is_expired(kLinks / 2));
}

// Building a long chain whose links all stay alive costs a constant amount of pruning per
// link: a pass walks every entry, so passes may not come every 64 publications as the
// store grows (that would visit about links^2 / 128 entries). The chain then goes in one
// pass with its root, each link retired once. (bench/nimort times a million links.)
TEST(WeakStore, PruningALongChainOfLiveLinksStaysLinear) {
  constexpr uint64_t kLinks = 100'000;
  nimort::WeakStore<uint64_t, int> store;
  auto root = std::make_shared<int>(0);
  auto links = std::make_shared<int>(1);  // one owner keeps every link alive
  store.store(0, root);
  for (uint64_t key = 1; key <= kLinks; ++key) store.store_child(key, links, key - 1);
  // The passes of the publications wait for the store's size each: at most twice the
  // entries in all, and a few passes of the first 64.
  EXPECT_LE(store.pruning_visits(), 2 * (kLinks + 1) + 64 * 64);
  EXPECT_EQ(store.find(kLinks), links);
  uint64_t before = store.pruning_visits();
  EXPECT_EQ(store.prune_expired(), 0u);
  EXPECT_EQ(store.pruning_visits() - before, kLinks + 1) << "one walk over the entries";
  root.reset();
  before = store.pruning_visits();
  EXPECT_EQ(store.prune_expired(), 1u);  // the root; its chain goes with it
  EXPECT_EQ(store.pruning_visits() - before, 2 * (kLinks + 1)) << "one walk, then each link retired once";
  EXPECT_EQ(store.find(kLinks), nullptr);
  EXPECT_TRUE(store.is_expired(kLinks / 2));
  EXPECT_TRUE(store.is_expired(kLinks));
}

// A small store is pruned on every 64th publication, explicit prunes or not.
TEST(WeakStore, SmallStoresPruneOnEvery64thPublicationWhateverExplicitPrunes) {
  Store store;
  std::vector<std::shared_ptr<int>> keep;
  for (uint32_t i = 0; i < 50; ++i) keep.push_back(std::make_shared<int>(i));
  for (uint32_t i = 0; i < 100; ++i) store.store(TagKey{1, i % 50, 0}, keep[i % 50]);  // the pass at 64 leaves 50
  EXPECT_EQ(store.prune_expired(), 0u);
  auto dead = std::make_shared<int>(-1);
  store.store(TagKey{2, 0, 0}, dead);  // publication 101
  dead.reset();
  for (uint32_t i = 0; i < 27; ++i) store.store(TagKey{1, i, 0}, keep[i]);  // 102..128: prunes
  EXPECT_TRUE(store.is_expired(TagKey{2, 0, 0}));
  EXPECT_EQ(store.prune_expired(), 0u) << "the 128th publication did not prune";
}

// Past 64 entries, a dead entry still goes within a number of publications of the order of
// the store's size.
TEST(WeakStore, LargeStoresStillPruneAsTheyGrow) {
  Store store;
  std::vector<std::shared_ptr<int>> keep;
  for (uint32_t i = 0; i < 1000; ++i) {
    keep.push_back(std::make_shared<int>(i));
    store.store(TagKey{1, i, 0}, keep.back());
  }
  auto dead = std::make_shared<int>(-1);
  store.store(TagKey{2, 0, 0}, dead);
  dead.reset();
  for (uint32_t i = 0; i < 2048; ++i) {
    keep.push_back(std::make_shared<int>(i));
    store.store(TagKey{3, i, 0}, keep.back());
  }
  EXPECT_EQ(store.prune_expired(), 0u) << "the dead entry was pruned by a publication";
  EXPECT_TRUE(store.is_expired(TagKey{2, 0, 0}));
  EXPECT_EQ(store.find(TagKey{1, 999, 0}), keep[999]);
}

TEST(WeakStore, RetiredKeysForgottenAboveLimit) {
  Store store;
  for (uint32_t i = 0; i < 4097; ++i) {
    store.store(TagKey{9, i, 0}, std::make_shared<int>(0));  // dies at once
  }
  store.prune_expired();
  EXPECT_TRUE(store.is_expired(TagKey{9, 0, 0}));
  // Publications up to the next multiple of 64 trigger a pass that empties `retired`.
  std::vector<std::shared_ptr<int>> keep;
  for (uint32_t i = 0; i < 64; ++i) {
    keep.push_back(std::make_shared<int>(1));
    store.store(TagKey{10, i, 0}, keep.back());
  }
  EXPECT_FALSE(store.is_expired(TagKey{9, 0, 0}));
}

TEST(WeakStore, GetOrCreateReturnsLiveValueAndRunsFactoryOnce) {
  nimort::WeakStore<std::vector<uint8_t>, int, nimort::ByteKeyHash> store;
  int calls = 0;
  auto factory = [&] {
    ++calls;
    return std::make_shared<int>(calls);
  };
  const std::vector<uint8_t> key = nimort::content_checksum("abc", 3);
  auto first = store.get_or_create(key, factory);
  auto second = store.get_or_create(key, factory);
  EXPECT_EQ(first, second);
  EXPECT_EQ(calls, 1);
  first.reset();
  second.reset();
  auto third = store.get_or_create(key, factory);
  EXPECT_EQ(*third, 2);
}

TEST(WeakStore, FactoryMayUseTheSameStoreAndFirstPublisherWins) {
  nimort::WeakStore<int, int> store;
  std::shared_ptr<int> inner;
  auto outer = store.get_or_create(1, [&] {
    inner = store.get_or_create(1, [] { return std::make_shared<int>(10); });
    return std::make_shared<int>(20);
  });
  EXPECT_EQ(outer, inner);
  EXPECT_EQ(*outer, 10);
}

// Racing publishers of one key all end with the first value published; a dead entry is
// replaced; a child published this way goes with its parent.
TEST(WeakStore, FindOrStoreGivesEveryRacerTheFirstPublishedValue) {
  Store store;
  const TagKey key{3, 7, 0};
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<int>> mine(kThreads), got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      mine[t] = std::make_shared<int>(t);
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      got[t] = store.find_or_store(key, mine[t]);
    });
  }
  for (std::thread& th : threads) th.join();
  {
    const std::shared_ptr<int> winner = store.find(key);
    ASSERT_NE(winner, nullptr);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], winner) << "thread " << t;
  }

  for (auto& p : mine) p.reset();
  for (auto& p : got) p.reset();
  auto fresh = std::make_shared<int>(99);
  EXPECT_EQ(store.find_or_store(key, fresh), fresh) << "a dead entry does not count";

  auto parent = std::make_shared<int>(1);
  auto child = std::make_shared<int>(2);
  const TagKey pk{4, 1, 0}, ck{4, 2, 0};
  store.store(pk, parent);
  EXPECT_EQ(store.find_or_store_child(ck, child, pk), child);
  EXPECT_EQ(store.find_or_store_child(ck, std::make_shared<int>(3), pk), child);
  parent.reset();
  store.prune_expired();
  EXPECT_EQ(store.find(ck), nullptr) << "the child's entry goes with its parent";
}

TEST(EnvWeakStoreDisabled, GetOrCreateAlwaysBuilds) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_weakstore_off");
  nimort::WeakStore<int, int> store;
  auto a = store.get_or_create(1, [] { return std::make_shared<int>(1); });
  auto b = store.get_or_create(1, [] { return std::make_shared<int>(2); });
  EXPECT_NE(a, b);
  EXPECT_EQ(store.find(1), nullptr);
}

}  // namespace
