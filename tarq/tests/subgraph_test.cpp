/*
 * Exercises the tree of subgraphs that a graph keeps over its ops: splitting the root into leaves,
 * merging leaves, finding boundaries and ops, adding and removing ops, sorting and drawing. Most
 * tests start from the same four-op graph, whose root is at first the single leaf, and call
 * create_children() to give each op a leaf of its own. Later steps look leaves up again through
 * the graph, because merging, splitting or removing changes which leaf holds an op. The death
 * tests use the same fixture under another name, and check that misuse stops with the expected
 * message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "graph_builder.h"
#include "platform_dot.h"
#include "test_util.h"

namespace {

using tarq::Graph;
using tarq::Op;
using tarq::Subgraph;
using tarq_test::add_src;
using tarq_test::add_unary;
using tarq_test::escape_regex;
using tarq_test::read_file;
using tarq_test::name_set;
using tarq_test::names_of;
using Names = std::set<std::string>;

// a -> b -> c, and d on its own.
class SubgraphTest : public ::testing::Test {
 protected:
  // The order of insertion matters: the expected topological orders below depend on a being added
  // first and d last.
  void SetUp() override {
    a = add_src(g.get(), "a");
    b = add_unary(g.get(), "b", a);
    c = add_unary(g.get(), "c", b);
    d = add_src(g.get(), "d");
    root = g->get_root_subgraph();
  }
  // The answer follows the current tree. Before a split it is the root, after a merge several ops
  // give the same subgraph, and after a leaf is split it is the deeper one. Ask again after each
  // change instead of keeping an old pointer.
  Subgraph* child_of(const Op* op) { return g->get_leaf_subgraph(op); }

  std::unique_ptr<Graph> g = Graph::create("g");
  Op *a, *b, *c, *d;
  Subgraph* root;
};
using SubgraphDeathTest = SubgraphTest;

TEST(SubgraphFresh, RootOfEmptyGraph) {
  auto g = Graph::create("g");
  const Subgraph* root = g->get_root_subgraph();
  EXPECT_EQ(root->get_name(), "root");
  EXPECT_TRUE(root->is_root());
  // With no children the root counts as a leaf too, which is what lets create_children() start
  // from it.
  EXPECT_TRUE(root->is_leaf());
  EXPECT_EQ(root->get_depth(), 0);
  EXPECT_TRUE(root->get_input_ops().empty());
  EXPECT_TRUE(root->get_output_ops().empty());
  EXPECT_TRUE(root->get_input_tensors().empty());
  EXPECT_TRUE(root->get_output_tensors().empty());
  EXPECT_TRUE(root->topological_sort().empty());
  EXPECT_TRUE(root->children_topological_sort().empty());
}

TEST_F(SubgraphTest, CreateChildrenOnePerOp) {
  root->create_children();
  EXPECT_EQ(root->get_children_num(), 4);
  EXPECT_EQ(name_set(root->get_children()), (Names{"subgraph_a", "subgraph_b", "subgraph_c", "subgraph_d"}));
  for (Subgraph* child : root->get_children()) {
    EXPECT_TRUE(child->is_leaf());
    EXPECT_TRUE(root->is_child(child));
    EXPECT_EQ(child->get_depth(), 1);
    EXPECT_EQ(child->get_parent(), root);
    EXPECT_EQ(child->get_root(), root);
    EXPECT_EQ(child->get_graph(), g.get());
  }
  EXPECT_EQ(child_of(b)->to_string(",", "{", "}"), "tarq::Subgraph{name = subgraph_b, child_num = 0, ops_num = 1}");
  EXPECT_EQ(g->get_subgraph("subgraph_c"), child_of(c));
  // A leaf without ops gets no child.
  auto empty = Graph::create("e");
  empty->get_root_subgraph()->create_children();
  EXPECT_EQ(empty->get_root_subgraph()->get_children_num(), 0);
}

TEST_F(SubgraphDeathTest, CreateChildrenOnNonLeaf) {
  root->create_children();
  // The first call gave the root four children, so it is no longer a leaf and a second split is
  // refused.
  EXPECT_DEATH(root->create_children(),
               escape_regex("Check failed: this->is_leaf() Cannot create children for non-leaf subgraph!"));
}

TEST_F(SubgraphTest, Boundaries) {
  EXPECT_TRUE(root->get_input_ops().empty());
  EXPECT_TRUE(root->get_input_tensors().empty());
  // c and d are the ops whose results nobody in the graph consumes. The root has no input ops
  // because no op lies outside it.
  EXPECT_EQ(name_set(root->get_output_ops()), (Names{"c", "d"}));
  root->create_children();
  Subgraph* sb = child_of(b);
  // An input op is the inner op that reads from outside, while an input tensor is the outside
  // value it reads. That is why the op is b but the tensor is a.
  EXPECT_EQ(name_set(sb->get_input_ops()), Names{"b"});
  EXPECT_EQ(name_set(sb->get_input_tensors()), Names{"a"});
  EXPECT_EQ(name_set(sb->get_output_ops()), Names{"b"});
  EXPECT_EQ(name_set(sb->get_output_tensors()), Names{"b"});
  // A source op is never an input op; a tail op is always an output op.
  EXPECT_TRUE(child_of(a)->get_input_ops().empty());
  EXPECT_EQ(name_set(child_of(c)->get_output_ops()), Names{"c"});

  // The edge from b to c now lies inside, so b stops being an output and c is no input. Only the
  // edge from a still enters the merged subgraph.
  Subgraph* merged = root->merge_children({child_of(b), child_of(c)});
  EXPECT_EQ(merged->get_name(), "subgraph_b");
  EXPECT_EQ(name_set(merged->get_input_ops()), Names{"b"});
  EXPECT_EQ(name_set(merged->get_output_ops()), Names{"c"});
  EXPECT_EQ(name_set(merged->get_output_tensors()), Names{"c"});
}

TEST_F(SubgraphTest, SortedInputTensors) {
  Op* m = g->add_op("m", "t_multi",
                    [] {
                      auto attrs = tarq_test::src_attrs({1});
                      attrs->set_attr("mode", std::string("x"));
                      return attrs;
                    }(),
                    {{"b", {d, a}}, {"input", {c}}});
  root->create_children();
  // m receives d and a under one argument and c under another. The expected vector is ordered by
  // tensor name across both, so neither the argument nor the order of insertion shows in the
  // result.
  const auto sorted = child_of(m)->get_sorted_input_tensors(tarq::TensorLexicographicalOrder);
  std::vector<std::string> names;
  for (const auto* t : sorted) names.push_back(t->get_name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
}

TEST_F(SubgraphTest, MergeChildren) {
  root->create_children();
  child_of(b)->set_attr("device", std::string("CPU"));
  // The merged leaf is named after b although c is written first, and it loses the attributes of
  // its parts. Two of four children become one, which leaves 3.
  Subgraph* merged = root->merge_children({child_of(c), child_of(b)});
  EXPECT_EQ(merged->get_name(), "subgraph_b");
  EXPECT_EQ(merged->get_op_num(), 2);
  EXPECT_FALSE(merged->has_attr("device"));
  EXPECT_EQ(root->get_children_num(), 3);
  EXPECT_EQ(child_of(b), merged);
  EXPECT_EQ(child_of(c), merged);
  // Merging nothing is allowed: it adds an empty child that bears the name "root" but is not the
  // root itself, so the count goes from 3 to 4.
  Subgraph* nothing = root->merge_children({});
  EXPECT_EQ(nothing->get_name(), "root");
  EXPECT_EQ(nothing->get_op_num(), 0);
  EXPECT_EQ(root->get_children_num(), 4);
}

TEST_F(SubgraphDeathTest, MergeChecksEveryChildFirst) {
  root->create_children();
  Subgraph* sa = child_of(a);
  sa->create_children();
  // Splitting sa moves a one level down, so this is no direct child of the root. It trips the
  // first check below, while sa, still a child but no longer a leaf, trips the second.
  Subgraph* grandchild = child_of(a);
  EXPECT_DEATH(root->merge_children({child_of(b), grandchild}), escape_regex("Check failed: this->is_child(subgraph) "));
  EXPECT_DEATH(root->merge_children({child_of(b), sa}), escape_regex("Check failed: subgraph->is_leaf() "));
}

TEST_F(SubgraphTest, FindOpConstAndNonConst) {
  root->create_children();
  Subgraph* sb = child_of(b);
  const Subgraph* const_sb = sb;
  EXPECT_EQ(sb->find_op(b), sb);
  EXPECT_EQ(sb->find_op("b"), sb);
  // The const overload does not answer with the subgraph it is called on, even though b is in it,
  // while the non-const one above does. Called on the root, it finds the child.
  EXPECT_EQ(const_sb->find_op("b"), nullptr);
  EXPECT_EQ(const_sb->find_op(static_cast<const Op*>(a)), nullptr);
  EXPECT_EQ(sb->find_op(a), nullptr);
  const Subgraph* const_root = root;
  EXPECT_EQ(const_root->find_op("b"), sb);
  EXPECT_EQ(const_root->find_op(static_cast<const Op*>(b)), sb);
  EXPECT_EQ(root->find_op("nothing"), nullptr);
  EXPECT_TRUE(root->has_op("c"));
  EXPECT_FALSE(sb->has_op("c"));
  EXPECT_EQ(sb->get_tensor_producer(b->get_output_tensor()), b);
  // Only producers inside the subgraph are reported: b reads this tensor, but a lives in another
  // leaf.
  EXPECT_EQ(sb->get_tensor_producer(a->get_output_tensor()), nullptr);
  // get_subgraph never answers with the subgraph it is asked on.
  sb->set_name("same");
  EXPECT_EQ(sb->get_subgraph("same"), nullptr);
  EXPECT_EQ(root->get_subgraph("same"), sb);
}

TEST_F(SubgraphDeathTest, TwoOpsOfOneName) {
  // During a replacement the old and the new op share the name.
  EXPECT_DEATH(g->replace_ops({{"b", b}},
                              [&](Graph* graph, std::map<std::string, Op*>) {
                                // The old b is still in the graph at this point, which makes five
                                // ops, two of them named b. The lookup by name on the next line is
                                // therefore ambiguous and stops before the callback can return its
                                // map.
                                Op* b2 = add_unary(graph, "b", a);
                                graph->get_root_subgraph()->has_op("b");
                                return std::map<Op*, Op*>{{b, b2}};
                              }),
               escape_regex("Find more than one op named as {b} in tarq::Subgraph{name = root, child_num = 0, ops_num "
                            "= 5}: tarq::Op{name = b, type = t_unary}, tarq::Op{name = b, type = t_unary}."));
}

TEST_F(SubgraphTest, AddOpToTreeWithChildren) {
  root->create_children();
  // With no target given, an op added to a split tree gets a leaf of its own. f below names sd as
  // its target and joins it, so the number of children stays at 5.
  Op* e = add_unary(g.get(), "e", d);
  EXPECT_EQ(child_of(e)->get_name(), "subgraph_e");
  EXPECT_EQ(root->get_children_num(), 5);
  Subgraph* sd = child_of(d);
  Op* f = add_unary(g.get(), "f", d, sd);
  EXPECT_EQ(child_of(f), sd);
  EXPECT_EQ(sd->get_op_num(), 2);
  EXPECT_TRUE(root->has_op(f));
  // Ids are unique preorder numbers: children are told apart by them.
  std::set<Subgraph*> children = root->get_children();
  for (Subgraph* x : children) EXPECT_TRUE(root->is_child(x));
}

TEST_F(SubgraphTest, RemovingTheLastOpOfALeafDestroysIt) {
  root->create_children();
  EXPECT_EQ(root->get_children_num(), 4);
  // The leaf of c held no other op, so it leaves the tree together with c, and it can no longer be
  // found by name.
  g->remove_op(c);
  EXPECT_EQ(root->get_children_num(), 3);
  EXPECT_EQ(g->get_subgraph("subgraph_c"), nullptr);
  EXPECT_FALSE(root->has_op("c"));
}

TEST_F(SubgraphDeathTest, RemoveOpOnlyThroughTheRoot) {
  root->create_children();
  auto* sb = static_cast<Subgraph*>(child_of(b));
  (void)sb;
  auto other = Graph::create("other");
  Op* foreign = add_src(other.get(), "f");
  // The op belongs to another graph, so the membership check fails before anything is removed.
  EXPECT_DEATH(g->remove_op(foreign), escape_regex("Check failed: has_op(op) Subgraph doesn't have the op you want to remove"));
}

TEST_F(SubgraphTest, TopologicalSortInsideSubgraph) {
  // d has no edges and was added last, yet it comes first: the search finishes a's chain before d,
  // and the finishing order is then reversed.
  EXPECT_EQ(names_of(root->topological_sort()), (std::vector<std::string>{"d", "a", "b", "c"}));
  root->create_children();
  Subgraph* merged = root->merge_children({child_of(c), child_of(b)});
  EXPECT_EQ(names_of(merged->topological_sort()), (std::vector<std::string>{"b", "c"}));
  Subgraph* loose = root->merge_children({child_of(a), child_of(d)});
  // No edges inside: reverse order of the graph's vertex list.
  EXPECT_EQ(names_of(loose->topological_sort()), (std::vector<std::string>{"d", "a"}));
  // After a removal the vertex indexes are renumbered before the search.
  g->remove_op(c);
  EXPECT_EQ(names_of(root->topological_sort()), (std::vector<std::string>{"d", "a", "b"}));
}

TEST_F(SubgraphTest, ChildrenTopologicalSort) {
  root->create_children();
  std::vector<std::string> order;
  for (Subgraph* child : root->children_topological_sort()) order.push_back(child->get_name());
  // d has no dependency; among a -> b -> c the producers come first.
  EXPECT_EQ(order, (std::vector<std::string>{"subgraph_d", "subgraph_a", "subgraph_b", "subgraph_c"}));

  auto loose = Graph::create("loose");
  // Added as p, r, q but expected as r, q, p, which is reverse name order. Reverse insertion order
  // would give q, r, p, so this case tells the two apart.
  for (const char* name : {"p", "r", "q"}) add_src(loose.get(), name);
  loose->get_root_subgraph()->create_children();
  order.clear();
  for (Subgraph* child : loose->get_root_subgraph()->children_topological_sort()) order.push_back(child->get_name());
  EXPECT_EQ(order, (std::vector<std::string>{"subgraph_r", "subgraph_q", "subgraph_p"}));
}

TEST_F(SubgraphDeathTest, ChildrenDependingOnEachOther) {
  root->create_children();
  // With b left outside, the merged leaf feeds b and also reads from it: a -> b -> c turns into a
  // cycle between two children. The merge accepts this and the sort is what detects it.
  root->merge_children({child_of(a), child_of(c)});
  EXPECT_DEATH(root->children_topological_sort(), escape_regex("Check failed: !has_cycle "));
}

TEST_F(SubgraphTest, DrawingIsAcceptedByDot) {
  Op* long_op = add_unary(g.get(), std::string(60, 'n'), d);
  root->create_children();
  // Three devices have a colour that is looked for below, and "OTHER" stands for a value outside
  // them. The test checks that the colours occur, not which subgraph has which.
  child_of(b)->set_attr("device", std::string("KVU"));
  child_of(c)->set_attr("device", std::string("CPU"));
  child_of(long_op)->set_attr("device", std::string("USER"));
  child_of(a)->set_attr("device", std::string("OTHER"));
  const std::string path = testing::TempDir() + "tarq_subgraph_test.dot";
  root->save_to_dot(path);
  const std::string text = read_file(path);
  EXPECT_EQ(text.rfind("digraph G0 {", 0), 0u);
  // Four ops of the fixture and the long-named one give five leaves, numbered from 0 to 4.
  for (int i = 0; i < 5; ++i) EXPECT_NE(text.find("subgraph clustersubgraph" + std::to_string(i) + " {"), std::string::npos);
  EXPECT_NE(text.find("label=\"subgraph_b\""), std::string::npos);
  EXPECT_NE(text.find("color=\"blue\""), std::string::npos);
  EXPECT_NE(text.find("color=\"red\""), std::string::npos);
  EXPECT_NE(text.find("color=\"green\""), std::string::npos);
  // The doubled backslashes stand for a backslash and an n in the file itself, which dot turns
  // into line breaks within the label.
  EXPECT_NE(text.find("Name: b\\nType: t_unary\\nTensor: b\\nShape: {1, 4}"), std::string::npos);
  // "Name: " and 60 letters: broken after the 51st character.
  EXPECT_NE(text.find("Name: " + std::string(45, 'n') + "\\n" + std::string(15, 'n') + "\\nType"), std::string::npos);
  EXPECT_EQ(tarq_test::run_dot(path), 0) << text;
  std::remove(path.c_str());
}

TEST_F(SubgraphDeathTest, DrawingToAnUnwritableFile) {
  EXPECT_DEATH(root->save_to_dot("/nonexistent/dir/out.dot"), escape_regex("cannot open /nonexistent/dir/out.dot"));
}

TEST_F(SubgraphTest, GraphVisualizeWritesTheNamedFile) {
  const std::string out = testing::TempDir() + "tarq_graph_visualize";
  g->visualize(out, "svg");
  EXPECT_NE(read_file(out).find("<svg"), std::string::npos);
  // The intermediate .dot file next to the output has to be gone once drawing succeeds. The output
  // keeps exactly the given name, with no extension added for the format.
  EXPECT_FALSE(std::ifstream(out + ".dot").good());
  std::remove(out.c_str());
}

TEST_F(SubgraphDeathTest, GraphVisualizeWithoutDot) {
  const std::string out = testing::TempDir() + "tarq_graph_visualize_nodot";
  // The changed PATH exists just in the child process, so later tests in the parent can still find
  // dot.
  EXPECT_DEATH(
      {
        setenv("PATH", "/nonexistent", 1);
        g->visualize(out, "svg");
      },
      escape_regex("Check failed: result == 0 failed to run dot for output file \"" + out + "\", exit code: -1"));
  // The child stops before its normal end and can leave the intermediate file behind, so the
  // parent removes it; a missing file does no harm here.
  std::remove((out + ".dot").c_str());
}

}  // namespace
