// Op types that only the CPU runner has kernels for: defined with the inputs and attributes
// those kernels read, apart from the built-in table.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "graph_builder.h"
#include "tarq/op/built_in_ops.h"
#include "tarq/op/op_def_factory.h"

namespace {

std::vector<std::string> input_names(const tarq::OpDef& def) {
  std::vector<std::string> names;
  for (const tarq::OpArgDef& arg : def.input_args()) names.push_back(arg.name);
  return names;
}

std::vector<std::string> attr_names(const tarq::OpDef& def) {
  std::vector<std::string> names;
  for (const tarq::AttrDef& attr : def.attrs()) names.push_back(attr.name);
  return names;
}

TEST(RunnerOpDefs, TheFactoryDefinesThemBesideTheBuiltIns) {
  tarq::OpDefFactoryImp* factory = tarq::op_def_factory();
  const tarq::OpDef& bn = factory->get_const_op_def("batchnorm2d");
  EXPECT_EQ(input_names(bn), (std::vector<std::string>{"input", "gamma", "beta", "moving_mean", "moving_var"}));
  // The kernel reads "epsilon" itself; an op without it is refused there, not here.
  EXPECT_TRUE(attr_names(bn).empty());
  const tarq::OpDef& permute = factory->get_const_op_def("permute");
  EXPECT_EQ(input_names(permute), std::vector<std::string>{"input"});
  EXPECT_EQ(attr_names(permute), std::vector<std::string>{"order"});
  EXPECT_EQ(attr_names(permute), attr_names(factory->get_const_op_def("transpose")));

  // Not built-ins: the table keeps its 209 types.
  std::vector<std::string> built_in;
  for (auto maker : BuiltInOPsRegister::makers()) built_in.push_back(maker().name());
  EXPECT_EQ(built_in.size(), 209u);
  EXPECT_EQ(std::count(built_in.begin(), built_in.end(), "batchnorm2d"), 0);
  EXPECT_EQ(std::count(built_in.begin(), built_in.end(), "permute"), 0);
}

TEST(RunnerOpDefs, GraphOpsTakeTheirInputsAndInferTheirShapes) {
  auto g = tarq::Graph::create("g");
  tarq::Op* x = tarq_test::add_src(g.get(), "x", {2, 3});
  std::vector<tarq::Op*> params;
  for (const char* name : {"gamma", "beta", "mean", "var"}) params.push_back(tarq_test::add_src(g.get(), name, {3}));
  auto bn_attrs = tarq::Attrs::create();
  bn_attrs->set_attr("epsilon", 0.5f);
  tarq::Op* bn = g->add_op("bn", "batchnorm2d", std::move(bn_attrs),
                           {{"input", {x}},
                            {"gamma", {params[0]}},
                            {"beta", {params[1]}},
                            {"moving_mean", {params[2]}},
                            {"moving_var", {params[3]}}});
  EXPECT_EQ(bn->get_output_tensor()->get_shape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(bn->get_input_ops("moving_var"), std::vector<tarq::Op*>{params[3]});

  auto p_attrs = tarq::Attrs::create();
  p_attrs->set_attr("order", std::vector<int>{1, 0});
  tarq::Op* p = g->add_op("p", "permute", std::move(p_attrs), {{"input", {bn}}});
  EXPECT_EQ(p->get_output_tensor()->get_shape(), (std::vector<int>{3, 2}));

  // An op that names only its input, as the definition made on first use allowed, is
  // still an op of the graph (and of its files).
  tarq::Op* bare = g->add_op("bare", "batchnorm2d", tarq::Attrs::create(), {{"input", {x}}});
  EXPECT_EQ(bare->get_output_tensor()->get_shape(), (std::vector<int>{2, 3}));

  // A graph file keeps them.
  std::string bytes;
  g->serialize_to_string(&bytes);
  const std::unique_ptr<tarq::Graph> back = tarq::Graph::deserialize_from_string(bytes);
  const tarq::Op* bn_back = back->get_op("bn");
  ASSERT_NE(bn_back, nullptr);
  EXPECT_EQ(bn_back->get_input_ops("gamma").size(), 1u);
  EXPECT_EQ(bn_back->get_attr<float>("epsilon"), 0.5f);
  EXPECT_EQ(back->get_op("p")->get_output_tensor()->get_shape(), (std::vector<int>{3, 2}));
  EXPECT_TRUE(back->get_op("bare")->get_input_ops("gamma").empty());
}

}  // namespace
