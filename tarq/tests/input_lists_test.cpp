// An op's input lists against the map they stand for: every getter, the edges of the
// graph and a file round trip give what a std::map of argument name to ops gives, through
// creation, set_input_ops, replace_input_op and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "graph_builder.h"

namespace {

using tarq::Graph;
using tarq::Op;

// Arguments declared out of name order, so that the definition's order and the lists'
// order differ: "z", "input", "b" (all REPEATED), then OPTIONAL "a".
const char* register_lists_type() {
  // Every case in the table calls this function, so the flag keeps the registration to one run per
  // process.
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace tarq;
    // "shape" and "data_type" have defaults because creating an op with nothing under "input"
    // requires both attributes. The test passes null attributes, so cases such as NoInputs depend
    // on these defaults being filled in.
    OpDef lists("t_lists");
    lists.add_input_arg(OpArgDef{"z", OpArgDef::REPEATED, DataType::FLOAT, ""})
        .add_input_arg(OpArgDef{"input", OpArgDef::REPEATED, DataType::FLOAT, ""})
        .add_input_arg(OpArgDef{"b", OpArgDef::REPEATED, DataType::FLOAT, ""})
        .add_input_arg(OpArgDef{"a", OpArgDef::OPTIONAL, DataType::FLOAT, ""})
        .add_attr(AttrDefBuilder<std::vector<int>>::build("shape", AttrDef::OPTIONAL, 0, "", std::vector<int>{1, 4}))
        .add_attr(AttrDefBuilder<std::string>::build("data_type", AttrDef::OPTIONAL, "", std::string("FLOAT32")))
        .set_shape_infer([](Op*) {});
    op_def_factory()->register_h(lists);
  });
  return "t_lists";
}

// The numbers in the case table index sources_ without a bounds check, so they must stay in 0 to
// kSources - 1.
constexpr int kSources = 6;
// Holds the arguments in name order, the order in which a std::map walks them. Checks loop over
// this list rather than over a case's map, so arguments that a case leaves out are checked too.
const std::vector<std::string> kArgs = {"a", "b", "input", "z"};

using IndexLists = std::map<std::string, std::vector<int>>;

// An empty `arg` is what marks a replacement, so a set step needs a non-empty name. The -1
// defaults are not valid indices and are not read by a set step.
struct Step {
  // set_input_ops(arg, ops) when `arg` is given, otherwise replace_input_op(from, to).
  std::string arg;
  std::vector<int> ops;
  int from = -1;
  int to = -1;
};

struct ListsCase {
  const char* name;
  IndexLists given;
  std::vector<Step> steps;
};

Step set(const std::string& arg, std::vector<int> ops) { return Step{arg, std::move(ops)}; }
Step replace(int from, int to) { return Step{"", {}, from, to}; }

const std::vector<ListsCase>& cases() {
  // ReplaceWithRepeatsAcrossArgs runs thus: replace(0, 3) gives b {3, 1, 3}, input {3}, z {2, 3};
  // replace(3, 3) and replace(5, 1) change nothing, as 5 is in no list; replace(1, 0) gives b {3,
  // 0, 3}.
  static const std::vector<ListsCase> table = {
      {"NoInputs", {}, {}},
      {"OneArgOneOp", {{"input", {0}}}, {}},
      {"NamesOutOfDefinitionOrder", {{"z", {0}}, {"b", {1}}, {"a", {2}}}, {}},
      {"EmptyListKept", {{"input", {}}, {"b", {0}}}, {}},
      {"RepeatsOfOneOp", {{"input", {0, 0, 1, 0}}}, {}},
      {"BeyondInlineRoom", {{"a", {0}}, {"b", {1, 2, 3}}, {"input", {4, 5, 0}}, {"z", {1, 1}}}, {}},
      {"SetGrowsAndShrinks",
       {{"b", {0}}, {"input", {1}}},
       {set("input", {1, 2, 3, 4, 5}), set("b", {}), set("input", {2}), set("b", {3, 3}),
        set("input", {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}), set("input", {})}},
      {"SetOnNewArgs", {{"input", {0}}}, {set("z", {1, 2}), set("a", {3}), set("b", {}), set("input", {4})}},
      {"SetFromNothing", {}, {set("input", {0}), set("a", {1})}},
      {"ReplaceWithRepeatsAcrossArgs",
       {{"b", {0, 1, 0}}, {"input", {0}}, {"z", {2, 0}}},
       {replace(0, 3), replace(3, 3), replace(5, 1), replace(1, 0)}},
      {"ReplaceInHeapForm",
       {{"a", {5}}, {"b", {0, 1, 2}}, {"input", {0, 3}}, {"z", {0}}},
       {replace(0, 4), set("b", {4}), replace(4, 2)}},
  };
  return table;
}

class InputListsTest : public ::testing::TestWithParam<ListsCase> {
 protected:
  void SetUp() override {
    // The name "s" plus the index is how the round-trip check recognises sources in the graph that
    // was read back, where pointers can't be compared.
    for (int i = 0; i < kSources; ++i) sources_.push_back(tarq_test::add_src(g_.get(), "s" + std::to_string(i)));
  }

  Graph::InputOps ops_of(const IndexLists& lists) const {
    Graph::InputOps out;
    for (const auto& [arg, indices] : lists) {
      // Indexing creates the entry before any op is added, so an argument with an empty list still
      // becomes a key. EmptyListKept and steps like set("b", {}) need this.
      auto& ops = out[arg];
      for (int index : indices) ops.push_back(sources_[index]);
    }
    return out;
  }

  // Everything the op tells of its inputs, and the graph of its edges, against `expected`.
  void expect_lists(const Op* op, const IndexLists& expected, const std::string& when) const {
    SCOPED_TRACE(when);
    const Graph::InputOps want = ops_of(expected);
    std::map<std::string, std::vector<const Op*>> want_const;
    for (const auto& [arg, ops] : want) want_const[arg].assign(ops.begin(), ops.end());
    // Whole maps are compared, so an argument given an empty list must appear as a key and one
    // never given must not.
    EXPECT_EQ(op->get_input_ops(), want_const);
    // The cast selects the non-const overload, which returns mutable op pointers and is a separate
    // getter to check.
    EXPECT_EQ(const_cast<Op*>(op)->get_input_ops(), want);
    std::vector<const tarq::Tensor*> all_tensors;
    int total = 0;
    // The flattened order is by argument name, not by definition. For NamesOutOfDefinitionOrder,
    // with z {0}, b {1} and a {2}, the tensors must come as s2, s1, s0.
    for (const auto& [arg, ops] : want) {
      for (const Op* input : ops) all_tensors.push_back(input->get_output_tensor());
      total += static_cast<int>(ops.size());
    }
    EXPECT_EQ(op->get_input_num(), total);
    EXPECT_EQ(op->get_input_tensors(), all_tensors);
    for (const std::string& arg : kArgs) {
      auto it = want.find(arg);
      const std::vector<Op*> ops = it == want.end() ? std::vector<Op*>{} : it->second;
      EXPECT_EQ(op->get_input_num(arg), static_cast<int>(ops.size())) << arg;
      EXPECT_EQ(const_cast<Op*>(op)->get_input_ops(arg), ops) << arg;
      std::vector<const tarq::Tensor*> tensors;
      for (size_t i = 0; i < ops.size(); ++i) {
        tensors.push_back(ops[i]->get_output_tensor());
        EXPECT_EQ(op->get_input_op(arg, static_cast<int>(i)), ops[i]) << arg << " " << i;
        EXPECT_EQ(op->get_input_tensor(arg, static_cast<int>(i)), ops[i]->get_output_tensor());
      }
      EXPECT_EQ(op->get_input_tensors(arg), tensors) << arg;
    }
    // A name that the definition lacks gives zero and an empty list here, not a fatal check.
    EXPECT_EQ(op->get_input_num("missing"), 0);
    EXPECT_TRUE(op->get_input_ops("missing").empty());
    expect_fanouts(expected);
  }

  // One edge per occurrence of a source in the lists.
  void expect_fanouts(const IndexLists& expected) const {
    // Walks all sources, not just those in the lists, so an edge left behind on a dropped source
    // shows up as a nonzero count. For {0, 0, 1, 0}, s0 must report 3 and s1 must report 1.
    for (int i = 0; i < kSources; ++i) {
      int uses = 0;
      for (const auto& [arg, indices] : expected) uses += static_cast<int>(std::count(indices.begin(), indices.end(), i));
      EXPECT_EQ(sources_[i]->get_fanout_num(), uses) << "s" << i;
    }
  }

  std::unique_ptr<Graph> g_ = Graph::create("g");
  // Non-owning: the graph owns these ops, so the pointers are good only while g_ lives.
  std::vector<Op*> sources_;
};

TEST_P(InputListsTest, ActsAsTheMap) {
  const ListsCase& c = GetParam();
  Op* op = g_->add_op("c", register_lists_type(), nullptr, ops_of(c.given));
  // `expected` is the model: each step is applied to the op and to this map, and the two are
  // compared after every step, so a failure points to the first step that diverged.
  IndexLists expected = c.given;
  expect_lists(op, expected, "created");

  for (size_t s = 0; s < c.steps.size(); ++s) {
    const Step& step = c.steps[s];
    if (!step.arg.empty()) {
      // The one-entry map always holds step.arg, even for an empty list, so at() can't throw.
      op->set_input_ops(step.arg, ops_of({{step.arg, step.ops}}).at(step.arg));
      expected[step.arg] = step.ops;
    } else {
      op->replace_input_op(sources_[step.from], sources_[step.to]);
      for (auto& [arg, indices] : expected) std::replace(indices.begin(), indices.end(), step.from, step.to);
    }
    expect_lists(op, expected, "after step " + std::to_string(s));
  }

  // The file lists every argument of the definition; the read op holds the same ops by name.
  std::string bytes;
  g_->serialize_to_string(&bytes);
  const std::unique_ptr<Graph> read = Graph::deserialize_from_string(bytes);
  const Op* read_op = read->get_op("c");
  ASSERT_NE(read_op, nullptr);
  // Compared one argument at a time because the read op may hold empty lists for arguments that
  // `expected` lacks. Here an absent argument and an empty one both count as no names.
  for (const std::string& arg : kArgs) {
    std::vector<std::string> names;
    auto it = expected.find(arg);
    if (it != expected.end()) {
      for (int index : it->second) names.push_back("s" + std::to_string(index));
    }
    std::vector<std::string> read_names;
    for (const Op* input : read_op->get_input_ops(arg)) read_names.push_back(input->get_name());
    EXPECT_EQ(read_names, names) << arg;
  }

  // Removing the consumer releases one edge per occurrence.
  g_->remove_op(op);
  // The owning pointer that remove_op returned was dropped, so `op` is dangling by now and only
  // the sources may be examined. An empty map expects zero edges on each.
  expect_fanouts({});
}

// The case's name becomes part of the test's name, so names in the table must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, InputListsTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ListsCase>& info) { return info.param.name; });

}  // namespace
