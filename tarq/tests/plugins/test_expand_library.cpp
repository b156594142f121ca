// An attribute-expansion library for the EXPANDED_ATTRS_LIBRARY tests, built in modes:
// TEST_EXPAND_FIRST registers "x" for targets 0 and 1; otherwise "y" for target 2, with
// an annotation that tells whether "x" was already there (the loading order).
// TEST_EXPAND_TWICE registers "dup" twice for one target.
#include "tarq/attrs/attr_def.h"
#include "tarq/attrs/attr_expander.h"

extern "C" __attribute__((visibility("default"))) void expand_expanded_attrs(tarq::AttrExpander* expander) {
  using tarq::AttrDef;
  using tarq::AttrDefBuilder;
#if defined(TEST_EXPAND_TWICE)
  expander->expand(tarq::AttrExpander::TARGET_0, AttrDefBuilder<int>::build("dup", AttrDef::OPTIONAL, "", 1));
  expander->expand(tarq::AttrExpander::TARGET_0, AttrDefBuilder<int>::build("dup", AttrDef::OPTIONAL, "", 2));
#elif defined(TEST_EXPAND_FIRST)
  expander->expand(tarq::AttrExpander::TARGET_0, AttrDefBuilder<int>::build("x", AttrDef::OPTIONAL, "first", 1));
  expander->expand(tarq::AttrExpander::TARGET_1, AttrDefBuilder<int>::build("x", AttrDef::OPTIONAL, "first", 2));
#else
  auto* imp = dynamic_cast<tarq::AttrExpanderImp*>(expander);
  const bool after_first = imp && !imp->get_expanded_attrs(tarq::AttrExpander::TARGET_0).empty();
  expander->expand(tarq::AttrExpander::TARGET_2,
                   AttrDefBuilder<std::string>::build("y", AttrDef::REQUIRED, after_first ? "after x" : "before x"));
#endif
}
