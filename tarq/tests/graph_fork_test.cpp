// Graphs in a forked child, and op-destroyed observers added while ops go and by many
// threads at once: whatever the parent's other threads held at the fork (an op's
// destruction and its observers, the op-definition factory while it registers an unknown
// type, glog while it warns of one, the op definitions a graph file writes), a child
// builds, uses, writes and destroys graphs of its own.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "brelan_test/quiet_stderr.h"
#include "graph_builder.h"
#include "tarq/op/op_def_factory.h"

namespace {

using tarq::Attrs;
using tarq::Graph;
using tarq::Op;
using tarq_test::add_unary;
using tarq_test::src_attrs;

std::atomic<long> g_slow_calls{0};

// An observer that takes a little while for each op, as the CPU runner's does (it destroys
// the op's kernel and buffer): ops' destructions on other threads overlap the forks.
void slow_observer(const Op*) {
  std::uint64_t x = 1;
  for (int i = 0; i < 400; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    asm volatile("" : "+r"(x));
  }
  g_slow_calls.fetch_add(1, std::memory_order_relaxed);
}

// A graph of built-in, registered and unknown op types ("unknown" is registered by its first
// op, with a warning); `width` relu ops. Its shapes are inferred and read.
std::unique_ptr<Graph> small_graph(const std::string& unknown, int width) {
  auto g = Graph::create("g");
  Op* x = g->add_op("x", "data", src_attrs({1, 8}), {});
  std::vector<Op*> relus;
  for (int i = 0; i < width; ++i)
    relus.push_back(g->add_op("r" + std::to_string(i), "relu", Attrs::create(), {{"input", {x}}}));
  Op* u = add_unary(g.get(), "u", relus.back());
  g->add_op("c", unknown, src_attrs({2, 8}), {{"input", {u, x}}});
  g->infer_shape();
  return g;
}

// What a child does: a graph of its own with a type nobody registered in the parent, read
// and destroyed; the observer sees each op go. 0 when all is as it should be.
int child_builds_uses_and_destroys() {
  std::unique_ptr<Graph> g = small_graph("fork_child_unknown", 2);
  const int ops = g->get_op_num();
  if (ops != 5 || g->topological_sort().size() != 5u) return 2;
  if (g->get_op("u")->get_output_tensor()->get_shape() != std::vector<int>{1, 8}) return 3;
  if (g->get_op("c")->get_output_tensor()->get_shape() != std::vector<int>{2, 8}) return 4;
  if (g->get_op("u")->get_attr<float>("alpha") != 0.5f) return 5;
  std::string file;
  g->serialize_to_string(&file);
  std::unique_ptr<Graph> read = Graph::deserialize_from_string(file);
  if (read->get_op_num() != ops || read->get_op("c")->get_type() != "fork_child_unknown") return 6;
  const long before = g_slow_calls.load();
  g.reset();
  read.reset();
  return g_slow_calls.load() - before == 2 * ops ? 0 : 7;
}

// Children forked while other threads build graphs (each with a type nobody registered
// yet: the factory's lock and glog's, held while it warns) and destroy them (each op's
// observers, one of them slow): no child hangs, each builds, uses and destroys its own.
TEST(GraphFork, ChildrenForkedWhileGraphsAreBuiltAndDestroyedBuildTheirOwn) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  tarq_test::register_test_types();
  static const bool added = (tarq::add_op_destroyed_observer(&slow_observer), true);
  ASSERT_TRUE(added);
  constexpr int kForks = 300;
  brelan_test::QuietStderr quiet;
  std::atomic<bool> stop{false};
  std::atomic<int> built{0};
  std::vector<std::thread> builders;
  for (int t = 0; t < 3; ++t)
    builders.emplace_back([t, &stop, &built] {
      for (int n = 0; !stop.load(); ++n) {
        std::unique_ptr<Graph> g =
            small_graph("fork_parent_unknown_" + std::to_string(t) + "_" + std::to_string(n), 32);
        // With a new type registered: the file's op definitions are made anew.
        std::string file;
        if (n % 4 == 0) g->serialize_to_string(&file);
        built.fetch_add(1);
      }
    });
  // A host's thread that logs: glog's lock and the C library's time-zone lock are taken
  // outside the factory's too.
  builders.emplace_back([&stop] {
    while (!stop.load()) LOG(WARNING) << "a line of the host";
  });
  // Every builder under way before the first fork.
  ASSERT_TRUE(brelan_test::eventually([&built] { return built.load() >= 3; }));
  brelan_test::ForkedChildren children;
  for (int i = 0; i < kForks; ++i) children.fork(child_builds_uses_and_destroys);
  children.wait_all();
  stop = true;
  for (std::thread& t : builders) t.join();
  EXPECT_EQ(children.hung, 0) << "of " << kForks;
  EXPECT_EQ(children.wrong, 0) << "of " << kForks;
}

// The graph the writers and the children write: built-in types and one registered before
// the first fork, so that a child registers nothing.
std::unique_ptr<Graph> written_graph() { return small_graph("fork_written_unknown", 2); }

// What a child does: writes a graph of its own to a string and to memory (each write takes
// the lock of the op definitions a graph file writes, and makes them anew where the parent
// kept them for fewer types), and reads both back. 0 when all is as it should be.
int child_writes_one_graph() {
  std::unique_ptr<Graph> g = written_graph();
  std::string bytes;
  g->serialize_to_string(&bytes);
  std::string memory(bytes.size(), '\0');
  g->serialize_to_memory(memory.data(), memory.size());
  if (memory != bytes) return 2;
  for (const std::string* text : {&bytes, &memory}) {
    std::unique_ptr<Graph> read = Graph::deserialize_from_string(*text);
    if (read->get_op_num() != g->get_op_num()) return 3;
    if (read->get_op("c")->get_type() != "fork_written_unknown") return 4;
  }
  return 0;
}

// Children forked while four threads write graphs without a pause, to strings and to memory,
// each registering a type of its own now and then, as a host may: every write takes the lock
// of the op definitions a graph file writes, and after a registration each writer makes them
// anew and keeps them under that lock. The forking thread holds it across each fork, so no
// child finds it taken by a thread it does not have, and each writes its own graph.
TEST(GraphFork, ChildrenForkedWhileThreadsWriteGraphsWriteTheirOwn) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  tarq_test::register_test_types();
  constexpr int kWriters = 4, kForks = 2000, kWritesPerType = 16;
  brelan_test::QuietStderr quiet;
  // The unknown type registered, and the definitions made, before the writers start.
  ASSERT_EQ(child_writes_one_graph(), 0);
  std::atomic<bool> stop{false};
  std::array<std::atomic<long>, kWriters> writes{};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([t, &stop, &writes] {
      const std::unique_ptr<Graph> g = written_graph();
      std::string bytes, memory;
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        if (n % kWritesPerType == 0) {
          tarq::OpDef def("fork_writer_" + std::to_string(t) + "_" + std::to_string(n));
          def.add_input_arg(tarq::OpArgDef{"input", tarq::OpArgDef::REQUIRED, tarq::DataType::FLOAT, ""});
          tarq::op_def_factory()->register_h(def);
        }
        if (n % 2 == 0) {
          g->serialize_to_string(&bytes);
          // Room for the definitions the other writers register meanwhile.
          memory.resize(2 * bytes.size());
        } else {
          g->serialize_to_memory(memory.data(), memory.size());
        }
        writes[t].fetch_add(1, std::memory_order_relaxed);
      }
    });
  // Every writer under way before the first fork.
  ASSERT_TRUE(brelan_test::eventually([&writes] {
    for (const auto& w : writes)
      if (w.load() < 2) return false;
    return true;
  }));
  brelan_test::ForkedChildren children;
  for (int i = 0; i < kForks; ++i) children.fork(child_writes_one_graph);
  children.wait_all();
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(children.hung, 0) << "of " << kForks;
  EXPECT_EQ(children.wrong, 0) << "of " << kForks;
}

// Observers that note each call while `g_noting` is on (they stay for the rest of the
// program): the op, and which observer.
std::atomic<bool> g_noting{false};
thread_local std::vector<std::pair<const Op*, int>> t_noted;

template <int I>
void noting_observer(const Op* op) {
  if (g_noting.load(std::memory_order_relaxed)) t_noted.emplace_back(op, I);
}

template <int... I>
constexpr std::array<tarq::OpDestroyedObserver, sizeof...(I)> noting_observers(std::integer_sequence<int, I...>) {
  return {&noting_observer<I>...};
}

// Two threads add 64 observers each, 16 at a time (the two at the same moment), while
// other threads destroy graphs: every op calls each observer of an adder in the order that
// adder added them, once, and none that was added before the op's destruction started is
// missing.
TEST(OpDestroyedObservers, AddedWhileOpsAreDestroyedAreCalledInOrderFromThenOn) {
  tarq_test::register_test_types();
  constexpr int kPerAdder = 64, kAtATime = 16;
  constexpr auto kObservers = noting_observers(std::make_integer_sequence<int, 2 * kPerAdder>{});
  std::atomic<int> added[2] = {0, 0};  // by each adder, once add_op_destroyed_observer returned
  std::atomic<int> graphs_gone{0};
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0}, misordered{0};
  // Whether each op of a graph, destroyed after `before` observers of each adder were added,
  // called each adder's observers in order, and at least `before` of them.
  auto check = [&](const std::vector<const Op*>& ops, const int (&before)[2], bool all_added) {
    std::map<const Op*, std::vector<int>> calls;
    for (const auto& [op, observer] : t_noted) calls[op].push_back(observer);
    t_noted.clear();
    for (const Op* op : ops) {
      int next[2] = {0, 0};
      for (int observer : calls[op]) {
        const int adder = observer / kPerAdder;
        if (observer % kPerAdder != next[adder]++) ++misordered;
      }
      for (int adder : {0, 1})
        if (next[adder] < before[adder] || (all_added && next[adder] != kPerAdder)) ++missed;
    }
  };
  g_noting = true;
  std::vector<std::thread> destroyers;
  for (int t = 0; t < 2; ++t)
    destroyers.emplace_back([&] {
      while (!stop.load()) {
        std::unique_ptr<Graph> g = small_graph("observed_unknown", 6);
        const std::vector<const Op*> ops = std::as_const(*g).topological_sort();
        const int before[2] = {added[0].load(), added[1].load()};
        g.reset();
        check(ops, before, false);
        ++graphs_gone;
      }
    });
  // The adders add at the same moment, a round of kAtATime each, a few graphs after the
  // round before.
  std::atomic<int> round{0};
  std::vector<std::thread> adders;
  for (int adder : {0, 1})
    adders.emplace_back([&, adder] {
      for (int i = 0; i < kPerAdder; ++i) {
        while (round.load() <= i / kAtATime) std::this_thread::yield();
        tarq::add_op_destroyed_observer(kObservers[adder * kPerAdder + i]);
        added[adder] = i + 1;
      }
    });
  for (int r = 1; r <= kPerAdder / kAtATime; ++r) {
    const int gone = graphs_gone.load();
    ASSERT_TRUE(brelan_test::eventually([&] { return graphs_gone.load() >= gone + 2; }));
    round = r;
    ASSERT_TRUE(brelan_test::eventually([&] { return added[0].load() + added[1].load() == 2 * r * kAtATime; }));
  }
  for (std::thread& t : adders) t.join();
  stop = true;
  for (std::thread& t : destroyers) t.join();
  // From now on every op calls all of them.
  std::unique_ptr<Graph> g = small_graph("observed_unknown", 6);
  const std::vector<const Op*> ops = std::as_const(*g).topological_sort();
  g.reset();
  check(ops, {kPerAdder, kPerAdder}, true);
  g_noting = false;
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(misordered.load(), 0);
}

// Observers that count their calls for one op, in the order of the calls (they stay for the
// rest of the program, and count nothing while no op is named).
constexpr int kCountingObservers = 1024;
std::atomic<const Op*> g_counted_op{nullptr};
std::atomic<int> g_counted_calls{0};
std::array<int, 2 * kCountingObservers> g_call_order{};  // filled by the op's one destroying thread

template <int I>
void counting_observer(const Op* op) {
  if (op != g_counted_op.load(std::memory_order_relaxed)) return;
  const int at = g_counted_calls.fetch_add(1, std::memory_order_relaxed);
  if (at < static_cast<int>(g_call_order.size())) g_call_order[at] = I;
}

template <int... I>
constexpr std::array<tarq::OpDestroyedObserver, sizeof...(I)> counting_observers(std::integer_sequence<int, I...>) {
  return {&counting_observer<I>...};
}

// Eight threads add 128 observers each, as fast as they can, in rounds of four that they
// start together (so that adds meet at the end of the list however few cores run them):
// adds that meet each link their own, so an op destroyed after them calls all 1,024, each
// once, each adder's in the order that adder added them.
TEST(OpDestroyedObservers, AddedByManyThreadsAtOnceAreEachCalledOnce) {
  tarq_test::register_test_types();
  constexpr int kAdders = 8, kPerAdder = kCountingObservers / kAdders, kPerRound = 4;
  static constexpr auto kObservers = counting_observers(std::make_integer_sequence<int, kCountingObservers>{});
  std::atomic<int> arrived{0};
  std::vector<std::thread> adders;
  for (int adder = 0; adder < kAdders; ++adder)
    adders.emplace_back([&, adder] {
      for (int i = 0; i < kPerAdder; ++i) {
        if (i % kPerRound == 0) {
          arrived.fetch_add(1);
          while (arrived.load() < kAdders * (i / kPerRound + 1)) std::this_thread::yield();
        }
        tarq::add_op_destroyed_observer(kObservers[adder * kPerAdder + i]);
      }
    });
  for (std::thread& t : adders) t.join();

  std::unique_ptr<Graph> g = Graph::create("g");
  g_counted_op = tarq_test::add_src(g.get(), "x");
  g.reset();
  g_counted_op = nullptr;
  const int calls = g_counted_calls.load();
  ASSERT_LE(calls, static_cast<int>(g_call_order.size()));
  std::array<int, kCountingObservers> called{};
  std::array<int, kAdders> last{};  // each adder's observer called last
  last.fill(-1);
  int misordered = 0;
  for (int c = 0; c < calls; ++c) {
    const int observer = g_call_order[c];
    ++called[observer];
    if (observer <= last[observer / kPerAdder]) ++misordered;
    last[observer / kPerAdder] = observer;
  }
  int missing = 0, repeated = 0;
  for (int n : called) {
    missing += n == 0;
    repeated += n > 1;
  }
  EXPECT_EQ(calls, kCountingObservers);
  EXPECT_EQ(missing, 0) << "of " << kCountingObservers;
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(misordered, 0);
}

}  // namespace
