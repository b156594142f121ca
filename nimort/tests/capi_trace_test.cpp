// The buffer-trace functions of the C interface: the table of C callbacks, the trampoline
// in the runtime's registry, calls from inside a callback and concurrent changes.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "nimort/nimort.h"
#include "utils/bo_trace.h"

namespace {

constexpr size_t kCallbacks = 12;
std::array<std::atomic<int>, kCallbacks> g_events{};
std::array<std::atomic<uint64_t>, kCallbacks> g_last_size{};

template <size_t N>
void counting_callback(const nimort_bo_trace_event* event) {
  g_events[N].fetch_add(1);
  g_last_size[N].store(event->size);
}

template <size_t... I>
constexpr std::array<nimort_bo_trace_callback, sizeof...(I)> make_callbacks(std::index_sequence<I...>) {
  return {&counting_callback<I>...};
}
const std::array<nimort_bo_trace_callback, kCallbacks> kC = make_callbacks(std::make_index_sequence<kCallbacks>{});

// Direct observers of the runtime's registry.
template <size_t N>
void direct_observer(const nimort::BOTraceEvent&) noexcept {}
template <size_t... I>
constexpr std::array<nimort::BOTraceCallback, sizeof...(I)> make_observers(std::index_sequence<I...>) {
  return {&direct_observer<I>...};
}
const std::array<nimort::BOTraceCallback, 8> kDirect = make_observers(std::make_index_sequence<8>{});

void emit(uint64_t size = 1) {
  nimort::BOTraceEvent event;
  event.kind = 0;
  event.handle = 0x1234;
  event.name = "buf";
  event.size = size;
  event.file = "f.cpp";
  event.line = 9;
  event.function = "fn";
  event.model_type = 3;
  nimort::emit_bo_trace(event);
}

class CapiTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& e : g_events) e.store(0);
    ASSERT_EQ(nimort_has_bo_trace_callback(), 0) << "another test left a callback behind";
  }
  void TearDown() override {
    for (auto cb : kC) nimort_remove_bo_trace_callback(cb);
    for (auto cb : kDirect) nimort::remove_bo_trace_callback(cb);
    EXPECT_EQ(nimort_has_bo_trace_callback(), 0);
  }
};

TEST_F(CapiTrace, EventsReachTheCallbackUnchanged) {
  static nimort_bo_trace_event seen;
  nimort_bo_trace_callback copy = [](const nimort_bo_trace_event* e) { std::memcpy(&seen, e, sizeof seen); };
  ASSERT_EQ(nimort_add_bo_trace_callback(copy), 0) << nimort_last_error();
  EXPECT_EQ(nimort_has_bo_trace_callback(), 1);
  emit(77);
  EXPECT_EQ(seen.kind, 0u);
  EXPECT_EQ(seen.owner, 0x1234u);
  EXPECT_STREQ(seen.name, "buf");
  EXPECT_EQ(seen.size, 77u);
  EXPECT_STREQ(seen.file, "f.cpp");
  EXPECT_EQ(seen.line, 9u);
  EXPECT_STREQ(seen.function, "fn");
  EXPECT_EQ(seen.model_type, 3);
  nimort_remove_bo_trace_callback(copy);
  EXPECT_EQ(nimort_has_bo_trace_callback(), 0);
}

TEST_F(CapiTrace, OneCallbackAddedTwiceTakesOneSlot) {
  EXPECT_EQ(nimort_add_bo_trace_callback(kC[0]), 0);
  EXPECT_EQ(nimort_add_bo_trace_callback(kC[0]), 0);
  emit();
  EXPECT_EQ(g_events[0].load(), 1);
  // Seven more fit: the first took one slot only.
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(nimort_add_bo_trace_callback(kC[i]), 0) << i;
  for (size_t i = 1; i < 8; ++i) nimort_remove_bo_trace_callback(kC[i]);
  nimort_remove_bo_trace_callback(kC[0]);
  EXPECT_EQ(nimort_has_bo_trace_callback(), 0);  // the trampoline left with the last
}

TEST_F(CapiTrace, EightCallbacksAndANinthRefused) {
  for (size_t i = 0; i < 8; ++i) ASSERT_EQ(nimort_add_bo_trace_callback(kC[i]), 0) << i;
  EXPECT_EQ(nimort_add_bo_trace_callback(kC[8]), -1);
  EXPECT_STREQ(nimort_last_error(), "nimort_add_bo_trace_callback: no free trace observer slots");
  EXPECT_EQ(nimort_add_bo_trace_callback(nullptr), -1);
  EXPECT_STREQ(nimort_last_error(), "nimort_add_bo_trace_callback: callback must not be null");
  emit();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(g_events[i].load(), 1) << i;
  EXPECT_EQ(g_events[8].load(), 0);

  // The trampoline takes one registry slot: seven direct observers still fit.
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(nimort::add_bo_trace_callback(kDirect[i])) << i;
  EXPECT_FALSE(nimort::add_bo_trace_callback(kDirect[7]));
  for (auto d : kDirect) nimort::remove_bo_trace_callback(d);

  for (size_t i = 0; i < 7; ++i) nimort_remove_bo_trace_callback(kC[i]);
  EXPECT_EQ(nimort_has_bo_trace_callback(), 1);
  nimort_remove_bo_trace_callback(kC[7]);
  EXPECT_EQ(nimort_has_bo_trace_callback(), 0);
  // All eight registry slots are free again.
  for (auto d : kDirect) EXPECT_TRUE(nimort::add_bo_trace_callback(d));
}

TEST_F(CapiTrace, FullRegistryRejectsTheTrampoline) {
  for (auto d : kDirect) ASSERT_TRUE(nimort::add_bo_trace_callback(d));
  EXPECT_EQ(nimort_add_bo_trace_callback(kC[0]), -1);
  EXPECT_STREQ(nimort_last_error(),
               "nimort_add_bo_trace_callback: core registry rejected the trampoline (called from within a callback or "
               "observers full)");
  EXPECT_EQ(nimort_has_bo_trace_callback(), 1);  // the direct observers
  // The refusal left the table as it was: once a registry slot is free, the callback fits.
  nimort::remove_bo_trace_callback(kDirect[7]);
  ASSERT_EQ(nimort_add_bo_trace_callback(kC[0]), 0) << nimort_last_error();
  emit();
  EXPECT_EQ(g_events[0].load(), 1);
}

// Changes made from inside a callback.
std::atomic<int> g_inner_has{-1};
std::atomic<int> g_inner_add{-2};
void adds_and_removes_inside(const nimort_bo_trace_event*) {
  g_inner_has.store(nimort_has_bo_trace_callback());
  g_inner_add.store(nimort_add_bo_trace_callback(kC[1]));
  nimort_remove_bo_trace_callback(kC[2]);
}
void removes_itself(const nimort_bo_trace_event*) {
  g_events[3].fetch_add(1);
  nimort_remove_bo_trace_callback(&removes_itself);
}

TEST_F(CapiTrace, AddRemoveAndHasFromInsideACallback) {
  ASSERT_EQ(nimort_add_bo_trace_callback(&adds_and_removes_inside), 0);
  ASSERT_EQ(nimort_add_bo_trace_callback(kC[2]), 0);
  emit();
  EXPECT_EQ(g_inner_has.load(), 1);
  EXPECT_EQ(g_inner_add.load(), 0);
  // The slots were copied before the callbacks ran: kC[2] still saw this event, kC[1] not.
  EXPECT_EQ(g_events[2].load(), 1);
  EXPECT_EQ(g_events[1].load(), 0);
  nimort_remove_bo_trace_callback(&adds_and_removes_inside);
  emit();
  EXPECT_EQ(g_events[1].load(), 1);
  EXPECT_EQ(g_events[2].load(), 1);
  nimort_remove_bo_trace_callback(kC[1]);
  EXPECT_EQ(nimort_has_bo_trace_callback(), 0);

  // The last callback removing itself empties the table; the registry keeps the
  // trampoline, which calls nothing until a later add.
  ASSERT_EQ(nimort_add_bo_trace_callback(&removes_itself), 0);
  emit();
  emit();
  EXPECT_EQ(g_events[3].load(), 1);
  ASSERT_EQ(nimort_add_bo_trace_callback(kC[4]), 0) << nimort_last_error();
  emit();
  EXPECT_EQ(g_events[4].load(), 1);
  nimort_remove_bo_trace_callback(kC[4]);
  EXPECT_EQ(nimort_has_bo_trace_callback(), 0);
}

// From inside a direct observer the trampoline is not registered: an add is refused, at
// once and without waiting.
std::atomic<int> g_from_direct{-2};
void direct_that_adds(const nimort::BOTraceEvent&) noexcept { g_from_direct.store(nimort_add_bo_trace_callback(kC[5])); }

TEST_F(CapiTrace, AddFromInsideADirectObserverIsRefused) {
  ASSERT_TRUE(nimort::add_bo_trace_callback(&direct_that_adds));
  emit();
  EXPECT_EQ(g_from_direct.load(), -1);
  nimort::remove_bo_trace_callback(&direct_that_adds);
  EXPECT_EQ(g_events[5].load(), 0);
}

TEST_F(CapiTrace, ConcurrentAddRemoveAndEmit) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &failures] {
      for (int r = 0; r < kRounds; ++r) {
        if (nimort_add_bo_trace_callback(kC[i]) != 0) failures.fetch_add(1);
        emit();
        if (r % 3 != 2) nimort_remove_bo_trace_callback(kC[i]);
        emit();
      }
      // Every thread ends with its callback in the table.
      if (nimort_add_bo_trace_callback(kC[i]) != 0) failures.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto& e : g_events) e.store(0);
  EXPECT_EQ(nimort_has_bo_trace_callback(), 1);
  emit();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(g_events[i].load(), 1) << i;
}

}  // namespace
