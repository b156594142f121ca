/*
 * Checks op patterns from both sides: how a template is built, rewired, drawn and guarded against
 * misuse, and which ops of a graph it matches. The first tests work on a template alone, without a
 * graph. The Matching fixture then builds one small graph before each test; the test describes a
 * pattern, runs isomorphism on the graph or on a subgraph, and compares the maps it gets back,
 * from template op to graph op, by op names. Filters on single template ops and on the whole
 * template narrow those maps further.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "graph_builder.h"
#include "platform_dot.h"
#include "tarq/graph/graph_template.h"
#include "test_util.h"

namespace {

using tarq::Graph;
using tarq::GraphTemplate;
using tarq::Op;
using tarq::OpTemplate;
using tarq_test::escape_regex;
using tarq_test::read_file;
using Match = std::map<OpTemplate*, Op*>;
using NamePairs = std::set<std::vector<std::string>>;

TEST(GraphTemplate, FreshTemplate) {
  auto t = GraphTemplate::create("pat");
  EXPECT_EQ(t->get_name(), "pat");
  EXPECT_EQ(t->get_op_num(), 0);
  EXPECT_TRUE(t->topological_sort().empty());
  EXPECT_TRUE(t->get_ops().empty());
  EXPECT_EQ(t->get_op("a"), nullptr);
  // A new template's filter is callable and accepts even an empty match, so a pattern without
  // conditions needs no filter of its own.
  EXPECT_TRUE(t->get_filter()(Match{}));
}

TEST(GraphTemplate, InputsFanoutsAndReplacement) {
  auto t = GraphTemplate::create("pat");
  OpTemplate* a = t->add_op("a", {"conv"});
  OpTemplate* b = t->add_op("b", {"relu"}, {{a, "input"}});
  OpTemplate* c = t->add_op("c", {"conv"});
  EXPECT_EQ(b->get_input_num(), 1);
  EXPECT_EQ(b->get_input_ops(), std::set<OpTemplate*>{a});
  EXPECT_EQ(a->get_fanout_ops(), std::set<OpTemplate*>{b});
  EXPECT_EQ(t->get_op("b"), b);
  EXPECT_TRUE(a->get_filter()(nullptr));
  // Rewiring has to update three ops at once: b's inputs, the fanouts of a, which loses b, and the
  // fanouts of c, which gains it.
  b->replace_input_op(a, c);
  EXPECT_EQ(b->get_input_ops(), std::set<OpTemplate*>{c});
  EXPECT_EQ(a->get_fanout_num(), 0);
  b->replace_input_op(a, c);  // a is no input any more: nothing changes
  EXPECT_EQ(b->get_input_num(), 1);
  EXPECT_EQ(c->get_fanout_num(), 1);
  b->set_types({"relu", "relu6"});
  EXPECT_EQ(b->get_types(), (std::set<std::string>{"relu", "relu6"}));
  // After the rewiring the one edge left is c -> b, so c must come before b although it was added
  // last; a is joined to nothing.
  std::vector<std::string> order;
  for (OpTemplate* op : t->topological_sort()) order.push_back(op->get_name());
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
}

// Each EXPECT_DEATH statement runs in a child process, so the refused calls leave t, a and b of
// this process as they were for the checks that follow.
TEST(GraphTemplateDeathTest, Refusals) {
  auto t = GraphTemplate::create("pat");
  OpTemplate* a = t->add_op("a", {"conv"});
  OpTemplate* b = t->add_op("b", {"relu"}, {{a, ""}});
  EXPECT_DEATH(t->add_op("a", {"x"}),
               escape_regex("Check failed: std::find_if(op_range.first, op_range.second, [this, name](const VertexD& vd) "
                            "-> bool { return (*graph_)[vd]->get_name() == name; }) == op_range.second a"));
  EXPECT_DEATH(t->remove_op(a), escape_regex("Check failed: fanout_ops.size() == 0 Cannot remove a from graph. Because "
                                             "there is at least one op who takes its output as input."));
  EXPECT_DEATH(t->remove_op(nullptr), escape_regex("Check failed: op != nullptr Null pointer!"));
  auto other = GraphTemplate::create("other");
  OpTemplate* foreign = other->add_op("z", {"x"});
  // The op is looked up by its name first, and "z" is not a name in t.
  EXPECT_DEATH(t->remove_op(foreign), escape_regex("Check failed: get_op(op_name) != nullptr Can not find z in graph template."));
  EXPECT_DEATH(b->replace_input_op(nullptr, a),
               escape_regex("Check failed: op_old != nullptr && op_new != nullptr Op_old and op_new can not be empty!"));
}

TEST(GraphTemplate, RemovingAnEarlierOpKeepsTheOthersRight) {
  auto t = GraphTemplate::create("pat");
  OpTemplate* x = t->add_op("x", {"unused"});
  OpTemplate* a = t->add_op("a", {"conv"});
  OpTemplate* b = t->add_op("b", {"relu"}, {{a, "input"}});
  // x was added first, so its going must not shift or break what the later ops a and b know of
  // each other.
  t->remove_op(x);
  EXPECT_EQ(t->get_op_num(), 2);
  EXPECT_EQ(b->get_input_ops(), std::set<OpTemplate*>{a});
  EXPECT_EQ(a->get_fanout_ops(), std::set<OpTemplate*>{b});
  EXPECT_EQ(a->get_input_num(), 0);
  // b takes a's output and has no consumers itself, so it may go, and a is then left without
  // fanouts.
  t->remove_op(b);
  EXPECT_EQ(a->get_fanout_num(), 0);
  EXPECT_EQ(t->get_op("a"), a);
}

// Names are broken after 31 characters: the name of 31 a's stays on one line, the one of 32 b's
// becomes 31 and a last "b" below. Types are listed in sorted order, so {"conv", "add"} is drawn
// as "add, conv, ".
TEST(GraphTemplate, DrawingText) {
  auto t = GraphTemplate::create("pat");
  OpTemplate* a = t->add_op(std::string(31, 'a'), {"conv", "add"});
  t->add_op(std::string(32, 'b'), {"relu"}, {{a, "input"}});
  const std::string path = testing::TempDir() + "tarq_template_test.dot";
  t->save_to_dot(path);
  const std::string expected = "digraph G {\nname=\"pat\";\n0[label=\"" + std::string(31, 'a') +
                               "\n(type=add, conv, )\",shape=box];\n1[label=\"" + std::string(31, 'b') + "\n" + "b" +
                               "\n(type=relu, )\",shape=box];\n0->1 [];\n}\n";
  EXPECT_EQ(read_file(path), expected);
  // The text must also be accepted by dot itself, not just equal the expected string.
  EXPECT_EQ(tarq_test::run_dot(path), 0);
  std::remove(path.c_str());
}

TEST(GraphTemplate, VisualizeAddsTheFormat) {
  auto t = GraphTemplate::create("pat");
  t->add_op("b", {"relu"}, {{t->add_op("a", {"conv"}), "input"}});
  const std::string base = testing::TempDir() + "tarq_template_pat";
  t->visualize(base, "svg");
  EXPECT_NE(read_file(base + ".svg").find("<svg"), std::string::npos);
  // The .dot file is only a step on the way to the drawing and must be gone once the drawing is
  // made.
  EXPECT_FALSE(std::ifstream(base + ".dot").good());
  std::remove((base + ".svg").c_str());
}

TEST(GraphTemplateDeathTest, VisualizeFailures) {
  auto t = GraphTemplate::create("pat");
  t->add_op("a", {"conv"});
  const std::string base = testing::TempDir() + "tarq_template_bad";
  EXPECT_DEATH(
      {
        setenv("PATH", "/nonexistent", 1);
        t->visualize(base, "svg");
      },
      escape_regex("Check failed: result == 0 command: \"dot -Tsvg " + base + ".dot -o " + base +
                   ".svg\", std::system exit(-1)"));
  EXPECT_DEATH(t->save_to_dot("/nonexistent/dir/pat.dot"), escape_regex("cannot open /nonexistent/dir/pat.dot"));
  // A .dot file written before the failed dot command may still be there; removing it does no harm
  // if it is not.
  std::remove((base + ".dot").c_str());
}

// s feeds conv c1 -> relu r1, conv c2 -> relu r2, and relu r3 directly. Types nobody
// registered take any number of inputs.
class Matching : public ::testing::Test {
 protected:
  void SetUp() override {
    s = add("s", "iso_data", {});
    c1 = add("c1", "iso_conv", {s});
    r1 = add("r1", "iso_relu", {c1});
    c2 = add("c2", "iso_conv", {s});
    r2 = add("r2", "iso_relu", {c2});
    r3 = add("r3", "iso_relu", {s});
  }
  Op* add(const std::string& name, const std::string& type, std::vector<Op*> inputs) {
    Graph::InputOps input_ops;
    // A source gets no "input" entry at all, rather than one with an empty list.
    if (!inputs.empty()) input_ops["input"] = inputs;
    return g->add_op(name, type, tarq_test::src_attrs({1, 4}), input_ops);
  }
  // Turns each match into a row of graph op names, in the order of the given template ops: for
  // {conv, relu}, a match of c1 and r1 becomes {"c1", "r1"}. The rows form a set, so the order in
  // which matches are found does not matter, and a repeated match would not show. A template op
  // absent from a match makes at() throw.
  static NamePairs names(const std::vector<Match>& matches, const std::vector<OpTemplate*>& order) {
    NamePairs result;
    for (const auto& match : matches) {
      std::vector<std::string> row;
      for (OpTemplate* t : order) row.push_back(match.at(t)->get_name());
      result.insert(row);
    }
    return result;
  }

  std::unique_ptr<Graph> g = Graph::create("g");
  Op *s, *c1, *r1, *c2, *r2, *r3;
};
using MatchingDeathTest = Matching;

TEST_F(Matching, ConvThenRelu) {
  auto t = GraphTemplate::create("conv_relu");
  OpTemplate* conv = t->add_op("conv", {"iso_conv"});
  OpTemplate* relu = t->add_op("relu", {"iso_relu"}, {{conv, "input"}});
  // r3 is a relu too, but its input is s and not a conv, so it is in no match.
  EXPECT_EQ(names(g->isomorphism(t.get()), {conv, relu}), (NamePairs{{"c1", "r1"}, {"c2", "r2"}}));

  conv->set_filter([](Op* op) { return op->get_name() != "c2"; });
  EXPECT_EQ(names(g->isomorphism(t.get()), {conv, relu}), (NamePairs{{"c1", "r1"}}));
  // Accept every conv again, so that the next result depends on the template's own filter alone.
  conv->set_filter([](Op*) { return true; });

  // This filter sees a whole match at once, where the one on conv saw a single op.
  t->set_filter([&](Match m) { return m.at(relu)->get_name() == "r2"; });
  EXPECT_EQ(names(g->isomorphism(t.get()), {conv, relu}), (NamePairs{{"c2", "r2"}}));
  // A null filter is not taken as "accept all": calling the empty std::function throws, and the
  // exception leaves isomorphism.
  t->set_filter(nullptr);
  EXPECT_THROW(g->isomorphism(t.get()), std::bad_function_call);
}

TEST_F(Matching, ArgumentNamesAndTypeSets) {
  auto t = GraphTemplate::create("p");
  OpTemplate* src = t->add_op("src", {"iso_data"});
  // An empty argument name lets the edge match whatever argument the input is given under, and an
  // op of either type will do. That leaves the three direct consumers of s.
  OpTemplate* any = t->add_op("any", {"iso_conv", "iso_relu"}, {{src, ""}});
  EXPECT_EQ(names(g->isomorphism(t.get()), {src, any}), (NamePairs{{"s", "c1"}, {"s", "c2"}, {"s", "r3"}}));

  auto wrong_argument = GraphTemplate::create("w");
  OpTemplate* a = wrong_argument->add_op("a", {"iso_conv"});
  // The edges c1 -> r1 and c2 -> r2 have the right types but are given under "input", so the name
  // "weights" rules them out.
  wrong_argument->add_op("b", {"iso_relu"}, {{a, "weights"}});
  EXPECT_TRUE(g->isomorphism(wrong_argument.get()).empty());
}

TEST_F(Matching, OnlyInsideTheSubgraph) {
  auto t = GraphTemplate::create("conv_relu");
  OpTemplate* conv = t->add_op("conv", {"iso_conv"});
  OpTemplate* relu = t->add_op("relu", {"iso_relu"}, {{conv, "input"}});
  tarq::Subgraph* root = g->get_root_subgraph();
  // The root is split into leaf subgraphs first, since merge_children joins children of the root.
  root->create_children();
  tarq::Subgraph* part = root->merge_children({g->get_leaf_subgraph(c1), g->get_leaf_subgraph(r1)});
  EXPECT_EQ(names(part->isomorphism(t.get()), {conv, relu}), (NamePairs{{"c1", "r1"}}));
  // c2 is inside but its consumer r2 is not, so the edge of the pattern has no match here.
  tarq::Subgraph* half = root->merge_children({g->get_leaf_subgraph(c2)});
  EXPECT_TRUE(half->isomorphism(t.get()).empty());
}

TEST_F(Matching, EveryPatternEdgeIsChecked) {
  // s -> c1 and s -> r3 exist, c1 -> r3 does not: a triangle pattern must not match.
  auto t = GraphTemplate::create("triangle");
  OpTemplate* top = t->add_op("top", {"iso_data"});
  OpTemplate* mid = t->add_op("mid", {"iso_conv"}, {{top, ""}});
  t->add_op("low", {"iso_relu"}, {{top, ""}, {mid, ""}});
  EXPECT_TRUE(g->isomorphism(t.get()).empty());
  // This op takes both s and c1, which closes the triangle s -> c1 -> joined with s -> joined.
  Op* joined = add("joined", "iso_relu", {s, c1});
  const auto matches = g->isomorphism(t.get());
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].at(t->get_op("low")), joined);
}

TEST_F(MatchingDeathTest, TemplateThatIsNotConnected) {
  auto t = GraphTemplate::create("apart");
  t->add_op("a", {"iso_conv"});
  t->add_op("b", {"iso_relu"});
  EXPECT_DEATH(g->isomorphism(t.get()),
               escape_regex("graph template apart is not connected: every template op must be joined to the others by "
                            "edges."));
}

}  // namespace
