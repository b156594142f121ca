/*
 * Exercises the C setters of the runtime config and reads the result straight from the C++ struct
 * behind the handle. Most cases are rows of a table: a row seeds a config, makes one call, and
 * states the expected error text and the fields afterwards. One loop runs the rows, giving each a
 * fresh config and a known last error, so that kept and replaced values can be told apart. Further
 * tests cover defaults, null handles, copy and move of the struct, and the last-error text, which
 * belongs to the calling thread and not to a config.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nimort/nimort.h"
#include "nimort/runtime_config.h"

namespace {

using Config = NIMORuntimeConfig;

// One config, freed at the end of the test.
struct ConfigHolder {
  // Starts as null so that the destructor has a defined value to pass on if creation fails;
  // destroying null is accepted.
  nimort_runtime_config_handle handle = nullptr;
  // EXPECT and not ASSERT, because a gtest ASSERT returns from the function and cannot be used in
  // a constructor. A failed creation therefore does not stop the test by itself.
  ConfigHolder() { EXPECT_EQ(nimort_runtime_config_create(&handle), 0); }
  ~ConfigHolder() { nimort_runtime_config_destroy(handle); }
  // The handle is a plain pointer to the struct, which lets tests seed and read fields that have
  // no getter in the C API. It must not be null here.
  Config& config() const { return *handle; }
};

// Shared by the C and C++ ways of making a config. Three defaults are not zero or empty:
// model_type is -1, num_runners is 1 and lazy_variant_runtime is true, so a merely zeroed struct
// would fail.
void expect_defaults(const Config& c) {
  EXPECT_EQ(c.backend, 0u);
  EXPECT_EQ(c.context_id, 0u);
  EXPECT_EQ(c.device_id, 0u);
  EXPECT_EQ(c.session_id, 0u);
  EXPECT_EQ(c.root_dir, "");
  EXPECT_EQ(c.qtesim_sim_path, "");
  EXPECT_EQ(c.model_type, -1);
  EXPECT_FALSE(c.profiling);
  EXPECT_FALSE(c.eager_bo_dealloc);
  EXPECT_TRUE(c.lazy_variant_runtime);
  EXPECT_FALSE(c.single_resident_variant);
  EXPECT_FALSE(c.override_runlist_stage_ids);
  EXPECT_TRUE(c.runlist_stage_ids.empty());
  EXPECT_TRUE(c.qos.empty());
  EXPECT_EQ(c.x86sim_lib_path, "");
  EXPECT_EQ(c.x86sim_wts_path, "");
  EXPECT_EQ(c.num_runners, 1u);
  EXPECT_EQ(c.slot_route_id, 0u);
  EXPECT_FALSE(c.use_unique_context_across_runner);
  EXPECT_TRUE(c.slot_context_ids.empty());
  EXPECT_EQ(c.tvg_python_options, "");
}

TEST(CapiRuntimeConfig, CreateGivesTheDefaults) {
  ConfigHolder holder;
  // Stops the test before config() would dereference a null handle.
  ASSERT_NE(holder.handle, nullptr);
  expect_defaults(holder.config());
  // A struct made directly in C++ has to agree with one made through the C API.
  expect_defaults(Config{});
}

// The two ends treat null differently: create reports -1 with a text, while destroy has no status
// and just has to return.
TEST(CapiRuntimeConfig, CreateNeedsOutAndDestroyTakesNull) {
  EXPECT_EQ(nimort_runtime_config_create(nullptr), -1);
  EXPECT_STREQ(nimort_last_error(), "nimort_runtime_config_create: out is required");
  nimort_runtime_config_destroy(nullptr);
}

// A setter applied to a config that already holds other values: the status, the
// last-error text on failure, and the config afterwards.
struct SetterCase {
  const char* what;
  std::function<void(Config&)> before;  // the state the call starts from (through the record)
  // Returns the status of the call, 0 or -1. Rows that combine several setters join their statuses
  // with a bitwise or.
  std::function<int32_t(nimort_runtime_config_handle)> call;
  const char* error;  // null: the call succeeds
  // Runs after failures too, where it shows that the seeded state survived.
  std::function<void(const Config&)> check;
};

// Builds consecutive ids: first 100 and count 64 give 100 to 163. They are signed because the slot
// id setter takes int32_t, though the config stores uint32_t.
std::vector<int32_t> ids_from(uint32_t first, size_t count) {
  std::vector<int32_t> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(static_cast<int32_t>(first + i));
  return ids;
}

// These live at namespace scope because a stage plan holds only a pointer and a count. The two
// lists differ in length and content, so replacing {1, 2} with {7} cannot be mistaken for
// appending.
const std::vector<uint64_t> kIdsA = {1, 2};
const std::vector<uint64_t> kIdsB = {7};

// Seeds are non-empty and differ from what the calls pass. A successful call must then replace or
// clear the seed, and a refused one must leave it, and each outcome looks different in the check.
std::vector<SetterCase> setter_cases() {
  const auto keep_slot_ids = [](Config& c) { c.slot_context_ids = {5, 6}; };
  const auto keep_qos = [](Config& c) { c.qos = {{"is_preemptible", 1}}; };
  const auto keep_plans = [](Config& c) { c.runlist_stage_ids = {{"old", {9}}}; };
  const auto none = [](Config&) {};
  return {
      {"runners 1", none, [](auto h) { return nimort_runtime_config_set_num_runners(h, 1); }, nullptr,
       [](const Config& c) { EXPECT_EQ(c.num_runners, 1u); }},
      {"runners 64", none, [](auto h) { return nimort_runtime_config_set_num_runners(h, 64); }, nullptr,
       [](const Config& c) { EXPECT_EQ(c.num_runners, 64u); }},
      {"runners 0", [](Config& c) { c.num_runners = 3; },
       [](auto h) { return nimort_runtime_config_set_num_runners(h, 0); },
       "nimort_runtime_config_set_num_runners: value is out of range",
       [](const Config& c) { EXPECT_EQ(c.num_runners, 3u); }},
      {"runners 65", [](Config& c) { c.num_runners = 3; },
       [](auto h) { return nimort_runtime_config_set_num_runners(h, 65); },
       "nimort_runtime_config_set_num_runners: value is out of range",
       [](const Config& c) { EXPECT_EQ(c.num_runners, 3u); }},
      {"64 slot ids", keep_slot_ids,
       [](auto h) {
         // The vector dies when this lambda returns, before the check runs, so the config must
         // hold its own copy of the ids.
         const auto ids = ids_from(100, 64);
         return nimort_runtime_config_set_slot_context_ids(h, ids.data(), ids.size());
       },
       nullptr,
       [](const Config& c) {
         // ASSERT leaves the lambda on a wrong size, so front() and back() are never called on an
         // empty vector.
         ASSERT_EQ(c.slot_context_ids.size(), 64u);
         EXPECT_EQ(c.slot_context_ids.front(), 100u);
         EXPECT_EQ(c.slot_context_ids.back(), 163u);
       }},
      {"65 slot ids", keep_slot_ids,
       [](auto h) {
         // One more than the largest accepted count. The seed {5, 6} must come through whole, not
         // be replaced by the first 64 ids.
         const auto ids = ids_from(100, 65);
         return nimort_runtime_config_set_slot_context_ids(h, ids.data(), ids.size());
       },
       "nimort_runtime_config_set_slot_context_ids: count is out of range",
       [](const Config& c) { EXPECT_EQ(c.slot_context_ids, (std::vector<uint32_t>{5, 6})); }},
      {"slot id 0x7FFFFFFF", keep_slot_ids,
       [](auto h) {
         // The largest value an int32_t can hold is still an ordinary slot id.
         const int32_t ids[] = {3, 0x7FFFFFFF};
         return nimort_runtime_config_set_slot_context_ids(h, ids, 2);
       },
       nullptr, [](const Config& c) { EXPECT_EQ(c.slot_context_ids, (std::vector<uint32_t>{3, 0x7FFFFFFFu})); }},
      {"slot id 0x80000000", keep_slot_ids,
       [](auto h) {
         // The limit is exclusive, so the base itself is refused. The valid 3 in front of it shows
         // that nothing is stored until the whole list has passed: the config keeps {5, 6}, not
         // {3}.
         const int32_t ids[] = {3, static_cast<int32_t>(NIMORT_AUTO_CONTEXT_BASE)};
         return nimort_runtime_config_set_slot_context_ids(h, ids, 2);
       },
       "nimort_runtime_config_set_slot_context_ids: ids must be below NIMORT_AUTO_CONTEXT_BASE",
       [](const Config& c) { EXPECT_EQ(c.slot_context_ids, (std::vector<uint32_t>{5, 6})); }},
      {"slot ids count 0 null", keep_slot_ids,
       [](auto h) { return nimort_runtime_config_set_slot_context_ids(h, nullptr, 0); }, nullptr,
       [](const Config& c) { EXPECT_TRUE(c.slot_context_ids.empty()); }},
      {"slot ids null before count", keep_slot_ids,
       [](auto h) { return nimort_runtime_config_set_slot_context_ids(h, nullptr, 65); },
       "nimort_runtime_config_set_slot_context_ids: ids is required when count > 0",
       [](const Config& c) { EXPECT_EQ(c.slot_context_ids.size(), 2u); }},
      {"backend 5", none, [](auto h) { return nimort_runtime_config_set_backend(h, NIMORT_BACKEND_TVG); }, nullptr,
       [](const Config& c) { EXPECT_EQ(c.backend, 5u); }},
      {"backend 6", [](Config& c) { c.backend = 3; }, [](auto h) { return nimort_runtime_config_set_backend(h, 6); },
       "backend_kind is invalid", [](const Config& c) { EXPECT_EQ(c.backend, 3u); }},
      {"backend -1", [](Config& c) { c.backend = 3; }, [](auto h) { return nimort_runtime_config_set_backend(h, -1); },
       "backend_kind is invalid", [](const Config& c) { EXPECT_EQ(c.backend, 3u); }},
      {"qos duplicate key", keep_qos,
       [](auto h) {
         // The last entry wins for a repeated key: latency is 1, then 3, and ends as 3. The seeded
         // is_preemptible is gone, because the call replaces the whole map and does not merge into
         // it.
         const nimort_qos_entry entries[] = {{"latency", 1}, {"gops", 4}, {"latency", 3}};
         return nimort_runtime_config_set_qos(h, entries, 3);
       },
       nullptr,
       [](const Config& c) { EXPECT_EQ(c.qos, (std::map<std::string, int32_t>{{"gops", 4}, {"latency", 3}})); }},
      {"qos empty key", keep_qos,
       [](auto h) {
         // The first entry is valid but must not reach the config, since the second one fails the
         // call.
         const nimort_qos_entry entries[] = {{"latency", 1}, {"", 2}};
         return nimort_runtime_config_set_qos(h, entries, 2);
       },
       "qos key is required",
       [](const Config& c) { EXPECT_EQ(c.qos, (std::map<std::string, int32_t>{{"is_preemptible", 1}})); }},
      {"qos null key", keep_qos,
       [](auto h) {
         // A null key is refused with the same text as an empty one.
         const nimort_qos_entry entries[] = {{nullptr, 2}};
         return nimort_runtime_config_set_qos(h, entries, 1);
       },
       "qos key is required", [](const Config& c) { EXPECT_EQ(c.qos.size(), 1u); }},
      {"qos null entries", keep_qos, [](auto h) { return nimort_runtime_config_set_qos(h, nullptr, 2); },
       "qos is required when qos_count > 0", [](const Config& c) { EXPECT_EQ(c.qos.size(), 1u); }},
      {"qos count 0", keep_qos, [](auto h) { return nimort_runtime_config_set_qos(h, nullptr, 0); }, nullptr,
       [](const Config& c) { EXPECT_TRUE(c.qos.empty()); }},
      {"stage plans", keep_plans,
       [](auto h) {
         // A repeated variant name takes the later list, so v0 ends as {7} and not {1, 2, 7}. Null
         // ids with a count of 0 are accepted, and v1 still gets an entry with an empty list.
         const nimort_runlist_stage_plan plans[] = {
             {"v0", kIdsA.data(), kIdsA.size()}, {"v1", nullptr, 0}, {"v0", kIdsB.data(), kIdsB.size()}};
         return nimort_runtime_config_set_runlist_stage_ids(h, plans, 3);
       },
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.runlist_stage_ids,
                   (std::map<std::string, std::vector<uint64_t>>{{"v0", {7}}, {"v1", {}}}));
       }},
      // A failure keeps the map the config had, not the plans before the failing one.
      {"stage plan without name", keep_plans,
       [](auto h) {
         const nimort_runlist_stage_plan plans[] = {{"v0", kIdsA.data(), kIdsA.size()}, {"", kIdsB.data(), 1}};
         return nimort_runtime_config_set_runlist_stage_ids(h, plans, 2);
       },
       "variant_name is required",
       [](const Config& c) {
         EXPECT_EQ(c.runlist_stage_ids, (std::map<std::string, std::vector<uint64_t>>{{"old", {9}}}));
       }},
      {"stage plan without ids", keep_plans,
       [](auto h) {
         // Null ids are refused only because the count is 2; with a count of 0 the same pointer is
         // a valid empty plan.
         const nimort_runlist_stage_plan plans[] = {{"v0", nullptr, 2}};
         return nimort_runtime_config_set_runlist_stage_ids(h, plans, 1);
       },
       "stage_ids is required when count > 0", [](const Config& c) { EXPECT_EQ(c.runlist_stage_ids.size(), 1u); }},
      {"stage plans null", keep_plans,
       [](auto h) { return nimort_runtime_config_set_runlist_stage_ids(h, nullptr, 1); },
       "plans is required when count > 0", [](const Config& c) { EXPECT_EQ(c.runlist_stage_ids.size(), 1u); }},
      {"stage plans count 0", keep_plans,
       [](auto h) { return nimort_runtime_config_set_runlist_stage_ids(h, nullptr, 0); }, nullptr,
       [](const Config& c) { EXPECT_TRUE(c.runlist_stage_ids.empty()); }},
      {"root dir null", [](Config& c) { c.root_dir = "/models"; },
       [](auto h) { return nimort_runtime_config_set_root_dir(h, nullptr); }, nullptr,
       [](const Config& c) { EXPECT_EQ(c.root_dir, ""); }},
      {"texts", none,
       [](auto h) {
         // The bitwise or makes every call run and gives 0 only if each status is 0; a single -1
         // makes the result -1. The order of evaluation is not fixed, which is harmless as each
         // call writes a different field.
         return nimort_runtime_config_set_root_dir(h, "/models") | nimort_runtime_config_set_qtesim_sim_path(h, "sim") |
                nimort_runtime_config_set_tvg_python_options(h, "--fast");
       },
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.root_dir, "/models");
         EXPECT_EQ(c.qtesim_sim_path, "sim");
         EXPECT_EQ(c.tvg_python_options, "--fast");
       }},
      {"numbers stored as given", none,
       [](auto h) {
         // These setters do not limit their values: the context id may be 0xFFFFFFFF, although
         // slot ids stop below NIMORT_AUTO_CONTEXT_BASE, and the model type may be a negative
         // other than its default.
         return nimort_runtime_config_set_context_id(h, 0xFFFFFFFFu) | nimort_runtime_config_set_device_id(h, 9) |
                nimort_runtime_config_set_session_id(h, UINT64_MAX) | nimort_runtime_config_set_slot_route_id(h, 77) |
                nimort_runtime_config_set_model_type(h, -5);
       },
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.context_id, 0xFFFFFFFFu);
         EXPECT_EQ(c.device_id, 9u);
         EXPECT_EQ(c.session_id, UINT64_MAX);
         EXPECT_EQ(c.slot_route_id, 77u);
         EXPECT_EQ(c.model_type, -5);
       }},
      {"flags: any non-zero is true", none,
       [](auto h) {
         // Each flag is moved away from its default, so lazy_variant_runtime gets 0 and the others
         // non-zero. INT32_MIN has a zero low byte and 2 a zero low bit, so narrowing the argument
         // instead of comparing it with 0 would lose them.
         return nimort_runtime_config_set_profiling(h, -7) | nimort_runtime_config_set_eager_bo_dealloc(h, 2) |
                nimort_runtime_config_set_lazy_variant_runtime(h, 0) |
                nimort_runtime_config_set_single_resident_variant(h, 1) |
                nimort_runtime_config_set_override_runlist_stage_ids(h, INT32_MIN) |
                nimort_runtime_config_set_use_unique_context_across_runner(h, 1);
       },
       nullptr,
       [](const Config& c) {
         EXPECT_TRUE(c.profiling);
         EXPECT_TRUE(c.eager_bo_dealloc);
         EXPECT_FALSE(c.lazy_variant_runtime);
         EXPECT_TRUE(c.single_resident_variant);
         EXPECT_TRUE(c.override_runlist_stage_ids);
         EXPECT_TRUE(c.use_unique_context_across_runner);
       }},
  };
}

TEST(CapiRuntimeConfig, SettersTable) {
  for (const SetterCase& tc : setter_cases()) {
    SCOPED_TRACE(tc.what);
    // Made inside the loop so that no row sees values left by the one before.
    ConfigHolder holder;
    tc.before(holder.config());
    // A known text to see that success leaves it alone.
    EXPECT_EQ(nimort_runtime_config_set_num_runners(holder.handle, 0), -1);
    // Copied into a string, because the pointer refers to the thread's storage, which a later
    // failure may overwrite.
    const std::string previous = nimort_last_error();
    const int32_t status = tc.call(holder.handle);
    if (tc.error == nullptr) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(nimort_last_error(), previous);
    } else {
      EXPECT_EQ(status, -1);
      EXPECT_STREQ(nimort_last_error(), tc.error);
    }
    // The seed was applied before the deliberate failure above, so this also shows that the
    // failing call changed nothing.
    tc.check(holder.config());
  }
}

// Where a setter checks its other arguments, those are invalid as well: backend 99, 0 runners, an
// empty key or name. Getting the config text proves that the handle is checked first.
TEST(CapiRuntimeConfig, EverySetterNeedsAConfigFirst) {
  const nimort_qos_entry bad_qos[] = {{"", 1}};
  const nimort_runlist_stage_plan bad_plan[] = {{"", nullptr, 0}};
  // As a uint32_t this is 0xFFFFFFFF, beyond the range of slot ids.
  const int32_t bad_ids[] = {-1};
  const std::vector<std::pair<const char*, std::function<int32_t()>>> setters = {
      {"nimort_runtime_config_set_backend", [] { return nimort_runtime_config_set_backend(nullptr, 99); }},
      {"nimort_runtime_config_set_context_id", [] { return nimort_runtime_config_set_context_id(nullptr, 1); }},
      {"nimort_runtime_config_set_device_id", [] { return nimort_runtime_config_set_device_id(nullptr, 1); }},
      {"nimort_runtime_config_set_session_id", [] { return nimort_runtime_config_set_session_id(nullptr, 1); }},
      {"nimort_runtime_config_set_slot_route_id", [] { return nimort_runtime_config_set_slot_route_id(nullptr, 1); }},
      {"nimort_runtime_config_set_root_dir", [] { return nimort_runtime_config_set_root_dir(nullptr, "x"); }},
      {"nimort_runtime_config_set_qtesim_sim_path",
       [] { return nimort_runtime_config_set_qtesim_sim_path(nullptr, "x"); }},
      {"nimort_runtime_config_set_tvg_python_options",
       [] { return nimort_runtime_config_set_tvg_python_options(nullptr, "x"); }},
      {"nimort_runtime_config_set_model_type", [] { return nimort_runtime_config_set_model_type(nullptr, 1); }},
      {"nimort_runtime_config_set_profiling", [] { return nimort_runtime_config_set_profiling(nullptr, 1); }},
      {"nimort_runtime_config_set_eager_bo_dealloc",
       [] { return nimort_runtime_config_set_eager_bo_dealloc(nullptr, 1); }},
      {"nimort_runtime_config_set_lazy_variant_runtime",
       [] { return nimort_runtime_config_set_lazy_variant_runtime(nullptr, 1); }},
      {"nimort_runtime_config_set_single_resident_variant",
       [] { return nimort_runtime_config_set_single_resident_variant(nullptr, 1); }},
      {"nimort_runtime_config_set_override_runlist_stage_ids",
       [] { return nimort_runtime_config_set_override_runlist_stage_ids(nullptr, 1); }},
      {"nimort_runtime_config_set_use_unique_context_across_runner",
       [] { return nimort_runtime_config_set_use_unique_context_across_runner(nullptr, 1); }},
      {"nimort_runtime_config_set_num_runners", [] { return nimort_runtime_config_set_num_runners(nullptr, 0); }},
      {"nimort_runtime_config_set_slot_context_ids",
       [&] { return nimort_runtime_config_set_slot_context_ids(nullptr, bad_ids, 1); }},
      {"nimort_runtime_config_set_runlist_stage_ids",
       [&] { return nimort_runtime_config_set_runlist_stage_ids(nullptr, bad_plan, 1); }},
      {"nimort_runtime_config_set_qos", [&] { return nimort_runtime_config_set_qos(nullptr, bad_qos, 1); }},
  };
  for (const auto& [name, call] : setters) {
    EXPECT_EQ(call(), -1) << name;
    // The expected text is built from the name in the row, so a setter that reports another one's
    // name fails here.
    EXPECT_EQ(nimort_last_error(), std::string(name) + ": config is required");
  }
}

TEST(CapiRuntimeConfig, CopyIsDeepAndMoveEmptiesTheSource) {
  Config a;
  a.backend = 4;
  a.session_id = 11;
  // Long enough to live on the heap in the usual standard libraries, where a shared buffer would
  // show up when the copy is edited. The x86sim_wts_path below is short and covers strings kept
  // inside the object.
  a.root_dir = "/a/long/enough/root/directory/name";
  a.x86sim_wts_path = "w.bin";
  a.runlist_stage_ids = {{"v", {1, 2}}};
  a.qos = {{"latency", 2}};
  a.slot_context_ids = {3};
  // Differs from the default of true, so a copy or move that skips the flag is noticed.
  a.lazy_variant_runtime = false;

  Config copy(a);
  // Edits the copy at two depths, a character of a string and a vector inside a map; the source
  // must keep its text and its two stage ids.
  copy.root_dir[0] = 'X';
  copy.runlist_stage_ids["v"].push_back(3);
  EXPECT_EQ(a.root_dir, "/a/long/enough/root/directory/name");
  EXPECT_EQ(a.runlist_stage_ids.at("v").size(), 2u);

  Config moved(std::move(a));
  EXPECT_EQ(moved.backend, 4u);
  EXPECT_EQ(moved.session_id, 11u);
  EXPECT_EQ(moved.root_dir, "/a/long/enough/root/directory/name");
  EXPECT_EQ(moved.x86sim_wts_path, "w.bin");
  EXPECT_EQ(moved.qos.at("latency"), 2);
  EXPECT_FALSE(moved.lazy_variant_runtime);
  // The source's state after the move is the point here.
  EXPECT_TRUE(a.root_dir.empty());
  // The standard leaves a moved-from string valid but unspecified. The config promises more: its
  // strings and containers are empty afterwards.
  EXPECT_TRUE(a.x86sim_wts_path.empty());
  EXPECT_TRUE(a.runlist_stage_ids.empty());
  EXPECT_TRUE(a.qos.empty());
  EXPECT_TRUE(a.slot_context_ids.empty());
  // Plain values are copied by the move and not reset, so the source keeps 4, 11 and false.
  EXPECT_EQ(a.backend, 4u);
  EXPECT_EQ(a.session_id, 11u);
  EXPECT_FALSE(a.lazy_variant_runtime);

  // Move assignment is separate from the move constructor and has to empty its source in the same
  // way.
  Config assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.slot_context_ids, std::vector<uint32_t>{3});
  EXPECT_TRUE(moved.slot_context_ids.empty());
}

TEST(CapiLastError, KeptAfterSuccessAndPerThread) {
  ConfigHolder holder;
  EXPECT_EQ(nimort_runtime_config_set_backend(holder.handle, 6), -1);
  // A success does not clear the text, so the message of the earlier failure is still there.
  // Callers must look at the status first and read the text only after a failure.
  EXPECT_EQ(nimort_runtime_config_set_backend(holder.handle, 1), 0);
  EXPECT_STREQ(nimort_last_error(), "backend_kind is invalid");
  // The starting value tells a thread that read an empty text from one that never wrote. The join
  // makes it safe to read the string afterwards.
  std::string other_thread = "unset";
  std::thread([&] { other_thread = nimort_last_error(); }).join();
  EXPECT_EQ(other_thread, "");
  // A failure on another thread leaves this thread's text alone.
  std::thread([&] { EXPECT_EQ(nimort_runtime_config_set_num_runners(holder.handle, 0), -1); }).join();
  // Both threads used the same config, so the text follows the thread and not the handle.
  EXPECT_STREQ(nimort_last_error(), "backend_kind is invalid");
}

}  // namespace
