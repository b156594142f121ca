/*
 * Drives the shared runtime pool over the dorv testing layer, which records calls by type and
 * method and can make a chosen step fail. The fixture resets that layer around a test and supplies
 * the device and the owner address. Tests follow the pool's own order: adding an ELF makes the
 * context, run requirements are recorded per runtime key, materializing a key creates its kernel
 * and runs, and runs are then looked up by occurrence. Outcomes are read from the pool's counts,
 * the recorded calls, exact log lines and trace events. After a failed step the same call must
 * work again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "bo_trace_recorder.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "runner/shared_dorv_runtime_pool.h"

namespace {

namespace t = dorv::testing;
using nimort::SharedDorvRuntimePool;
using nimort::testing::BoTraceRecorder;
using nimort::testing::LogCapture;
using nimort::testing::expect_throw_text;
constexpr auto kError = spdlog::level::err;
constexpr auto kDebug = spdlog::level::debug;

// ---------------------------------------------------------------- trace events

// The fields the pool's trace checks compare.
struct Recorded {
  // The expectations below show 6 for a phase that is entered, 7 for one that is left, 2 for the
  // pool's own labels and 3 for the label emitted through NIMORT_RUN_TRACE_SITE.
  uint32_t kind;
  // Phase events carry the owner's address as a number; labels carry 0.
  uint64_t owner;
  std::string text;
  int32_t model_type;
  // With whole-field equality, comparing two vectors checks the number and order of events as well
  // as their contents.
  bool operator==(const Recorded&) const = default;
};

// What `recorder` holds (nothing without a recorder), as compared fields.
std::vector<Recorded> fields_of(const std::optional<BoTraceRecorder>& recorder) {
  std::vector<Recorded> out;
  if (!recorder) return out;
  for (const nimort::testing::TraceRecord& e : recorder->events()) out.push_back({e.kind, e.owner, e.name, e.model_type});
  return out;
}

// Serializes a control ELF that names these kernels and leaves the second part of the description
// empty. Equal kernel lists are used as equal ELFs, so tests vary the checksum argument to ask for
// another config.
std::vector<char> control_elf(std::vector<std::string> kernels) {
  return dorv::format::write_control_elf({std::move(kernels), {}});
}

// One instance lives per test. The pool itself is made in the test body, after SetUp, so that it
// is destroyed before TearDown resets the testing layer under it.
class SharedPool : public ::testing::Test {
 protected:
  // The recorded calls are cleared last, so that the counts in a test start from zero after the
  // device has been opened.
  void SetUp() override {
    t::reset();
    device = dorv::device(0);
    t::clear_calls();
  }
  // The recorder goes first, which takes its callback away before the testing layer is reset.
  void TearDown() override {
    recorder.reset();
    t::reset();
  }
  // A failed ASSERT here returns from this helper only; the calling test goes on and fails on its
  // own comparisons.
  void trace_on() {
    recorder.emplace();
    ASSERT_TRUE(recorder->registered());
  }
  std::vector<Recorded> recorded() const { return fields_of(recorder); }
  // The number the pool's phase events must carry: the address of the member that each pool here
  // is given as its owner.
  uint64_t owner_value() const { return reinterpret_cast<uintptr_t>(&owner); }
  // A pool whose context knows the kernels "a" and "b".
  void with_kernels(SharedDorvRuntimePool& pool) {
    // The checksum is fixed, so a second call on the same pool fails its ASSERT_TRUE unless
    // release_all came between: add_elf returns false for a checksum it already holds.
    const auto elf = control_elf({"a", "b"});
    ASSERT_TRUE(pool.add_elf(elf.data(), elf.size(), "sum-ab", "", "cfg"));
  }
  size_t count_calls(const char* type, const char* method) const { return t::calls(type, method).size(); }

  // Only the address matters to the expectations, as the identity behind the lock and the trace
  // events.
  int owner = 0;
  dorv::device device;
  std::optional<BoTraceRecorder> recorder;
};

// ---------------------------------------------------------------- context and ELFs

TEST_F(SharedPool, ContextIsMadeOnceInSharedMode) {
  // Constructing the pool creates nothing on the device. The first ensure_context makes the
  // context and the second finds it, so exactly one create call is recorded.
  SharedDorvRuntimePool pool(device, &owner);
  EXPECT_EQ(pool.hw_context(), nullptr);
  EXPECT_EQ(count_calls("hw_context", "create"), 0u);
  pool.ensure_context();
  pool.ensure_context();
  ASSERT_NE(pool.hw_context(), nullptr);
  const auto created = t::calls("hw_context", "create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].mode, 1);
  EXPECT_TRUE(created[0].qos.empty());
  EXPECT_EQ(created[0].name, "");
}

// The first add returns true and makes the context on the way; the second returns false without
// reaching the device. A count of one add_config call tells this apart from a repeated load that
// happens to succeed.
TEST_F(SharedPool, SameChecksumIsAddedOnce) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  const auto elf = control_elf({"a"});
  EXPECT_TRUE(pool.add_elf(elf.data(), elf.size(), "checksum-1", "", "cfg0"));
  EXPECT_FALSE(pool.add_elf(elf.data(), elf.size(), "checksum-1", "", "cfg0"));
  EXPECT_EQ(count_calls("hw_context", "add_config"), 1u);
  EXPECT_EQ(log.count_exact(kDebug, "shared runtime pool: reuse ELF config, size=" + std::to_string(elf.size())), 1u);
  EXPECT_EQ(log.count_exact(kDebug, "shared runtime pool: loaded ELF config, size=" + std::to_string(elf.size())), 1u);
  EXPECT_EQ(t::kernel_names(*pool.hw_context()), std::vector<std::string>{"a"});
  // Another checksum is another config, even for the same bytes: the device refuses the
  // kernel twice, and the checksum is forgotten so that a later call tries again.
  EXPECT_THROW(pool.add_elf(elf.data(), elf.size(), "checksum-2", "", "cfg1"), dorv::error);
  // The testing layer records a refused add_config too, so the count rises with each attempt: 2
  // after the first try with checksum-2, 3 after the second. A count stuck at 2 would mean the
  // failed checksum had been remembered.
  EXPECT_EQ(count_calls("hw_context", "add_config"), 2u);
  EXPECT_THROW(pool.add_elf(elf.data(), elf.size(), "checksum-2", "", "cfg1"), dorv::error);
  EXPECT_EQ(count_calls("hw_context", "add_config"), 3u);
}

TEST_F(SharedPool, BadElfArgumentsFailBeforeAContextIsMade) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  const auto elf = control_elf({"a"});
  // Each row spoils one argument and keeps the other two valid, so the error can come from that
  // argument alone.
  struct Case {
    const void* data;
    size_t size;
    std::string checksum;
    const char* error;
    std::string log;
  };
  const Case cases[] = {
      {nullptr, elf.size(), "c", "ELF data must be non-null and non-empty",
       "shared runtime pool: invalid ELF data, size=" + std::to_string(elf.size())},
      {elf.data(), 0, "c", "ELF data must be non-null and non-empty", "shared runtime pool: invalid ELF data, size=0"},
      {elf.data(), elf.size(), "", "ELF checksum must not be empty",
       "shared runtime pool: ELF checksum is empty, size=" + std::to_string(elf.size())},
  };
  for (const Case& c : cases) {
    expect_throw_text<std::invalid_argument>([&] { pool.add_elf(c.data, c.size, c.checksum, "", "cfg"); }, c.error);
    EXPECT_EQ(log.count_exact(kError, c.log), 1u) << c.log;
  }
  // The arguments are checked before the lazy context creation, so three refused calls leave no
  // trace on the device.
  EXPECT_EQ(pool.hw_context(), nullptr);
  EXPECT_EQ(count_calls("hw_context", "create"), 0u);
}

TEST_F(SharedPool, FailedElfLoadForgetsItsChecksum) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  const auto elf = control_elf({"a"});
  // The load can fail while the ELF is parsed or while the config is added. Each injected failure
  // is used up by one call, which is why the last add succeeds with no reset in between.
  for (t::fault point : {t::fault::elf_parse, t::fault::add_config}) {
    t::inject_failure(point, "refused");
    EXPECT_THROW(pool.add_elf(elf.data(), elf.size(), "sum", "", "cfg"), dorv::error);
  }
  // Both points of failure end in the same log line, hence a count of 2.
  EXPECT_EQ(log.count_exact(kError, "shared runtime pool: failed to load ELF config, size=" + std::to_string(elf.size()) +
                                  ", error=refused"),
            2u);
  // A true result with the same checksum shows that neither failure had recorded it.
  EXPECT_TRUE(pool.add_elf(elf.data(), elf.size(), "sum", "", "cfg"));
  EXPECT_EQ(t::kernel_names(*pool.hw_context()), std::vector<std::string>{"a"});
}

TEST_F(SharedPool, FailedContextCreationLeavesNoContext) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  t::inject_failure(t::fault::hw_context_create, "no context today");
  EXPECT_THROW(pool.ensure_context(), dorv::error);
  EXPECT_EQ(pool.hw_context(), nullptr);
  EXPECT_EQ(log.count_exact(kError, "shared runtime pool: failed to create context, error=no context today"), 1u);
  // Through add_elf too: the checksum is not recorded.
  const auto elf = control_elf({"a"});
  // No text is given for this failure because only the exception type is checked.
  t::inject_failure(t::fault::hw_context_create);
  EXPECT_THROW(pool.add_elf(elf.data(), elf.size(), "sum", "", "cfg"), dorv::error);
  EXPECT_EQ(pool.hw_context(), nullptr);
  EXPECT_TRUE(pool.add_elf(elf.data(), elf.size(), "sum", "", "cfg"));
  EXPECT_NE(pool.hw_context(), nullptr);
}

// ---------------------------------------------------------------- requirements, kernels and runs

TEST_F(SharedPool, RequirementsOnlyGrowAndKeyKeepsItsKernel) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  with_kernels(pool);
  // The pool keeps the largest count asked for: 2, then 5, and the later 3 changes nothing. The
  // log line gives both numbers, requested_runs=3 beside pooled_runs=5.
  pool.require_runs("k", "a", 2);
  pool.require_runs("k", "a", 5);
  pool.require_runs("k", "a", 3);
  EXPECT_EQ(log.count_exact(kDebug,
                      "shared runtime pool: recorded kernel requirement a, runtime_key=k, requested_runs=3, "
                      "pooled_runs=5"),
            1u);
  // A key is tied to the first kernel name recorded for it, so the refused request for "b" must
  // not alter what is materialized below.
  expect_throw_text<std::logic_error>([&] { pool.require_runs("k", "b", 1); },
                                     "runtime key maps to multiple kernel names: k");
  pool.materialize_kernel_for_key("k");
  EXPECT_EQ(pool.total_run_count(), 5u);
  const auto runs = t::calls("run", "create");
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].name, "a");
}

TEST_F(SharedPool, BadRequirementsAreRefused) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  struct Case {
    std::string key;
    std::string kernel;
    uint64_t count;
    const char* error;
    const char* log;
  };
  // One bad argument per row: the key, the kernel name, then the count.
  const Case cases[] = {
      {"", "a", 1, "runtime key must not be empty", "shared runtime pool: cannot register an empty runtime key"},
      {"k", "", 1, "kernel name must not be empty", "shared runtime pool: cannot register an empty kernel name"},
      {"k", "a", 0, "required run count must be greater than zero", "shared runtime pool: kernel a requested zero runs"},
  };
  for (const Case& c : cases) {
    expect_throw_text<std::invalid_argument>([&] { pool.require_runs(c.key, c.kernel, c.count); }, c.error);
    EXPECT_EQ(log.count_exact(kError, c.log), 1u) << c.log;
  }
  // Nothing was recorded by the refused calls.
  expect_throw_text<std::logic_error>([&] { pool.materialize_kernel_for_key("k"); },
                                     "runtime key has no run requirement: k");
  EXPECT_EQ(log.count_exact(kError, "shared runtime pool: no run requirement for runtime key k"), 1u);
  // The missing requirement is noticed before a context is made.
  EXPECT_EQ(pool.hw_context(), nullptr);
}

TEST_F(SharedPool, RunsAreAddedAfterTheExistingOnes) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  with_kernels(pool);
  pool.require_runs("k", "a", 3);
  pool.materialize_kernel_for_key("k");
  EXPECT_EQ(log.count_exact(kDebug, "shared runtime pool: lazily materialized kernel a, runs=3"), 1u);
  std::vector<std::shared_ptr<dorv::run>> first;
  // The shared pointers keep the first three runs alive, so the comparison after growth is one of
  // object identity.
  for (uint64_t i = 0; i < 3; ++i) first.push_back(pool.get_run_for_key("k", i));
  EXPECT_EQ(count_calls("kernel", "create"), 1u);

  // Raising the requirement does not create runs by itself; the next materialize call makes the
  // missing two. The total of run creations is therefore 5, not 3 + 5, and the kernel object is
  // reused.
  pool.require_runs("k", "a", 5);
  pool.materialize_kernel_for_key("k");
  EXPECT_EQ(pool.kernel_count(), 1u);
  EXPECT_EQ(pool.total_run_count(), 5u);
  EXPECT_EQ(count_calls("kernel", "create"), 1u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(pool.get_run_for_key("k", i), first[i]) << i;
  EXPECT_NE(pool.get_run_for_key("k", 4), nullptr);
  // Nothing to make: the call still logs.
  pool.materialize_kernel_for_key("k");
  EXPECT_EQ(count_calls("run", "create"), 5u);
  // One of the two lines comes from the growth to 5 and the other from the call that had nothing
  // to make.
  EXPECT_EQ(log.count_exact(kDebug, "shared runtime pool: lazily materialized kernel a, runs=5"), 2u);
}

TEST_F(SharedPool, RunLookUpOutOfRange) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  with_kernels(pool);
  pool.require_runs("k", "a", 3);
  pool.materialize_kernel_for_key("k");
  // Occurrences count from zero, so 3 runs answer to 0, 1 and 2, and 3 is the first index refused.
  // An unknown key throws the same type with another text.
  expect_throw_text<std::out_of_range>([&] { pool.get_run_for_key("k", 3); },
                                      "shared run occurrence out of range for key k");
  EXPECT_EQ(log.count_exact(kError, "shared runtime pool: run occurrence out of range for key k, requested=3, available=3"),
            1u);
  expect_throw_text<std::out_of_range>([&] { pool.get_run_for_key("nope", 0); }, "shared runtime key not found: nope");
  EXPECT_EQ(log.count_exact(kError, "shared runtime pool: unknown runtime key nope"), 1u);
}

TEST_F(SharedPool, CountsByKeyAndPrefix) {
  SharedDorvRuntimePool pool(device, &owner);
  with_kernels(pool);
  // Three keys hold 2 + 3 + 1 = 6 runs. The prefix "page:" covers the last two, 3 + 1 = 4, the
  // empty prefix matches each key, and a prefix longer than a key matches nothing.
  pool.require_runs("a", "a", 2);
  pool.require_runs("page:a", "a", 3);
  pool.require_runs("page:slot1:b", "b", 1);
  for (const char* key : {"a", "page:a", "page:slot1:b"}) pool.materialize_kernel_for_key(key);
  EXPECT_EQ(pool.kernel_count(), 3u);
  EXPECT_EQ(pool.total_run_count(), 6u);
  EXPECT_EQ(pool.run_count_with_prefix("page:"), 4u);
  EXPECT_EQ(pool.run_count_with_prefix("page:slot1:"), 1u);
  EXPECT_EQ(pool.run_count_with_prefix(""), 6u);
  EXPECT_EQ(pool.run_count_with_prefix("page:a-and-more"), 0u);
  // One kernel name behind several keys: one kernel object per key.
  EXPECT_EQ(count_calls("kernel", "create"), 3u);
}

TEST_F(SharedPool, FailedKernelOrRunCreationLeavesNoNewEntry) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  with_kernels(pool);

  pool.require_runs("k", "a", 3);
  t::inject_failure(t::fault::kernel_create, "no kernel");
  EXPECT_THROW(pool.materialize_kernel_for_key("k"), dorv::error);
  EXPECT_EQ(pool.kernel_count(), 0u);
  // The failure is logged twice, once where the kernel is created and once by the enclosing
  // materialize step.
  EXPECT_EQ(log.count_exact(kError, "shared runtime pool: failed to create kernel a, error=no kernel"), 1u);
  EXPECT_EQ(log.count_exact(kError, "shared runtime pool: failed to materialize kernel a, error=no kernel"), 1u);

  // The second run of a new key fails: the key keeps nothing.
  t::inject_failure(t::fault::run_create, "no run", 1, 1);
  EXPECT_THROW(pool.materialize_kernel_for_key("k"), dorv::error);
  EXPECT_EQ(pool.kernel_count(), 0u);
  EXPECT_EQ(pool.total_run_count(), 0u);
  EXPECT_EQ(log.count_exact(kError, "shared runtime pool: failed to create run for kernel a, occurrence=1, error=no run"),
            1u);
  EXPECT_THROW(pool.get_run_for_key("k", 0), std::out_of_range);

  // An entry that existed before keeps the runs made before the failure.
  pool.materialize_kernel_for_key("k");
  pool.require_runs("k", "a", 6);
  // The entry has 3 runs and needs 6. One more is made before the injected failure, which leaves
  // 4; the retry then makes only the remaining two.
  t::inject_failure(t::fault::run_create, "no run", 1, 1);
  EXPECT_THROW(pool.materialize_kernel_for_key("k"), dorv::error);
  EXPECT_EQ(pool.kernel_count(), 1u);
  EXPECT_EQ(pool.total_run_count(), 4u);
  pool.materialize_kernel_for_key("k");
  EXPECT_EQ(pool.total_run_count(), 6u);
}

TEST_F(SharedPool, ReleaseAllEmptiesThePool) {
  LogCapture log;
  SharedDorvRuntimePool pool(device, &owner);
  with_kernels(pool);
  pool.require_runs("k", "a", 2);
  pool.materialize_kernel_for_key("k");
  // This copy is held across release_all to show that the pool drops its own references and does
  // not destroy runs in use.
  const std::shared_ptr<dorv::run> kept = pool.get_run_for_key("k", 1);
  pool.release_all();
  EXPECT_EQ(log.count_exact(spdlog::level::info, "shared runtime pool: release all, kernels=1, runs=2, elf_configs=1"), 1u);
  EXPECT_EQ(pool.hw_context(), nullptr);
  EXPECT_EQ(pool.kernel_count(), 0u);
  expect_throw_text<std::out_of_range>([&] { pool.get_run_for_key("k", 0); }, "shared runtime key not found: k");
  // The requirements are forgotten along with the kernels: a logic_error here is the answer for a
  // key nobody has registered.
  EXPECT_THROW(pool.materialize_kernel_for_key("k"), std::logic_error);
  // A run held elsewhere lives on.
  EXPECT_EQ(kept->get_kernel().get_name(), "a");
  // The pool is usable again: a new context, and the ELF is added again.
  with_kernels(pool);
  EXPECT_EQ(count_calls("hw_context", "create"), 2u);
  EXPECT_EQ(count_calls("hw_context", "add_config"), 2u);
}

TEST_F(SharedPool, LockIsTheOwnersMutex) {
  SharedDorvRuntimePool pool(device, &owner);
  auto held = pool.lock();
  EXPECT_TRUE(held.owns_lock());
  std::atomic<bool> other_got_it{false};
  std::thread other([&] {
    auto lock = pool.lock();
    other_got_it = true;
  });
  // The wait gives the other thread time to take a lock that is wrongly free. On a slow machine it
  // can let such a mistake pass, but it cannot fail a correct lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other_got_it.load());
  // The lock must be given up before the join, or the two threads would wait for each other.
  held.unlock();
  other.join();
  EXPECT_TRUE(other_got_it.load());
}

// ---------------------------------------------------------------- trace events

TEST_F(SharedPool, StepsAreTracedAsPhasesAroundLabels) {
  trace_on();
  // The exchange returns the previous model type, which is put back before the comparison so that
  // a failure below cannot leave 7 set for later tests.
  const int32_t saved = nimort::exchange_bo_trace_model_type(7);
  SharedDorvRuntimePool pool(device, &owner);
  const auto elf = control_elf({"a"});
  pool.add_elf(elf.data(), elf.size(), "sum", "  nimort.variant[v0].", "cfg0");
  pool.require_runs("k", "a", 1);
  pool.materialize_kernel_for_key("k");
  nimort::restore_bo_trace_model_type(saved);

  const uint64_t o = owner_value();
  const std::string elf_label = "  nimort.variant[v0].elf[cfg0, " + std::to_string(elf.size()) + " bytes]";
  const std::string add_config = "  nimort.variant[v0].add_config[cfg0]";
  const std::string kernel = "      nimort.variant[shared].kernel[k]";
  const std::string run = "      nimort.variant[shared].run[k, occurrence=0]";
  // The first add_elf makes the context before its own phase opens. The add_config phase lies
  // inside the ELF phase, so it closes first, while kernel and run follow as separate phases under
  // the "shared" variant.
  const std::vector<Recorded> expected = {
      {6, o, "hw_context", 7},
      {2, 0, "    nimort.hw_context [START]", 7},
      {2, 0, "    nimort.hw_context [END]", 7},
      {7, o, "hw_context", 7},
      {6, o, elf_label, 7},
      {2, 0, elf_label + " [START]", 7},
      {2, 0, elf_label + " [END]", 7},
      {6, o, add_config, 7},
      {2, 0, add_config + " [START]", 7},
      {2, 0, add_config + " [END]", 7},
      {7, o, add_config, 7},
      {7, o, elf_label, 7},
      {6, o, kernel, 7},
      {2, 0, kernel + " [START]", 7},
      {2, 0, kernel + " [END]", 7},
      {7, o, kernel, 7},
      {6, o, run, 7},
      {2, 0, run + " [START]", 7},
      {2, 0, run + " [END]", 7},
      {7, o, run, 7},
  };
  EXPECT_EQ(recorded(), expected);
}

TEST_F(SharedPool, FailedStepClosesItsPhaseWithoutAnEndLabel) {
  SharedDorvRuntimePool pool(device, &owner);
  with_kernels(pool);
  pool.require_runs("k", "a", 1);
  // Tracing starts only after the context and ELF exist, so the record holds nothing but the
  // failed kernel step.
  trace_on();
  t::inject_failure(t::fault::kernel_create, "no kernel");
  EXPECT_THROW(pool.materialize_kernel_for_key("k"), dorv::error);
  const uint64_t o = owner_value();
  const std::string kernel = "      nimort.variant[shared].kernel[k]";
  EXPECT_EQ(recorded(), (std::vector<Recorded>{{6, o, kernel, 0}, {2, 0, kernel + " [START]", 0}, {7, o, kernel, 0}}));
}

TEST_F(SharedPool, NothingIsTracedWithoutACallback) {
  SharedDorvRuntimePool pool(device, &owner);
  with_kernels(pool);
  pool.require_runs("k", "a", 2);
  pool.materialize_kernel_for_key("k");
  EXPECT_TRUE(recorded().empty());
}

TEST(BoTracePhaseScope, PhasesOnlyWithALabelAndAnOpenRegistry) {
  std::optional<BoTraceRecorder> recorder(std::in_place);
  ASSERT_TRUE(recorder->registered());
  int runner = 0;
  // The site is a value, so a label can be emitted through it independently of the phase scopes
  // below.
  const nimort::TraceSite site = NIMORT_RUN_TRACE_SITE;
  {
    // The label users pass while no callback is registered: no phase.
    nimort::BoTracePhaseScope quiet(&runner, "", __FILE__, __LINE__, __func__);
    // An empty label suppresses the phase only; the run label emitted next is still recorded.
    EXPECT_FALSE(quiet.entered());
    nimort::emit_bo_trace_label(site, "nimort.run [START]");
  }
  {
    nimort::BoTracePhaseScope phase(&runner, "run", __FILE__, __LINE__, __func__);
    EXPECT_TRUE(phase.entered());
  }
  // The events are copied out first because the recorder and what it holds are gone after the
  // reset.
  const std::vector<Recorded> traced = fields_of(recorder);
  recorder.reset();  // no callback is left registered
  {
    nimort::BoTracePhaseScope closed(&runner, "run", __FILE__, __LINE__, __func__);
    EXPECT_FALSE(closed.entered());
  }
  const uint64_t o = reinterpret_cast<uintptr_t>(&runner);
  EXPECT_EQ(traced, (std::vector<Recorded>{{3, 0, "nimort.run [START]", 0}, {6, o, "run", 0}, {7, o, "run", 0}}));
}

TEST(BoTracePhaseScope, TracedStepGivesTheWorksResult) {
  bool names_built = false;
  // With no callback registered the work still runs and its result is passed through, here 42,
  // while the lambda that builds the names is not called.
  const int value = nimort::run_traced_step(
      nullptr, NIMORT_TRACE_SITE,
      [&] {
        names_built = true;
        return nimort::TraceStepNames{"x", "x"};
      },
      [] { return 41 + 1; });
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(names_built) << "label texts are built only for a registered callback";
}

}  // namespace
