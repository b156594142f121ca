/*
 * Keeps, per target, the attribute definitions that extra libraries contribute at run time. The
 * first call of attr_expander() builds the one store and lets each library named in the
 * environment add to it through expand; later calls return that same store, read-only.
 */
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/os/dynlib.h"
#include "tarq/attrs/attr_expander.h"
#include "tarq/util/check.h"

namespace tarq {

// Makes the three lists up front, empty: expand and get_expanded_attrs look them up with at(),
// which creates nothing.
AttrExpanderImp::AttrExpanderImp() {
  store_[TARGET_0];
  store_[TARGET_1];
  store_[TARGET_2];
}

// Within one target a name may be defined once; the same name under another target is a separate
// entry.
void AttrExpanderImp::expand(Target target, const AttrDef& attr_def) {
  auto& list = store_.at(target);
  auto iter = std::find_if(list.begin(), list.end(), [&](const AttrDef& def) { return def.name == attr_def.name; });
  CHECK(iter == store_.at(target).end()) << attr_def.name;
  list.push_back(attr_def);
}

const std::vector<AttrDef> AttrExpanderImp::get_expanded_attrs(Target target) const { return store_.at(target); }

namespace {

using ExpandEntry = void (*)(AttrExpander*);

// Loads every library named in EXPANDED_ATTRS_LIBRARY, in order; they stay loaded.
std::unique_ptr<AttrExpanderImp> create_expander() {
  auto expander = std::make_unique<AttrExpanderImp>();
  const char* value = std::getenv("EXPANDED_ATTRS_LIBRARY");
  if (!value) return expander;
  std::istringstream words(value);
  std::string name;
  // Names are split at whitespace, so "a.so b.so" loads two libraries and a path cannot contain a
  // blank.
  while (words >> name) {
    platform::os::DynLib handle = platform::os::DynLib::open(name);
    TARQ_CHECK_TEXT(handle.valid(), "handle") << "Cannot open library " << name;
    auto entry = handle.function<ExpandEntry>("expand_expanded_attrs");
    TARQ_CHECK_TEXT(entry != nullptr, "dlerror() == 0")
        << "Cannot load symbol 'expand_expanded_attrs' from " << name;
    LOG(INFO) << "Load expanded attributes from " << name;
    entry(expander.get());
  }
  return expander;
}

}  // namespace

const AttrExpanderImp* attr_expander() {
  static const std::unique_ptr<AttrExpanderImp> instance = create_expander();
  return instance.get();
}

}  // namespace tarq
