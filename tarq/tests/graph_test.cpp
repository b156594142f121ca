/*
 * Checks what a graph promises its callers: topological order, look-ups by name, shapes,
 * attributes, removal and replacement of ops, and reading by several threads. Most tests start
 * from the fixture's empty graph, add sources and unary ops to it, change it, and then ask the
 * graph, its root subgraph and the ops themselves, which must all agree. The graph owns its ops
 * until remove_op or replace_ops hands them out. The larger tests repeat this with tens of
 * thousands of ops, where the reuse of memory and the lifetime of removed ops begin to matter.
 */
#include <gtest/gtest.h>

#include <boost/config.hpp>
#include <boost/graph/exception.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "graph_builder.h"
#include "test_util.h"

namespace {

using tarq::Attrs;
using tarq::Graph;
using tarq::Op;
using tarq_test::add_src;
using tarq_test::add_unary;
using tarq_test::escape_regex;
using tarq_test::names_of;
using Names = std::vector<std::string>;

class GraphTest : public ::testing::Test {
 protected:
  // The op types the helpers add must be registered before a test adds its first op. This runs
  // before every test, so registering them repeatedly has to be harmless.
  void SetUp() override { tarq_test::register_test_types(); }
  std::unique_ptr<Graph> g = Graph::create("g");
};
using GraphDeathTest = GraphTest;

TEST_F(GraphTest, FreshGraph) {
  EXPECT_EQ(g->get_name(), "g");
  EXPECT_EQ(g->get_op_num(), 0);
  EXPECT_TRUE(g->get_head_ops().empty());
  EXPECT_TRUE(g->get_tail_ops().empty());
  EXPECT_TRUE(g->topological_sort().empty());
  EXPECT_EQ(g->get_root_subgraph()->get_name(), "root");
  // A new graph has an attribute set, though an empty one; that differs from having none, as after
  // set_attrs(nullptr).
  EXPECT_TRUE(g->has_attrs());
  EXPECT_TRUE(g->get_attrs()->get_keys().empty());
  EXPECT_EQ(g->to_string(",", "{", "}"), "tarq::Graph{name = g, ops_num = 0}");
  EXPECT_EQ(g->get_subgraph("root"), g->get_root_subgraph());
  EXPECT_EQ(g->get_subgraph("nothing"), nullptr);
  EXPECT_EQ(g->get_root_subgraph()->to_string(",", "{", "}"), "tarq::Subgraph{name = root, child_num = 0, ops_num = 0}");
}

// The expected orders are those of a depth-first visit in the order of adding, read backwards.
// With two consumers, the visit from a finishes b, then c, then a, which gives a, c, b. Ops that
// do not depend on each other therefore come out last added first, and a change of that order
// fails here even if it is still a valid one.
TEST_F(GraphTest, TopologicalOrders) {
  struct Case {
    const char* what;
    std::function<void(Graph*)> build;
    Names order;
  } cases[] = {
      {"independent", [](Graph* g) { add_src(g, "x"), add_src(g, "y"); }, {"y", "x"}},
      {"chain",
       [](Graph* g) {
         Op* a = add_src(g, "a");
         add_unary(g, "c", add_unary(g, "b", a));
       },
       {"a", "b", "c"}},
      {"two consumers",
       [](Graph* g) {
         Op* a = add_src(g, "a");
         add_unary(g, "b", a);
         add_unary(g, "c", a);
       },
       {"a", "c", "b"}},
      {"consumer added before its second input",
       [](Graph* g) {
         Op* a = add_src(g, "a");
         Op* b = add_src(g, "b");
         // The lambda is called on the spot, so that "mode" is already set when add_op receives
         // the attributes.
         g->add_op("m", "t_multi", [] { auto at = Attrs::create(); at->set_attr("mode", std::string("x")); return at; }(),
                   {{"b", {a}}, {"input", {b}}});
       },
       {"b", "a", "m"}},
  };
  for (const auto& c : cases) {
    // Each case gets a graph of its own, so names such as "a" can be used again.
    auto graph = Graph::create("g");
    c.build(graph.get());
    EXPECT_EQ(names_of(graph->topological_sort()), c.order) << c.what;
  }
}

TEST_F(GraphTest, QueriesOverOps) {
  Op* a = add_src(g.get(), "a");
  Op* b = add_unary(g.get(), "b", a);
  Op* c = add_unary(g.get(), "c", a);
  EXPECT_EQ(g->get_op_num(), 3);
  EXPECT_EQ(tarq_test::name_set(g->get_ops()), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tarq_test::name_set(g->get_head_ops()), std::set<std::string>{"a"});
  EXPECT_EQ(tarq_test::name_set(g->get_tail_ops()), (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(g->get_tensors().size(), 3u);
  EXPECT_EQ(g->get_tensor_producer(c->get_output_tensor()), c);
  EXPECT_EQ(g->get_op("b"), b);
  EXPECT_EQ(g->get_tensor("b"), b->get_output_tensor());
  EXPECT_EQ(g->get_root_subgraph()->get_op_num(), 3);
  // Until the root is given children it is a leaf itself, and hence the leaf subgraph of each op.
  EXPECT_TRUE(g->get_root_subgraph()->is_leaf());
  EXPECT_EQ(g->get_leaf_subgraph(b), g->get_root_subgraph());
  EXPECT_EQ(g->to_string(",", "{", "}"), "tarq::Graph{name = g, ops_num = 3}");
}

TEST_F(GraphTest, Attributes) {
  g->set_attr("k", std::string("v"));
  EXPECT_TRUE(g->has_attr("k"));
  EXPECT_EQ(g->get_attr<std::string>("k"), "v");
  // Without an attribute set, has_attr answers false instead of failing, and the next set_attr
  // makes a new set. The key "k" can then hold an int where it held a string.
  g->set_attrs(nullptr);
  EXPECT_FALSE(g->has_attrs());
  EXPECT_FALSE(g->has_attr("k"));
  g->set_attr("k", 1);
  EXPECT_EQ(g->get_attr<int>("k"), 1);
}

TEST_F(GraphTest, InferShapeRunsShapeFunctionsAgain) {
  Op* a = add_src(g.get(), "a", {1, 4});
  Op* b = add_unary(g.get(), "b", a);
  // Only the source's attribute changes; infer_shape has to run a before b for the new shape to
  // reach both outputs.
  a->set_attr("shape", std::vector<int>{2, 8});
  g->infer_shape();
  EXPECT_EQ(a->get_output_tensor()->get_shape(), (std::vector<int>{2, 8}));
  EXPECT_EQ(b->get_output_tensor()->get_shape(), (std::vector<int>{2, 8}));
  // The look-up by name must still lead to the tensor the op has now.
  EXPECT_EQ(g->get_tensor("a"), a->get_output_tensor());
}

TEST_F(GraphDeathTest, DuplicateNameIsFatal) {
  add_src(g.get(), "a");
  EXPECT_DEATH(add_src(g.get(), "a"),
               escape_regex("Check failed: it == name_to_vertex_.end() || (*graph_)[it->second]->to_be_removed_ a"));
}

TEST_F(GraphTest, RemoveTailOp) {
  Op* a = add_src(g.get(), "a");
  Op* b = add_unary(g.get(), "b", a);
  Op* c = add_unary(g.get(), "c", a);
  // The caller now owns b, and keeping it in removed is what keeps the pointer b valid for the
  // checks below.
  std::unique_ptr<Op> removed = g->remove_op(b);
  EXPECT_EQ(removed.get(), b);
  EXPECT_EQ(g->get_op("b"), nullptr);
  EXPECT_EQ(g->get_tensor("b"), nullptr);
  EXPECT_EQ(g->get_op_num(), 2);
  EXPECT_EQ(a->get_fanout_num(), 1);
  EXPECT_FALSE(g->get_root_subgraph()->has_op(b));
  EXPECT_EQ(names_of(g->topological_sort()), (Names{"a", "c"}));
  // The name is free again.
  add_unary(g.get(), "b", c);
  // c is now the input of the new b, so the order is forced: a, c, b.
  EXPECT_EQ(names_of(g->topological_sort()), (Names{"a", "c", "b"}));
}

TEST_F(GraphDeathTest, RemoveOpWithConsumersIsFatal) {
  Op* a = add_src(g.get(), "a");
  add_unary(g.get(), "b", a);
  EXPECT_DEATH(g->remove_op(a),
               escape_regex("Check failed: fanout_ops.empty() || std::all_of( fanout_ops.begin(), fanout_ops.end(), "
                            "[](Op* op) { return static_cast<OpImp*>(op)->to_be_removed_; }) Cannot remove "
                            "tarq::Op{name = a, type = t_src} from graph. Because there is at least one op who takes "
                            "its output as input."));
}

TEST_F(GraphTest, ReplaceOpsReusesName) {
  Op* a = add_src(g.get(), "a");
  Op* b = add_unary(g.get(), "b", a);
  Op* c = add_unary(g.get(), "c", b);
  Op* b2 = nullptr;
  // The callback gets the ops to be replaced by key and returns a map from each old op to its
  // successor. While it runs, both ops called "b" exist, and the name already leads to the new
  // one. Afterwards the consumers of the old op are moved to the new one, and the caller receives
  // the old op to own along with a list of the added ops.
  auto [removed, added] = g->replace_ops({{"b", b}}, [&](Graph* graph, std::map<std::string, Op*> ops) {
    EXPECT_EQ(ops.at("b"), b);
    b2 = add_unary(graph, "b", a);
    EXPECT_EQ(graph->get_op("b"), b2);
    return std::map<Op*, Op*>{{b, b2}};
  });
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].get(), b);
  EXPECT_EQ(added, std::vector<Op*>{b2});
  EXPECT_EQ(c->get_input_op("input", 0), b2);
  EXPECT_EQ(g->get_op("b"), b2);
  EXPECT_EQ(g->get_tensor("b"), b2->get_output_tensor());
  EXPECT_EQ(g->get_op_num(), 3);
  EXPECT_EQ(names_of(g->topological_sort()), (Names{"a", "b", "c"}));
}

TEST_F(GraphTest, ReplacementMayTakeTheTensorNameOfAnOpBeingRemoved) {
  Op* a = add_src(g.get(), "a");
  Op* b = add_unary(g.get(), "b", a);
  Op* c = add_unary(g.get(), "c", b);
  g->replace_ops({{"b", b}}, [&](Graph* graph, std::map<std::string, Op*>) {
    Op* b2 = add_unary(graph, "b_new", a);
    // An op's name and its tensor's name are separate: the op stays "b_new" while its tensor takes
    // "b", which the tensor of the op being removed still holds at this point.
    b2->get_output_tensor()->rename("b");
    return std::map<Op*, Op*>{{b, b2}};
  });
  Op* b2 = g->get_op("b_new");
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(g->get_tensor("b"), b2->get_output_tensor());
  EXPECT_EQ(g->get_tensor("b_new"), nullptr);
  EXPECT_EQ(c->get_input_tensor("input", 0), b2->get_output_tensor());
  EXPECT_EQ(g->get_op("b"), nullptr);
}

TEST_F(GraphDeathTest, FailedReplacementLeavesGraphAsItWas) {
  Op* a = add_src(g.get(), "a");
  Op* b = add_unary(g.get(), "b", a);
  Op* c = add_unary(g.get(), "c", b);
  // An empty callback throws when it is called, and that counts as a failed replacement like any
  // other.
  EXPECT_THROW(g->replace_ops({{"b", b}}, nullptr), std::bad_function_call);
  EXPECT_THROW(g->replace_ops({{"b", b}},
                              [&](Graph* graph, std::map<std::string, Op*>) -> std::map<Op*, Op*> {
                                // Two ops are added before the throw, one under the name of the op
                                // being replaced and one under a new name, so both kinds must be
                                // undone.
                                add_unary(graph, "b", a);
                                add_unary(graph, "extra", a);
                                throw std::runtime_error("replacement failed");
                              }),
               std::runtime_error);
  EXPECT_EQ(g->get_op_num(), 3);
  EXPECT_EQ(g->get_op("b"), b);
  EXPECT_EQ(g->get_op("extra"), nullptr);
  EXPECT_EQ(g->get_tensor("b"), b->get_output_tensor());
  EXPECT_EQ(c->get_input_op("input", 0), b);
  EXPECT_EQ(a->get_fanout_num(), 1);
  EXPECT_EQ(g->get_root_subgraph()->get_op_num(), 3);
  // b is not marked as being removed, so its name is still taken.
  EXPECT_DEATH(add_unary(g.get(), "b", a), escape_regex("(*graph_)[it->second]->to_be_removed_ b"));
  // The same holds for tensor names: b's tensor keeps "b", so c's tensor cannot take it.
  EXPECT_DEATH(c->get_output_tensor()->rename("b"), escape_regex("Check failed: existing_op_imp->to_be_removed_"));
}

TEST_F(GraphDeathTest, LeafSubgraphOfForeignOp) {
  auto other = Graph::create("other");
  Op* foreign = add_src(other.get(), "f");
  // With no children made, the search ends at the root, which does not hold an op of another
  // graph.
  EXPECT_DEATH(g->get_leaf_subgraph(foreign), escape_regex("Check failed: ret->has_op(op) "));
}

TEST_F(GraphTest, CycleMadeByRewiringThrows) {
  Op* s = add_src(g.get(), "s");
  auto attrs = Attrs::create();
  attrs->set_attr("mode", std::string("m"));
  Op* x = g->add_op("x", "t_multi", std::move(attrs), {{"b", {s}}, {"input", {s}}});
  Op* y = add_unary(g.get(), "y", x);
  // x now takes its "input" from y while y takes its own from x. The rewiring itself is accepted;
  // the cycle is found when the ops are sorted.
  x->set_input_ops("input", {y});
  EXPECT_THROW(g->topological_sort(), boost::not_a_dag);
}

// Many removals: the ops that stay keep their order, edges and names, and ops added later
// come after them.
TEST_F(GraphTest, ManyRemovalsKeepTheRestIntact) {
  Op* prev = add_src(g.get(), "s");
  Names expected = {"s"};
  for (int i = 0; i < 300; ++i) {
    prev = add_unary(g.get(), "u" + std::to_string(i), prev);
    // Only s and u0 to u99 survive the removals below, 101 ops in all.
    if (i < 100) expected.push_back(prev->get_name());
  }
  // Tail ops one by one: u299 first, down to u100.
  std::vector<std::unique_ptr<Op>> removed;
  // In a chain just the last op has no consumers, so the removal has to run from the end.
  for (int i = 299; i >= 100; --i) removed.push_back(g->remove_op(g->get_op("u" + std::to_string(i))));
  EXPECT_EQ(g->get_op_num(), 101);
  EXPECT_EQ(names_of(g->topological_sort()), expected);
  Op* tail = g->get_op("u99");
  EXPECT_EQ(tail->get_fanout_num(), 0);
  EXPECT_EQ(g->get_tensor("u150"), nullptr);
  // A name from the middle of the removed range is used again, to show that it was freed and that
  // the new op is placed after u99.
  Op* again = add_unary(g.get(), "u150", tail);
  expected.push_back("u150");
  EXPECT_EQ(names_of(g->topological_sort()), expected);
  EXPECT_EQ(names_of(tail->get_fanout_ops()), (Names{"u150"}));
  EXPECT_EQ(g->get_tensor("u150"), again->get_output_tensor());
  EXPECT_EQ(g->get_root_subgraph()->get_op_num(), 102);
  EXPECT_EQ(g->get_root_subgraph()->topological_sort().size(), 102u);
}

// A graph big enough that its later ops and its growing arrays lie in huge-page blocks
// (about 300 bytes an op, past the first MiB): every op keeps its inputs, names and
// tensor, and ops handed out by remove_op outlive the graph and the blocks it filled.
TEST_F(GraphTest, BigGraphKeepsEveryOpAndRemovedOpsOutliveIt) {
  // At about 300 bytes an op this comes to some 20 MiB, well past the first MiB.
  constexpr int kOps = 70000;
  std::vector<Op*> chain = {add_src(g.get(), "s", {2, 3})};
  for (int i = 1; i < kOps; ++i) chain.push_back(add_unary(g.get(), "u" + std::to_string(i), chain.back()));
  ASSERT_EQ(g->get_op_num(), kOps);
  // ASSERT stops at the first wrong op, where EXPECT could report tens of thousands of them.
  for (int i = 1; i < kOps; ++i) {
    const std::string name = "u" + std::to_string(i);
    ASSERT_EQ(g->get_op(name), chain[i]) << name;
    ASSERT_EQ(chain[i]->get_input_op("input", 0), chain[i - 1]) << name;
    ASSERT_EQ(chain[i - 1]->get_fanout_num(), 1) << name;
    ASSERT_EQ(g->get_tensor(name), chain[i]->get_output_tensor()) << name;
    ASSERT_EQ(chain[i]->get_output_tensor()->get_shape(), (std::vector<int>{2, 3})) << name;
  }
  // A chain has exactly one topological order, so the result must equal the order of adding.
  const std::vector<Op*> order = g->topological_sort();
  ASSERT_TRUE(order == chain);

  // The last ops lie in the newest block, some earlier ones in older blocks.
  std::vector<std::unique_ptr<Op>> removed;
  // From the tail again: u69999 down to u68000 go, and chain[67999], which is chain[kOps - 2001],
  // becomes the new tail.
  for (int i = kOps - 1; i >= kOps - 2000; --i) removed.push_back(g->remove_op(chain[i]));
  EXPECT_EQ(g->get_op_num(), kOps - 2000);
  EXPECT_EQ(chain[kOps - 2001]->get_fanout_num(), 0);
  // Names of removed ops are free again; new ops take new room.
  Op* again = add_unary(g.get(), "u" + std::to_string(kOps - 1), chain[kOps - 2001]);
  EXPECT_EQ(again->get_input_op("input", 0), chain[kOps - 2001]);
  // From here on the removed ops are all that is left, and their names, types and tensors must
  // still be readable.
  g.reset();
  for (size_t k = 0; k < removed.size(); ++k) {
    // removed was filled from the tail, so removed[0] is u69999 and removed[1999] is u68000.
    const std::string name = "u" + std::to_string(kOps - 1 - static_cast<int>(k));
    ASSERT_EQ(removed[k]->get_name(), name);
    ASSERT_EQ(removed[k]->get_type(), "t_unary");
    ASSERT_EQ(removed[k]->get_output_tensor()->get_name(), name);
    ASSERT_EQ(removed[k]->get_output_tensor()->get_producer(), removed[k].get());
  }
  // Freed out of order: every other op first, then the rest.
  for (size_t k = 0; k < removed.size(); k += 2) removed[k].reset();
  removed.clear();
}

// g++ names a sanitizer build by macros, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
// This stands in a branch of its own because a preprocessor that lacks __has_feature could not
// read the expression; such a compiler skips the line.
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Resident memory of this process, in bytes.
size_t resident_bytes() {
  // The first two numbers in statm are the total and the resident size, both in pages, hence the
  // factor at the end. If the file cannot be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A big graph rewritten again and again: half of the consumers go and as many new ones
// come in each round, so the ops that stay are spread over all of the graph's first
// blocks. The room of the ops that go is used again, and memory stays near what the first
// build took.
TEST_F(GraphTest, RewritingABigGraphReusesTheRoomOfRemovedOps) {
  constexpr int kConsumers = 40000;
  // Sanitized builds run slower and skip the memory check at the end, so a few rounds are enough
  // to test the rewriting itself.
  constexpr int kRounds = kSanitized ? 3 : 12;
  constexpr int kSources = 400;  // short out-edge lists keep removal cheap
  std::vector<Op*> sources;
  for (int i = 0; i < kSources; ++i) sources.push_back(add_src(g.get(), "s" + std::to_string(i)));
  std::vector<Op*> consumers;
  int next_name = 0;
  // Names count up and are never used twice, so it is the room of removed ops that is reused, not
  // their names. The first build gives each source 40,000 / 400 = 100 consumers.
  auto add_consumer = [&] {
    const int name = next_name++;
    return add_unary(g.get(), "c" + std::to_string(name), sources[name % kSources]);
  };
  for (int i = 0; i < kConsumers; ++i) consumers.push_back(add_consumer());
  // Measured with the whole graph in place, so that later growth comes from the rewriting.
  const size_t after_build = resident_bytes();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Op*> kept;
    for (size_t i = 0; i < consumers.size(); ++i) {
      if (i % 2 == 0) {
        // The returned owner is dropped at once, which destroys the op and gives its room back;
        // keeping it would hold that room.
        g->remove_op(consumers[i]);
      } else {
        kept.push_back(consumers[i]);
      }
    }
    while (kept.size() < static_cast<size_t>(kConsumers)) {
      kept.push_back(add_consumer());
    }
    consumers = std::move(kept);
  }
  EXPECT_EQ(g->get_op_num(), kConsumers + kSources);
  // Each consumer has one input, so the fanouts of all sources add up to the number of consumers.
  // An edge left behind by a removed op would raise the sum.
  int edges = 0;
  for (const Op* source : sources) edges += source->get_fanout_num();
  EXPECT_EQ(edges, kConsumers);
  // Each round makes 20,000 ops (about 6 MiB); kept in fresh room they would add 70 MiB.
  // The address sanitizer holds freed blocks back on purpose, and under the thread
  // sanitizer its own allocator and shadow memory grow the resident figure: neither can
  // show reuse.
  if (!kSanitized) {
    // The limit of 24 MiB leaves space for ordinary growth but lies far below the 70 MiB that
    // rounds without reuse would add.
    EXPECT_LT(resident_bytes(), after_build + (24u << 20));
  }
}

TEST_F(GraphDeathTest, RemovedOpsAreNoInputs) {
  Op* a = add_src(g.get(), "a");
  Op* b = add_unary(g.get(), "b", a);
  // The op stays alive in gone, so the refusal below comes from its no longer being in the graph,
  // not from a dangling pointer.
  std::unique_ptr<Op> gone = g->remove_op(b);
  EXPECT_EQ(gone->get_fanout_num(), 0);
  EXPECT_DEATH(add_unary(g.get(), "c", gone.get()),
               escape_regex("Check failed: std::find(op_range.first, op_range.second, input_op->vd_) != "
                            "op_range.second b"));
}

// Names taken and given up many times over: every look-up finds what holds the name now.
TEST_F(GraphTest, RenamedOpsAndTensorsAreFoundUnderTheirNames) {
  Op* prev = add_src(g.get(), "s");
  std::vector<Op*> ops;
  for (int i = 0; i < 500; ++i) ops.push_back(prev = add_unary(g.get(), "op" + std::to_string(i), prev));
  // Each round gives up 500 names and takes 500 new ones, so after three rounds just the r2_ names
  // may be found.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 500; ++i) ops[i]->rename("r" + std::to_string(round) + "_" + std::to_string(i));
  }
  // Half of the tensors are renamed, so the loop below sees both renamed and untouched ones: op
  // 4's tensor is "t4", op 5's is still "op5".
  for (int i = 0; i < 500; i += 2) ops[i]->get_output_tensor()->rename("t" + std::to_string(i));
  for (int i = 0; i < 500; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g->get_op("op" + std::to_string(i)), nullptr);
    EXPECT_EQ(g->get_op("r1_" + std::to_string(i)), nullptr);
    EXPECT_EQ(g->get_op("r2_" + std::to_string(i)), ops[i]);
    // Ops keep their tensors' names; the even ones were renamed.
    const std::string tensor_name = i % 2 == 0 ? "t" + std::to_string(i) : "op" + std::to_string(i);
    EXPECT_EQ(g->get_tensor(tensor_name), ops[i]->get_output_tensor());
  }
  EXPECT_EQ(g->get_tensor("op0"), nullptr);
}

// Threads may read one graph at once; the root's op set is sorted in by the first reader.
TEST_F(GraphTest, ReadersShareAGraphThatNobodyChanges) {
  Op* prev = add_src(g.get(), "s");
  for (int i = 0; i < 2000; ++i) prev = add_unary(g.get(), "u" + std::to_string(i), prev);
  // Readers go through a const reference, so they can call just the const members of the graph.
  const Graph& shared = *g;
  std::vector<std::thread> readers;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const tarq::Subgraph* root = shared.get_root_subgraph();
      // Hits are counted in an atomic and compared after the join, so the threads make no test
      // assertions themselves.
      for (int i = 0; i < 2000; i += 7) found += root->has_op(shared.get_op("u" + std::to_string(i))) ? 1 : 0;
      found += root->get_op_num() == 2001 ? 1 : 0;
    });
  }
  for (auto& reader : readers) reader.join();
  // Steps of 7 from 0 to 1995 make 2000 / 7 + 1 = 286 look-ups. With one more for the op count,
  // each thread adds 287, and four threads 1,148.
  EXPECT_EQ(found.load(), 4 * (2000 / 7 + 1 + 1));
}

}  // namespace
