/*
 * Checks the typed attribute map and the small helpers that turn containers into text and std::any
 * values into float vectors. Most Attrs tests create a fresh map, store values of chosen C++ types
 * and read them back, so they share no state and can run in any order. The comparison table calls
 * the static cmp directly on pairs of std::any. Checks that abort the process live in the
 * DeathTest suites, where the failing call runs in a child process and its error text is matched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "tarq/attrs/attrs.h"
#include "tarq/util/tool_function.h"
#include "test_util.h"

namespace {

using tarq::Attrs;
using tarq_test::escape_regex;

TEST(Attrs, NewMapIsEmpty) {
  auto attrs = Attrs::create();
  EXPECT_TRUE(attrs->get_keys().empty());
  EXPECT_EQ(attrs->debug_info(), "");
  // Deleting an absent key is no error; the result just says that nothing was removed.
  EXPECT_FALSE(attrs->del_attr("k"));
  EXPECT_FALSE(attrs->has_attr("k"));
}

TEST(Attrs, SetReplacesAndHasAttrChecksType) {
  auto attrs = Attrs::create();
  // set_attr returns the map it was called on, so calls can be chained.
  EXPECT_EQ(attrs->set_attr("k", 1), attrs.get());
  // The second write changes the stored type from int to float as well as the value, and the key
  // is still listed once.
  attrs->set_attr("k", 2.0f);
  EXPECT_EQ(attrs->get_keys(), std::vector<std::string>{"k"});
  EXPECT_FALSE(attrs->has_attr("k", typeid(int)));
  EXPECT_TRUE(attrs->has_attr("k", typeid(float)));
  // typeid(void) acts as a wildcard that matches a value of whatever type is stored.
  EXPECT_TRUE(attrs->has_attr("k", typeid(void)));
  EXPECT_EQ(attrs->get_attr<float>("k"), 2.0f);
  EXPECT_TRUE(attrs->del_attr("k"));
  EXPECT_FALSE(attrs->has_attr("k"));
}

TEST(Attrs, TypedReadNeverConverts) {
  auto attrs = Attrs::create();
  attrs->set_attr("wide", int64_t{5});
  attrs->set_attr("i", 1);
  // The stored type must match exactly: even 5, which fits an int, can't be read as int after
  // being stored as int64_t.
  EXPECT_THROW(attrs->get_attr<int>("wide"), std::bad_any_cast);
  EXPECT_EQ(attrs->get_attr<int64_t>("wide"), 5);
  EXPECT_THROW(attrs->get_attr<bool>("i"), std::bad_any_cast);
}

TEST(AttrsDeathTest, MissingKeyIsFatal) {
  auto attrs = Attrs::create();
  // An absent key aborts the process, unlike a wrong type, which throws and can be caught.
  EXPECT_DEATH(attrs->get_attr<int>("nope"),
               escape_regex("Check failed: attrs_.count(key) > 0 Attrs doesn't contain attribute nope"));
}

TEST(Attrs, CloneIsIndependent) {
  auto attrs = Attrs::create();
  attrs->set_attr("v", std::vector<int>{1, 2});
  auto copy = Attrs::clone(attrs.get());
  // Replacing a value and adding a key in the clone must leave the source map as it was.
  copy->set_attr("v", std::vector<int>{3});
  copy->set_attr("w", 1);
  EXPECT_EQ(attrs->get_attr<std::vector<int>>("v"), (std::vector<int>{1, 2}));
  EXPECT_FALSE(attrs->has_attr("w"));
  EXPECT_EQ(copy->get_attr<std::vector<int>>("v"), std::vector<int>{3});
}

TEST(Attrs, DebugInfoNamesReadableTypes) {
  auto attrs = Attrs::create();
  attrs->set_attr("a", 1);
  EXPECT_EQ(attrs->debug_info(), "[\"a\": int]");
  attrs->set_attr("b", 1.0f);
  const std::string info = attrs->debug_info();
  // The order of keys is not fixed, so both orders are accepted.
  EXPECT_TRUE(info == "[\"a\": int, \"b\": float]" || info == "[\"b\": float, \"a\": int]") << info;
}

TEST(Attrs, CompareTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tenth = 0.1f;
  // The nearest float above 0.1f; cmp must tell the two apart, so it applies no tolerance.
  const float tenth_next = std::nextafter(tenth, 1.0f);
  std::map<std::string, std::vector<float>> m1, m2;
  m1["x"] = {1.0f};
  m1["y"] = {2.0f, 3.0f};
  m2["y"] = {2.0f, 3.0f};
  m2["x"] = {1.0f};
  // Expected results: 1 for equal, 0 for different, including different types such as int 3 and
  // int64_t 3, and -1 for types cmp can't compare, such as char, byte vectors or empty values. NaN
  // differs from itself, also inside a vector, while 0.0 equals -0.0.
  struct Case {
    std::any a, b;
    int expected;
    const char* what;
  } cases[] = {
      {3, int64_t{3}, 0, "int vs int64"},
      {1.5f, 1.5f, 1, "equal floats"},
      {nan, nan, 0, "NaN"},
      {0.0, -0.0, 1, "signed zeros"},
      {tenth, tenth_next, 0, "one ulp apart"},
      {std::vector<char>{'a'}, std::vector<char>{'a'}, -1, "bytes"},
      {'a', 'a', -1, "char"},
      {std::any(), std::any(), -1, "empty"},
      {nullptr, nullptr, 1, "nullptr"},
      {m1, m2, 1, "map insertion order"},
      {std::string("a"), std::string("a"), 1, "string"},
      {std::string("a"), std::string("b"), 0, "string differs"},
      {std::vector<int>{1, 2}, std::vector<int>{1, 2}, 1, "vector"},
      {std::vector<int>{1, 2}, std::vector<int>{1, 2, 3}, 0, "vector length"},
      {std::vector<bool>{true}, std::vector<bool>{true}, 1, "bool vector"},
      {std::vector<std::vector<int8_t>>{{1}}, std::vector<std::vector<int8_t>>{{1}}, 1, "nested"},
      {std::map<std::string, std::vector<std::vector<int8_t>>>{{"k", {{1}}}},
       std::map<std::string, std::vector<std::vector<int8_t>>>{{"k", {{2}}}}, 0, "map of nested"},
      {std::map<std::string, bool>{{"k", true}}, std::map<std::string, bool>{{"k", true}}, -1, "no map to bool"},
      {std::vector<double>{nan}, std::vector<double>{nan}, 0, "NaN in vector"},
      {uint64_t{7}, uint64_t{7}, 1, "uint64"},
  };
  for (const auto& c : cases) EXPECT_EQ(Attrs::cmp(c.a, c.b), c.expected) << c.what;
}

TEST(Attrs, CreateThroughCInterface) {
  auto attrs = attrs_create_cif();
  ASSERT_NE(attrs, nullptr);
  EXPECT_TRUE(attrs->get_keys().empty());
}

TEST(Attrs, TypeIndexConstants) {
  EXPECT_EQ(tarq::TYPE_INDEX_INT32, std::type_index(typeid(int)));
  // int8_t is signed char, a type distinct from plain char, which is why byte vectors have their
  // own index.
  EXPECT_EQ(tarq::TYPE_INDEX_INT8, std::type_index(typeid(signed char)));
  EXPECT_EQ(tarq::TYPE_INDEX_BYTES, std::type_index(typeid(std::vector<char>)));
  EXPECT_EQ(tarq::TYPE_INDEX_BYTES_VEC, std::type_index(typeid(std::vector<std::vector<char>>)));
  EXPECT_EQ(tarq::TYPE_INDEX_MAP_STR_2_VEC_CHAR, std::type_index(typeid(std::map<std::string, std::vector<char>>)));
  EXPECT_NE(tarq::TYPE_INDEX_INT8, tarq::TYPE_INDEX_UINT8);
}

TEST(ToolFunction, ContainerText) {
  EXPECT_EQ(tarq::to_string(std::vector<int>{}, ",", "[", "]"), "[]");
  EXPECT_EQ(tarq::to_string(std::vector<int>{7}, ",", "[", "]"), "[7]");
  // A space follows the given separator between elements, so "," yields ", ".
  EXPECT_EQ(tarq::to_string(std::vector<int>{1, 224, 224, 3}, ",", "{", "}"), "{1, 224, 224, 3}");
  EXPECT_EQ(tarq::to_string(std::set<std::string>{"b", "a"}, ";", "<", ">"), "<a; b>");
}

TEST(ToolFunction, FloatVectorFromAny) {
  EXPECT_EQ(tarq::get_float_vec_from_any(std::vector<int>{1, -2}), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(tarq::get_float_vec_from_any(std::vector<float>{0.5f}), std::vector<float>{0.5f});
}

TEST(ToolFunctionDeathTest, FloatVectorFromOtherTypeIsFatal) {
  // Vectors of int and float are accepted; a vector of double is fatal instead of being narrowed.
  EXPECT_DEATH(tarq::get_float_vec_from_any(std::vector<double>{1.0}),
               escape_regex("I cannot transform this tarq::any to float."));
}

}  // namespace

namespace {

// Values stay where they are while other keys come and go, and a large map finds every
// key, deleted and added again ones included.
TEST(Attrs, ValuesKeepTheirPlaceAndManyKeysAreFound) {
  auto attrs = Attrs::create();
  attrs->set_attr("first", std::vector<int>{1, 2, 3});
  // Holds the address of the stored value itself. It must survive the 100 insertions and the
  // deletions below, so storage that moves its values on growth would fail here.
  const std::any* first = &attrs->get_attr("first");
  for (int i = 0; i < 100; ++i) attrs->set_attr("k" + std::to_string(i), i);
  // Removes k0, k3 and so on up to k99, which is 34 keys.
  for (int i = 0; i < 100; i += 3) EXPECT_TRUE(attrs->del_attr("k" + std::to_string(i)));
  EXPECT_EQ(&attrs->get_attr("first"), first);
  EXPECT_EQ(std::any_cast<std::vector<int>>(*first), (std::vector<int>{1, 2, 3}));
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(attrs->has_attr(key), i % 3 != 0) << key;
    if (i % 3 != 0) {
      EXPECT_EQ(attrs->get_attr<int>(key), i);
    }
  }
  attrs->set_attr("k0", std::string("again"));
  EXPECT_EQ(attrs->get_attr<std::string>("k0"), "again");
  // "first" plus 100 keys, less the 34 deleted, plus k0 added again: 68.
  EXPECT_EQ(attrs->get_keys().size(), 1u + 100u - 33u);
  auto copy = Attrs::clone(attrs.get());
  EXPECT_EQ(copy->get_keys().size(), attrs->get_keys().size());
  EXPECT_FALSE(copy->has_attr("k3"));
  EXPECT_EQ(copy->get_attr<int>("k98"), 98);
}

}  // namespace
