// The subgraph runner where hosts hit it: an output tensor without a dtype that is too
// small for the port's conversion (CPU backend and emulated device), a request entered
// inside another one while the session has no free slot, and inputs fed from a peer's
// output buffer while buffers are released after every request.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "add_bf16_model.h"
#include "add_bf16_runs.h"
#include "dorv/testing.h"
#include "expect_error.h"
#include "guarded_buffer.h"
#include "nimort/nimort.h"
#include "runner/session_slot_router.h"
#include "runner/subgraph_runner.h"
#include "utils/buffer_limits.h"
#include "zav/loader.h"

namespace {

using namespace nimort;
using nimort::testing::AddModel;
using nimort::testing::add_bf16_reference;
using Router = SessionSlotRouter;

using nimort::testing::cpu_config;
using nimort::testing::fresh_session;
using nimort::testing::random_floats;

using Archive = nimort::testing::LoadedArchive;

// ---------------------------------------------------------------- outputs without a dtype

// A runner of one add_bf16 subgraph of `n` values on the CPU backend or the emulated
// device; `edit` changes the model first, `init` initialises the runner.
struct AddRunner {
  static constexpr uint32_t n = 37;
  std::unique_ptr<Archive> archive;
  std::unique_ptr<SubGraphRunner> runner;

  explicit AddRunner(bool device, const std::function<void(AddModel&)>& edit = {}, bool init = true,
                     uint32_t values = n) {
    AddModel model("add", values);
    if (edit) edit(model);
    if (device) {
      nimort::testing::fresh_add_device(false);
      archive = std::make_unique<Archive>(nimort::testing::device_add_archive(model));
      runner = std::make_unique<SubGraphRunner>(*archive->view, "add", nimort::testing::dorv_config(),
                                                nimort::testing::elf_context());
    } else {
      archive = std::make_unique<Archive>(nimort::testing::add_archive({model}));
      runner = std::make_unique<SubGraphRunner>(*archive->view, "add", cpu_config(fresh_session()));
    }
    if (init) runner->init();
  }
  ~AddRunner() {
    runner.reset();
    dorv::testing::reset();
  }
};

TEST(SubGraphRunnerOutputs, AnOutputWithoutDtypeMustHoldTheConversion) {
  for (const bool device : {false, true}) {
    SCOPED_TRACE(device ? "emulated device" : "CPU backend");
    AddRunner add(device);
    std::vector<float> a = random_floats(AddRunner::n, 1), b = random_floats(AddRunner::n, 2);
    Tensor ta{a.data(), {AddRunner::n}, "float32"}, tb{b.data(), {AddRunner::n}, "float32"};
    // 36 values end at an inaccessible page: the port converts 37 (148 bytes).
    nimort::testing::GuardedBuffer short_output(36 * sizeof(float));
    for (const std::string dtype : {"", "float32"}) {
      SCOPED_TRACE("dtype '" + dtype + "'");
      Tensor out{short_output.data(), {36}, dtype};
      add.runner->bind_input(0, ta);
      add.runner->bind_input(1, tb);
      add.runner->bind_output(0, out);
      const std::string thrown = nimort::testing::thrown_text([&] { add.runner->run(); });
      EXPECT_NE(thrown.find("Output tensor size (144) is smaller than conversion size (148)"), std::string::npos)
          << thrown;
    }
    // A tensor of the port's size without a dtype takes the result.
    std::vector<float> out(AddRunner::n, 0.0f);
    Tensor to{out.data(), {AddRunner::n}, ""};
    add.runner->bind_input(0, ta);
    add.runner->bind_input(1, tb);
    add.runner->bind_output(0, to);
    add.runner->run();
    for (uint32_t i = 0; i < AddRunner::n; ++i) EXPECT_EQ(out[i], add_bf16_reference(a[i], b[i])) << i;
  }
}

// ---------------------------------------------------------------- buffer sizes of archives

TEST(SubGraphRunnerBufferSizes, SizesNoDataJustifiesAreRefusedBeforeAllocating) {
  const std::string bound = "at most " + std::to_string(kMaxArchiveBufferBytes) + " bytes without)";
  struct Case {
    const char* what;
    std::function<void(AddModel&)> edit;
    bool reserve_arg0;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"uninitialized buffer of 128 GiB", [](AddModel& m) { m.buffers[2].size = uint64_t{128} << 30; }, false,
       "Buffer tag=12 (kernel_arg_idx=2) declares 137438953472 bytes, more than the archive justifies (0 bytes of "
       "data; " + bound},
      {"copy-data buffer of 140 TB over 4 bytes", [](AddModel& m) { m.buffers[3].size = uint64_t{140} << 40; }, false,
       "Buffer tag=13 (kernel_arg_idx=3) declares 153931627888640 bytes, more than the archive justifies (4 bytes of "
       "data; " + bound},
      {"reserved external buffer of 512 GiB", [](AddModel& m) { m.buffers[0].size = uint64_t{512} << 30; }, true,
       "Buffer tag=10 (kernel_arg_idx=0) declares 549755813888 bytes, more than the archive justifies (0 bytes of "
       "data; " + bound},
  };
  for (const bool device : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (device ? " on the emulated device" : " on the CPU backend"));
      AddRunner add(device, c.edit, false);
      if (c.reserve_arg0) add.runner->reserve_external_buffer(0);
      EXPECT_NIMORT_ERROR(add.runner->init(), "utils/buffer_limits.cpp", c.text);
    }
  }
}

TEST(SubGraphRunnerBufferSizes, DataBackedBuffersMayPassTheBound) {
  // Argument buffers of 2 bytes, the copy-data buffer of 4 bytes filled by 4 bytes of data.
  nimort::testing::ScopedArchiveBufferLimit limit(3);
  {
    AddRunner fits(false, {}, true, 1);
    std::vector<float> a{1.5f}, b{2.25f}, out{0.0f};
    Tensor ta{a.data(), {1}, "float32"}, tb{b.data(), {1}, "float32"}, to{out.data(), {1}, "float32"};
    fits.runner->bind_input(0, ta);
    fits.runner->bind_input(1, tb);
    fits.runner->bind_output(0, to);
    fits.runner->run();
    EXPECT_EQ(out[0], add_bf16_reference(1.5f, 2.25f));
  }
  // One byte more than its data fills (the buffer above, shared by content, is gone).
  AddRunner past(false, [](AddModel& m) { m.buffers[3].size = 5; }, false, 1);
  EXPECT_NIMORT_ERROR(past.runner->init(), "utils/buffer_limits.cpp",
                      "Buffer tag=13 (kernel_arg_idx=3) declares 5 bytes, more than the archive justifies (4 bytes of "
                      "data; at most 3 bytes without)");
}

// Caps this process's address space at what it maps now plus `headroom` bytes.
void cap_address_space(uint64_t headroom) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  const uint64_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
  const rlimit cap{limit, limit};
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
}

TEST(SubGraphRunnerBufferSizes, KernelArgIndexesNoArchiveHoldsAreRefusedAtInit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int32_t index : {1000000, 100000000, 2147483647}) {
    SCOPED_TRACE(index);
    const std::string text = "CpuBackend::setup_runs: buffer tag=11 has kernel_arg_idx=" + std::to_string(index) +
                             ", past the 1000000 kernel arguments an archive can hold";
    // In a child that may map 1 GiB more: argument tables sized by the index would not fit.
    EXPECT_EXIT(
        {
          cap_address_space(uint64_t{1} << 30);
          AddRunner add(false, [&](AddModel& m) { m.buffers[1].kernel_arg_idx = index; }, false);
          const std::string thrown = nimort::testing::thrown_text([&] { add.runner->init(); });
          std::fprintf(stderr, "thrown: %s\n", thrown.c_str());
          std::_Exit(nimort::testing::is_located_error(thrown, "utils/buffer_limits.cpp", text) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---------------------------------------------------------------- a request inside another

// Waits until `done` or the deadline; on the deadline gives the waiters of the session a
// slot of a new pool (the last runner leaves, a runner with more slots registers), so
// that a test that would hang ends and fails instead.
bool finished_or_unblocked(const std::function<bool()>& done, uint64_t session, uint32_t bigger_pool) {
  const auto deadline = std::chrono::steady_clock::now() + brelan_test::kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      Router::unregister_runner(session, true);
      Router::register_runner(session, bigger_pool);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const void* key_of(uintptr_t n) { return reinterpret_cast<const void*>(n); }

TEST(SessionSlotRouterNested, EightThreadsEnteringASecondRequestAreRefusedNotParked) {
  constexpr int kThreads = 8;
  const uint64_t s = fresh_session();
  Router::register_runner(s, kThreads);
  std::atomic<int> holding{0};
  std::atomic<int> attempted{0};
  std::atomic<int> refused{0};
  std::atomic<int> done{0};
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const void* outer = key_of(0xA000 + i);
      const void* inner = key_of(0xB000 + i);
      Router::enter(s, outer);
      ++holding;
      while (holding.load() < kThreads) std::this_thread::yield();
      // Every slot is leased, one to each thread: the inner request would wait for the
      // slot this thread holds.
      try {
        Router::enter(s, inner);
        Router::complete(s, inner);
      } catch (const std::exception& e) {
        texts[i] = e.what();
        ++refused;
      }
      // The slots stay leased until every thread has tried.
      ++attempted;
      while (attempted.load() < kThreads) std::this_thread::yield();
      Router::complete(s, outer);
      ++done;
    });
  }
  const bool finished = finished_or_unblocked([&] { return done.load() == kThreads; }, s, 2 * kThreads);
  for (std::thread& th : threads) th.join();
  EXPECT_TRUE(finished) << "the inner requests waited for their own slots";
  EXPECT_EQ(refused.load(), kThreads);
  const std::string expected = "SessionSlotRouter::enter - runner '' of session " + std::to_string(s) +
                               ": no slot is free and this thread still holds slot ";
  for (const std::string& text : texts) EXPECT_NE(text.find(expected), std::string::npos) << text;
  // Other requests still wait for a slot and get one.
  const uint32_t first = Router::enter(s, key_of(0xC000));
  EXPECT_EQ(first, 0u);
  Router::complete(s, key_of(0xC000));
  Router::unregister_runner(s, false);
}

TEST(SessionSlotRouterNested, RunnerNamesItselfWhenANestedRequestWouldWaitForItself) {
  AddModel model("add", 8);
  Archive archive(nimort::testing::add_archive({model}));
  const uint64_t session = fresh_session();
  SubGraphRunner runner(*archive.view, "add", cpu_config(session));
  runner.init();
  std::vector<float> a = random_floats(8, 3), b = random_floats(8, 4), out(8, 0.0f);
  Tensor ta{a.data(), {8}, "float32"}, tb{b.data(), {8}, "float32"}, to{out.data(), {8}, "float32"};
  std::atomic<bool> done{false};
  std::string nested_text;
  std::thread host([&] {
    nimort_session_request_handle outer = nullptr, inner = nullptr;
    EXPECT_EQ(nimort_session_request_begin(const_cast<void*>(key_of(0xD001)), &outer), 0);
    runner.bind_input(0, ta);  // the outer request leases the session's one slot
    EXPECT_EQ(nimort_session_request_begin(const_cast<void*>(key_of(0xD002)), &inner), 0);
    nested_text = nimort::testing::thrown_text([&] { runner.bind_input(0, ta); });
    nimort_session_request_end(inner);
    // The outer request goes on and completes.
    runner.bind_input(1, tb);
    runner.bind_output(0, to);
    runner.run();
    nimort_session_request_end(outer);
    done = true;
  });
  const bool finished = finished_or_unblocked([&] { return done.load(); }, session, 2);
  host.join();
  EXPECT_TRUE(finished) << "the nested request waited for the slot its own thread holds";
  EXPECT_NE(nested_text.find("SessionSlotRouter::enter - runner 'add' of session " + std::to_string(session) +
                             ": no slot is free and this thread still holds slot 0 of the session for request " +
                             std::to_string(0xD001)),
            std::string::npos)
      << nested_text;
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], add_bf16_reference(a[i], b[i])) << i;
}

// ---------------------------------------------------------------- peer-fed inputs

// Eight threads, each its own request over producer and consumer of one session with four
// slots; with eager release the producer's output buffer must outlive its run until the
// consumer of the same request has read it.
TEST(SubGraphRunnerPeerRequests, PeerFedInputsUnderEightThreadsWithAndWithoutEagerRelease) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 100;
  nimort::testing::PeerModels models("noop");
  // The consumer's count buffer of its own: read-only records of equal content share one
  // buffer across runners, whose record each runner's allocation overwrites with its own.
  models.consumer.buffers[3].access = nimort::testing::kReadWriteAccess;
  Archive archive(nimort::testing::add_archive({models.producer, models.consumer}));
  for (const bool eager : {false, true}) {
    SCOPED_TRACE(eager ? "eager release" : "buffers kept");
    const uint64_t session = fresh_session();
    NIMORuntimeConfig config = cpu_config(session, 4);
    config.eager_bo_dealloc = eager;
    SubGraphRunner producer(*archive.view, "producer", config);
    SubGraphRunner consumer(*archive.view, "consumer", config);
    producer.init();
    consumer.init();
    std::atomic<int> failed{0};
    std::atomic<int> wrong{0};
    std::mutex text_mutex;
    std::string first_failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRequests; ++r) {
          const uint32_t seed = static_cast<uint32_t>(1000 * t + 3 * r);
          std::vector<float> a = random_floats(16, seed), b = random_floats(16, seed + 1),
                             c = random_floats(16, seed + 2), out(16, 0.0f);
          try {
            nimort::testing::run_pair(producer, consumer, a, b, c, out);
          } catch (const std::exception& e) {
            if (failed++ == 0) {
              std::lock_guard<std::mutex> lock(text_mutex);
              first_failure = e.what();
            }
            continue;
          }
          for (size_t i = 0; i < 16; ++i) {
            if (out[i] != add_bf16_reference(add_bf16_reference(a[i], b[i]), c[i])) {
              ++wrong;
              break;
            }
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0) << first_failure;
    EXPECT_EQ(wrong.load(), 0);
    // Every request ended: the router holds nothing of them any more.
    const auto view = Router::inspect(session);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->leases.empty());
  }
}

}  // namespace
