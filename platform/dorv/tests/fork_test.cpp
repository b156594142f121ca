// The emulated device in a forked child: what other threads of the parent were doing at the
// fork (running a kernel, holding the log's or a buffer's lock, waiting for a run they
// started) never hangs the child, a run such a thread had under way fails there with a clear
// error instead of being waited for, and what the forking thread was doing goes on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "dorv_test_util.h"

namespace {

namespace t = dorv::testing;
using brelan_test::ForkedChildren;
using State = dorv::run::state;

constexpr const char* kUnderWay = "was under way when the process forked";

using dorv_test::error_text;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// "add": out = a + b (int32). "hold": marks itself entered, stays until released,
// then writes 7 to its buffer. "forks": forks where asked to, then writes 9 to its buffer.
std::atomic<bool> g_entered{false}, g_release{false};
std::atomic<bool> g_fork_in_kernel{false}, g_in_child{false};
std::atomic<pid_t> g_forked{0};
// Run in the "forks" kernel right after the fork, in the child.
std::function<void()> g_in_child_kernel;

void hold_kernel(t::kernel_call& c) {
  g_entered = true;
  if (!brelan_test::eventually([] { return g_release.load(); })) throw std::runtime_error("never released");
  c.buffer(0)[0] = 7;
}

void forks_kernel(t::kernel_call& c) {
  if (g_fork_in_kernel.exchange(false)) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(brelan_test::kHangGuard.count());
      g_in_child = true;
      if (g_in_child_kernel) g_in_child_kernel();
    } else {
      g_forked = child;
    }
  }
  c.buffer(0)[0] = 9;
}

class DeviceForks : public ::testing::Test {
 protected:
  void SetUp() override {
    t::reset();
    t::register_kernel("add", dorv_test::vadd);
    t::register_kernel("hold", hold_kernel);
    t::register_kernel("forks", forks_kernel);
    g_entered = false;
    g_release = false;
    dev = dorv::device(0);
    container = dorv::kupabin(dorv::format::write_kupabin({{}, {{"add", 3}, {"hold", 1}, {"forks", 1}}, {1}}));
    ctx = dorv::hw_context(dev, dev.register_kupabin(container), dorv::hw_context::shared);
  }
  void TearDown() override {
    g_release = true;
    t::reset();
  }

  // A run of `name` over one new buffer of 64 bytes.
  dorv::run one_buffer_run(const char* name, dorv::ext::bo& buffer) {
    buffer = dorv::ext::bo(dev, 64);
    dorv::run r{dorv::kernel(ctx, name)};
    r.set_arg_at_index(0, buffer);
    return r;
  }

  // An "add" of x and y on new buffers, started and waited for: 0 where its sum is right.
  int adds(std::int32_t x, std::int32_t y) {
    dorv::ext::bo a(dev, 64), b(dev, 64), out(dev, 64);
    a.write(&x, 4, 0);
    b.write(&y, 4, 0);
    if (dorv_test::run_on(dorv::kernel(ctx, "add"), a, b, out) != State::completed) return 20;
    std::int32_t s = 0;
    out.read(&s, 4, 0);
    return s == x + y ? 0 : 21;
  }

  dorv::device dev;
  dorv::kupabin container;
  dorv::hw_context ctx;
};

// The child's status where the forking thread goes on in it: waited for by the parent.
int status_of_child() { return brelan_test::exit_status_of(g_forked.exchange(0)); }

}  // namespace

// A thread of the parent is inside a kernel at the fork: the child runs kernels of its own on
// that device, its wait for that thread's run fails and says why, and the run is the child's
// to start again.
TEST_F(DeviceForks, AChildRunsWhileAParentThreadIsInsideAKernel) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  dorv::ext::bo held;
  dorv::run r = one_buffer_run("hold", held);
  State parent_state = State::idle;
  std::thread runner([&] {
    r.start();
    try {
      parent_state = r.wait2();
    } catch (const dorv::error&) {
      parent_state = State::error;
    }
  });
  ASSERT_TRUE(brelan_test::eventually([] { return g_entered.load(); }));
  ForkedChildren children;
  children.run([&] {
    if (const int wrong = adds(2, 3); wrong != 0) return wrong;
    if (!contains(error_text([&] { r.wait2(); }), kUnderWay)) return 2;
    if (r.get_state() != State::error) return 3;
    g_release = true;
    r.start();
    if (r.wait2() != State::completed || held.map<std::uint8_t*>()[0] != 7) return 4;
    return adds(4, 5);
  });
  g_release = true;
  runner.join();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  EXPECT_EQ(parent_state, State::completed);
  EXPECT_EQ(held.map<std::uint8_t*>()[0], 7);
}

// Work another thread of the parent started and had not waited for at the fork does not run
// in the child: a wait for it fails and says why, and the run or runlist takes a start of the
// child's. What the forking thread started before the fork runs there.
TEST_F(DeviceForks, AChildLeavesOutWhatOtherParentThreadsStartedAndRunsWhatTheForkingThreadDid) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  dorv::ext::bo theirs_buffer, listed_buffer, mine_buffer;
  dorv::run theirs = one_buffer_run("hold", theirs_buffer);
  dorv::run listed = one_buffer_run("forks", listed_buffer);
  dorv::run mine = one_buffer_run("hold", mine_buffer);
  dorv::runlist list(ctx);
  list.add(listed);
  std::thread([&] {
    theirs.start();
    list.execute();
  }).join();
  mine.start();
  ForkedChildren children;
  children.run([&] {
    g_release = true;
    if (theirs.get_state() != State::error) return 2;
    if (!contains(error_text([&] { theirs.wait2(); }), kUnderWay)) return 3;
    if (!contains(error_text([&] { list.wait(std::chrono::milliseconds(0)); }), kUnderWay)) return 4;
    if (theirs_buffer.map<std::uint8_t*>()[0] != 0 || listed_buffer.map<std::uint8_t*>()[0] != 0) return 5;
    // Nothing of theirs ran before the forking thread's run.
    if (mine.wait2() != State::completed || mine_buffer.map<std::uint8_t*>()[0] != 7) return 6;
    if (theirs_buffer.map<std::uint8_t*>()[0] != 0 || listed_buffer.map<std::uint8_t*>()[0] != 0) return 7;
    theirs.start();
    list.execute();
    if (theirs.wait2() != State::completed || theirs_buffer.map<std::uint8_t*>()[0] != 7) return 8;
    if (list.wait(std::chrono::milliseconds(0)) != State::completed || listed_buffer.map<std::uint8_t*>()[0] != 9)
      return 9;
    return 0;
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  // In the parent all three run as before.
  g_release = true;
  EXPECT_EQ(mine.wait2(), State::completed);
  EXPECT_EQ(theirs.wait2(), State::completed);
  EXPECT_EQ(list.wait(std::chrono::milliseconds(0)), State::completed);
  EXPECT_EQ(theirs_buffer.map<std::uint8_t*>()[0], 7);
  EXPECT_EQ(listed_buffer.map<std::uint8_t*>()[0], 9);
}

// Children forked while other threads log calls (the emulator's global lock), make and drop
// buffers (their device's lock), start, wait for and run kernels: each child runs kernels and
// makes buffers of its own, and none hangs.
TEST_F(DeviceForks, ChildrenForkedWhileThreadsCallTheDeviceRunAndDoNotHang) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  t::set_call_log(false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    dorv::kernel k(ctx, "add");
    while (!stop.load()) {
      dorv::run r(k);
      r.set_arg_at_index(0, std::uint32_t{1});
      static_cast<void>(r.get_state());
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      dorv::ext::bo b(dev, 4096);
      b.sync(dorv::host_to_device);
      dorv::bo view(b, 16, 32);
    }
  });
  for (int th = 0; th < 2; ++th)
    threads.emplace_back([&, th] {
      for (std::int32_t i = 0; !stop.load(); ++i)
        if (adds(th, i) != 0) std::abort();
    });
  ForkedChildren children;
  for (int i = 0; i < 200; ++i) children.fork([&] {
    dorv::ext::bo b(dev, 4096);
    if (const int wrong = adds(i, 1); wrong != 0) return wrong;
    return adds(1, i);
  });
  stop = true;
  for (std::thread& th : threads) th.join();
  children.wait_all();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// A kernel that forks goes on in the child with its device turn: its wait ends there with the
// kernel's output, a wait it makes inside the kernel for another run of its device is refused
// (it would wait for itself), and what the forking thread queued behind it runs.
TEST_F(DeviceForks, AKernelThatForksGoesOnInTheChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  dorv::ext::bo forking_buffer, after_buffer;
  dorv::run forking = one_buffer_run("forks", forking_buffer);
  dorv::run after = one_buffer_run("forks", after_buffer);
  std::string inner_wait;
  g_in_child_kernel = [&] { inner_wait = error_text([&] { after.wait2(); }); };
  g_fork_in_kernel = true;
  forking.start();
  after.start();
  const State state = forking.wait2();
  if (g_in_child.load()) {
    int code = 0;
    if (state != State::completed || forking_buffer.map<std::uint8_t*>()[0] != 9) code = 2;
    else if (!contains(inner_wait, "would never end")) code = 3;
    else if (after.wait2() != State::completed || after_buffer.map<std::uint8_t*>()[0] != 9) code = 4;
    else code = adds(6, 7);
    ::_exit(code);
  }
  g_in_child_kernel = nullptr;
  EXPECT_EQ(status_of_child(), 0);
  EXPECT_EQ(state, State::completed);
  EXPECT_EQ(after.wait2(), State::completed);
}

// A kernel that waits for another run of its own device would wait for itself: the wait is
// refused with a clear error, and the device goes on.
TEST_F(DeviceForks, AWaitInsideAKernelForARunOfItsDeviceIsRefused) {
  dorv::ext::bo inner_buffer, outer_buffer;
  dorv::run inner = one_buffer_run("forks", inner_buffer);
  dorv::run outer = one_buffer_run("hold", outer_buffer);
  std::string inner_wait;
  t::register_kernel("hold", [&](t::kernel_call&) { inner_wait = error_text([&] { inner.wait2(); }); });
  outer.start();
  inner.start();  // queued behind the kernel that waits for it
  EXPECT_EQ(outer.wait2(), State::completed);
  EXPECT_TRUE(contains(inner_wait, "would never end")) << inner_wait;
  EXPECT_EQ(inner.wait2(), State::completed);
  EXPECT_EQ(inner_buffer.map<std::uint8_t*>()[0], 9);
  EXPECT_EQ(adds(1, 2), 0);
}
