// The graph file format: the schema, the encoding of attribute values, graph round trips
// through files, strings and memory, and files from outside that are malformed or damaged.
#include <fcntl.h>
#include <malloc.h>
#include <glog/logging.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <boost/config.hpp>
#include <boost/graph/exception.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph_builder.h"
#include "tarq/attrs/attr_def.h"
#include "tarq/graph/graph.h"
#include "tarq/op/built_in_ops.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/serial/convert.h"
#include "tarq/serial/decode.h"
#include "tarq/serial/serialize_v2.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;
using tarq::Graph;
using tarq::Op;
using tarq::Subgraph;
using tarq_test::escape_regex;
using VecInt = std::vector<int>;
using Bytes = std::vector<char>;
namespace v2 = tarq::v2;
namespace fs = std::filesystem;

// Gives two uppercase digits per byte with one space between bytes and none at the ends, so the
// bytes 0x0A 0x07 become "0A 07" and an empty string stays empty. The golden byte strings below
// are written in this form.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned loop variable matters: where char is signed, a byte such as 0xE0 would be
  // negative and c >> 4 would index in front of the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes ints so that values above 0x7F and zero can stand in a braced list. Each is cut to one
// byte, and a zero byte is kept because the string grows by single characters instead of being
// read up to a terminator.
std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// A scratch folder per test, removed afterwards. Death-test children run the test body
// again and find the folder of their parent through the environment.
class TempDir {
 public:
  TempDir() {
    // A set variable means that an owner exists, either in the parent process or as another
    // TempDir alive in this one. The object then only borrows the folder: owner_ stays false and
    // its destructor leaves the folder alone.
    if (const char* inherited = std::getenv(kVariable)) {
      path_ = inherited;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "tarq_serial_XXXXXX").string();
    // mkdtemp creates the folder and writes its name over the six X characters in place, which is
    // why pattern is a non-const string passed through data(). The path is exported only after
    // that, for children to inherit.
    path_ = ::mkdtemp(pattern.data());
    owner_ = true;
    ::setenv(kVariable, path_.c_str(), 1);
  }
  // Only the owner acts here. It clears the variable, so that the next TempDir of this process
  // makes a folder of its own, and then deletes the tree. A death-test child that gets this far
  // returns at once and leaves the files its parent still compares.
  ~TempDir() {
    if (!owner_) return;
    ::unsetenv(kVariable);
    // With an error code remove_all reports file errors through the code instead of throwing, and
    // an exception leaving a destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Only joins the path and creates nothing, so it also serves for files that must be missing. An
  // empty name gives the path of the folder itself with a trailing separator.
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
  // Sorted because a directory iterator has no fixed order. Tests compare the whole list, so a
  // temporary file left beside the target shows up as an extra name.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  static constexpr const char* kVariable = "TARQ_SERIAL_TEST_DIR";
  std::string path_;
  // True only in the object that made the folder. It decides who unsets the variable and deletes
  // the files.
  bool owner_ = false;
};

// A file that cannot be opened gives an empty string and no error, because the iterators of a
// failed stream end at once. Compare against non-empty content when the file has to exist.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_file(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, closed at the end of this statement, so the bytes can be read back
  // as soon as the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

serial_v2::AttrValue encode(const std::any& value) { return v2::convert_t<std::any, serial_v2::AttrValue>::fun(value); }
// A message in which no member is set stops the process instead of giving an empty std::any, as
// UnsupportedTypesAndEmptyValues checks.
std::any decode(const serial_v2::AttrValue& msg) { return v2::convert_t<serial_v2::AttrValue, std::any>::fun(msg); }

// ---- one value of every storable type ----

struct Row {
  // Serves as the attribute key wherever set_every_value_type stores the rows, and as the trace
  // label in the tests, so it must be unique in the table.
  std::string name;
  std::any value;
  // The field number of the AttrValue member that must hold the value, as value_case() reports it.
  // The rows run from 4 for "bool" to 32 for "map_string_vec" without a gap, the same 29 numbers
  // that the schema test expects.
  int oneof_case;
};

// One row per member of the AttrValue oneof. Several values sit where an encoding could go wrong:
// negative integers, 4000000000 above the int32 maximum, 2^63 above the int64 maximum, zero bytes,
// empty lists and an empty map key. A further storable type needs a row here and a larger member
// count in MessagesFieldsAndEnums.
std::vector<Row> every_value_type() {
  using S = std::string;
  // std::any keeps the exact type it was given, so the types are spelled out: "text"s is stored as
  // a std::string where a plain literal would be a const char*, and std::int64_t{...} does not
  // depend on what long means on the platform.
  return {
      {"bool", true, 4},
      {"int32", std::int32_t{-7}, 5},
      {"uint32", std::uint32_t{4000000000u}, 6},
      {"int64", std::int64_t{-(std::int64_t{1} << 40)}, 7},
      {"uint64", std::uint64_t{1} << 63, 8},
      {"float", 1.5f, 9},
      {"double", -2.25, 10},
      {"string", "text"s, 11},
      {"bytes", Bytes{'\0', '\xff', 'a'}, 12},
      {"bool_vec", std::vector<bool>{true, false, true}, 13},
      {"int32_vec", std::vector<std::int32_t>{1, -1, 0}, 14},
      {"uint32_vec", std::vector<std::uint32_t>{0, 4294967295u}, 15},
      {"int64_vec", std::vector<std::int64_t>{-1, std::int64_t{1} << 50}, 16},
      {"uint64_vec", std::vector<std::uint64_t>{7}, 17},
      {"float_vec", std::vector<float>{}, 18},
      {"double_vec", std::vector<double>{0.5, -0.0}, 19},
      {"string_vec", std::vector<S>{"b", "", "a"}, 20},
      {"bytes_vec", std::vector<Bytes>{{'x'}, {}}, 21},
      {"map_int32", std::map<S, std::int32_t>{{"b", 2}, {"a", -1}}, 22},
      {"map_uint32", std::map<S, std::uint32_t>{{"k", 9u}}, 23},
      {"map_int64", std::map<S, std::int64_t>{{"k", -9}}, 24},
      {"map_uint64", std::map<S, std::uint64_t>{{"", 1}}, 25},
      {"map_string", std::map<S, S>{{"b", "2"}, {"a", ""}}, 26},
      {"map_bytes", std::map<S, Bytes>{{"k", {'\0', '\1'}}}, 27},
      {"map_int32_vec", std::map<S, std::vector<std::int32_t>>{{"k", {1, 2}}, {"e", {}}}, 28},
      {"map_uint32_vec", std::map<S, std::vector<std::uint32_t>>{{"k", {3}}}, 29},
      {"map_int64_vec", std::map<S, std::vector<std::int64_t>>{{"k", {-4}}}, 30},
      {"map_uint64_vec", std::map<S, std::vector<std::uint64_t>>{{"k", {5}}}, 31},
      {"map_string_vec", std::map<S, std::vector<S>>{{"b", {"x", "y"}}, {"a", {}}}, 32},
  };
}

// Equal type and value; byte lists have no comparator in Attrs::cmp.
bool same_value(const std::any& a, const std::any& b) {
  // The types are compared first because std::any_cast throws when the held type is another one.
  // An int32 1 and an int64 1 therefore count as different, which is what a round trip has to
  // notice.
  if (a.type() != b.type()) return false;
  const int cmp = tarq::Attrs::cmp(a, b);
  // A result of zero or more is taken as a verdict, with 1 for equal. A negative result means that
  // cmp offers no comparison for the type, and the byte containers are then compared below.
  if (cmp >= 0) return cmp == 1;
  if (a.type() == typeid(Bytes)) return std::any_cast<Bytes>(a) == std::any_cast<Bytes>(b);
  if (a.type() == typeid(std::vector<Bytes>)) {
    return std::any_cast<std::vector<Bytes>>(a) == std::any_cast<std::vector<Bytes>>(b);
  }
  using MapBytes = std::map<std::string, Bytes>;
  if (a.type() == typeid(MapBytes)) return std::any_cast<MapBytes>(a) == std::any_cast<MapBytes>(b);
  // A type that reaches this point is known to neither cmp nor this function. The recorded failure
  // keeps a newly added value type from going through the round trips without a real comparison.
  ADD_FAILURE() << "no comparison for " << tarq::type_name_of(a.type());
  return false;
}

// Graphs, ops, tensors and subgraphs each have their own set_attr, so the caller passes a small
// setter. Each holder filled this way carries the same 29 keys.
void set_every_value_type(const std::function<void(const std::string&, const std::any&)>& set) {
  for (const Row& row : every_value_type()) set(row.name, row.value);
}

// ---- graph comparison ----

void expect_same_attrs(const tarq::Attrs& a, const tarq::Attrs& b, const std::string& where) {
  auto keys_a = a.get_keys();
  auto keys_b = b.get_keys();
  std::sort(keys_a.begin(), keys_a.end());
  std::sort(keys_b.begin(), keys_b.end());
  EXPECT_EQ(keys_a, keys_b) << where;
  // Unequal key lists are already recorded as a failure. The early return keeps the loop from
  // asking b for a key that it may not hold.
  if (keys_a != keys_b) return;
  for (const auto& key : keys_a) EXPECT_TRUE(same_value(a.get_attr(key), b.get_attr(key))) << where << " " << key;
}

// Children matched by name, which the graphs of these tests keep unique.
void expect_same_subgraph(const Subgraph* a, const Subgraph* b) {
  // The traces nest with the recursion, so a failure deep in the tree is printed with the names of
  // its parents up to the root.
  SCOPED_TRACE("subgraph " + a->get_name());
  EXPECT_EQ(a->get_name(), b->get_name());
  // The two trees hold Op objects of different graphs, so their pointers can never match and the
  // ops are compared by name.
  EXPECT_EQ(tarq_test::name_set(a->get_ops()), tarq_test::name_set(b->get_ops()));
  expect_same_attrs(*a->get_attrs(), *b->get_attrs(), "subgraph attributes");
  ASSERT_EQ(a->get_children_num(), b->get_children_num());
  std::map<std::string, const Subgraph*> children_b;
  for (const Subgraph* child : b->get_children()) children_b[child->get_name()] = child;
  for (const Subgraph* child : a->get_children()) {
    // operator[] below would insert a null pointer for a missing name and the recursion would then
    // dereference it. The assertion leaves this call first, while the callers go on with their own
    // checks.
    ASSERT_EQ(children_b.count(child->get_name()), 1u) << child->get_name();
    expect_same_subgraph(child, children_b[child->get_name()]);
  }
}

void expect_same_graph(const Graph& a, const Graph& b) {
  EXPECT_EQ(a.get_name(), b.get_name());
  // With equal op counts and unique names, finding each op of a in b also proves that b holds no
  // extra op. That is why the loop runs over one graph only.
  ASSERT_EQ(a.get_op_num(), b.get_op_num());
  expect_same_attrs(*a.get_attrs(), *b.get_attrs(), "graph attributes");
  for (const Op* op : a.get_ops()) {
    SCOPED_TRACE("op " + op->get_name());
    const Op* other = b.get_op(op->get_name());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(op->get_type(), other->get_type());
    expect_same_attrs(*op->get_attrs(), *other->get_attrs(), "op attributes");
    // Inputs are compared as op names per argument, in their given order. An entry is made only
    // when an op is pushed, so an argument listed with no ops equals one that is not listed at
    // all.
    std::map<std::string, std::vector<std::string>> inputs_a, inputs_b;
    for (const auto& [arg, ops] : op->get_input_ops()) {
      for (const Op* in : ops) inputs_a[arg].push_back(in->get_name());
    }
    for (const auto& [arg, ops] : other->get_input_ops()) {
      for (const Op* in : ops) inputs_b[arg].push_back(in->get_name());
    }
    EXPECT_EQ(inputs_a, inputs_b);
    const tarq::Tensor* ta = op->get_output_tensor();
    const tarq::Tensor* tb = other->get_output_tensor();
    EXPECT_EQ(ta->get_name(), tb->get_name());
    EXPECT_EQ(ta->get_shape(), tb->get_shape());
    EXPECT_EQ(ta->get_data_type(), tb->get_data_type());
    expect_same_attrs(*ta->get_attrs(), *tb->get_attrs(), "tensor attributes");
  }
  expect_same_subgraph(a.get_root_subgraph(), b.get_root_subgraph());
}

// A graph with every value type on the graph, an op, a tensor and a subgraph, a tensor
// with an unknown dimension, and the subgraph tree
//   root { outer { s }  inner { left { u1 }  right { u2 m } } }
std::unique_ptr<Graph> sample_graph() {
  auto g = Graph::create("sample");
  Op* s = tarq_test::add_src(g.get(), "s", {1, 3, 224});
  // The tensor is replaced after the op was built, because the shape function computes a full
  // shape. This is how the -1 dimension gets into the file.
  s->replace_output_tensor(tarq::Tensor::create("s", {1, -1, 224}, tarq::DataType::FLOAT, 32));
  Op* u1 = tarq_test::add_unary(g.get(), "u1", s);
  Op* u2 = tarq_test::add_unary(g.get(), "u2", u1);
  auto mode = tarq::Attrs::create();
  mode->set_attr("mode", "m"s);
  // The argument "a" of t_multi is left out on purpose, so the sample also carries an argument
  // without inputs, and "b" carries two.
  Op* m = g->add_op("m", "t_multi", std::move(mode), {{"b", {u1, u2}}, {"input", {s}}});
  set_every_value_type([&](const std::string& k, const std::any& v) { g->set_attr(k, v); });
  set_every_value_type([&](const std::string& k, const std::any& v) { u1->set_attr(k, v); });
  set_every_value_type([&](const std::string& k, const std::any& v) { u2->get_output_tensor()->set_attr(k, v); });

  Subgraph* root = g->get_root_subgraph();
  root->set_attr("level", 0);
  // The root starts as a leaf that holds the ops directly. After create_children, find_op gives
  // the child that holds an op, and merge_children takes a set of such children and returns the
  // merged one. The same two steps are repeated for inner below.
  root->create_children();
  Subgraph* outer = root->merge_children({root->find_op(s)});
  outer->set_name("outer");
  Subgraph* inner = root->merge_children({root->find_op(u1), root->find_op(u2), root->find_op(m)});
  inner->set_name("inner");
  set_every_value_type([&](const std::string& k, const std::any& v) { inner->set_attr(k, v); });
  inner->create_children();
  inner->merge_children({inner->find_op(u1)})->set_name("left");
  Subgraph* right = inner->merge_children({inner->find_op(u2), inner->find_op(m)});
  right->set_name("right");
  right->set_attr("tag", "r"s);
  return g;
}

// ---- schema ----

TEST(GraphFileSchema, MessagesFieldsAndEnums) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("graph_proto_v2.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "serial_v2");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->message_type_count(), 31);
  int all = 0;
  // A std::function instead of auto, because the lambda calls itself for the nested types and
  // needs a name with a declared type to do so.
  std::function<void(const google::protobuf::Descriptor*)> count = [&](const google::protobuf::Descriptor* d) {
    ++all;
    for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) count(file->message_type(i));
  // The 31 top-level messages plus 16 generated map entries: a ValueEntry in each of the 12 map
  // wrappers, and one entry type each for graph_attr, op_attr, tensor_attr and subg_attr.
  EXPECT_EQ(all, 47);

  using FD = google::protobuf::FieldDescriptor;
  // One expected field of the schema. The number and the type fix the bytes of a file, so changing
  // either makes existing files unreadable or misread.
  struct Field {
    const char* message;
    const char* name;
    int number;
    FD::Type type;
    bool repeated;
  };
  const Field fields[] = {
      {"Graph", "graph_name", 1, FD::TYPE_STRING, false},     {"Graph", "op_node", 5, FD::TYPE_MESSAGE, true},
      {"Graph", "subg_root", 10, FD::TYPE_MESSAGE, false},    {"Graph", "graph_attr", 11, FD::TYPE_MESSAGE, true},
      {"Graph", "op_defs", 101, FD::TYPE_MESSAGE, true},      {"OPNode", "op_name", 1, FD::TYPE_STRING, false},
      {"OPNode", "op_type", 2, FD::TYPE_STRING, false},       {"OPNode", "op_attr", 3, FD::TYPE_MESSAGE, true},
      {"OPNode", "args", 4, FD::TYPE_MESSAGE, true},          {"OPNode", "output_tensor", 5, FD::TYPE_MESSAGE, false},
      {"OpArg", "arg_name", 1, FD::TYPE_STRING, false},       {"OpArg", "arg_ops", 2, FD::TYPE_STRING, true},
      {"Tensor", "tensor_name", 1, FD::TYPE_STRING, false},   {"Tensor", "tensor_dim", 2, FD::TYPE_UINT32, true},
      {"Tensor", "data_type", 5, FD::TYPE_INT32, false},      {"Tensor", "tensor_bit_width", 6, FD::TYPE_INT32, false},
      {"Tensor", "tensor_attr", 10, FD::TYPE_MESSAGE, true},  {"SubGraph", "subgraph_name", 1, FD::TYPE_STRING, false},
      {"SubGraph", "op_name", 3, FD::TYPE_STRING, true},      {"SubGraph", "subg_attr", 5, FD::TYPE_MESSAGE, true},
      {"SubGraph", "subg_child", 10, FD::TYPE_MESSAGE, true}, {"OpDef", "name", 1, FD::TYPE_STRING, false},
      {"OpDef", "input_args", 2, FD::TYPE_MESSAGE, true},     {"OpDef", "attrs", 3, FD::TYPE_MESSAGE, true},
      {"OpDef", "annotation", 4, FD::TYPE_STRING, false},     {"AttrDef", "name", 1, FD::TYPE_STRING, false},
      {"AttrDef", "occur_type", 3, FD::TYPE_ENUM, false},     {"AttrDef", "default_value", 4, FD::TYPE_MESSAGE, false},
      {"AttrDef", "list_length", 6, FD::TYPE_INT32, false},   {"AttrDef", "annotation", 7, FD::TYPE_STRING, false},
      {"OpArgDef", "name", 1, FD::TYPE_STRING, false},        {"OpArgDef", "occur_type", 2, FD::TYPE_ENUM, false},
      {"OpArgDef", "data_type", 3, FD::TYPE_INT32, false},    {"OpArgDef", "annotation", 4, FD::TYPE_STRING, false},
      {"Bytes", "value", 1, FD::TYPE_BYTES, false},           {"BoolVec", "value", 1, FD::TYPE_BOOL, true},
      {"Int32Vec", "value", 1, FD::TYPE_INT32, true},         {"Uint32Vec", "value", 1, FD::TYPE_UINT32, true},
      {"Int64Vec", "value", 1, FD::TYPE_INT64, true},         {"Uint64Vec", "value", 1, FD::TYPE_UINT64, true},
      {"FloatVec", "value", 1, FD::TYPE_FLOAT, true},         {"DoubleVec", "value", 1, FD::TYPE_DOUBLE, true},
      {"StringVec", "value", 1, FD::TYPE_STRING, true},       {"BytesVec", "value", 1, FD::TYPE_MESSAGE, true},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(std::string(f.message) + "." + f.name);
    const auto* message = file->FindMessageTypeByName(f.message);
    ASSERT_NE(message, nullptr);
    const FD* field = message->FindFieldByName(f.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), f.number);
    EXPECT_EQ(field->type(), f.type);
    EXPECT_EQ(field->is_repeated(), f.repeated);
    // Only numeric and bool lists can be packed, so the question is not asked of repeated strings
    // and messages. Packing changes the bytes: one tag for the whole list instead of one for each
    // element.
    if (f.repeated && field->is_packable()) {
      EXPECT_TRUE(field->is_packed());
    }
  }
  // The table names five fields of Graph, so a count of five shows that none exists beside them.
  // For the other messages the table proves presence only.
  EXPECT_EQ(file->FindMessageTypeByName("Graph")->field_count(), 5);
  EXPECT_EQ(file->FindMessageTypeByName("Graph")->FindFieldByName("graph_attr")->message_type()->name(),
            "GraphAttrEntry");

  // The 12 map wrappers, each with one map field "value" whose entry is ValueEntry.
  const std::pair<const char*, FD::Type> maps[] = {
      {"MapString2Int32", FD::TYPE_INT32},        {"MapString2Uint32", FD::TYPE_UINT32},
      {"MapString2Int64", FD::TYPE_INT64},        {"MapString2Uint64", FD::TYPE_UINT64},
      {"MapString2Bytes", FD::TYPE_MESSAGE},      {"MapString2String", FD::TYPE_STRING},
      {"MapString2Int32Vec", FD::TYPE_MESSAGE},   {"MapString2Uint32Vec", FD::TYPE_MESSAGE},
      {"MapString2Int64Vec", FD::TYPE_MESSAGE},   {"MapString2Uint64Vec", FD::TYPE_MESSAGE},
      {"MapString2BytesVec", FD::TYPE_MESSAGE},   {"MapString2StringVec", FD::TYPE_MESSAGE},
  };
  for (const auto& [name, type] : maps) {
    const FD* value = file->FindMessageTypeByName(name)->FindFieldByName("value");
    ASSERT_TRUE(value && value->is_map()) << name;
    EXPECT_EQ(value->number(), 1);
    EXPECT_EQ(value->message_type()->name(), "ValueEntry");
    // Protobuf builds a map as a repeated entry message whose field 1 is the key and whose field 2
    // is the value, so number 2 tells the value type of the wrapper.
    EXPECT_EQ(value->message_type()->FindFieldByNumber(2)->type(), type) << name;
  }

  const auto* attr_value = file->FindMessageTypeByName("AttrValue");
  ASSERT_EQ(attr_value->oneof_decl_count(), 1);
  const auto* oneof = attr_value->oneof_decl(0);
  EXPECT_EQ(oneof->name(), "value");
  ASSERT_EQ(oneof->field_count(), 29);
  EXPECT_EQ(attr_value->field_count(), 29);
  // The members take the numbers 4 to 32 in declaration order: i = 0 is field 4 and i = 28 is
  // field 32. These are the numbers listed as oneof_case in every_value_type.
  for (int i = 0; i < 29; ++i) EXPECT_EQ(oneof->field(i)->number(), 4 + i);
  // Both members are message fields, so their FieldDescriptor type alone would not show that the
  // two numbers were exchanged. The names of the message types do.
  EXPECT_EQ(attr_value->FindFieldByNumber(26)->message_type()->name(), "MapString2String");
  EXPECT_EQ(attr_value->FindFieldByNumber(27)->message_type()->name(), "MapString2Bytes");

  const auto* attr_occur = file->FindMessageTypeByName("AttrDef")->FindEnumTypeByName("OccurType");
  ASSERT_EQ(attr_occur->value_count(), 2);
  EXPECT_EQ(attr_occur->FindValueByName("OPTIONAL")->number(), 1);
  const auto* arg_occur = file->FindMessageTypeByName("OpArgDef")->FindEnumTypeByName("OccurType");
  ASSERT_EQ(arg_occur->value_count(), 4);
  EXPECT_EQ(arg_occur->FindValueByName("REQUIRED_AND_REPEATED")->number(), 3);
}

TEST(GraphFileSchema, GoldenBytes) {
  serial_v2::Graph graph;
  // Proto3 writes no field that is at its default, so a message with nothing set has no bytes at
  // all.
  EXPECT_EQ(graph.SerializeAsString(), "");
  (*graph.mutable_graph_attr())["a"].set_int32_value(1);
  // Reading the bytes: 5A is field 11 with wire type 2 (11 * 8 + 2 = 90), then 7 bytes of entry.
  // In it 0A 01 61 is the key "a" and 12 02 opens a value of two bytes, where 28 01 is field 5,
  // the int32 member, holding 1.
  EXPECT_EQ(hex(graph.SerializeAsString()), "5A 07 0A 01 61 12 02 28 01");

  auto tensor = tarq::Tensor::create("", {1, 224}, tarq::DataType::FLOAT, 32);
  // 12 03 opens the packed dimensions, three bytes long: 01 and then E0 01 for 224. 28 04 is the
  // data type kind 4 and 30 20 the bit width 32. The empty name is at its default and leaves no
  // bytes.
  EXPECT_EQ(hex(v2::convert_t<std::unique_ptr<tarq::Tensor>, serial_v2::Tensor>::fun(tensor).SerializeAsString()),
            "12 03 01 E0 01 28 04 30 20");
  auto unknown = tarq::Tensor::create("t", {-1}, tarq::DataType::INT, 8);
  // The dimension field is unsigned, so -1 travels as 4294967295 in five bytes, FF FF FF FF 0F. No
  // 28 tag follows, because the kind INT is 0 and zero is not written; 30 08 is the width 8.
  EXPECT_EQ(hex(v2::convert_t<std::unique_ptr<tarq::Tensor>, serial_v2::Tensor>::fun(unknown).SerializeAsString()),
            "0A 01 74 12 05 FF FF FF FF 0F 30 08");

  // A set member is written even at its default.
  const std::pair<std::any, std::string> defaults[] = {
      {false, "20 00"}, {std::int32_t{0}, "28 00"}, {""s, "5A 00"}, {std::vector<float>{}, "92 01 00"}};
  for (const auto& [value, bytes] : defaults) {
    // Members of a oneof have presence, so false still gives 20 00; without it a reader could not
    // tell false from an attribute without a value. The empty float list shows a two-byte tag:
    // field 18 with wire type 2 is 146, written 92 01.
    EXPECT_EQ(hex(encode(value).SerializeAsString()), bytes);
  }
  EXPECT_EQ(serial_v2::AttrValue().SerializeAsString(), "");

  // An AttrDef that is REQUIRED carries no occur_type field.
  serial_v2::AttrDef def;
  def.set_name("x");
  EXPECT_EQ(hex(def.SerializeAsString()), "0A 01 78");
}

TEST(GraphFileSchema, UnpackedDimensionsAndUnknownFieldsAreAccepted) {
  // tensor_dim 1, 224 written one tag per element, then an unknown field 3 (varint 5).
  const std::string bytes = raw({0x10, 0x01, 0x10, 0xE0, 0x01, 0x18, 0x05, 0x28, 0x04, 0x30, 0x20});
  serial_v2::Tensor msg;
  // The tag 0x10 is field 2 as a plain varint, against 0x12 for the packed run. Protobuf parsers
  // take both forms for a packable field and step over the unknown field 3.
  ASSERT_TRUE(msg.ParseFromString(bytes));
  auto tensor = v2::convert_t<serial_v2::Tensor, std::unique_ptr<tarq::Tensor>>::fun(msg);
  EXPECT_EQ(tensor->get_shape(), (VecInt{1, 224}));
  EXPECT_EQ(tensor->get_data_type(), tarq::DataType(tarq::DataType::FLOAT, 32));
}

// ---- attribute values ----

TEST(AttributeEncoding, EveryValueTypeRoundTrips) {
  for (const Row& row : every_value_type()) {
    SCOPED_TRACE(row.name);
    const serial_v2::AttrValue msg = encode(row.value);
    EXPECT_EQ(static_cast<int>(msg.value_case()), row.oneof_case);
    serial_v2::AttrValue parsed;
    // Goes through real bytes instead of decoding msg directly, so that presence, packing and sign
    // handling are part of the check.
    ASSERT_TRUE(parsed.ParseFromString(msg.SerializeAsString()));
    EXPECT_TRUE(same_value(decode(parsed), row.value));
  }
}

TEST(AttributeEncoding, NamesBeginningWithTwoUnderscoresStayInMemory) {
  auto attrs = tarq::Attrs::create();
  for (const char* name : {"__", "__x", "_", "_a", "a__"}) attrs->set_attr(name, 1);
  const v2::AttrValueMap map = v2::convert_t<std::unique_ptr<tarq::Attrs>, v2::AttrValueMap>::fun(attrs);
  std::set<std::string> names;
  for (const auto& entry : map) names.insert(entry.first);
  // Only names that begin with two underscores are dropped, "__" itself among them. A single
  // leading underscore or underscores at the end do not count.
  EXPECT_EQ(names, (std::set<std::string>{"_", "_a", "a__"}));

  auto g = Graph::create("g");
  Op* op = tarq_test::add_src(g.get(), "s");
  op->set_attr("__hidden", 1);
  auto sizes = op->compute_op_attribute_size();
  EXPECT_EQ(sizes.count("__hidden"), 0u);
  // "shape" {1, 4}: the member tag, a length, and an Int32Vec of 4 bytes (tag, length, 1, 4).
  EXPECT_EQ(sizes.at("shape"), 6u);
  // One byte of tag and one of length come before the text, so "FLOAT32" with its 7 characters
  // takes 9 bytes.
  EXPECT_EQ(sizes.at("data_type"), 2u + std::string("FLOAT32").size());
}

TEST(AttributeEncoding, AttributeSizeMaps) {
  auto g = Graph::create("g");
  EXPECT_TRUE(g->compute_graph_attribute_size().empty());
  EXPECT_TRUE(g->get_root_subgraph()->compute_subgraph_attribute_size().empty());
  set_every_value_type([&](const std::string& k, const std::any& v) { g->set_attr(k, v); });
  g->set_attr("__skip", 1);
  g->get_root_subgraph()->set_attr("flag", false);
  const auto sizes = g->compute_graph_attribute_size();
  // The equal count also shows that "__skip" was left out, since it was set on top of the rows.
  EXPECT_EQ(sizes.size(), every_value_type().size());
  for (const Row& row : every_value_type()) {
    // The size is that of the AttrValue message alone. The key and the framing of the map entry
    // are not counted, so the sum of these numbers is less than the space the attributes take in a
    // file.
    EXPECT_EQ(sizes.at(row.name), encode(row.value).ByteSizeLong())
        << row.name;
  }
  EXPECT_EQ(sizes.at("int32"), 11u);  // tag and a ten-byte varint of -7
  EXPECT_EQ(g->get_root_subgraph()->compute_subgraph_attribute_size(), (std::map<std::string, size_t>{{"flag", 2}}));
  EXPECT_EQ(v2::Serialize().compute_graph_attribute_size(g.get()), sizes);
}

TEST(AttributeEncodingDeathTest, UnsupportedTypesAndEmptyValues) {
  const std::string prefix = "not supported type for attr.type_id: ";
  const std::pair<std::any, std::string> unsupported[] = {
      {std::int8_t{1}, typeid(std::int8_t).name()},
      {std::uint8_t{1}, typeid(std::uint8_t).name()},
      {std::int16_t{1}, typeid(std::int16_t).name()},
      {std::uint16_t{1}, typeid(std::uint16_t).name()},
      {std::any(), typeid(void).name()},
      {std::map<std::string, std::vector<Bytes>>{}, ""},
  };
  // The last entry has an empty type name, so for it only the common prefix of the message is
  // checked. EXPECT_DEATH runs the statement in a child process, and escape_regex makes the
  // expected text match literally.
  for (const auto& [value, type_name] : unsupported) {
    EXPECT_DEATH(encode(value), escape_regex(prefix + type_name));
  }
  EXPECT_DEATH(decode(serial_v2::AttrValue()), " AttrValue=\n");
  // Every write carries every registered definition, so the graph's own content decides.
  auto g = Graph::create("g");
  tarq_test::add_src(g.get(), "s")->set_attr("narrow", std::int16_t{1});
  std::string out;
  EXPECT_DEATH(g->serialize_to_string(&out), escape_regex(prefix));
}

// ---- op definitions ----

TEST(OpDefinitionConversion, DefinitionsTravelWithoutFunctionsOrValueTypes) {
  tarq_test::register_test_types();
  const tarq::OpDef* unary = tarq::op_def_factory()->create("t_unary");
  const serial_v2::OpDef msg = v2::convert_t<tarq::OpDef, serial_v2::OpDef>::fun(*unary);
  ASSERT_EQ(msg.input_args_size(), 1);
  EXPECT_EQ(msg.input_args(0).data_type(), static_cast<int>(tarq::DataType::FLOAT));
  ASSERT_EQ(msg.attrs_size(), 1);
  // OPTIONAL is the nonzero value of the enumeration, so it has to be set by the converter;
  // REQUIRED would be what an untouched field gives.
  EXPECT_EQ(msg.attrs(0).occur_type(), serial_v2::AttrDef::OPTIONAL);
  EXPECT_EQ(msg.attrs(0).default_value().float_value(), 0.5f);

  const tarq::OpDef back = v2::convert_t<serial_v2::OpDef, tarq::OpDef>::fun(msg);
  EXPECT_EQ(back.name(), "t_unary");
  EXPECT_FALSE(back.shape_infer());
  EXPECT_TRUE(back.constraints().empty());
  ASSERT_EQ(back.attrs().size(), 1u);
  // The file has no field for the value type of an attribute. A definition read back therefore
  // says bool even though its default here is a float, and only default_value still tells the real
  // type.
  EXPECT_EQ(back.attrs()[0].data_type, typeid(bool));
  EXPECT_EQ(std::any_cast<float>(back.attrs()[0].default_value), 0.5f);
  EXPECT_EQ(back.attrs()[0].occur_type, tarq::AttrDef::OPTIONAL);
  ASSERT_EQ(back.input_args().size(), 1u);
  EXPECT_EQ(back.input_args()[0].occur_type, tarq::OpArgDef::REQUIRED);

  // Occurrence kinds outside the listed values pass through as numbers.
  serial_v2::OpArgDef odd;
  // Proto3 enumerations are open, so the message keeps a number outside the list. The bare
  // converter passes 9 on, while a whole graph with such an occurrence is refused, as
  // MalformedParts shows.
  odd.set_occur_type(static_cast<serial_v2::OpArgDef::OccurType>(9));
  EXPECT_EQ(static_cast<int>(v2::convert_t<serial_v2::OpArgDef, tarq::OpArgDef>::fun(odd).occur_type), 9);
}

// ---- round trips ----

TEST(GraphRoundTrip, FileStringAndMemory) {
  auto g = sample_graph();
  TempDir dir;
  v2::Serialize serialize;

  std::string bytes;
  g->serialize_to_string(&bytes);
  // The computed size has to equal the written size exactly, because callers size the buffer for
  // serialize_to_memory by it.
  EXPECT_EQ(g->compute_model_size(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(serialize.compute_model_size(g.get()), static_cast<std::int64_t>(bytes.size()));
  expect_same_graph(*g, *Graph::deserialize_from_string(bytes));

  const std::string path = dir.file("g.bin");
  g->serialize(path);
  EXPECT_EQ(file_bytes(path).size(), bytes.size());
  expect_same_graph(*g, *Graph::deserialize(path));
  expect_same_graph(*g, *tarq_deserialize_cif(path));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"g.bin"});

  // Exactly the model size; the rest of the buffer is left as it was.
  std::vector<char> buffer(bytes.size() + 8, '\x5c');
  // The buffer is eight bytes longer than the graph and was filled with 0x5C. Those last eight
  // bytes must still hold it afterwards, which shows that the writer stays inside the size it was
  // given.
  g->serialize_to_memory(buffer.data(), bytes.size());
  EXPECT_TRUE(std::all_of(buffer.end() - 8, buffer.end(), [](char c) { return c == '\x5c'; }));
  expect_same_graph(*g, *Graph::deserialize_from_memory(buffer.data(), bytes.size()));

  // The string is replaced, not appended to.
  std::string reused = "old content";
  serialize.write_to_string(g.get(), &reused);
  EXPECT_EQ(reused.size(), bytes.size());

  // A second generation reads back the same again.
  std::string again;
  Graph::deserialize_from_string(bytes)->serialize_to_string(&again);
  expect_same_graph(*g, *Graph::deserialize_from_string(again));
}

TEST(GraphRoundTrip, ArgumentsWithoutInputsAndLeafRoot) {
  auto g = Graph::create("flat");
  Op* s = tarq_test::add_src(g.get(), "s");
  auto mode = tarq::Attrs::create();
  mode->set_attr("mode", "x"s);
  g->add_op("m", "t_multi", std::move(mode), {{"b", {s, s}}, {"input", {s}}});
  std::string bytes;
  g->serialize_to_string(&bytes);

  serial_v2::Graph msg;
  ASSERT_TRUE(msg.ParseFromString(bytes));
  // The source was added first and the op that uses it second, so node 0 is "s" and node 1 is "m".
  ASSERT_EQ(msg.op_node_size(), 2);
  const serial_v2::OPNode& node = msg.op_node(1);
  ASSERT_EQ(node.args_size(), 3);  // a, b, input in definition order
  EXPECT_EQ(node.args(0).arg_name(), "a");
  EXPECT_EQ(node.args(0).arg_ops_size(), 0);
  EXPECT_EQ(node.args(1).arg_ops_size(), 2);
  EXPECT_EQ(node.args(2).arg_ops_size(), 1);
  // A root without children is written with its op names.
  EXPECT_EQ(msg.subg_root().op_name_size(), 2);
  // A file carries every registered definition, not only those its ops use. Its size therefore
  // depends on what the process has registered, and two files can be compared byte by byte only
  // under the same set of definitions.
  EXPECT_EQ(msg.op_defs_size(), static_cast<int>(tarq::op_def_factory()->get_registered_ops().size()));

  auto back = Graph::deserialize_from_string(bytes);
  expect_same_graph(*g, *back);
  EXPECT_TRUE(back->get_root_subgraph()->is_leaf());
  EXPECT_TRUE(back->get_op("m")->get_input_ops("a").empty());
}

// A value for a REQUIRED attribute of the built-in table that its shape function accepts.
std::any required_attr_value(const tarq::AttrDef& attr) {
  const std::string& n = attr.name;
  // The names are tested before the types, because attributes of one type need different values to
  // pass a shape function. The list length comes from the definition: a kernel of length 2 becomes
  // {1, 1}.
  if (n == "kernel" || n == "stride") return VecInt(attr.list_length, 1);
  if (n == "pad_mode" || n == "auto_pad") return "VALID"s;
  if (n == "shape") return VecInt{3, 2};
  if (n == "data_type") return "INT32"s;
  // Has to agree with the values given for "shape" and "data_type": 3 * 2 elements of INT32 at 4
  // bytes each make 24 bytes. Change the three together.
  if (n == "data") return Bytes(24, '\x01');
  if (n == "round_mode") return "STD_ROUND"s;
  if (n == "type") return "ADD"s;
  if (n == "if_signed") return false;
  if (attr.data_type == typeid(float)) return 0.25f;
  if (attr.data_type == typeid(int)) return 6;
  // A built-in type with a new required attribute ends here, and the failure names the attribute
  // that needs a value.
  ADD_FAILURE() << "no value for " << n;
  return {};
}

// Every built-in type of the first half of the table in one graph, each op fed by its own
// "data" ops.
std::unique_ptr<Graph> built_in_graph() {
  auto g = Graph::create("built_in");
  int sources = 0;
  for (size_t i = 0; i < 78; ++i) {
    const tarq::OpDef def = BuiltInOPsRegister::makers()[i]();
    auto attrs = tarq::Attrs::create();
    size_t window = 0;
    for (const tarq::AttrDef& attr : def.attrs()) {
      // The length of the kernel list is the number of spatial dimensions, and it stays 0 for
      // types without a kernel. The ranks of the input shapes are derived from it below.
      if (attr.name == "kernel") window = static_cast<size_t>(attr.list_length);
      if (attr.occur_type == tarq::AttrDef::REQUIRED) attrs->set_attr(attr.name, required_attr_value(attr));
    }
    if (def.name() == "conv3d-fix") attrs->set_attr("pad_mode", "VALID"s);
    VecInt feature(window + 2, 5);
    VecInt weights(window + 2, 1);
    // With window 2 this makes the feature shape {1, 5, 5, 2} and the weights {2, 1, 1, 2}.
    // Without a kernel the shapes are {1, 2} and {2, 2}. The last dimension is 2 in both, so the
    // channels agree.
    feature[0] = 1;
    feature.back() = weights.front() = weights.back() = 2;
    Graph::InputOps inputs;
    for (const tarq::OpArgDef& arg : def.input_args()) {
      if (arg.occur_type == tarq::OpArgDef::OPTIONAL) continue;
      const VecInt& shape = arg.name == "weights" ? weights : arg.name == "input" ? feature : VecInt{2};
      // An argument that must have inputs and may repeat gets two, so that lists longer than one
      // are written. Optional arguments were skipped above and stay empty.
      const int count = arg.occur_type == tarq::OpArgDef::REQUIRED_AND_REPEATED ? 2 : 1;
      for (int k = 0; k < count; ++k) {
        // The running number keeps the source names unique over all types. The mutation test asks
        // for "in0" and "in1" by name, so those two must go on existing.
        inputs[arg.name].push_back(
            g->add_op("in" + std::to_string(sources++), "data", tarq_test::src_attrs(shape), {}));
      }
    }
    g->add_op("op" + std::to_string(i) + "_" + def.name(), def.name(), std::move(attrs), inputs);
  }
  return g;
}

TEST(GraphRoundTrip, EveryFirstHalfBuiltInType) {
  auto g = built_in_graph();
  std::string bytes;
  g->serialize_to_string(&bytes);
  expect_same_graph(*g, *Graph::deserialize_from_string(bytes));
}

// ---- the bytes of the writers against the message of the converters ----

// The message the graph converter builds for a graph.
serial_v2::Graph converted(const Graph* graph) {
  // The converter takes an owner; the graph is only lent to it, also when it throws.
  struct Lent {
    std::unique_ptr<Graph> ptr;
    // release() gives up the pointer without deleting the graph. Being in a destructor, it also
    // runs when the converter throws, as it does for a cyclic graph; a plain release after the
    // call would be skipped and the graph deleted twice.
    ~Lent() { ptr.release(); }
  } lent{std::unique_ptr<Graph>(const_cast<Graph*>(graph))};
  return v2::convert_t<std::unique_ptr<Graph>, serial_v2::Graph>::fun(lent.ptr);
}

// Map entries come out in no fixed order: compare messages in their deterministic form.
std::string deterministic(const std::string& bytes) {
  serial_v2::Graph msg;
  EXPECT_TRUE(msg.ParseFromString(bytes));
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    // The inner block ends both streams before out is returned. CodedOutputStream hands back the
    // unused part of its buffer only in its destructor, so until then out can be longer than the
    // message.
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Sorts map entries by key in the output. Without it two serializations of equal messages may
    // list the entries differently.
    coded.SetSerializationDeterministic(true);
    msg.SerializeToCodedStream(&coded);
  }
  return out;
}

// The writers give the converted message's deterministic form itself, map entries in key
// order, whatever order the attributes were set in.
void expect_written_as_converted(const Graph& g) {
  const std::string expected = deterministic(converted(&g).SerializeAsString());
  std::string bytes;
  g.serialize_to_string(&bytes);
  // Stops here on a size mismatch, where the content check would add nothing. The content is
  // compared with == inside EXPECT_TRUE, so that a failure does not print two whole binary files.
  ASSERT_EQ(bytes.size(), expected.size());
  EXPECT_EQ(g.compute_model_size(), static_cast<std::int64_t>(expected.size()));
  EXPECT_TRUE(bytes == expected);
  std::vector<char> memory(expected.size());
  g.serialize_to_memory(memory.data(), memory.size());
  EXPECT_TRUE(std::string(memory.begin(), memory.end()) == expected);
}

TEST(GraphFileWrite, BytesEqualTheConvertedMessage) {
  {
    SCOPED_TRACE("every value type, a subgraph tree and an unknown dimension");
    expect_written_as_converted(*sample_graph());
  }
  {
    SCOPED_TRACE("the first half of the built-in table");
    expect_written_as_converted(*built_in_graph());
  }
  {
    SCOPED_TRACE("empty names and values, extreme numbers, an unregistered type");
    auto g = Graph::create("");
    Op* s = tarq_test::add_src(g.get(), "", {1, 1});
    s->set_attr("", ""s);
    s->set_attr("min", std::numeric_limits<std::int32_t>::min());
    s->set_attr("max64", std::numeric_limits<std::uint64_t>::max());
    s->set_attr("neg64", std::int64_t{-1});
    s->set_attr("nan", std::numeric_limits<float>::quiet_NaN());
    s->set_attr("neg_zero", -0.0);
    s->set_attr("lists", std::vector<std::int32_t>{-1, 0, std::numeric_limits<std::int32_t>::max()});
    s->set_attr("empty_map", std::map<std::string, std::vector<std::string>>{{"", {}}});
    s->set_attr("empty_bytes", Bytes{});
    // An int16 has no encoding and would stop the process, so this line also proves that hidden
    // names are dropped before their values are encoded.
    s->set_attr("__hidden", std::int16_t{1});
    g->add_op("x", "t_serial_unregistered_writer", tarq_test::src_attrs({2}, "XUINT4"), {{"input", {s, s}}});
    g->get_root_subgraph()->set_name("");
    expect_written_as_converted(*g);
  }
}

// Attributes set in descending key order on the graph, an op, a tensor and a subgraph,
// and a second branch t -> w beside s -> u.
std::unique_ptr<Graph> graph_of_many_attributes() {
  auto g = Graph::create("many");
  Op* s = tarq_test::add_src(g.get(), "s", {2, 3});
  Op* u = tarq_test::add_unary(g.get(), "u", s);
  tarq_test::add_unary(g.get(), "w", tarq_test::add_src(g.get(), "t", {2, 3}));
  for (int i = 63; i >= 0; --i) {
    const std::string key = "attr" + std::to_string(i);
    g->set_attr(key, i);
    // The same keys get a different value type on each holder: int on the graph, an int list on
    // the op, text on its tensor and float on the root. An attribute written under the wrong
    // holder is then seen in the bytes.
    u->set_attr(key, std::vector<std::int32_t>{i, -i});
    u->get_output_tensor()->set_attr(key, std::to_string(i));
    g->get_root_subgraph()->set_attr(key, static_cast<float>(i));
  }
  g->set_attr("map", std::map<std::string, std::int64_t>{{"z", 1}, {"a", 2}, {"m", 3}});
  return g;
}

TEST(GraphFileWrite, WritesAreByteStableAcrossReadsAndWrites) {
  auto g = graph_of_many_attributes();
  std::string first;
  g->serialize_to_string(&first);
  // A read and a write give the same file, and so does every later generation, through
  // strings, memory and files.
  std::string second;
  Graph::deserialize_from_string(first)->serialize_to_string(&second);
  // An assertion and not an expectation, because std::mismatch below takes only the start of the
  // second range and would read past its end if it were shorter.
  ASSERT_EQ(second.size(), first.size());
  EXPECT_TRUE(second == first) << "first difference at byte "
                               << std::mismatch(first.begin(), first.end(), second.begin()).first - first.begin();
  std::string third;
  Graph::deserialize_from_memory(second.data(), second.size())->serialize_to_string(&third);
  EXPECT_TRUE(third == first);
  TempDir dir;
  const std::string path = dir.file("many.bin");
  Graph::deserialize_from_string(first)->serialize(path);
  EXPECT_TRUE(file_bytes(path) == first);
  std::vector<char> memory(first.size());
  Graph::deserialize(path)->serialize_to_memory(memory.data(), memory.size());
  EXPECT_TRUE(std::string(memory.begin(), memory.end()) == first);
  // Written in key order: "attr0" < "attr1" < "attr10" < ... < "attr9" < "map".
  serial_v2::Graph msg;
  ASSERT_TRUE(msg.ParseFromString(first));
  const size_t at0 = first.find("attr0"), at10 = first.find("attr10"), at9 = first.find("attr9");
  EXPECT_LT(at0, at10);
  EXPECT_LT(at10, at9);
  // The same graph built again in another order writes the same bytes.
  auto h = Graph::create("many");
  // The ops are added in the same order as in graph_of_many_attributes, because op order does show
  // in the bytes. Only the order in which attributes and map entries are set differs.
  Op* s = tarq_test::add_src(h.get(), "s", {2, 3});
  Op* u = tarq_test::add_unary(h.get(), "u", s);
  tarq_test::add_unary(h.get(), "w", tarq_test::add_src(h.get(), "t", {2, 3}));
  h->set_attr("map", std::map<std::string, std::int64_t>{{"m", 3}, {"a", 2}, {"z", 1}});
  for (int i = 0; i < 64; ++i) {
    // 37 and 64 share no factor, so i * 37 % 64 meets each number from 0 to 63 exactly once, in
    // the order 0, 37, 10, 47 and so on.
    const std::string key = "attr" + std::to_string((i * 37) % 64);
    const int v = (i * 37) % 64;
    h->get_root_subgraph()->set_attr(key, static_cast<float>(v));
    u->get_output_tensor()->set_attr(key, std::to_string(v));
    u->set_attr(key, std::vector<std::int32_t>{v, -v});
    h->set_attr(key, v);
  }
  std::string other;
  h->serialize_to_string(&other);
  EXPECT_TRUE(other == first);
}

// The names of the op nodes of a file, in order.
std::vector<std::string> op_node_names(const std::string& bytes) {
  serial_v2::Graph msg;
  EXPECT_TRUE(msg.ParseFromString(bytes));
  std::vector<std::string> names;
  for (const auto& node : msg.op_node()) names.push_back(node.op_name());
  return names;
}

// Ops that do not depend on each other are written in the order they were added, so a
// file read and written again lists them as before: every generation is the same file.
TEST(GraphFileWrite, EveryGenerationOfReadsAndWritesIsTheSameFile) {
  // A function and not one object, because add_op takes over the attributes it is given and each
  // t_multi op needs its own.
  auto mode = [] {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("mode", "m"s);
    return attrs;
  };
  auto two_sources = [] {
    auto g = Graph::create("two_sources");
    tarq_test::add_src(g.get(), "a");
    tarq_test::add_src(g.get(), "b");
    return g;
  };
  auto fork = [] {
    auto g = Graph::create("fork");
    Op* s = tarq_test::add_src(g.get(), "s");
    tarq_test::add_unary(g.get(), "a", s);
    tarq_test::add_unary(g.get(), "b", s);
    return g;
  };
  auto diamond = [&] {
    auto g = Graph::create("diamond");
    Op* s = tarq_test::add_src(g.get(), "s");
    Op* a = tarq_test::add_unary(g.get(), "a", s);
    Op* b = tarq_test::add_unary(g.get(), "b", s);
    g->add_op("j", "t_multi", mode(), {{"b", {a, b}}, {"input", {s}}});
    return g;
  };
  // Added against the name order and against the order of the edges.
  auto late_sources = [&] {
    auto g = Graph::create("late_sources");
    Op* z = tarq_test::add_src(g.get(), "z");
    Op* y = tarq_test::add_unary(g.get(), "y", z);
    Op* x = tarq_test::add_src(g.get(), "x");
    Op* w = tarq_test::add_unary(g.get(), "w", x);
    g->add_op("v", "t_multi", mode(), {{"b", {w, y}}, {"input", {z}}});
    tarq_test::add_src(g.get(), "u");
    return g;
  };
  // Filled by emplace_back inside a lambda, because a braced list would have to copy its elements
  // into the vector and a unique_ptr cannot be copied. The lambda still lets cases be const.
  const std::vector<std::pair<std::unique_ptr<Graph>, std::vector<std::string>>> cases = [&] {
    std::vector<std::pair<std::unique_ptr<Graph>, std::vector<std::string>>> list;
    list.emplace_back(two_sources(), std::vector<std::string>{"a", "b"});
    list.emplace_back(fork(), std::vector<std::string>{"s", "a", "b"});
    list.emplace_back(diamond(), std::vector<std::string>{"s", "a", "b", "j"});
    list.emplace_back(late_sources(), std::vector<std::string>{"z", "y", "x", "w", "v", "u"});
    list.emplace_back(sample_graph(), std::vector<std::string>{"s", "u1", "u2", "m"});
    list.emplace_back(built_in_graph(), std::vector<std::string>{});
    return list;
  }();
  for (const auto& [graph, order] : cases) {
    SCOPED_TRACE(graph->get_name());
    std::string first;
    graph->serialize_to_string(&first);
    // An empty list means that no order is spelled out. The built-in graph is then checked only
    // for being the same in each generation.
    if (!order.empty()) {
      EXPECT_EQ(op_node_names(first), order);
    }
    std::string previous = first;
    for (int generation = 2; generation <= 5; ++generation) {
      std::string next;
      Graph::deserialize_from_string(previous)->serialize_to_string(&next);
      // Each generation is compared with the first one and not with its predecessor, so a slow
      // drift cannot pass. The mismatch call gets both ends and copes with files of different
      // length.
      const bool same = next == first;
      EXPECT_TRUE(same) << "generation " << generation << " differs at byte "
                        << std::mismatch(first.begin(), first.end(), next.begin(), next.end()).first - first.begin();
      if (!same) break;
      previous = std::move(next);
    }
    // The converter gives the same order as the writer.
    EXPECT_EQ(deterministic(converted(graph.get()).SerializeAsString()), deterministic(first));
  }
}

TEST(GraphFileRead, MapEntriesInAnyOrderAreRead) {
  auto g = graph_of_many_attributes();
  std::string sorted;
  g->serialize_to_string(&sorted);
  // The graph attributes as separate field-11 entries in reverse key order.
  serial_v2::Graph msg;
  ASSERT_TRUE(msg.ParseFromString(sorted));
  std::vector<std::string> keys;
  for (const auto& [key, value] : msg.graph_attr()) keys.push_back(key);
  // Sorting through reverse iterators leaves the keys in descending order, the opposite of what
  // the writer produces.
  std::sort(keys.rbegin(), keys.rend());
  serial_v2::Graph rest = msg;
  rest.clear_graph_attr();
  std::string reversed = rest.SerializeAsString();
  for (const std::string& key : keys) {
    serial_v2::Graph one;
    (*one.mutable_graph_attr())[key] = msg.graph_attr().at(key);
    // Concatenated protobuf messages parse as one merged message, so each piece adds a single map
    // entry. The entries also end up behind the op definitions here, a place the writer does not
    // use for them.
    reversed += one.SerializeAsString();
  }
  // Guards the test itself: if the rebuilt bytes equalled the sorted ones, the read below would
  // prove nothing about the order of entries.
  ASSERT_NE(reversed, sorted);
  auto read = Graph::deserialize_from_string(reversed);
  expect_same_graph(*g, *read);
  std::string again;
  read->serialize_to_string(&again);
  EXPECT_TRUE(again == sorted);
}

TEST(GraphFileWrite, TextsThatAreNotUtf8AreWrittenAndLogged) {
  auto g = Graph::create("bad\xff");
  tarq_test::add_src(g.get(), "s")->set_attr("k\xfe", "v"s);
  testing::internal::CaptureStderr();
  std::string bytes;
  g->serialize_to_string(&bytes);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("serial_v2.Graph.graph_name"), std::string::npos) << log;
  // The key of a map entry is checked like any text field, and the log names it by the generated
  // entry type. The bytes are written all the same, while a read of a graph name that is not UTF-8
  // is refused, as MalformedMessages shows.
  EXPECT_NE(log.find("serial_v2.OPNode.OpAttrEntry.key"), std::string::npos) << log;
  EXPECT_NE(bytes.find("bad\xff"), std::string::npos);
  EXPECT_EQ(bytes.size(), converted(g.get()).ByteSizeLong());
}

// The root's list of op names is made while the ops are written; a name that is not
// UTF-8 is still logged once for the op and once for the list, in that order.
TEST(GraphFileWrite, OpNamesThatAreNotUtf8AreLoggedForTheOpAndTheList) {
  auto g = Graph::create("g");
  Op* s = tarq_test::add_src(g.get(), "s");
  Op* bad = g->add_op("relu\xff", "relu", nullptr, {{"input", {s}}});
  g->add_op("after", "relu", nullptr, {{"input", {bad}}});
  testing::internal::CaptureStderr();
  std::string bytes;
  g->serialize_to_string(&bytes);
  const std::string log = testing::internal::GetCapturedStderr();
  const size_t op_entry = log.find("serial_v2.OPNode.op_name");
  const size_t list_entry = log.find("serial_v2.SubGraph.op_name");
  ASSERT_NE(op_entry, std::string::npos) << log;
  ASSERT_NE(list_entry, std::string::npos) << log;
  // The list of the root stands behind the ops in the file, so an entry for the list that came
  // first would mean that the order of the log had changed.
  EXPECT_LT(op_entry, list_entry);
  EXPECT_EQ(bytes.size(), converted(g.get()).ByteSizeLong());
  // Written again by the same graph: the same bytes, the list not doubled.
  testing::internal::CaptureStderr();
  std::string again;
  g->serialize_to_string(&again);
  // The text is not used, but every CaptureStderr has to be ended by this call before another
  // capture can start in the process.
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(again == bytes);
}
// s -> z beside x -> y -> x: no order lists x and y after their inputs.
std::unique_ptr<Graph> cyclic_graph() {
  auto g = Graph::create("cyclic");
  Op* s = tarq_test::add_src(g.get(), "s");
  Op* x = tarq_test::add_unary(g.get(), "x", s);
  Op* y = tarq_test::add_unary(g.get(), "y", x);
  tarq_test::add_unary(g.get(), "z", s);
  // An op can only be added with inputs that already exist, so the cycle is closed afterwards: x
  // first reads s and is then made to read y, which already reads x. z and s stay outside the
  // cycle.
  x->set_input_ops("input", {y});
  return g;
}

// Every writer refuses a graph whose ops form a cycle, with the graph library's text, and
// writes nothing: not the ops outside the cycle alone, nor over an earlier file or buffer.
TEST(GraphFileWrite, ACyclicGraphIsRefusedByEveryWriter) {
  auto g = cyclic_graph();
  TempDir dir;
  const std::string path = dir.file("cyclic.graph");
  put_file(path, "earlier");
  const std::vector<char> untouched(4096, '\x5a');
  std::vector<char> memory = untouched;
  std::string bytes;
  const std::vector<std::pair<std::string, std::function<void()>>> writers = {
      {"file", [&] { g->serialize(path); }},
      {"string", [&] { g->serialize_to_string(&bytes); }},
      {"memory", [&] { g->serialize_to_memory(memory.data(), memory.size()); }},
      {"size", [&] { g->compute_model_size(); }},
      {"converter", [&] { converted(g.get()); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    try {
      write();
      ADD_FAILURE() << "written";
    } catch (const boost::not_a_dag& e) {
      // A cycle is reported as an exception that the caller can catch, unlike unsupported values,
      // which end the process. That is why this test needs no child process.
      EXPECT_STREQ(e.what(), "The graph must be a DAG.");
    }
  }
  // The target still has its earlier content, so the cycle must be noticed before the file is
  // replaced. The buffer check below asks the same of memory: not even the ops that do have an
  // order may have been written.
  EXPECT_EQ(file_bytes(path), "earlier");
  EXPECT_TRUE(memory == untouched);
}

// A large generated graph read back op by op: chains, a wide fan-out with constant
// weights, ops of several inputs, an unregistered type, attributes of every kind and a
// subgraph tree over all of it.
TEST(GraphRoundTrip, LargeGraphOpByOp) {
  constexpr int kChains = 40;
  constexpr int kChainLength = 250;
  constexpr int kFan = 2000;
  auto g = Graph::create("large");
  auto data_attrs = [](const VecInt& shape) { return tarq_test::src_attrs(shape); };
  Op* image = g->add_op("image", "data", data_attrs({1, 8, 8, 4}), {});
  // The tree: one child per chain, one for the fan-out with its weights (itself split in
  // two), the rest on their own.
  Subgraph* root = g->get_root_subgraph();
  root->create_children();
  // The first op added to the root opens a child of its own; the others join it.
  auto add_to = [&](Subgraph** child, const std::string& name, const std::string& type,
                    std::unique_ptr<tarq::Attrs> attrs, const Graph::InputOps& inputs) {
    // As long as *child is null the op is added to the root, which opens a new child for it. That
    // child is then looked up and remembered, so later calls with the same pointer add to it.
    Op* op = g->add_op(name, type, std::move(attrs), inputs, *child ? *child : root);
    if (!*child) *child = g->get_leaf_subgraph(op);
    return op;
  };
  std::vector<Op*> tails;
  for (int c = 0; c < kChains; ++c) {
    Subgraph* chain = nullptr;
    Op* prev = image;
    for (int i = 0; i < kChainLength; ++i) {
      const std::string type = i % 3 == 0 ? "relu" : i % 3 == 1 ? "sigmoid" : "tanh";
      prev = add_to(&chain, "c" + std::to_string(c) + "_" + std::to_string(i), type, nullptr, {{"input", {prev}}});
      if (i % 50 == 0) prev->set_attr("note", "chain " + std::to_string(c));
    }
    chain->set_name("chain" + std::to_string(c));
    chain->set_attr("device", c % 2 ? "CPU"s : "KVU"s);
    tails.push_back(prev);
  }
  Subgraph* fan = nullptr;
  for (int i = 0; i < kFan; ++i) {
    auto weight_attrs = data_attrs({4, 3, 3, 4});
    // 4 * 3 * 3 * 4 is 144 elements, and at 4 bytes each the constant holds 576 bytes. The fill
    // byte is the low byte of i, so neighbouring weights differ and a mix-up between them is seen.
    weight_attrs->set_attr("data", Bytes(4 * 3 * 3 * 4 * 4, static_cast<char>(i)));
    Op* w = add_to(&fan, "w" + std::to_string(i), "const", std::move(weight_attrs), {});
    auto conv = tarq::Attrs::create();
    conv->set_attr("kernel", VecInt{3, 3});
    conv->set_attr("stride", VecInt{1, 1});
    conv->set_attr("pad_mode", "SAME"s);
    conv->set_attr("index", static_cast<std::int64_t>(i));
    add_to(&fan, "conv" + std::to_string(i), "conv2d", std::move(conv), {{"input", {image}}, {"weights", {w}}});
  }
  fan->set_name("fan");
  fan->create_children();
  std::set<Subgraph*> first_half;
  // After create_children each op of the fan has a child of its own, and these are the 1000 that
  // hold conv0 to conv999. They have to be collected before merge_children, which takes them as
  // one set.
  for (int i = 0; i < kFan / 2; ++i) first_half.insert(fan->find_op(g->get_op("conv" + std::to_string(i))));
  fan->merge_children(first_half)->set_name("fan_first_half");
  Op* sum = g->add_op("sum", "add", nullptr, {{"input", {tails[0], tails[1]}}});
  auto odd = tarq_test::src_attrs({3});
  set_every_value_type([&](const std::string& k, const std::any& v) { odd->set_attr(k, v); });
  g->add_op("odd", "t_serial_large_unregistered", std::move(odd), {{"input", {sum, image}}});
  g->set_attr("version", std::vector<std::int64_t>{1, 9});

  std::string bytes;
  g->serialize_to_string(&bytes);
  auto back = Graph::deserialize_from_string(bytes);
  // The image, 40 * 250 = 10000 chain ops, 2000 weights with 2000 convolutions, and the two ops
  // "sum" and "odd" make 14003.
  ASSERT_EQ(back->get_op_num(), 1 + kChains * kChainLength + 2 * kFan + 2);
  expect_same_graph(*g, *back);
  // Each op with the same consumers, the same definition, its tensor found under its name
  // and the same leaf of the tree.
  auto sorted_names = [](const std::vector<const Op*>& ops) {
    std::vector<std::string> names;
    for (const Op* op : ops) names.push_back(op->get_name());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The casts choose the const overloads, whose results fit the const Op pointers that
  // sorted_names takes.
  for (const Op* a : static_cast<const Graph&>(*g).topological_sort()) {
    SCOPED_TRACE(a->get_name());
    const Op* b = static_cast<const Graph&>(*back).get_op(a->get_name());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sorted_names(a->get_fanout_ops()), sorted_names(b->get_fanout_ops()));
    EXPECT_EQ(a->get_fanout_num(), b->get_fanout_num());
    // Compares pointers: both ops refer to one definition object, so the reader looked the type up
    // and did not build a definition from the file.
    EXPECT_EQ(a->get_opdef(), b->get_opdef());
    // The tensor found by name must be the very object that the op holds and not an equal copy, or
    // a change made through one would not be seen through the other.
    EXPECT_EQ(back->get_tensor(b->get_output_tensor()->get_name()), b->get_output_tensor());
    EXPECT_EQ(back->get_leaf_subgraph(b)->get_name(), g->get_leaf_subgraph(a)->get_name());
  }
  // Written again, the graph read gives a file of the same size that reads back the same.
  std::string again;
  back->serialize_to_string(&again);
  EXPECT_EQ(again.size(), bytes.size());
  expect_same_graph(*g, *Graph::deserialize_from_string(again));
}

TEST(GraphRoundTrip, EmptyInputsGiveEmptyGraphs) {
  TempDir dir;
  put_file(dir.file("empty"), "");
  // Gives the memory reader a valid address for a length of zero.
  const char nothing = 0;
  for (auto& g : {Graph::deserialize(dir.file("empty")), Graph::deserialize_from_string(""),
                  Graph::deserialize_from_memory(&nothing, 0)}) {
    EXPECT_EQ(g->get_name(), "");
    EXPECT_EQ(g->get_op_num(), 0);
    EXPECT_EQ(g->get_root_subgraph()->get_name(), "root");
    EXPECT_TRUE(g->get_attrs()->get_keys().empty());
  }
}

TEST(GraphRoundTrip, UnknownOpTypesGetTheAutomaticDefinition) {
  auto g = Graph::create("g");
  auto attrs = tarq_test::src_attrs({2, 2}, "INT8");
  g->add_op("x", "t_serial_unregistered", std::move(attrs), {});
  std::string bytes;
  g->serialize_to_string(&bytes);
  // Renaming the type in the message makes it one the reader has never seen; the file's
  // own definition of it is not used.
  serial_v2::Graph msg;
  ASSERT_TRUE(msg.ParseFromString(bytes));
  msg.mutable_op_node(0)->set_op_type("t_serial_unseen");
  serial_v2::OpDef* def = msg.add_op_defs();
  def->set_name("t_serial_unseen");
  def->add_attrs()->set_name("only_in_the_file");
  // The default value has to be set although the definition goes unused, because a definition in
  // the file with an unreadable default stops the read.
  def->mutable_attrs(0)->mutable_default_value()->set_int32_value(3);
  auto back = Graph::deserialize_from_string(msg.SerializeAsString());
  const Op* x = back->get_op("x");
  ASSERT_NE(x, nullptr);
  // The annotation identifies the definition that the factory makes up for unknown types. The one
  // in the file has no annotation, so the text shows which of the two was taken.
  EXPECT_EQ(x->get_opdef()->annotation(), "This operator is not defined by TARQ.");
  EXPECT_EQ(x->get_output_tensor()->get_shape(), (VecInt{2, 2}));
}

// ---- writing files ----

TEST(GraphFileWrite, ReplacesTheTargetAndKeepsItsPermissions) {
  TempDir dir;
  const std::string path = dir.file("model.bin");
  put_file(path, "previous");
  // 0640 is neither the 0600 of a typical temporary file nor the 0644 that a common umask gives a
  // new one, so finding it later means that it was taken over from the old file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto g = sample_graph();
  g->serialize(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(static_cast<std::int64_t>(st.st_size), g->compute_model_size());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.bin"});
}

TEST(GraphFileWriteDeathTest, FailuresLeaveTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("model.bin");
  put_file(path, "previous");
  auto g = Graph::create("g");
  tarq_test::add_src(g.get(), "s")->set_attr("narrow", std::uint8_t{1});
  // The writer dies in the child process while working on the same folder. The parent then looks
  // at what the child left: the old content and no second file.
  EXPECT_DEATH(g->serialize(path), escape_regex("not supported type for attr."));
  EXPECT_EQ(file_bytes(path), "previous");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.bin"});

  auto good = Graph::create("g");
  // The folder does not exist, so there is no place to write at all. The message must name the
  // full path that was asked for.
  const std::string missing = dir.file("no/such/folder/model.bin");
  EXPECT_DEATH(good->serialize(missing), escape_regex("file = " + missing));
  // A folder in the target's place is not replaced.
  fs::create_directory(dir.file("folder"));
  EXPECT_DEATH(good->serialize(dir.file("folder")), escape_regex("file = " + dir.file("folder")));
  EXPECT_TRUE(fs::is_directory(dir.file("folder")));
}

TEST(GraphMemoryDeathTest, CapacityAndSizeLimits) {
  auto g = sample_graph();
  const std::int64_t size = g->compute_model_size();
  std::vector<char> buffer(static_cast<size_t>(size));
  EXPECT_DEATH(g->serialize_to_memory(buffer.data(), buffer.size() - 1), escape_regex("fail to write data to memory."));
  // The claimed length is 2147483648, one more than an int can hold, while the buffer is far
  // smaller. The limit must therefore be checked before any byte is read.
  EXPECT_DEATH(Graph::deserialize_from_memory(buffer.data(), size_t{INT_MAX} + 1),
               escape_regex("fail to generate graph from memory. The image has 2147483648 bytes"));
}

// ---- reading malformed input ----

// The serialized form of a graph  s -> u, with u in a child subgraph "sub".
serial_v2::Graph small_message() {
  auto g = Graph::create("g");
  Op* s = tarq_test::add_src(g.get(), "s");
  Op* u = tarq_test::add_unary(g.get(), "u", s);
  Subgraph* root = g->get_root_subgraph();
  root->create_children();
  // create_children gave each op a child of its own, and here the two are only renamed. In the
  // message node 0 is "s" and node 1 is "u", and the damage functions below count on these
  // positions.
  root->find_op(u)->set_name("sub");
  root->find_op(s)->set_name("src");
  std::string bytes;
  g->serialize_to_string(&bytes);
  serial_v2::Graph msg;
  EXPECT_TRUE(msg.ParseFromString(bytes));
  return msg;
}

std::unique_ptr<Graph> read_message(const serial_v2::Graph& msg) {
  return Graph::deserialize_from_string(msg.SerializePartialAsString());
}

serial_v2::SubGraph* child_named(serial_v2::Graph* msg, const std::string& name) {
  // Searched by name and not by index, because the tree does not promise an order for its
  // children.
  for (auto& child : *msg->mutable_subg_root()->mutable_subg_child()) {
    if (child.subgraph_name() == name) return &child;
  }
  ADD_FAILURE() << "no child " << name;
  return nullptr;
}

TEST(GraphFileReadDeathTest, MalformedMessages) {
  struct Case {
    const char* what;
    std::function<void(serial_v2::Graph*)> damage;
    std::string message;
  };
  // Each message is the part of the fatal text that tells the case apart. The damage is kept to a
  // single fault, so that no earlier check can stop the read with another text.
  const Case cases[] = {
      {"an argument names a missing op",
       [](serial_v2::Graph* m) { m->mutable_op_node(1)->mutable_args(0)->set_arg_ops(0, "ghost"); },
       "Check failed: op != nullptr the op argument \"input\" names the op \"ghost\", which is not in the graph read "
       "so far"},
      {"an op comes before its input",
       [](serial_v2::Graph* m) { m->mutable_op_node()->SwapElements(0, 1); },
       "the op argument \"input\" names the op \"s\", which is not in the graph read so far"},
      {"a subgraph names a missing op",
       [](serial_v2::Graph* m) { child_named(m, "sub")->set_op_name(0, "ghost"); },
       "Check failed: op != nullptr the subgraph \"sub\" names the op \"ghost\", which is not in the graph read so "
       "far"},
      {"a subgraph with neither ops nor children",
       [](serial_v2::Graph* m) { child_named(m, "sub")->clear_op_name(); },
       "Check failed: false  a subg cannot have both op and subg. or neither of them:has_subg 0 has_op 0 "},
      {"a subgraph with both",
       [](serial_v2::Graph* m) { child_named(m, "sub")->add_subg_child()->add_op_name("u"); },
       "Check failed: false  a subg cannot have both op and subg. or neither of them:has_subg 1 has_op 1 "},
      {"an attribute of the wrong type",
       [](serial_v2::Graph* m) { (*m->mutable_op_node(1)->mutable_op_attr())["alpha"].set_string_value("x"); },
       "the attribute \"alpha\" of the op \"u\" (type t_unary) holds a value of type std::"},
      {"a missing required attribute",
       [](serial_v2::Graph* m) { m->mutable_op_node(0)->mutable_op_attr()->erase("data_type"); },
       "Attr data_type has type REQUIRED, but not set."},
      {"an argument the definition does not have",
       [](serial_v2::Graph* m) {
         // The entry names an op that exists, so only the unknown argument name is left to be
         // refused.
         serial_v2::OpArg* extra = m->mutable_op_node(1)->add_args();
         extra->set_arg_name("other");
         extra->add_arg_ops("s");
       },
       "Check failed: iter_arg != def_->input_args().end() other"},
      {"an op node without output tensor",
       [](serial_v2::Graph* m) { m->mutable_op_node(1)->clear_output_tensor(); },
       "'s data type, INT0 is invalid."},
      {"a dimension below -1",
       [](serial_v2::Graph* m) { m->mutable_op_node(0)->mutable_output_tensor()->set_tensor_dim(0, 0xFFFFFFFEu); },
       "The shape of each dim can only >= 0 or == -1"},
      {"two ops of one name",
       [](serial_v2::Graph* m) { m->mutable_op_node(1)->set_op_name("s"); },
       "Check failed: it == name_to_vertex_.end()"},
      {"a definition without default value",
       [](serial_v2::Graph* m) { m->mutable_op_defs(0)->add_attrs()->set_name("x"); },
       " AttrValue=\n"},
      {"a graph name that is not UTF-8",
       [](serial_v2::Graph* m) { m->set_graph_name("\xff\xfe"); },
       "fail to generate pb struct from string."},
      {"a shape function that throws on a tensor attribute",
       [](serial_v2::Graph* m) {
         (*m->mutable_op_node(0)->mutable_output_tensor()->mutable_tensor_attr())["shape_info"].set_string_value("x");
         // The attribute sits on the output tensor of "s", the input of this node. With the type
         // relu a shape function of the built-in table meets the text value, and the exception it
         // throws has to come out as a fatal message that names the graph.
         m->mutable_op_node(1)->set_op_type("relu");
       },
       "the graph \"g\" cannot be built from its message: bad any_cast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that the damages do not add up. The read happens in the child
    // process that EXPECT_DEATH starts.
    serial_v2::Graph msg = small_message();
    c.damage(&msg);
    EXPECT_DEATH(read_message(msg), escape_regex(c.message));
  }
}

// A damage done to small_message() and the fatal message it must stop with.
struct Damage {
  const char* what;
  std::function<void(serial_v2::Graph*)> damage;
  std::string message;
};

void expect_damaged_reads_stop(const std::vector<Damage>& cases) {
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    serial_v2::Graph msg = small_message();
    c.damage(&msg);
    EXPECT_DEATH(read_message(msg), escape_regex(c.message));
  }
}

// Files that used to be read silently: each now stops naming the graph, the subgraph or
// op, and what is wrong.
TEST(GraphFileReadDeathTest, MalformedParts) {
  auto tensor_of = [](serial_v2::Graph* m, int node) { return m->mutable_op_node(node)->mutable_output_tensor(); };
  // Which definition comes first depends on what is registered, and some have no inputs, so the
  // first one with an input argument is searched. Without any, the failure is recorded and a fresh
  // argument keeps the pointer valid.
  auto first_arg_def = [](serial_v2::Graph* m) {
    for (auto& def : *m->mutable_op_defs()) {
      if (def.input_args_size() > 0) return def.mutable_input_args(0);
    }
    ADD_FAILURE() << "no definition with an input argument";
    return m->add_op_defs()->add_input_args();
  };
  // Several values lie one step past the limit: kind 7 where seven kinds are numbered from 0,
  // width 65 where 64 is allowed, occurrence 4 for an argument and 2 for an attribute. A check
  // that is off by one would let them through.
  expect_damaged_reads_stop({
      {"the root lists an op the graph does not have",
       [](serial_v2::Graph* m) { m->mutable_subg_root()->add_op_name("ghost"); },
       "the graph \"g\": the root subgraph \"root\" lists the op \"ghost\", which is no op of the graph"},
      {"a later sibling lists an op an earlier one holds",
       [](serial_v2::Graph* m) {
         serial_v2::SubGraph* again = m->mutable_subg_root()->add_subg_child();
         again->set_subgraph_name("again");
         again->add_op_name("u");
       },
       "the graph \"g\": the subgraphs \"sub\" and \"again\" under \"root\" both hold the op \"u\""},
      {"a sibling holds the op through a child of its own",
       [](serial_v2::Graph* m) {
         // The op sits two levels down, yet the message has to name "outer", the child of the root
         // that conflicts with "src", and not the leaf "inner".
         serial_v2::SubGraph* outer = m->mutable_subg_root()->add_subg_child();
         outer->set_subgraph_name("outer");
         serial_v2::SubGraph* inner = outer->add_subg_child();
         inner->set_subgraph_name("inner");
         inner->add_op_name("s");
       },
       "the graph \"g\": the subgraphs \"src\" and \"outer\" under \"root\" both hold the op \"s\""},
      {"a tensor kind after the last one",
       [&](serial_v2::Graph* m) { tensor_of(m, 1)->set_data_type(7); },
       "the graph \"g\": the output tensor \"u\" of the op \"u\" has the data type kind 7, which is none of INT, UINT, "
       "XINT, XUINT, FLOAT, BFLOAT and UNKNOWN"},
      {"a negative tensor kind",
       [&](serial_v2::Graph* m) { tensor_of(m, 0)->set_data_type(-1); },
       "the output tensor \"s\" of the op \"s\" has the data type kind -1, which is none of"},
      {"a tensor wider than 64 bits",
       [&](serial_v2::Graph* m) { tensor_of(m, 1)->set_tensor_bit_width(65); },
       "the graph \"g\": the output tensor \"u\" of the op \"u\" has a bit width of 65, above 64"},
      {"an argument occurrence outside its enumeration",
       [&](serial_v2::Graph* m) { first_arg_def(m)->set_occur_type(static_cast<serial_v2::OpArgDef::OccurType>(4)); },
       "\" the occurrence 4, which is none of REQUIRED, OPTIONAL, REPEATED and REQUIRED_AND_REPEATED"},
      {"an argument data type outside its enumeration",
       [&](serial_v2::Graph* m) { first_arg_def(m)->set_data_type(12); },
       "\" the data type kind 12, which is none of INT, UINT, XINT, XUINT, FLOAT, BFLOAT and UNKNOWN"},
      {"an attribute occurrence outside its enumeration",
       [](serial_v2::Graph* m) {
         // No op of the graph uses this definition, so its content is checked on its own account.
         // A default value is set below to leave the occurrence as the only fault.
         serial_v2::OpDef* def = m->add_op_defs();
         def->set_name("t_file_only");
         serial_v2::AttrDef* attr = def->add_attrs();
         attr->set_name("level");
         attr->set_occur_type(static_cast<serial_v2::AttrDef::OccurType>(2));
         attr->mutable_default_value()->set_int32_value(1);
       },
       "the graph \"g\": the op definition \"t_file_only\" gives its attribute \"level\" the occurrence 2, which is "
       "none of REQUIRED and OPTIONAL"},
  });
}

// A value without a readable case names its attribute and whoever holds it.
TEST(GraphFileReadDeathTest, UnreadableValuesNameTheirAttribute) {
  // Case 0 is what protobuf reports for a oneof without a member. The lambdas below make such a
  // value with operator[] on the map, which inserts an empty message under the key.
  const std::string unreadable = " holds a value of the value case 0, which no attribute type has. AttrValue=\n";
  expect_damaged_reads_stop({
      {"an op attribute", [](serial_v2::Graph* m) { (*m->mutable_op_node(1)->mutable_op_attr())["x"]; },
       "the attribute \"x\" of the op \"u\" in the graph \"g\"" + unreadable},
      {"a tensor attribute",
       [](serial_v2::Graph* m) { (*m->mutable_op_node(0)->mutable_output_tensor()->mutable_tensor_attr())["t"]; },
       "the attribute \"t\" of the tensor \"s\" in the graph \"g\"" + unreadable},
      {"a subgraph attribute", [](serial_v2::Graph* m) { (*child_named(m, "sub")->mutable_subg_attr())["k"]; },
       "the attribute \"k\" of the subgraph \"sub\" in the graph \"g\"" + unreadable},
      {"a graph attribute", [](serial_v2::Graph* m) { (*m->mutable_graph_attr())["v"]; },
       "the attribute \"v\" of the graph \"g\"" + unreadable},
      {"a default value",
       [](serial_v2::Graph* m) {
         serial_v2::OpDef* def = m->add_op_defs();
         def->set_name("t_file_only");
         def->add_attrs()->set_name("level");
       },
       "the attribute \"level\" of the op definition \"t_file_only\" in the graph \"g\"" + unreadable},
  });
  // Outside a graph read the map converter still names the attribute.
  v2::AttrValueMap map;
  // Inserts an entry with no value set. Since no graph is being read, the expected text ends after
  // the attribute name and does not mention a holder.
  map["alone"];
  EXPECT_DEATH((v2::convert_t<v2::AttrValueMap, std::unique_ptr<tarq::Attrs>>::fun(map)),
               escape_regex("the attribute \"alone\"" + unreadable));
}

// Ops whose output the file gives other dimensions than their shape function computes
// keep the file's tensor: a graph whose outputs were replaced after their ops were made
// writes exactly such files, and they read back as they were written.
TEST(GraphFileRead, OutputTensorsOfTheFileWinOverTheShapeFunction) {
  serial_v2::Graph msg = small_message();
  serial_v2::Tensor* out = msg.mutable_op_node(1)->mutable_output_tensor();
  out->clear_tensor_dim();
  out->add_tensor_dim(7);
  // The unsigned field holds -1 as 0xFFFFFFFF, so the file states the shape {7, -1}, which the
  // shape function of "u" would not compute from its input.
  out->add_tensor_dim(0xFFFFFFFFu);
  auto g = read_message(msg);
  EXPECT_EQ(g->get_op("u")->get_output_tensor()->get_shape(), (VecInt{7, -1}));
  EXPECT_EQ(g->get_tensor("u"), g->get_op("u")->get_output_tensor());
  // The widest element type a file may carry.
  msg.mutable_op_node(1)->mutable_output_tensor()->set_tensor_bit_width(64);
  // 64 is the largest width that is accepted; MalformedParts shows that 65 is refused.
  EXPECT_EQ(read_message(msg)->get_op("u")->get_output_tensor()->get_bit_width(), 64);
}

TEST(GraphFileRead, LaterArgumentEntriesWinAndLeafListsRebuildTheTree) {
  serial_v2::Graph msg = small_message();
  // A second "input" entry that names the same op again.
  serial_v2::OpArg* again = msg.mutable_op_node(1)->add_args();
  again->set_arg_name("input");
  again->add_arg_ops("s");
  auto g = read_message(msg);
  // One input and not two: the second entry replaces the first instead of extending it.
  ASSERT_EQ(g->get_op("u")->get_input_ops("input").size(), 1u);
  EXPECT_EQ(g->get_root_subgraph()->get_children_num(), 2);
  EXPECT_EQ(g->get_leaf_subgraph(g->get_op("u"))->get_name(), "sub");

  // Without the message of "src", "s" stays in the one-op child the rebuild made.
  msg.mutable_subg_root()->mutable_subg_child()->erase(
      std::find_if(msg.mutable_subg_root()->mutable_subg_child()->begin(),
                   msg.mutable_subg_root()->mutable_subg_child()->end(),
                   [](const serial_v2::SubGraph& child) { return child.subgraph_name() == "src"; }));
  g = read_message(msg);
  // The count is still two, because the op that no message lists keeps a child of its own. Only
  // its name is lost, as the last check shows.
  EXPECT_EQ(g->get_root_subgraph()->get_children_num(), 2);
  EXPECT_EQ(g->get_leaf_subgraph(g->get_op("s"))->get_op_num(), 1);
  EXPECT_NE(g->get_leaf_subgraph(g->get_op("s"))->get_name(), "src");
}

TEST(GraphFileReadDeathTest, EntryPointFailures) {
  TempDir dir;
  const std::string missing = dir.file("missing.bin");
  EXPECT_DEATH(Graph::deserialize(missing), escape_regex("file = " + missing));
  // An empty name gives the folder itself, which is no readable graph file.
  EXPECT_DEATH(tarq_deserialize_cif(dir.file("")), escape_regex("file = "));
  // 0A announces field 1 as a text, 7F gives it a length of 127 bytes, and only one byte follows.
  // The parse has to fail for running out of input.
  const std::string garbage = raw({0x0A, 0x7F, 0x01});
  put_file(dir.file("garbage"), garbage);
  EXPECT_DEATH(Graph::deserialize(dir.file("garbage")), escape_regex("file = " + dir.file("garbage")));
  EXPECT_DEATH(Graph::deserialize_from_string(garbage), escape_regex("fail to generate pb struct from string."));
  EXPECT_DEATH(Graph::deserialize_from_memory(garbage.data(), garbage.size()),
               escape_regex("fail to generate graph from memory."));
  // The op-node and argument converters need a read in progress on this thread; a read
  // that has ended leaves none behind.
  EXPECT_DEATH(
      {
        Graph::deserialize_from_string(small_message().SerializeAsString());
        (v2::convert_t<serial_v2::OPNode, Op*>::fun(serial_v2::OPNode()));
      },
      escape_regex("the op node message can only be converted while a graph is read"));
  EXPECT_DEATH((v2::convert_t<serial_v2::OpArg, v2::OpArg>::fun(serial_v2::OpArg())),
               escape_regex("the op argument message can only be converted while a graph is read"));
  EXPECT_DEATH((v2::convert_t<std::unique_ptr<tarq::Tensor>, serial_v2::Tensor>::fun(nullptr)),
               escape_regex("Check failed: tensor != nullptr "));
}

// ---- damaged files ----

// The GNU form makes noreturn part of the function's type, as glog's failure function
// type has it (clang does not take [[noreturn]] as part of the type).
__attribute__((noreturn)) void abort_without_stack_trace() { std::abort(); }

// glog's fatal line: "F" and the date, then the source position and the message.
bool has_fatal_line(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Looks for "F" followed by eight digits, as in "F20261231". The size is tested first, since
    // the range reaches to index 8. isdigit takes an unsigned value, because a negative char is
    // outside its domain.
    if (line.size() > 9 && line[0] == 'F' &&
        std::all_of(line.begin() + 1, line.begin() + 9, [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return true;
    }
  }
  return false;
}

// With both flags false the child ended in a way that is not accepted: a crash, a sanitizer
// report, or an abort without a fatal log line. detail then tells what it printed.
struct ChildOutcome {
  bool read_ok = false;
  bool fatal = false;  // aborted after a fatal log line
  std::string detail;
};

// Reads the bytes in a child process and tells how it ended.
ChildOutcome read_in_child(const std::string& bytes) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {false, false, "pipe failed"};
  // Empties the buffers before the fork. Otherwise the child would hold a copy of unwritten
  // output, and the same text could appear twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The child dies by abort at once. Printing a stack trace for each of the many damaged inputs
    // would cost time and add text to the captured output.
    google::InstallFailureFunction(&abort_without_stack_trace);
    Graph::deserialize_from_string(bytes);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string err;
  char chunk[4096];
  // Reads until the pipe ends, which happens only when no write end is open; that is why the
  // parent closes its own first. Waiting for the child before reading could hang, since a child
  // that fills the pipe blocks until someone reads.
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) err.append(chunk, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildOutcome outcome;
  outcome.detail = err;
  // Checked before the exit status, because the undefined behaviour sanitizer can print a "runtime
  // error" and let the process go on to exit with 0.
  const bool sanitizer = err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos;
  if (sanitizer) return outcome;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    outcome.read_ok = true;
    return outcome;
  }
  // An uncaught exception also ends in SIGABRT, so the signal alone is not enough. The fatal log
  // line shows that the reader itself refused the file.
  outcome.fatal = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && has_fatal_line(err);
  if (!outcome.fatal) outcome.detail += " (status " + std::to_string(status) + ")";
  return outcome;
}

TEST(GraphFileMutation, TruncatedAndBitFlippedFilesReadOrStopCleanly) {
  auto g = built_in_graph();
  // A small subgraph tree with attributes, so that the damage reaches the rebuild too.
  Subgraph* root = g->get_root_subgraph();
  root->create_children();
  Subgraph* first = root->merge_children({root->find_op(g->get_op("in0")), root->find_op(g->get_op("in1"))});
  first->set_name("first");
  first->set_attr("runner", std::map<std::string, std::string>{{"run", "x"}});
  first->create_children();
  first->merge_children({first->find_op(g->get_op("in0"))})->set_name("deep");
  g->set_attr("version", std::vector<std::int64_t>{1, 2});
  std::string bytes;
  g->serialize_to_string(&bytes);

  // The op definitions, written last, fill most of the file: damage the graph part
  // before them more densely.
  serial_v2::Graph msg;
  ASSERT_TRUE(msg.ParseFromString(bytes));
  msg.clear_op_defs();
  // The size without the definitions is also the position at which they begin, because op_defs has
  // the highest field number and is written last.
  const size_t graph_part = msg.ByteSizeLong();
  ASSERT_LT(graph_part, bytes.size());

  // A fixed seed gives the same damage in each run, so a reported case can be repeated. The
  // numbers are drawn in sequence, and a draw added in between changes the cases after it.
  std::mt19937 random(20261231);
  auto position = [&](size_t end) { return std::uniform_int_distribution<size_t>(0, end - 1)(random); };
  std::vector<std::pair<std::string, std::string>> damaged;
  for (int i = 0; i < 60; ++i) {
    // 48 of the 60 cuts, and below 192 of the 240 flips, fall into the graph part: four in five. A
    // cut at 0 gives an empty input, which reads as an empty graph.
    const size_t cut = position(i < 48 ? graph_part : bytes.size());
    damaged.emplace_back("truncated to " + std::to_string(cut), bytes.substr(0, cut));
  }
  for (int i = 0; i < 240; ++i) {
    const size_t at = position(i < 192 ? graph_part : bytes.size());
    const int bit = static_cast<int>(random() % 8);
    std::string copy = bytes;
    // Exclusive or with a single bit always changes the byte, so no case is an undamaged copy.
    copy[at] = static_cast<char>(copy[at] ^ (1 << bit));
    damaged.emplace_back("bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped", copy);
  }

  int read_ok = 0;
  int fatal = 0;
  for (const auto& [what, data] : damaged) {
    const ChildOutcome outcome = read_in_child(data);
    read_ok += outcome.read_ok;
    fatal += outcome.fatal;
    EXPECT_TRUE(outcome.read_ok || outcome.fatal) << what << ":\n" << outcome.detail;
  }
  // Both ways out are exercised.
  EXPECT_GT(read_ok, 0);
  // With both counters above zero the loop cannot pass merely because every input was refused, or
  // because none was.
  EXPECT_GT(fatal, 0);
}

// ---- the direct decoder beside protobuf's parse ----

// Everything a read gives, as text that does not depend on the order of map entries.
std::string attrs_text(const tarq::Attrs& attrs) {
  auto keys = attrs.get_keys();
  std::sort(keys.begin(), keys.end());
  std::string out = "{";
  // Goes through the encoded message because its text names the member that is set, so an int32 1
  // and an int64 1 look different. This function works only for values that have an encoding.
  for (const std::string& key : keys) out += key + "=" + encode(attrs.get_attr(key)).ShortDebugString() + ";";
  return out + "}";
}

void subgraph_text(const Subgraph* s, const std::string& indent, std::string* out) {
  std::vector<std::string> names;
  for (const Op* op : s->get_ops()) names.push_back(op->get_name());
  // Ops are sorted by name for the same reason as the children below: the text of two reads may
  // differ only where the graphs do.
  std::sort(names.begin(), names.end());
  *out += indent + "subgraph " + s->get_name() + " " + attrs_text(*s->get_attrs()) + " ops";
  for (const std::string& name : names) *out += " " + name;
  *out += "\n";
  // Children in the order of their names: the tree keeps them in no order of the file.
  const std::set<const Subgraph*> held = s->get_children();
  std::vector<const Subgraph*> children(held.begin(), held.end());
  std::sort(children.begin(), children.end(),
            [](const Subgraph* a, const Subgraph* b) { return a->get_name() < b->get_name(); });
  for (const Subgraph* child : children) subgraph_text(child, indent + "  ", out);
}

std::string graph_text(const Graph& g) {
  std::string out = "graph " + g.get_name() + " " + attrs_text(*g.get_attrs()) + "\n";
  // Ops in the order of their names: the graph's set is ordered by address, which differs
  // between two reads wherever the allocations before them differ (under ASan, say).
  const std::set<const Op*> held = g.get_ops();
  std::vector<const Op*> ops(held.begin(), held.end());
  std::sort(ops.begin(), ops.end(), [](const Op* a, const Op* b) { return a->get_name() < b->get_name(); });
  for (const Op* op : ops) {
    out += "op " + op->get_name() + " " + op->get_type() + " " + attrs_text(*op->get_attrs()) + " inputs";
    for (const auto& [arg, ops] : op->get_input_ops()) {
      out += " " + arg + ":";
      // The inputs of an argument keep their order in the text, because their order is part of the
      // graph. Only collections without a meaningful order are sorted here.
      for (const Op* in : ops) out += in->get_name() + ",";
    }
    const tarq::Tensor* t = op->get_output_tensor();
    out += " tensor " + t->get_name() + " [";
    for (const int dim : t->get_shape()) out += std::to_string(dim) + ",";
    out += "] " + std::to_string(static_cast<int>(t->get_data_type().type)) + "/" +
           std::to_string(t->get_data_type().bit_width) + " " + attrs_text(*t->get_attrs()) + "\n";
  }
  subgraph_text(g.get_root_subgraph(), "", &out);
  return out;
}

// glog's time and thread id differ between two runs; the rest of a line must not.
std::string without_log_times(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > 9 && std::strchr("IWEF", line[0]) &&
        std::all_of(line.begin() + 1, line.begin() + 9, [](unsigned char c) { return std::isdigit(c) != 0; })) {
      // "F20261231 15:39:37.123456 12345 file.cpp:12] text": the date, time and thread go.
      size_t pos = 0;
      // Each round moves pos past one field and the blanks behind it. In the example the rounds
      // stop at "15:39:37.123456", at "12345" and at "file.cpp:12] text". Skipping runs of blanks
      // covers a padded thread id, and a line with fewer fields ends the loop with npos.
      for (int field = 0; field < 3 && pos != std::string::npos; ++field) pos = line.find_first_not_of(' ', line.find(' ', pos));
      // Keeps the severity letter and the text from the source position on, so the example becomes
      // "F file.cpp:12] text". A line that ran out of fields keeps only its letter.
      line = line.substr(0, 1) + " " + (pos == std::string::npos ? "" : line.substr(pos));
    }
    out += line + "\n";
  }
  return out;
}

// A read of the bytes in a child process, directly or through protobuf alone: how it
// ended, what it logged and the graph it gave.
struct ReadChild {
  // Stays -1 when no child was started, and finish_read then returns a fixed text instead of
  // waiting.
  pid_t pid = -1;
  int fd = -1;
};

// Returns while the child is still running, so several reads can go on side by side. Each result
// must be given to finish_read exactly once, which closes the pipe and collects the process.
ReadChild start_read(const std::string& bytes, bool direct) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    google::InstallFailureFunction(&abort_without_stack_trace);
    // Set in the child only, so the choice of decoder never reaches the parent or the other
    // children.
    v2::internal::set_direct_decoding_for_testing(direct);
    const size_t before = v2::internal::direct_reads_for_testing();
    auto g = Graph::deserialize_from_string(bytes);
    // The setting only allows direct decoding. Whether this read really took that way is told by
    // the counter, which has to be higher than before the call; a decoder that gave up and left
    // the file to protobuf shows as "read".
    const bool directly = v2::internal::direct_reads_for_testing() > before;
    const std::string text = std::string(directly ? "read directly\n" : "read\n") + graph_text(*g);
    std::fflush(stderr);
    // A write to a pipe can take fewer bytes than offered, so the rest is sent in further rounds.
    // Logs went to the same pipe through stderr, so the graph follows them. Exit code 3 marks a
    // failed write and shows in the status text.
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end by now, before any further fork. A child started later
  // therefore cannot inherit it and hold the pipe open.
  return {pid, pipe_fds[0]};
}

std::string finish_read(const ReadChild& child) {
  if (child.pid < 0) return "fork failed";
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(child.fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  ::close(child.fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // The raw wait status is part of the text, so two outcomes are equal only if the processes also
  // ended alike, by the same exit code or the same signal.
  return without_log_times(out) + "status " + std::to_string(status);
}

std::string read_outcome(const std::string& bytes, bool direct) { return finish_read(start_read(bytes, direct)); }

// The fields of a message as (tag, payload) pairs; the payload of a length-delimited field
// without its length. Empty when the bytes are no plain list of fields.
using Field = std::pair<std::uint32_t, std::string>;
// Splits one level only; a nested message stays as raw bytes in its payload. ok turns true only
// after the last field, and an empty input is a valid list of no fields. Callers must look at ok,
// because an empty result alone does not tell failure.
std::vector<Field> fields_of(const std::string& bytes, bool* ok) {
  namespace wire = google::protobuf::internal;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::vector<Field> fields;
  *ok = false;
  // The loop watches the position, since ReadTag gives 0 both at the end of the input and for a
  // broken tag. Inside the loop a 0 can only mean a broken one.
  while (in.CurrentPosition() < static_cast<int>(bytes.size())) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return {};
    const int start = in.CurrentPosition();
    std::string payload;
    if (wire::WireFormatLite::GetTagWireType(tag) == wire::WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::uint32_t size = 0;
      // ReadString fails if fewer bytes are left than the length says, so ordinary text is
      // rejected here most of the time when it is tried as a message.
      if (!in.ReadVarint32(&size) || !in.ReadString(&payload, static_cast<int>(size))) return {};
    } else if (wire::WireFormatLite::GetTagWireType(tag) == wire::WireFormatLite::WIRETYPE_START_GROUP ||
               !wire::WireFormatLite::SkipField(&in, tag)) {
      return {};
    } else {
      // The raw bytes are kept and not the number they stand for, so an integer written in more
      // bytes than needed survives being split and joined again.
      payload = bytes.substr(static_cast<size_t>(start), static_cast<size_t>(in.CurrentPosition() - start));
    }
    fields.emplace_back(tag, payload);
  }
  *ok = true;
  return fields;
}

std::string varint(std::uint64_t value) {
  std::string out;
  do {
    // Takes seven bits at a time, lowest first, and sets the top bit while more follow. 224 gives
    // E0 and then 01. The loop tests at its end, so that zero still gives one byte.
    out += static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
    value >>= 7;
  } while (value);
  return out;
}

std::string field_bytes(const Field& f) {
  const bool delimited = (f.first & 7) == 2;
  // The inverse of fields_of. The length is computed from the payload as it is now, so after a
  // change inside a nested message each enclosing length fits again and the damage stays where it
  // was made.
  return varint(f.first) + (delimited ? varint(f.second.size()) : "") + f.second;
}

std::string fields_bytes(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) out += field_bytes(f);
  return out;
}

// One change to the structure of a message at a random depth: a field given twice,
// dropped, moved, an unknown field beside it, or its wire type changed.
std::string mutate_fields(const std::string& bytes, std::mt19937& random, int depth) {
  bool ok = false;
  std::vector<Field> fields = fields_of(bytes, &ok);
  // There is nothing to pick when the list is empty or the bytes do not split, so a field 7 with
  // the varint 1, the bytes 38 01, is put at the end.
  if (!ok || fields.empty()) return bytes + field_bytes({(7u << 3) | 0, "\x01"});
  const size_t j = random() % fields.size();
  // Goes into a length-delimited field in about two of three cases, down to four levels, and
  // otherwise changes this level. Without the chance to stop, the outer levels would hardly be
  // damaged.
  if ((fields[j].first & 7) == 2 && depth < 4 && random() % 3 != 0) {
    bool inner_ok = false;
    fields_of(fields[j].second, &inner_ok);
    // Nothing in the bytes tells a text from a message, so a text that happens to split into
    // fields is changed like one.
    if (inner_ok && !fields[j].second.empty()) {
      fields[j].second = mutate_fields(fields[j].second, random, depth + 1);
      return fields_bytes(fields);
    }
  }
  switch (random() % 6) {
    case 0:
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(j), fields[j]);
      break;
    case 1:
      fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(j));
      break;
    case 2:
      // Swaps neighbours, which must not matter between different fields but does for repeated
      // ones and for repeats of one field. The last field has no neighbour behind it and is copied
      // to the front instead.
      if (j + 1 < fields.size()) std::swap(fields[j], fields[j + 1]);
      else fields.insert(fields.begin(), fields[j]);
      break;
    case 3: {
      // An unknown field of every wire type but the groups, or a group.
      const std::uint32_t number = 6 + static_cast<std::uint32_t>(random() % 120);
      const std::uint32_t kinds[] = {0, 1, 2, 5, 3};
      const std::uint32_t kind = kinds[random() % 5];
      std::string payload = kind == 0 ? "\x96\x01"s : kind == 1 ? std::string(8, '\x11') : kind == 5 ? std::string(4, '\x22') : "ab"s;
      if (kind == 3) {
        // A group has no length. It is a start tag of wire type 3 and an end tag of wire type 4
        // with the same number, so this payload is the end tag alone and the group is empty.
        payload = varint(number << 3 | 4);
        fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(j), Field{number << 3 | 3, payload});
        // A group's payload is its end tag, written raw.
        std::string out;
        for (size_t k = 0; k < fields.size(); ++k) out += k == j ? varint(number << 3 | 3) + payload : field_bytes(fields[k]);
        return out;
      }
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(j), Field{number << 3 | kind, payload});
      break;
    }
    case 4: {
      // The same field number with another wire type.
      const std::uint32_t number = fields[j].first >> 3;
      // A length-delimited field becomes the varint 5, and any other becomes the two-byte text
      // "xy". Parsers treat a known number with an unfitting wire type as an unknown field, or as
      // the other form of a numeric list.
      fields[j] = (fields[j].first & 7) == 2 ? Field{number << 3 | 0, "\x05"} : Field{number << 3 | 2, "xy"};
      break;
    }
    default:
      // A length-delimited field emptied (a map entry without key and value, say).
      if ((fields[j].first & 7) == 2) fields[j].second.clear();
      else fields.insert(fields.begin(), fields[j]);
      break;
  }
  return fields_bytes(fields);
}

std::string damaged(const std::string& bytes, std::mt19937& random) {
  // Draws a position from 0 to end - 1, so end must not be zero. The insertion below passes size +
  // 1 to allow a place behind the last byte.
  auto at = [&](size_t end) { return std::uniform_int_distribution<size_t>(0, end - 1)(random); };
  std::string copy = bytes;
  switch (random() % 6) {
    case 0:
      copy[at(copy.size())] ^= static_cast<char>(1 << (random() % 8));
      break;
    case 1:
      copy.resize(at(copy.size()));
      break;
    case 2:
      copy.insert(at(copy.size() + 1), std::string(1 + random() % 3, static_cast<char>(random())));
      break;
    case 3: {
      const size_t from = at(copy.size());
      // Takes out one to eight bytes, fewer near the end, where erase stops at the last byte. The
      // lengths around the gap stay as they were, unlike after mutate_fields, so they no longer
      // fit.
      copy.erase(from, 1 + random() % 8);
      break;
    }
    case 4: {
      // A random byte value, often one that changes a varint or a tag.
      copy[at(copy.size())] = static_cast<char>(random());
      break;
    }
    default:
      copy = mutate_fields(bytes, random, 0);
      break;
  }
  return copy;
}

// The edges of the kinds the decoder reads without protobuf: empty lists, strings and
// bytes, negative integers (ten-byte varints), the extremes, NaN, infinities and -0.0.
void set_edge_values(const std::function<void(const std::string&, const std::any&)>& set) {
  // NaN is not equal to itself under ==, so these values suit tests that compare bytes or text and
  // not those that compare values.
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  set("e_bool", false);
  set("e_int32_min", std::int32_t{INT32_MIN});
  set("e_int32_max", std::int32_t{INT32_MAX});
  set("e_int32_neg", std::int32_t{-1});
  set("e_uint32_max", std::uint32_t{UINT32_MAX});
  set("e_int64_min", std::int64_t{INT64_MIN});
  set("e_uint64_max", std::uint64_t{UINT64_MAX});
  set("e_uint64_zero", std::uint64_t{0});
  set("e_float_nan", fnan);
  set("e_float_neg_zero", -0.0f);
  set("e_double_nan", dnan);
  set("e_double_neg_zero", -0.0);
  set("e_string", ""s);
  set("e_bytes", Bytes{});
  set("e_int32_vec", std::vector<std::int32_t>{});
  set("e_uint32_vec", std::vector<std::uint32_t>{});
  set("e_int64_vec", std::vector<std::int64_t>{});
  set("e_uint64_vec", std::vector<std::uint64_t>{});
  set("e_float_vec", std::vector<float>{});
  set("e_double_vec", std::vector<double>{});
  set("x_int32_vec", std::vector<std::int32_t>{INT32_MIN, -1, INT32_MAX, 0});
  set("x_int64_vec", std::vector<std::int64_t>{INT64_MIN, INT64_MAX, -300});
  set("x_uint64_vec", std::vector<std::uint64_t>{UINT64_MAX, 128});
  set("x_float_vec", std::vector<float>{fnan, -0.0f, -finf, 3.5f});
  set("x_double_vec", std::vector<double>{dnan, -0.0, 1e300});
}

// A small graph with every value type on the graph, an op, a tensor and a subgraph,
// ops of built-in types with shape functions, a subgraph tree and a few op definitions.
std::string decoder_sample_bytes() {
  auto g = sample_graph();
  Op* data = g->add_op("d", "data", tarq_test::src_attrs({1, 4, 4, 2}), {});
  Op* relu = g->add_op("r", "relu", nullptr, {{"input", {data}}});
  // A letter outside ASCII that is valid UTF-8, so the text check has to accept more than plain
  // characters.
  relu->set_attr("note", "é"s);
  set_edge_values([&](const std::string& k, const std::any& v) { relu->set_attr(k, v); });
  set_edge_values([&](const std::string& k, const std::any& v) { relu->get_output_tensor()->set_attr(k, v); });
  std::string bytes;
  g->serialize_to_string(&bytes);
  serial_v2::Graph msg;
  EXPECT_TRUE(msg.ParseFromString(bytes));
  // Two definitions keep the cases small; the others take the same path.
  msg.mutable_op_defs()->DeleteSubrange(2, msg.op_defs_size() - 2);
  // Written by protobuf without the deterministic option, so map entries stand in no fixed order
  // here, unlike in the files of the writer.
  return msg.SerializeAsString();
}

TEST(GraphFileDirectRead, AgreesWithProtobufOnDamagedAndOddFiles) {
  // Memory the earlier tests freed goes back to the system, so that each fork copies
  // only the pages in use.
  ::malloc_trim(0);
  const std::string bytes = decoder_sample_bytes();
  // The undamaged file is read directly and gives what protobuf's path gives.
  const std::string plain = read_outcome(bytes, true);
  // The same bytes through protobuf alone. Apart from the marker line the two texts should be
  // equal, so the word is inserted here, "read" becoming "read directly", and the whole outcomes
  // are compared, logs and status included.
  std::string expected = read_outcome(bytes, false);
  const size_t marker = expected.find("read\n");
  ASSERT_NE(marker, std::string::npos) << expected;
  expected.insert(marker + std::strlen("read"), " directly");
  EXPECT_EQ(plain, expected);

  std::mt19937 random(20261231);
  int direct = 0;
  int read = 0;
  int fatal = 0;
  constexpr int kCases = 2000;
  // A few cases at once: each read runs in two children.
  constexpr int kBatch = 6;
  // Each round has up to six cases and twelve children. 2000 is not a multiple of six, so the last
  // round holds the two cases 1998 and 1999.
  for (int first = 0; first < kCases; first += kBatch) {
    std::vector<std::string> data;
    std::vector<std::pair<ReadChild, ReadChild>> children;
    for (int i = first; i < std::min(kCases, first + kBatch); ++i) {
      // The damage is made in the parent, before the forks. The generator moves on only here; a
      // draw made in a child would be lost with its copy of the state, and each case would repeat.
      data.push_back(damaged(bytes, random));
      children.emplace_back(start_read(data.back(), true), start_read(data.back(), false));
    }
    for (size_t k = 0; k < children.size(); ++k) {
      std::string fast = finish_read(children[k].first);
      const std::string slow = finish_read(children[k].second);
      // The graph follows what the read logged.
      const size_t marker = ("\n" + fast).find("\nread directly\n");
      // The search ran over the text with a newline put in front, so that the marker is also found
      // at the very start. The newline's place there equals the place of "read" in the text
      // itself, and no offset needs correcting.
      if (marker != std::string::npos) {
        ++direct;
        fast.erase(marker + std::strlen("read"), std::strlen(" directly"));
      }
      // Counted from protobuf's outcome, because it decides which files are readable. A marker
      // line is printed only after a graph came back.
      if (("\n" + slow).find("\nread\n") != std::string::npos) ++read;
      else ++fatal;
      EXPECT_EQ(fast, slow) << "case " << first + static_cast<int>(k) << ", bytes " << hex(data[k]);
    }
  }
  // Every way out is exercised: read directly, read after the decoder gave up, refused.
  EXPECT_GT(direct, kCases / 20);
  // More files must be readable than were read directly, which shows that some cases took the way
  // back to protobuf. The other two limits are 100 direct reads and 200 refusals in 2000 cases.
  EXPECT_GT(read, direct);
  EXPECT_GT(fatal, kCases / 10);
}

// The sample file with one more attribute "odd" on the op "r", whose AttrValue message
// has the given bytes.
std::string with_odd_value(const std::string& bytes, const std::string& value) {
  bool ok = false;
  std::vector<Field> fields = fields_of(bytes, &ok);
  EXPECT_TRUE(ok);
  // A map entry is a message with the key in field 1 and the value in field 2. The value goes in
  // as raw bytes, so it can hold forms that protobuf's own setters would never write.
  const std::string entry = field_bytes({1u << 3 | 2, "odd"}) + field_bytes({2u << 3 | 2, value});
  for (Field& f : fields) {
    serial_v2::OPNode node;
    // Ops are field 5 of the graph. The node is parsed only to learn its name; the change is made
    // on the raw bytes, so all else in the file stays as it was.
    if (f.first == (5u << 3 | 2) && node.ParseFromString(f.second) && node.op_name() == "r") {
      // Ahead of the node's other fields: after the tensor the decoder leaves the node to protobuf.
      f.second = field_bytes({3u << 3 | 2, entry}) + f.second;
    }
  }
  return fields_bytes(fields);
}

// Odd forms inside one attribute value, of the kinds the decoder reads itself: each is
// read directly or left to protobuf, and either way gives protobuf's outcome.
TEST(GraphFileDirectRead, OddFormsOfPlainValuesAgreeWithProtobuf) {
  ::malloc_trim(0);
  const std::string bytes = decoder_sample_bytes();
  // The payload is everything behind the tag. For wire type 2 field_bytes puts the length in
  // front, and for the other types the bytes follow the tag as they are.
  auto f = [](std::uint32_t number, std::uint32_t wire, const std::string& payload) {
    return field_bytes({number << 3 | wire, payload});
  };
  // Nine bytes FF and a final 01, which is how any signed -1 is written, an int32 included, since
  // negative numbers are extended to 64 bits first.
  const std::string ten_ones = varint(UINT64_MAX);
  const std::string nan_bits("\x01\x00\xc0\x7f", 4);  // a quiet NaN with a payload
  struct Case {
    const char* what;
    std::string value;
    bool direct;  // protobuf reads it as a value of an attribute type: the file is read directly
  };
  // A value past its range is valid and is cut to the low bits: 0xFFFFFFFF read as int32 gives -1.
  // In "float cut short" the tag 4D is field 9 with wire type 5, which needs four bytes, and three
  // follow.
  const Case cases[] = {
      {"int32 -1 in ten bytes", f(5, 0, ten_ones), true},
      {"int32 in five bytes past its range", f(5, 0, varint(0xFFFFFFFFu)), true},
      {"int32 past 32 bits", f(5, 0, varint(std::uint64_t{1} << 40)), true},
      {"uint32 past its range", f(6, 0, varint(std::uint64_t{1} << 33)), true},
      {"int64 with a tenth byte past 64 bits", f(7, 0, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s), false},
      {"uint64 in eleven bytes", f(8, 0, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s), false},
      {"bool 2", f(4, 0, "\x02"), true},
      {"bool 1 in ten bytes", f(4, 0, "\x81\x80\x80\x80\x80\x80\x80\x80\x80\x00"s), true},
      {"float cut short", "\x4d\x00\x00\x80"s, false},
      {"float NaN payload", f(9, 5, nan_bits), true},
      {"float as varint", f(9, 0, "\x01"), false},
      {"double -0.0", f(10, 1, std::string("\0\0\0\0\0\0\0\x80", 8)), true},
      {"two members", f(5, 0, "\x07") + f(11, 2, "x"), true},
      {"a member twice", f(5, 0, "\x07") + f(5, 0, "\x08"), true},
      {"an unknown field after a member", f(5, 0, "\x07") + f(99, 0, "\x01"), true},
      {"no member", "", false},
      {"empty string", f(11, 2, ""), true},
      {"string not UTF-8", f(11, 2, "\xc3"), false},
      {"empty bytes message", f(12, 2, ""), true},
      {"bytes empty data", f(12, 2, f(1, 2, "")), true},
      {"bytes twice", f(12, 2, f(1, 2, "a") + f(1, 2, "b")), true},
      {"bytes with an unknown field", f(12, 2, f(1, 2, "a") + f(2, 0, "\x01")), true},
      {"bytes as varint", f(12, 2, f(1, 0, "\x01")), true},
      {"int32 list unpacked", f(14, 2, f(1, 0, "\x03") + f(1, 0, ten_ones)), true},
      {"int32 list packed and unpacked", f(14, 2, f(1, 2, "\x01\x02") + f(1, 0, "\x03") + f(1, 2, "\x04")), true},
      {"int32 list empty packed run", f(14, 2, f(1, 2, "")), true},
      {"int32 list packed varint cut", f(14, 2, f(1, 2, "\x01\x80")), false},
      {"int32 list element past its range", f(14, 2, f(1, 2, varint(std::uint64_t{1} << 35))), true},
      {"int32 list as fixed32", f(14, 2, f(1, 5, "\x01\x00\x00\x00")), false},
      {"int32 list with an unknown field", f(14, 2, f(1, 2, "\x01") + f(2, 0, "\x01")), true},
      {"uint32 list past its range", f(15, 2, f(1, 2, varint(std::uint64_t{1} << 32))), true},
      {"int64 list as fixed64", f(16, 2, f(1, 1, std::string(8, '\x01'))), true},
      {"uint64 list", f(17, 2, f(1, 2, ten_ones + "\x00")), true},
      {"float list unpacked", f(18, 2, f(1, 5, nan_bits) + f(1, 2, nan_bits)), true},
      {"float list packed not whole", f(18, 2, f(1, 2, "\x00\x00\x80\x3f\x00\x00")), false},
      {"double list unpacked", f(19, 2, f(1, 1, std::string(8, '\x40'))), true},
      {"double list packed not whole", f(19, 2, f(1, 2, std::string(12, '\x40'))), false},
  };
  int direct = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = with_odd_value(bytes, c.value);
    std::string fast = read_outcome(data, true);
    const std::string slow = read_outcome(data, false);
    const size_t marker = ("\n" + fast).find("\nread directly\n");
    if (marker != std::string::npos) {
      ++direct;
      fast.erase(marker + std::strlen("read"), std::strlen(" directly"));
    }
    // Only a true flag is checked. A false one does not claim that the decoder has to give up, and
    // those rows just have to end as protobuf ends them.
    if (c.direct) {
      EXPECT_NE(marker, std::string::npos) << fast;
    }
    EXPECT_EQ(fast, slow) << hex(data);
  }
  // Guards against a decoder that leaves nearly everything to protobuf: the comparison of outcomes
  // alone would then hold without testing it.
  EXPECT_GT(direct, 10);
}

}  // namespace
