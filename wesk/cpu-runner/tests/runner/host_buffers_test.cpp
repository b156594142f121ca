// A runner's host buffers, made at the first request from whichever thread: each buffer
// once, every caller given the same ones; a child forked while a thread of the parent makes
// them makes them itself; a first request that runs out of memory frees what it made.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <latch>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "cpu_runner.h"
#include "cpu_tensor_buffer.h"
#include "runner_test_util.h"
#include "test_kernels.h"

using namespace runner_test;
using brelan_test::ForkedChildren;
using wesk::cpu::CPURunner;
using wesk::cpu::CPUTensorBuffer;

namespace {

// "crt_sum" over `inputs` data ops of `elements` floats each: out = 1 + the sum of the inputs'
// first two elements. Large inputs take a while to make, so first callers meet there.
struct WideSum {
  WideSum(int inputs, int elements) {
    register_test_kernels();
    for (int i = 0; i < inputs; ++i) xs.push_back(g.data("x" + std::to_string(i), {elements}));
    sg = g.cpu_subgraph({g.op("crt_sum", "s", xs, {2})});
    probe = g.data("probe", {1});
  }

  // The id the next CPU tensor buffer of the process gets: ids count every buffer made.
  int next_buffer_id() const {
    const CPUTensorBuffer made(probe, probe->get_output_tensor());
    return made.get_id() + 1;
  }

  TestGraph g;
  std::vector<tarq::Op*> xs;
  tarq::Subgraph* sg = nullptr;
  tarq::Op* probe = nullptr;
};

// Whether `runner` sums right over `inputs`, its own input buffers (input p holding {p, 2p}).
bool sums_right(CPURunner& runner, const std::vector<wesk::TensorBuffer*>& inputs, size_t count) {
  if (inputs.size() != count) return false;
  float sum = 0;
  for (size_t p = 0; p < count; ++p) {
    put_floats(inputs[p], {static_cast<float>(p), static_cast<float>(2 * p)});
    sum += static_cast<float>(p);
  }
  return run_job(runner) == 0 && floats_at(runner.get_outputs()[0], 2) == std::vector<float>{1 + sum, 1 + 2 * sum};
}

bool distinct_and_set(const std::vector<wesk::TensorBuffer*>& buffers) {
  const std::set<wesk::TensorBuffer*> unique(buffers.begin(), buffers.end());
  return unique.size() == buffers.size() && unique.count(nullptr) == 0;
}

}  // namespace

// Threads that first ask a fresh runner at once, some for its inputs first and some for its
// outputs, each making a set would hold many sets for a while (a large model's would run the
// host out of memory): each buffer is made once, and the others wait for it. Every caller,
// also one that comes once they are made and reads them without the lock, gets the same
// ones, which the runner's job reads.
TEST(CpuRunnerHostBuffers, ThreadsThatFirstAskAtOnceMakeEachBufferOnce) {
  constexpr int kInputs = 16, kFirst = 8, kLate = 4;
  WideSum net(kInputs, 1 << 18);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    CPURunner runner(net.sg, nullptr);
    std::vector<wesk::TensorBuffer*> inputs[kFirst + kLate], outputs[kFirst + kLate];
    std::latch start(kFirst);
    // Set once a first caller has both lists; no order between threads comes with it, so a
    // late caller's look at the lists is ordered after their making by the runner alone.
    std::atomic<bool> some_made{false};
    const int before = net.next_buffer_id();
    ends("first requests of a fresh runner's buffers", [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kFirst + kLate; ++t)
        threads.emplace_back([&, t] {
          if (t < kFirst) {
            start.arrive_and_wait();
          } else {
            while (!some_made.load(std::memory_order_relaxed)) std::this_thread::yield();
          }
          if (t % 2 == 0) {
            inputs[t] = runner.get_inputs();
            outputs[t] = runner.get_outputs();
          } else {
            outputs[t] = runner.get_outputs();
            inputs[t] = runner.get_inputs();
          }
          if (t < kFirst) some_made.store(true, std::memory_order_relaxed);
        });
      for (std::thread& t : threads) t.join();
    });
    EXPECT_EQ(net.next_buffer_id() - before - 1, kInputs + 1) << "buffers made";
    ASSERT_EQ(inputs[0].size(), static_cast<size_t>(kInputs));
    ASSERT_EQ(outputs[0].size(), 1u);
    EXPECT_TRUE(distinct_and_set(inputs[0]));
    for (int t = 1; t < kFirst + kLate; ++t) {
      EXPECT_EQ(inputs[t], inputs[0]) << "thread " << t;
      EXPECT_EQ(outputs[t], outputs[0]) << "thread " << t;
    }
    EXPECT_TRUE(sums_right(runner, inputs[round % (kFirst + kLate)], kInputs));
    EXPECT_EQ(runner.get_inputs(), inputs[0]);
  }
}

// Children forked while a thread of the parent makes a fresh runner's buffers (the child has
// not that thread, nor what it made so far): in each child two threads asking at once get
// one set, made there, which the runner's job reads. The parent's thread gets its own.
TEST(CpuRunnerHostBuffers, AChildForkedWhileAThreadMakesThemMakesThemItself) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  constexpr int kInputs = 16;
  // 2 MiB each: the making takes long enough for forks to come in it.
  WideSum net(kInputs, 1 << 19);
  ForkedChildren children;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    CPURunner runner(net.sg, nullptr);
    auto child_body = [&runner] {
      std::vector<wesk::TensorBuffer*> got[2];
      std::thread other([&] { got[1] = runner.get_inputs(); });
      got[0] = runner.get_inputs();
      other.join();
      if (got[0] != got[1] || !distinct_and_set(got[0])) return 2;
      if (runner.get_outputs().size() != 1 || runner.get_inputs() != got[0]) return 3;
      return sums_right(runner, got[0], kInputs) ? 0 : 4;
    };
    std::atomic<bool> made{false};
    std::vector<wesk::TensorBuffer*> parents;
    ends("the parent's first request", [&] {
      std::thread maker([&] {
        parents = runner.get_inputs();
        made = true;
      });
      for (int i = 0; i < 3 || (i < 16 && !made.load()); ++i) children.fork(child_body);
      maker.join();
    });
    EXPECT_TRUE(distinct_and_set(parents));
    EXPECT_TRUE(sums_right(runner, parents, kInputs));
    children.wait_all();
  }
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

namespace {

// Runs body() in a child process: its exit status, or 128 + the signal that ended it (the
// hang guard's SIGALRM among them).
template <typename Body>
int status_in_child(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(brelan_test::kHangGuard.count());
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The address space of this process, from /proc/self/status: 0 where it cannot be read.
std::uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

}  // namespace

// A first request whose buffers do not fit (the process's address space capped, in a child
// of its own) throws std::bad_alloc and frees the buffer it made before the one that did
// not fit; once there is room again, callers asking at once get one set of their own.
TEST(CpuRunnerHostBuffers, AFirstRequestThatRunsOutOfMemoryFreesWhatItMade) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  const int status = status_in_child([] {
    // Two inputs of 64 MiB: each is a mapping of its own, which the allocator counts apart.
    WideSum net(2, 1 << 24);
    CPURunner runner(net.sg, nullptr);
    rlimit before{};
    if (::getrlimit(RLIMIT_AS, &before) != 0) return 10;
    const std::uint64_t space = address_space_bytes();
    if (space == 0) return 11;
    const std::size_t mapped = ::mallinfo2().hblkhd;
    // Room for one input's buffer, not for two.
    rlimit capped = before;
    capped.rlim_cur = space + (96u << 20);
    if (::setrlimit(RLIMIT_AS, &capped) != 0) return 12;
    int status = 0;
    try {
      runner.get_inputs();
      status |= 1;
    } catch (const std::bad_alloc&) {
    }
    if (::mallinfo2().hblkhd > mapped + (1u << 20)) status |= 2;
    if (::setrlimit(RLIMIT_AS, &before) != 0) return 13;
    std::vector<wesk::TensorBuffer*> got[2];
    std::thread other([&] { got[1] = runner.get_inputs(); });
    got[0] = runner.get_inputs();
    other.join();
    if (got[0] != got[1] || !distinct_and_set(got[0]) || !sums_right(runner, got[0], 2)) status |= 4;
    return status;
  });
  EXPECT_EQ(status, 0) << "1: no std::bad_alloc, 2: the buffer made before it kept, 4: wrong buffers after, 10-13: "
                          "no limit set";
}
