#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/bo_trace.h"

namespace {

using namespace nimort;

std::mutex g_mutex;
std::vector<std::string> g_seen;

void record(const char* who, const BOTraceEvent& e) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(std::string(who) + ":" + std::to_string(e.kind) + ":" + (e.name ? e.name : ""));
}

void cb_a(const BOTraceEvent& e) noexcept { record("a", e); }
void cb_b(const BOTraceEvent& e) noexcept { record("b", e); }

std::atomic<int> g_nested_result{-1};
void cb_registers(const BOTraceEvent& e) noexcept {
  record("r", e);
  g_nested_result = add_bo_trace_callback(&cb_b) ? 1 : 0;
}

std::atomic<int> g_query_result{-1};
void cb_queries(const BOTraceEvent& e) noexcept {
  record("q", e);
  g_query_result = has_bo_trace_callback() ? 1 : 0;
}

// Nine distinct observer functions.
template <int N>
void cb_n(const BOTraceEvent&) noexcept {}

class BOTrace : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    set_bo_trace_callback(nullptr);
    for (BOTraceCallback cb : {&cb_a, &cb_b, &cb_registers, &cb_queries, &cb_n<0>, &cb_n<1>, &cb_n<2>, &cb_n<3>,
                               &cb_n<4>, &cb_n<5>, &cb_n<6>, &cb_n<7>, &cb_n<8>}) {
      remove_bo_trace_callback(cb);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.clear();
  }
  static std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_seen;
  }
  static BOTraceEvent event(BOTraceKind kind, const char* name) {
    BOTraceEvent e;
    e.kind = static_cast<uint32_t>(kind);
    e.handle = 42;
    e.name = name;
    e.file = __FILE__;
    e.line = __LINE__;
    e.function = __func__;
    e.model_type = current_bo_trace_model_type();
    return e;
  }
};

TEST_F(BOTrace, NothingRegistered) {
  EXPECT_FALSE(has_bo_trace_callback());
  emit_bo_trace(event(BOTraceKind::Allocate, "x"));
  EXPECT_FALSE(begin_bo_trace_phase(event(BOTraceKind::PhaseBegin, "p")));
  // No phase is open: registering does not block.
  set_bo_trace_callback(&cb_a);
  EXPECT_TRUE(has_bo_trace_callback());
  EXPECT_TRUE(seen().empty());
}

TEST_F(BOTrace, PrimaryAndObserversInSlotOrderEachOnce) {
  set_bo_trace_callback(&cb_a);
  EXPECT_TRUE(add_bo_trace_callback(&cb_a));  // same as primary: reached once
  EXPECT_TRUE(add_bo_trace_callback(&cb_b));
  EXPECT_TRUE(add_bo_trace_callback(&cb_b));
  EXPECT_FALSE(add_bo_trace_callback(nullptr));
  emit_bo_trace(event(BOTraceKind::Mark, "load [START]"));
  EXPECT_EQ(seen(), (std::vector<std::string>{"a:2:load [START]", "b:2:load [START]"}));
  remove_bo_trace_callback(&cb_b);
  set_bo_trace_callback(nullptr);
  // Adding the primary placed nothing in a slot.
  EXPECT_FALSE(has_bo_trace_callback());
}

TEST_F(BOTrace, NinthObserverRefusedUntilASlotFrees) {
  const BOTraceCallback cbs[] = {&cb_n<0>, &cb_n<1>, &cb_n<2>, &cb_n<3>, &cb_n<4>,
                                 &cb_n<5>, &cb_n<6>, &cb_n<7>, &cb_n<8>};
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(add_bo_trace_callback(cbs[i]));
  EXPECT_FALSE(add_bo_trace_callback(cbs[8]));
  remove_bo_trace_callback(cbs[3]);
  EXPECT_TRUE(add_bo_trace_callback(cbs[8]));
  remove_bo_trace_callback(&cb_a);  // not registered: no change
  EXPECT_TRUE(has_bo_trace_callback());
}

TEST_F(BOTrace, RegisteringFromACallbackIsRefusedWithoutDeadlock) {
  set_bo_trace_callback(&cb_registers);
  g_nested_result = -1;
  emit_bo_trace(event(BOTraceKind::Free, "y"));
  EXPECT_EQ(g_nested_result.load(), 0);
  EXPECT_EQ(seen(), std::vector<std::string>{"r:1:y"});
}

TEST_F(BOTrace, QueryFromACallbackAnswersWithoutDeadlock) {
  ASSERT_TRUE(add_bo_trace_callback(&cb_queries));
  g_query_result = -1;
  emit_bo_trace(event(BOTraceKind::Mark, "label"));
  EXPECT_EQ(g_query_result.load(), 1);
  ASSERT_TRUE(begin_bo_trace_phase(event(BOTraceKind::PhaseBegin, "phase")));
  g_query_result = -1;
  // Asked while a phase is open on this thread, and from inside its end event.
  EXPECT_TRUE(has_bo_trace_callback());
  end_bo_trace_phase(event(BOTraceKind::PhaseEnd, "phase"));
  EXPECT_EQ(g_query_result.load(), 1);
  EXPECT_EQ(seen(), (std::vector<std::string>{"q:2:label", "q:6:phase", "q:7:phase"}));
  remove_bo_trace_callback(&cb_queries);
  EXPECT_FALSE(has_bo_trace_callback());
  emit_bo_trace(event(BOTraceKind::Mark, "unseen"));
  EXPECT_EQ(seen().size(), 3u);
}

TEST_F(BOTrace, RegistryChangesWaitForOpenPhases) {
  set_bo_trace_callback(&cb_a);
  ASSERT_TRUE(begin_bo_trace_phase(event(BOTraceKind::PhaseBegin, "phase")));
  // The owner of an open phase is refused instead of blocking.
  EXPECT_FALSE(add_bo_trace_callback(&cb_b));
  std::atomic<bool> changed{false};
  std::thread other([&] {
    set_bo_trace_callback(&cb_b);
    changed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(changed.load());
  emit_bo_trace(event(BOTraceKind::Allocate, "during"));
  end_bo_trace_phase(event(BOTraceKind::PhaseEnd, "phase"));
  other.join();
  EXPECT_TRUE(changed.load());
  emit_bo_trace(event(BOTraceKind::Allocate, "after"));
  EXPECT_EQ(seen(), (std::vector<std::string>{"a:6:phase", "a:0:during", "a:7:phase", "b:0:after"}));
}

TEST_F(BOTrace, ModelTypeIsPerThread) {
  EXPECT_EQ(current_bo_trace_model_type(), 0);
  const int32_t saved = exchange_bo_trace_model_type(3);
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(current_bo_trace_model_type(), 3);
  std::thread([] { EXPECT_EQ(current_bo_trace_model_type(), 0); }).join();
  restore_bo_trace_model_type(saved);
  EXPECT_EQ(current_bo_trace_model_type(), 0);
}

}  // namespace
