#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "brelan_test/env_suite.h"
#include "tarq/attrs/attr_def.h"
#include "tarq/attrs/attr_expander.h"
#include "test_util.h"

namespace {

using tarq::AttrDef;
using tarq::AttrDefBuilder;
using tarq::AttrExpander;
using tarq_test::escape_regex;

TEST(AttrExpander, ListsPerTarget) {
  tarq::AttrExpanderImp expander;
  for (auto target : {AttrExpander::TARGET_0, AttrExpander::TARGET_1, AttrExpander::TARGET_2}) {
    EXPECT_TRUE(expander.get_expanded_attrs(target).empty());
  }
  expander.expand(AttrExpander::TARGET_0, AttrDefBuilder<int>::build("a", AttrDef::REQUIRED, ""));
  expander.expand(AttrExpander::TARGET_0, AttrDefBuilder<int>::build("b", AttrDef::REQUIRED, ""));
  expander.expand(AttrExpander::TARGET_1, AttrDefBuilder<int>::build("a", AttrDef::REQUIRED, ""));
  const auto list = expander.get_expanded_attrs(AttrExpander::TARGET_0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].name, "b");
  EXPECT_EQ(expander.get_expanded_attrs(AttrExpander::TARGET_1).size(), 1u);
  EXPECT_THROW(expander.get_expanded_attrs(static_cast<AttrExpander::Target>(3)), std::out_of_range);
  EXPECT_THROW(expander.expand(static_cast<AttrExpander::Target>(3), list[0]), std::out_of_range);
}

TEST(AttrExpanderDeathTest, SameNameTwiceForOneTarget) {
  tarq::AttrExpanderImp expander;
  expander.expand(AttrExpander::TARGET_2, AttrDefBuilder<int>::build("a", AttrDef::REQUIRED, ""));
  EXPECT_DEATH(expander.expand(AttrExpander::TARGET_2, AttrDefBuilder<int>::build("a", AttrDef::REQUIRED, "")),
               escape_regex("Check failed: iter == store_.at(target).end() a"));
}

TEST(AttrExpander, UnsetVariableGivesEmptyLists) {
  if (std::getenv("EXPANDED_ATTRS_LIBRARY")) GTEST_SKIP() << "EXPANDED_ATTRS_LIBRARY is set";
  const auto* expander = tarq::attr_expander();
  EXPECT_EQ(expander, tarq::attr_expander());
  for (auto target : {AttrExpander::TARGET_0, AttrExpander::TARGET_1, AttrExpander::TARGET_2}) {
    EXPECT_TRUE(expander->get_expanded_attrs(target).empty());
  }
}

// Each runs in a fresh child process in which the expander does not exist yet.
TEST(ExpandedAttrsLibraryDeathTest, LoadFailures) {
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"/nonexistent/libnothing.so", "Check failed: handle Cannot open library /nonexistent/libnothing.so"},
      {TARQ_NO_ENTRY_LIBRARY,
       std::string("Check failed: dlerror() == 0 Cannot load symbol 'expand_expanded_attrs' from ") +
           TARQ_NO_ENTRY_LIBRARY},
      {TARQ_TEST_EXPAND_TWICE_LIBRARY, "Check failed: iter == store_.at(target).end() dup"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          setenv("EXPANDED_ATTRS_LIBRARY", c.value.c_str(), 1);
          tarq::attr_expander();
        },
        escape_regex(c.message));
  }
}

// Run with EXPANDED_ATTRS_LIBRARY naming the two test libraries, separated by two blanks.
TEST(EnvExpandedAttrs, LoadsBothInOrder) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("tarq_env_expanded_attrs");
  const auto* expander = tarq::attr_expander();
  const auto first = expander->get_expanded_attrs(AttrExpander::TARGET_0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "x");
  EXPECT_EQ(std::any_cast<int>(first[0].default_value), 1);
  EXPECT_EQ(expander->get_expanded_attrs(AttrExpander::TARGET_1).size(), 1u);
  const auto last = expander->get_expanded_attrs(AttrExpander::TARGET_2);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].name, "y");
  EXPECT_EQ(last[0].annotation, "after x");
}

}  // namespace
