/*
 * Checks operator and attribute definitions as plain objects, with no graph involved. An OpDef is
 * filled through chained calls, then copied or rebuilt from its parts to see what each route
 * carries over, and attribute definitions are checked for the stored type, list length and
 * default. The death tests match the text of the failed condition itself, so even renaming a
 * variable inside such a check changes the message they expect.
 */
#include <gtest/gtest.h>

#include "tarq/attrs/attr_def.h"
#include "tarq/op/op_def.h"
#include "test_util.h"

namespace {

using tarq::AttrDef;
using tarq::AttrDefBuilder;
using tarq::DataType;
using tarq::OpArgDef;
using tarq::OpDef;
using tarq_test::escape_regex;

OpArgDef arg(const std::string& name) { return OpArgDef{name, OpArgDef::REQUIRED, DataType::FLOAT, ""}; }

TEST(OpDef, OneArgumentConstructorIsEmpty) {
  OpDef def("relu");
  EXPECT_EQ(def.name(), "relu");
  EXPECT_TRUE(def.input_args().empty());
  EXPECT_TRUE(def.attrs().empty());
  EXPECT_TRUE(def.constraints().empty());
  EXPECT_EQ(def.annotation(), "");
  EXPECT_FALSE(static_cast<bool>(def.shape_infer()));
}

TEST(OpDef, BuilderKeepsOrderAndCopiesKeepConstraints) {
  // The shape function captures this counter by reference, so a call made through any copy of the
  // definition shows up here.
  int calls = 0;
  OpDef def("conv");
  def.add_input_arg(arg("input"))
      .add_input_arg(arg("weights"))
      .add_attr(AttrDefBuilder<int>::build("a", AttrDef::REQUIRED, ""))
      .add_attr(AttrDefBuilder<float>::build("b", AttrDef::OPTIONAL, "", 1.5f))
      .add_attr(AttrDefBuilder<int>::build("input", AttrDef::REQUIRED, "an attribute may share an argument name"))
      .set_annotation("doc")
      .set_shape_infer([&](tarq::Op*) { ++calls; })
      .add_constraint([](tarq::Op*) {})
      .add_constraint(nullptr);
  ASSERT_EQ(def.attrs().size(), 3u);
  EXPECT_EQ(def.attrs()[0].name, "a");
  EXPECT_EQ(def.attrs()[1].name, "b");
  EXPECT_EQ(def.input_args()[1].name, "weights");
  EXPECT_EQ(def.annotation(), "doc");
  // A null constraint is stored as an empty std::function rather than dropped, so it counts
  // towards the size.
  EXPECT_EQ(def.constraints().size(), 2u);
  EXPECT_FALSE(static_cast<bool>(def.constraints()[1]));

  OpDef copy(def);
  EXPECT_EQ(copy.constraints().size(), 2u);
  // The lambda ignores its argument, so null will do. The count of 1 shows that the copy received
  // a working function.
  copy.shape_infer()(nullptr);
  EXPECT_EQ(calls, 1);

  // This constructor takes no constraints, so the result has none although `def` holds two.
  OpDef five("conv", def.input_args(), def.attrs(), def.shape_infer(), "x");
  EXPECT_TRUE(five.constraints().empty());
  EXPECT_EQ(five.attrs().size(), 3u);
  EXPECT_EQ(five.annotation(), "x");
}

TEST(OpDef, InheritFromAppliesGenerator) {
  OpDef def("x");
  def.inherit_from([](OpDef& d) { d.add_input_arg(arg("input")); });
  ASSERT_EQ(def.input_args().size(), 1u);
  // The empty std::function throws when it is called, so this is a C++ exception and not a fatal
  // check.
  EXPECT_THROW(def.inherit_from(std::function<void(OpDef&)>()), std::bad_function_call);
}

TEST(OpDefDeathTest, DuplicatesAreFatal) {
  OpDef def("x");
  def.add_attr(AttrDefBuilder<int>::build("a", AttrDef::REQUIRED, "")).add_input_arg(arg("input"));
  // The death statement runs in a child process, so `def` here still has one attribute and one
  // argument for the next check.
  EXPECT_DEATH(def.add_attr(AttrDefBuilder<int>::build("a", AttrDef::REQUIRED, "")),
               escape_regex("Check failed: std::none_of(this->attrs_.begin(), this->attrs_.end(), [&](auto attr) { "
                            "return attr.name == attr_def.name; }) Attr a has been set twice;"));
  EXPECT_DEATH(def.add_input_arg(arg("input")),
               escape_regex("Check failed: std::none_of(this->input_args_.begin(), this->input_args_.end(), [&](auto "
                            "arg) { return arg.name == arg_def.name; }) Arg input has been set twice;"));
}

TEST(AttrDefBuilder, ScalarAndListForms) {
  const AttrDef scalar = AttrDefBuilder<int>::build("k", AttrDef::OPTIONAL, "doc", 3);
  EXPECT_EQ(scalar.list_length, 1);
  EXPECT_EQ(scalar.data_type, typeid(int));
  EXPECT_EQ(std::any_cast<int>(scalar.default_value), 3);
  EXPECT_EQ(scalar.annotation, "doc");

  // The list form takes the length before the annotation. A REQUIRED list still stores a default,
  // an empty vector, so the any_cast below succeeds.
  const AttrDef list = AttrDefBuilder<std::vector<int>>::build("kernel", AttrDef::REQUIRED, 0, "");
  EXPECT_EQ(list.list_length, 0);
  EXPECT_EQ(list.data_type, typeid(std::vector<int>));
  EXPECT_TRUE(std::any_cast<std::vector<int>>(list.default_value).empty());

  const AttrDef pads = AttrDefBuilder<std::vector<float>>::build("s", AttrDef::OPTIONAL, 2, "", {1.0f, 2.0f});
  EXPECT_EQ(pads.list_length, 2);
  EXPECT_EQ(std::any_cast<std::vector<float>>(pads.default_value), (std::vector<float>{1.0f, 2.0f}));

  const AttrDef text = AttrDefBuilder<std::string>::build("t", AttrDef::REQUIRED, "");
  // Having a value and being an empty string differ: the std::any must hold a std::string, not be
  // empty itself.
  ASSERT_TRUE(text.default_value.has_value());
  EXPECT_EQ(std::any_cast<std::string>(text.default_value), "");

  // The literal 9 is an int, but the builder's type decides what is stored. any_cast needs the
  // exact type, so a stored int would throw here.
  EXPECT_EQ(std::any_cast<int64_t>(AttrDefBuilder<int64_t>::build("w", AttrDef::OPTIONAL, "", 9).default_value), 9);
  EXPECT_EQ(std::any_cast<bool>(AttrDefBuilder<bool>::build("f", AttrDef::REQUIRED, "").default_value), false);
}

TEST(AttrDefBuilderDeathTest, OccurrenceMustMatchDefault) {
  // The two overloads imply the occurrence: passing a default demands OPTIONAL, and leaving it out
  // demands REQUIRED.
  EXPECT_DEATH(AttrDefBuilder<int>::build("k", AttrDef::REQUIRED, "", 3),
               escape_regex("Check failed: occur_type == AttrDef::OccurenceType::OPTIONAL OPTIONAL item needs to have a default value"));
  EXPECT_DEATH(AttrDefBuilder<std::vector<int>>::build("k", AttrDef::OPTIONAL, 0, ""),
               escape_regex("Check failed: occur_type == AttrDef::OccurenceType::REQUIRED REQUIRED item does not need to have a default value"));
}

}  // namespace
