/*
 * Exercises tarq::Tensor on tensors that either stand alone or are the output of an op in a small
 * graph. Conditions that abort the process are kept in the TensorDeathTest suite, where
 * EXPECT_DEATH runs a statement in a child process and matches its message as a regular
 * expression, which is why literal messages go through escape_regex. Graph tests hold the graph in
 * a local for the whole body, because the ops and output tensors they use are raw pointers
 * obtained from it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "graph_builder.h"
#include "tarq/tensor/tensor.h"
#include "test_util.h"

namespace {

using tarq::DataType;
using tarq::Tensor;
using tarq_test::escape_regex;

// Elements are packed without padding and only the total is rounded up to whole bytes: 7 elements
// of 3 bits are 21 bits, so 3 bytes. An empty shape counts 0 elements here, not the 1 of a scalar.
TEST(Tensor, ElementCountsAndSizes) {
  struct Case {
    std::vector<int> shape;
    DataType type;
    int64_t elements;
    uint64_t bytes;
  } cases[] = {
      {{}, {DataType::FLOAT, 32}, 0, 0},   {{0, 5}, {DataType::INT, 8}, 0, 0},
      {{7}, {DataType::XINT, 3}, 7, 3},    {{3}, {DataType::XINT, 4}, 3, 2},
      {{10}, {DataType::INT, 1}, 10, 2},   {{2, 3}, {DataType::FLOAT, 32}, 6, 24},
      {{1, 224, 224, 3}, {DataType::INT, 8}, 150528, 150528},
  };
  for (const auto& c : cases) {
    auto t = Tensor::create("t", c.shape, c.type);
    EXPECT_EQ(t->get_element_num(), c.elements) << t->to_string();
    EXPECT_EQ(t->get_data_size(), c.bytes) << t->to_string();
  }
}

// A dimension of -1 is stored and read back unchanged. Indices do not count from the end, so
// get_dim_size(-1) throws just as an index equal to the rank does.
TEST(Tensor, ShapeAccess) {
  auto t = Tensor::create("t", {1, -1, 3}, DataType::INT, 8);
  EXPECT_EQ(t->get_dim_num(), 3);
  EXPECT_EQ(t->get_dim_size(1), -1);
  EXPECT_EQ(t->get_dims(), (std::vector<int>{1, -1, 3}));
  EXPECT_THROW(t->get_dim_size(-1), std::out_of_range);
  EXPECT_THROW(t->get_dim_size(3), std::out_of_range);
  EXPECT_EQ(t->get_bit_width(), 8);
  EXPECT_EQ(t->get_producer(), nullptr);
  EXPECT_EQ(Tensor::create("conv1", {1, 224, 224, 3}, DataType::INT, 8)->to_string(",", "{", "}"),
            "tarq::Tensor{name = conv1, type = INT8, shape = {1, 224, 224, 3}}");
}

// An unspecified dimension (-1) passes creation and is fatal only once the element count is
// needed, whereas -2 or an invalid type already aborts in create. A width of 0 invalidates even a
// known type.
TEST(TensorDeathTest, InvalidShapesAndTypes) {
  EXPECT_DEATH(Tensor::create("t", {1, -1, 3}, DataType::INT, 8)->get_element_num(),
               escape_regex("Check failed: dim != -1 the shape of each dimension has not been specified, so you "
                            "cannot get the number of elements in this tensor."));
  EXPECT_DEATH(Tensor::create("t", {2, -2}, DataType::INT, 8),
               escape_regex("Check failed: (shape_[i] >= 0) | (shape_[i] == -1) The shape of each dim can only >= 0 "
                            "or == -1, -1 means that this value has not been specified yet. But tensor \"t\"'s dims "
                            "are {2, -2}."));
  EXPECT_DEATH(Tensor::create("t", {1}, DataType::UNKNOWN, 8),
               escape_regex("Check failed: this->data_type_.valid() tarq::Tensor{name = t, type = UNKNOWN8, shape = "
                            "{1}}'s data type, UNKNOWN8 is invalid."));
  EXPECT_DEATH(Tensor::create("t", {1}, DataType::INT, 0), escape_regex("INT0 is invalid."));
}

// The first product is just under 2^93, too large for an int64_t. In the second, 2^62 elements of
// 32 bits make 2^67 bits.
TEST(TensorDeathTest, OverflowingShapesAreFatal) {
  const int big = std::numeric_limits<int>::max();
  EXPECT_DEATH(Tensor::create("t", {big, big, big}, DataType::INT, 8)->get_element_num(),
               escape_regex("does not fit in 64 bits."));
  // 2^62 elements fit, their bits do not.
  EXPECT_DEATH(Tensor::create("t", {1 << 30, 1 << 30, 4}, DataType::FLOAT, 32)->get_data_size(),
               escape_regex("the number of bits of"));
}

TEST(Tensor, Attributes) {
  auto t = Tensor::create("t", {1}, DataType::FLOAT, 32);
  EXPECT_FALSE(t->has_attr("a"));
  EXPECT_TRUE(t->get_attrs()->get_keys().empty());
  t->set_attr("a", 1);
  EXPECT_TRUE(t->has_attr("a"));
  t->set_attr<std::vector<int>>("v", {1, 2});
  EXPECT_EQ(t->get_attr<std::vector<int>>("v"), (std::vector<int>{1, 2}));
  // A null attribute set is accepted: has_attr still answers afterwards, and the earlier keys are
  // gone.
  t->set_attrs(nullptr);
  EXPECT_FALSE(t->has_attr("a"));
}

// Callers must ask has_attr first when a key may be absent, since get_attr aborts instead of
// returning a default.
TEST(TensorDeathTest, MissingAttributeIsFatal) {
  auto t = Tensor::create("t", {1}, DataType::FLOAT, 32);
  EXPECT_DEATH(t->get_attr("a"), escape_regex("Check failed: attrs_->has_attr(key) Attrs doesn't contain attribute a"));
}

TEST(Tensor, CloneCopiesEverythingButProducer) {
  auto g = tarq::Graph::create("g");
  tarq::Op* op = tarq_test::add_src(g.get(), "src", {2, 3});
  op->get_output_tensor()->set_attr("a", 1);
  auto copy = Tensor::clone(op->get_output_tensor());
  EXPECT_EQ(copy->get_name(), "src");
  EXPECT_EQ(copy->get_shape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(copy->get_data_type(), DataType(DataType::FLOAT, 32));
  EXPECT_EQ(copy->get_producer(), nullptr);
  EXPECT_EQ(copy->get_attr<int>("a"), 1);
  // Changing the source after the clone shows that the two do not share one attribute set.
  op->get_output_tensor()->set_attr("a", 2);
  EXPECT_EQ(copy->get_attr<int>("a"), 1);

  // A clone stays outside the graph even with a new name: looking up "x" finds nothing, and "src"
  // still leads to the original.
  auto renamed = Tensor::clone(op->get_output_tensor(), "x");
  EXPECT_EQ(renamed->get_name(), "x");
  EXPECT_EQ(op->get_output_tensor()->get_name(), "src");
  EXPECT_EQ(g->get_tensor("src"), op->get_output_tensor());
  EXPECT_EQ(g->get_tensor("x"), nullptr);
}

TEST(Tensor, RenameKeepsGraphIndex) {
  auto free = Tensor::create("a", {1}, DataType::FLOAT, 32);
  free->rename("b");
  EXPECT_EQ(free->get_name(), "b");

  auto g = tarq::Graph::create("g");
  tarq::Op* op = tarq_test::add_src(g.get(), "src");
  tarq::Tensor* out = op->get_output_tensor();
  // The name is already taken here, but by this very tensor, so the rename must not count as a
  // collision.
  out->rename("src");
  EXPECT_EQ(g->get_tensor("src"), out);
  // The graph finds tensors by name, so a rename has to drop the old key and enter the new one for
  // the same pointer. The producing op keeps its own name, so the two names may differ from then
  // on.
  out->rename("renamed");
  EXPECT_EQ(g->get_tensor("src"), nullptr);
  EXPECT_EQ(g->get_tensor("renamed"), out);
  EXPECT_EQ(op->get_name(), "src");
}

// Output tensor names must be unique within a graph, or a lookup by name would be ambiguous. The
// condition in the message lets a name be taken over when the op holding it is marked
// to_be_removed_.
TEST(TensorDeathTest, RenameOntoLiveTensorIsFatal) {
  auto g = tarq::Graph::create("g");
  tarq::Op* a = tarq_test::add_src(g.get(), "a");
  tarq_test::add_src(g.get(), "b");
  EXPECT_DEATH(a->get_output_tensor()->rename("b"),
               escape_regex("Check failed: existing_op_imp->to_be_removed_ tarq::Op{name = a, type = t_src}'s output "
                            "tensor can't be renamed to b, because this name is already used by tarq::Op{name = b, "
                            "type = t_src}'s output tensor."));
}

// The order is strict, as std::sort requires: a tensor is not less than itself. A prefix sorts
// first, giving a, ab, b.
TEST(Tensor, LexicographicalOrder) {
  auto a = Tensor::create("a", {1}, DataType::FLOAT, 32);
  auto ab = Tensor::create("ab", {1}, DataType::FLOAT, 32);
  auto b = Tensor::create("b", {1}, DataType::FLOAT, 32);
  EXPECT_TRUE(tarq::TensorLexicographicalOrder(a.get(), ab.get()));
  EXPECT_FALSE(tarq::TensorLexicographicalOrder(b.get(), ab.get()));
  EXPECT_FALSE(tarq::TensorLexicographicalOrder(a.get(), a.get()));
}

}  // namespace
