/*
 * Tests the profiling function table and the stores behind it: events, layers, metadata and
 * subgraph mappings. Most checks write through the table and read back through the C++ store
 * classes. The stores are shared by the whole process and keep what earlier tests wrote, so tests
 * use names of their own, compare with an earlier count or look for a part of the output. Tests
 * that need certain environment settings skip themselves outside their named entry.
 */
#include "wesk/trace/profiling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "brelan_test/env_suite.h"
#include "brelan_test/forked_children.h"
#include "wesk_test_util.h"

namespace {

namespace profiling = brelan::ai::profiling;

const brelanai_profiling_api* api() { return brelanai_profiling_resolve_api(2); }

// Returns a copy of the newest event, or a default one if the store is empty. It is meaningful
// only while no other thread is recording.
profiling::StoredEvent last_record() {
  const auto records = profiling::EventStore::instance().records();
  return records.empty() ? profiling::StoredEvent{} : records.back();
}

// Makes recognisable fake handles; the tests only compare them.
void* handle(std::uintptr_t value) { return reinterpret_cast<void*>(value); }

TEST(ProfilingApi, OnlyVersionTwoResolves) {
  for (int version : {-1, 0, 1, 3}) EXPECT_EQ(brelanai_profiling_resolve_api(version), nullptr) << version;
  const brelanai_profiling_api* table = api();
  ASSERT_NE(table, nullptr);
  // Repeated calls return the same table, so a caller may keep the pointer.
  EXPECT_EQ(table, brelanai_profiling_resolve_api(2));
  EXPECT_EQ(table->version, 2u);
  // On a 64-bit platform the six function pointers checked below take 48 bytes, which leaves 8 for
  // version and size. A changed layout would break callers built against this one.
  EXPECT_EQ(table->size, 56u);
  EXPECT_NE(table->set_enabled, nullptr);
  EXPECT_NE(table->is_enabled, nullptr);
  EXPECT_NE(table->register_subgraph_mapping, nullptr);
  EXPECT_NE(table->record_event, nullptr);
  EXPECT_NE(table->record_layers, nullptr);
  EXPECT_NE(table->record_metadata, nullptr);
}

// This process has no HALDEN_PROFILING and never calls set_enabled.
TEST(ProfilingStore, RecordsAreCopiedWhileProfilingIsOff) {
  // With the variable set, the checks for the disabled state below could not hold.
  if (std::getenv("HALDEN_PROFILING")) GTEST_SKIP();
  EXPECT_EQ(api()->is_enabled(), 0);
  EXPECT_FALSE(profiling::is_enabled());
  // Other tests may have recorded already, so later checks count from here.
  const size_t before = profiling::EventStore::instance().records().size();
  // A null event is ignored and adds no record.
  api()->record_event(nullptr);
  EXPECT_EQ(profiling::EventStore::instance().records().size(), before);

  // Writable arrays, so that the caller's text can be changed after the call to show that the
  // store kept its own copy.
  char name[] = "KERNEL_RUN";
  char unit[] = "us";
  brelanai_profiling_event event{3, name, 250, 1000, unit, 12, 34, nullptr, handle(0x40), 5, 6};
  api()->record_event(&event);
  // Same length as the old text, so it fits the array.
  std::strcpy(name, "CHANGED!!!");
  std::strcpy(unit, "ms");
  profiling::StoredEvent stored = last_record();
  EXPECT_EQ(stored.severity, 3u);
  EXPECT_EQ(stored.name, "KERNEL_RUN");
  EXPECT_EQ(stored.value, 250);
  EXPECT_EQ(stored.timestamp_us, 1000);
  EXPECT_EQ(stored.unit, "us");
  EXPECT_EQ(stored.pid, 12u);
  EXPECT_EQ(stored.tid, 34u);
  // The event carried a null subgraph name, which is stored as an empty text.
  EXPECT_EQ(stored.subgraph_name, "");
  EXPECT_EQ(stored.hw_context_handle, handle(0x40));
  EXPECT_EQ(stored.id0, 5);
  EXPECT_EQ(stored.id1, 6);

  // The front leaves the record unstamped while profiling is off.
  const std::int64_t start_ns = 5'000'999;
  // Unlike the table's record_event, which stores the caller's pid, tid and time even while
  // profiling is off, this function fills them in itself, and here they stay 0 although a start
  // time is given.
  profiling::record_event(0, "SYNC_INPUT_BO", 17, &start_ns, "us", "sg0", handle(0x50));
  stored = last_record();
  EXPECT_EQ(profiling::EventStore::instance().records().size(), before + 2);
  EXPECT_EQ(stored.name, "SYNC_INPUT_BO");
  EXPECT_EQ(stored.value, 17);
  EXPECT_EQ(stored.unit, "us");
  EXPECT_EQ(stored.subgraph_name, "sg0");
  EXPECT_EQ(stored.hw_context_handle, handle(0x50));
  EXPECT_EQ(stored.pid, 0u);
  EXPECT_EQ(stored.tid, 0u);
  EXPECT_EQ(stored.timestamp_us, 0);
  // This path has no ids to pass on, and -1 marks them as absent.
  EXPECT_EQ(stored.id0, -1);
  EXPECT_EQ(stored.id1, -1);
}

// Layer 2 of sg_layers_b is recorded twice: the later pair [7,8] replaces [1,2] but keeps its
// place ahead of layer -1. Negative ids are ordinary keys.
TEST(ProfilingStore, LayersKeepInsertionOrderAndTheLastPair) {
  const brelanai_profiling_layer layers[] = {
      {"sg_layers_b", 2, 1, 2}, {"sg_layers_b", -1, -5, 6}, {"sg_layers_a", 0, 3, 4}, {"sg_layers_b", 2, 7, 8}};
  for (const auto& layer : layers) api()->record_layers(&layer);
  // A layer without a subgraph name is dropped, as is a null pointer; layer_9 must therefore not
  // appear in the JSON.
  const brelanai_profiling_layer unnamed{nullptr, 9, 9, 9};
  api()->record_layers(&unnamed);
  api()->record_layers(nullptr);
  const std::string json = profiling::LayerStore::instance().layers_json();
  // Only a part of the JSON is compared, because other tests add subgraphs to the same store.
  EXPECT_THAT(json, ::testing::HasSubstr("\"sg_layers_b\":{\"layer_2\":[7,8],\"layer_-1\":[-5,6]},"
                                         "\"sg_layers_a\":{\"layer_0\":[3,4]}"));
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("layer_9")));
}

// Entries are keyed by subgraph and layer id. The second record replaces the first as a whole, so
// its null text ends up empty and does not leave the old "a" in place.
TEST(ProfilingStore, MetadataIsReplacedAndNullTextsAreEmpty) {
  const brelanai_profiling_metadata first{"sg_meta", 4, "a", "b"};
  const brelanai_profiling_metadata second{"sg_meta", 4, nullptr, "d"};
  api()->record_metadata(&first);
  api()->record_metadata(&second);
  api()->record_metadata(nullptr);
  const auto entry = profiling::LayerStore::instance().metadata("sg_meta", 4);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->layer_id, 4);
  EXPECT_EQ(entry->first_text, "");
  EXPECT_EQ(entry->second_text, "d");
  EXPECT_FALSE(profiling::LayerStore::instance().metadata("sg_meta", 5));
}

// Children forked while threads record events, layers, texts and mappings record and
// read all of them: the stores' locks are held across a fork.
TEST(ProfilingStore, ChildrenForkedWhileThreadsRecordRecordAndRead) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  // The recording threads run until this is set; calls shows the main thread that they are making
  // progress.
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  // The stores only grow: a bounded number of records each.
  threads.emplace_back([&] {
    char name[] = "FORK_BUSY";
    brelanai_profiling_event event{0, name, 1, 2, nullptr, 3, 4, nullptr, nullptr, -1, -1};
    // Past the limit the thread stops recording but goes on counting, so the wait for progress
    // before each fork still ends.
    for (long i = 0; !stop.load(); ++i, ++calls)
      if (i < 50000) api()->record_event(&event);
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i, ++calls) {
      // The remainder keeps this to 16 layer ids, whose entries are overwritten and do not pile
      // up.
      const brelanai_profiling_layer layer{"sg_fork_busy", i % 16, i, i};
      api()->record_layers(&layer);
      const brelanai_profiling_metadata metadata{"sg_fork_busy", i % 16, "a", "b"};
      api()->record_metadata(&metadata);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i, ++calls) {
      // The same handle each time, since a different one would be a fatal conflict.
      api()->register_subgraph_mapping("sg_fork_busy", handle(0x70), nullptr);
      profiling::SubgraphMappingTable::instance().find("sg_fork_busy");
    }
  });
  brelan_test::ForkedChildren children;
  for (int i = 0; i < 60; ++i) {
    const long seen = calls.load();
    // Waits for a few more calls so that the threads are really running between forks and the
    // forks fall at varying points of their work.
    brelan_test::eventually([&] { return calls.load() > seen + 3; });
    // Only the forking thread exists in the child. A lock that another thread held at the moment
    // of the fork would never be released there, and the child would hang on its first use of that
    // store.
    children.fork([] {
      char name[] = "FORK_CHILD";
      brelanai_profiling_event event{0, name, 5, 6, nullptr, 7, 8, nullptr, nullptr, -1, -1};
      api()->record_event(&event);
      // No other thread records in the child, so the newest event must be its own. Each nonzero
      // return value names a different failed check.
      if (last_record().name != "FORK_CHILD") return 2;
      const brelanai_profiling_layer layer{"sg_fork_child", 1, 2, 3};
      api()->record_layers(&layer);
      const brelanai_profiling_metadata metadata{"sg_fork_child", 1, "c", "d"};
      api()->record_metadata(&metadata);
      if (profiling::LayerStore::instance().layers_json().find("sg_fork_child") == std::string::npos) return 3;
      if (!profiling::LayerStore::instance().metadata("sg_fork_child", 1)) return 4;
      api()->register_subgraph_mapping("sg_fork_child", handle(0x80), nullptr);
      const auto entry = profiling::SubgraphMappingTable::instance().find("sg_fork_child");
      return entry && entry->hw_context_handle == handle(0x80) ? 0 : 5;
    });
  }
  // Set before joining, as the threads loop until they see it.
  stop = true;
  for (auto& t : threads) t.join();
  children.wait_all();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// A null argument means "not given": it neither conflicts with a stored value nor erases it, and a
// later call may supply the missing part.
TEST(ProfilingMapping, RepeatsThatAgreeAreAccepted) {
  auto& table = profiling::SubgraphMappingTable::instance();
  api()->register_subgraph_mapping("sg_map_a", handle(0x10), nullptr);
  api()->register_subgraph_mapping("sg_map_a", handle(0x10), nullptr);
  api()->register_subgraph_mapping("sg_map_a", nullptr, nullptr);
  auto entry = table.find("sg_map_a");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hw_context_handle, handle(0x10));
  EXPECT_FALSE(entry->timestamp_info_path);

  // The path is copied: the caller's text may change or go away.
  char path[] = "/tmp/ts_a.json";
  api()->register_subgraph_mapping("sg_map_b", nullptr, path);
  std::strcpy(path, "/tmp/ts_z.json");
  // Adds the handle and repeats the path from different storage, so paths must be compared by
  // content.
  api()->register_subgraph_mapping("sg_map_b", handle(0x20), "/tmp/ts_a.json");
  entry = table.find("sg_map_b");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hw_context_handle, handle(0x20));
  EXPECT_EQ(entry->timestamp_info_path, "/tmp/ts_a.json");
  EXPECT_FALSE(table.find("sg_map_c"));
}

// Each EXPECT_DEATH statement runs in a child process, so the mapping made here stays as it is for
// the next check.
TEST(ProfilingMappingDeathTest, ConflictsAndNullNamesAreFatal) {
  api()->register_subgraph_mapping("sg_conflict", handle(0x10), "/a");
  EXPECT_DEATH(api()->register_subgraph_mapping("sg_conflict", handle(0x20), nullptr),
               wesk_test::escape_regex("register_subgraph_mapping: conflicting hw_context_handle for subgraph "
                                       "'sg_conflict': existing=0x10 new=0x20"));
  // The handle is null and cannot conflict, so the path alone must trigger the failure.
  EXPECT_DEATH(api()->register_subgraph_mapping("sg_conflict", nullptr, "/b"),
               wesk_test::escape_regex("register_subgraph_mapping: conflicting timestamp_info_path for subgraph "
                                       "'sg_conflict': existing=/a new=/b"));
  EXPECT_DEATH(api()->register_subgraph_mapping(nullptr, handle(0x10), "/a"),
               wesk_test::escape_regex("register_subgraph_mapping: subgraph_name cannot be null"));
}

// ---- HALDEN_PROFILING=1 ----

TEST(EnvProfilingHalden, EnabledStampedAndReserved) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_profiling_halden");
  EXPECT_EQ(api()->is_enabled(), 1);
  EXPECT_TRUE(profiling::is_enabled());
  // Enabling through the environment reserves room for events up front.
  EXPECT_GE(profiling::EventStore::instance().reserved(), 2048u);
  const std::int64_t start_ns = 7'000'123'456;
  profiling::record_event(0, "KERNEL_RUN", 250, &start_ns, "us", "sg1", nullptr);
  const profiling::StoredEvent stored = last_record();
  EXPECT_EQ(stored.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(stored.tid, static_cast<std::uint32_t>(::gettid()));
  // Nanoseconds are cut down to whole microseconds: 7000123456 / 1000 gives 7000123, without
  // rounding.
  EXPECT_EQ(stored.timestamp_us, 7'000'123);
  EXPECT_EQ(stored.hw_context_handle, nullptr);
}

// ---- BRNPROFILING_DETAILS=1 ----

TEST(EnvProfilingDetails, StampedWhileOffAndSetEnabledTurnsProfilingOnForGood) {
  // This setting stamps events with process, thread and time but leaves profiling itself off, so
  // the large reservation is not made either.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_profiling_details");
  EXPECT_EQ(api()->is_enabled(), 0);
  EXPECT_LT(profiling::EventStore::instance().reserved(), 2048u);
  const std::int64_t start_ns = 2'500;
  profiling::record_event(0, "KERNEL_RUN", 1, &start_ns, "us", "sg", nullptr);
  EXPECT_EQ(last_record().pid, static_cast<std::uint32_t>(::getpid()));
  // 2500 ns is cut to 2 us.
  EXPECT_EQ(last_record().timestamp_us, 2);
  EXPECT_FALSE(profiling::is_enabled());
  api()->set_enabled();
  EXPECT_EQ(api()->is_enabled(), 1);
  EXPECT_TRUE(profiling::is_enabled());
  // A second call must leave profiling on; it is not a toggle.
  api()->set_enabled();
  EXPECT_EQ(api()->is_enabled(), 1);
}

}  // namespace
