// A pre-fork server on the emulated device: the parent serves requests on several threads
// (an inline and an asynchronous graph runner each shared by two threads, and runners built,
// used once and destroyed beside them) and keeps serving while it forks children at random
// moments, from its main thread and from the thread that builds runners. Each child serves
// requests on the runners it inherited and on its own from threads of its own, destroys some,
// may fork a grandchild that does the same, and ends with a status of its own, by exit() or
// by returning as from main. Every request, in every process, gets its own bytes back.
// Beside it: children forked while threads use runlists.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "dorv/testing.h"
#include "fork_fixtures.hpp"
#include "graph-engine/graph_runner.hpp"
#include "request_fixtures.hpp"

namespace graph_engine_test {
namespace {

// The device kernel: copies the packet's input region into its output region after a pause
// of up to 100 us (so that forks land while runs are under way). It takes no lock: a thread
// of the parent may be inside it at a fork.
void register_slow_copy_kernel() {
  dorv::testing::register_kernel(kKvuKernel, [](dorv::testing::kernel_call& call) {
    thread_local std::minstd_rand random(static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
    const auto packet = call.buffer(7);
    const auto* words = reinterpret_cast<const std::uint32_t*>(packet.data());
    const auto source = call.at_address(CopyPacket::address_at(words, 2), words[18]);
    const auto target = call.at_address(CopyPacket::address_at(words, 10), words[18]);
    std::memmove(target.data(), source.data(), source.size());
  });
}

// One request with buffers of its own: whether it came back with its own bytes.
bool answers(GraphRunner& runner, std::uint32_t seed) {
  try {
    Request request(runner, seed);
    runner.execute_and_wait(request.inputs(), request.outputs(), brelan_test::kHangGuardMs);
    return request.answered();
  } catch (...) {
    return false;
  }
}

// Request seeds no other thread of any process uses: the process's tag, the thread's and a
// running count.
struct Seeds {
  std::uint32_t tag;
  std::uint32_t next = 0;
  std::uint32_t operator()() { return (tag << 16) | (next++ & 0xFFFF); }
};

// Threads that serve requests on runners until told to stop (or for `rounds` requests
// each), counting the wrong answers.
class Servers {
 public:
  explicit Servers(std::uint32_t tag) : tag_(tag) {}
  ~Servers() { stop(); }

  void serve(GraphRunner& runner, int rounds = -1) {
    const std::uint32_t tag = tag_ + static_cast<std::uint32_t>(threads_.size());
    threads_.emplace_back([this, &runner, rounds, tag] {
      Seeds seeds{tag};
      for (int i = 0; rounds < 0 ? !stop_.load() : i < rounds; ++i) {
        if (!answers(runner, seeds())) ++wrong_;
        ++served_;
      }
    });
  }
  // Builds a runner over `graph` with the attributes `make_attrs` gives (alternately inline
  // and asynchronous), serves one request on it and destroys it, until told to stop. Every
  // `fork_every` builds (0: never), `fork` runs on this thread with the runner alive.
  template <typename Fork>
  void build(const tarq::Subgraph* graph, int fork_every, Fork fork) {
    const std::uint32_t tag = tag_ + static_cast<std::uint32_t>(threads_.size());
    threads_.emplace_back([this, graph, fork_every, fork, tag] {
      Seeds seeds{tag};
      for (int i = 0; !stop_.load(); ++i) {
        auto attrs = tarq::Attrs::create();
        attrs->set_attr("kupabin_raw_data", kvu_kupabin());
        if (i % 2 == 1) attrs->set_attr("async_exec", true);
        auto runner = std::make_unique<GraphRunner>(graph, attrs.get(), false);
        if (!answers(*runner, seeds())) ++wrong_;
        ++served_;
        if (fork_every > 0 && i % fork_every == fork_every - 1) fork();
      }
    });
  }
  void stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  int wrong() const { return wrong_.load(); }
  int served() const { return served_.load(); }

 private:
  std::uint32_t tag_;
  std::atomic<bool> stop_{false};
  std::atomic<int> wrong_{0};
  std::atomic<int> served_{0};
  std::vector<std::thread> threads_;
};

// Children forked so far, with the status each must end with.
class Children {
 public:
  template <typename Body>
  void fork(int status, Body body) {
    const pid_t child = ::fork();
    if (child < 0) {
      failed_forks_ = failed_forks_ + 1;
      return;
    }
    if (child == 0) {
      ::alarm(static_cast<unsigned>(brelan_test::kHangGuard.count()));
      ::_exit(body());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    children_.emplace_back(child, status);
  }
  // How many ended otherwise than with their status (a hung one by the hang guard's alarm).
  int wait_all() {
    std::vector<std::pair<pid_t, int>> children;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      children.swap(children_);
    }
    int wrong = failed_forks_;
    for (const auto& [child, want] : children) {
      if (brelan_test::exit_status_of(child) != want) ++wrong;
    }
    return wrong;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<pid_t, int>> children_;
  int failed_forks_ = 0;
};

class PreforkServer : public KvuRunTest {
 protected:
  void SetUp() override {
    BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
    KvuRunTest::SetUp();
    register_slow_copy_kernel();
  }

  // A runner over `graph` on attributes the test keeps.
  std::unique_ptr<GraphRunner> make_runner(const tarq::Subgraph* graph, bool async) {
    attrs_.push_back(tarq::Attrs::create());
    attrs_.back()->set_attr("kupabin_raw_data", kvu_kupabin());
    if (async) attrs_.back()->set_attr("async_exec", true);
    return std::make_unique<GraphRunner>(graph, attrs_.back().get(), false);
  }

  std::vector<std::unique_ptr<tarq::Attrs>> attrs_;
};

// The runners a child inherits.
struct Inherited {
  GraphRunner* inline_shared;
  std::unique_ptr<GraphRunner>* async_shared;
  const tarq::Subgraph* graph;
};

// What a child (or grandchild) does: serves requests on the runners it inherited from
// threads of its own while its forking thread builds, uses and destroys runners of its own
// (and, with `fork_grandchild`, forks a grandchild meanwhile, which ends the other way);
// then it destroys the inherited asynchronous runner and ends with `status` where every
// request was answered right (else 2-5), by `end`.
[[noreturn]] int serve_as_child(const Inherited& inherited, std::uint32_t tag, int status, ChildEnd end,
                                bool fork_grandchild) {
  end_child(end, [&](auto finish) {
    Servers servers(tag);
    servers.serve(*inherited.inline_shared, 10);
    servers.serve(**inherited.async_shared, 10);
    Children grandchildren;
    int wrong_here = 0;
    {
      auto attrs = tarq::Attrs::create();
      attrs->set_attr("kupabin_raw_data", kvu_kupabin());
      GraphRunner own_inline(inherited.graph, attrs.get(), false);
      auto async_attrs = tarq::Attrs::create();
      async_attrs->set_attr("kupabin_raw_data", kvu_kupabin());
      async_attrs->set_attr("async_exec", true);
      auto own_async = std::make_unique<GraphRunner>(inherited.graph, async_attrs.get(), false);
      Seeds seeds{tag + 0x80};
      for (int i = 0; i < 5; ++i) {
        if (!answers(own_inline, seeds()) || !answers(*own_async, seeds())) ++wrong_here;
        if (fork_grandchild && i == 2) {
          // While this process's threads serve: the grandchild inherits them half way.
          const ChildEnd other = end == ChildEnd::kExit ? ChildEnd::kReturnFromMain : ChildEnd::kExit;
          grandchildren.fork(status + 1,
                             [&] { return serve_as_child(inherited, tag + 0x8, status + 1, other, false); });
        }
      }
      own_async.reset();
      if (!answers(own_inline, seeds())) ++wrong_here;
    }
    servers.stop();
    if (servers.wrong() != 0) return 2;
    if (servers.served() != 20) return 3;
    if (wrong_here != 0) return 4;
    if (grandchildren.wait_all() != 0) return 5;
    // The inherited asynchronous runner goes here; the inline one is left as it is.
    inherited.async_shared->reset();
    return finish(status);
  });
}

TEST_F(PreforkServer, ChildrenForkedWhileTheParentServesServeAndEndWithTheirOwnStatus) {
  auto g = make_copy_kvu_graph();
  const tarq::Subgraph* graph = g->builder.root();
  std::unique_ptr<GraphRunner> inline_shared = make_runner(graph, false);
  std::unique_ptr<GraphRunner> async_shared = make_runner(graph, true);
  const Inherited inherited{inline_shared.get(), &async_shared, graph};

  Children children;
  std::atomic<int> forked{0};
  // Children forked from the building thread end by exit(); their statuses lie from 100.
  const auto fork_from_builder = [&] {
    const int n = forked++;
    const int status = 100 + 2 * (n % 50);
    children.fork(status, [&inherited, n, status] {
      return serve_as_child(inherited, 0x4000u + static_cast<std::uint32_t>(n) * 0x10u, status, ChildEnd::kExit,
                            n % 2 == 0);
    });
  };
  Servers parent(1);
  parent.serve(*inline_shared);
  parent.serve(*inline_shared);
  parent.serve(*async_shared);
  parent.serve(*async_shared);
  parent.build(graph, 7, fork_from_builder);

  std::minstd_rand random(20270103);
  for (int n = 0; n < 24; ++n) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    const int status = 10 + 2 * n;
    const ChildEnd end = n % 2 == 0 ? ChildEnd::kExit : ChildEnd::kReturnFromMain;
    children.fork(status, [&inherited, n, status, end] {
      return serve_as_child(inherited, 0x100u + static_cast<std::uint32_t>(n) * 0x10u, status, end, n % 3 == 0);
    });
  }
  // The building thread has forked a few too.
  ASSERT_TRUE(brelan_test::eventually([&] { return forked.load() >= 3; }));
  parent.stop();
  EXPECT_EQ(children.wait_all(), 0);
  EXPECT_EQ(parent.wrong(), 0);
  EXPECT_GT(parent.served(), 0);
  // The parent's runners still serve.
  Seeds seeds{0xFFFF};
  EXPECT_TRUE(answers(*inline_shared, seeds()));
  EXPECT_TRUE(answers(*async_shared, seeds()));
}

// Children forked while threads build runlists on runners of their own and clear them, and
// another builds and destroys runners (the runlist tables' lock taken over and over, also
// by each destruction): each child builds a runner, builds, runs and clears a runlist and
// destroys the runner, and none hangs.
TEST_F(KvuRunTest, ChildrenForkedWhileThreadsUseRunlistsUseRunlists) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_add_one_kernel(kKvuKernel);
  auto g = make_simple_kvu_graph();
  const tarq::Subgraph* graph = g->builder.root();
  const auto make_runner = [graph] {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("kupabin_raw_data", kvu_kupabin());
    auto runner = std::make_unique<GraphRunner>(graph, attrs.get(), false);
    return std::make_pair(std::move(attrs), std::move(runner));
  };
  const auto runlist_round = [&] {
    auto [attrs, runner] = make_runner();
    runner->build_runlist(nullptr, nullptr, 0);
    runner->execute_runlist(0);
    runner->clear_runlists();
    runner->build_runlist(nullptr, nullptr, 1);
    return 0;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      auto [attrs, runner] = make_runner();
      for (std::uint32_t i = 0; !stop.load(); ++i) {
        runner->build_runlist(nullptr, nullptr, i % 8);
        if (i % 8 == 7) runner->clear_runlists();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) runlist_round();
  });
  brelan_test::ForkedChildren children;
  for (int i = 0; i < 100; ++i) children.fork(runlist_round);
  stop = true;
  for (std::thread& t : threads) t.join();
  children.wait_all();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

}  // namespace
}  // namespace graph_engine_test
