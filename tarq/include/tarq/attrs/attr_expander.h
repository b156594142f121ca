#pragma once

#include <map>
#include <vector>

#include "tarq/export.h"
#include "tarq/op/op_def.h"

namespace tarq {

// Extra attribute definitions that plug-in libraries contribute, one list per target.
// What each target stands for is agreed between the libraries and their clients.
class BRELAN_EXPORT AttrExpander {
 public:
  enum Target : std::int32_t {
    TARGET_0 = 0,
    TARGET_1 = 1,
    TARGET_2 = 2,
  };

  AttrExpander() = default;
  // Appends a definition to the target's list; a second definition of one name for the
  // same target is fatal.
  virtual void expand(Target target, const AttrDef& attr_def) = 0;
  virtual ~AttrExpander() = default;
};

class BRELAN_EXPORT AttrExpanderImp : public AttrExpander {
 public:
  AttrExpanderImp();
  void expand(Target target, const AttrDef& attr_def) override;
  // Throws std::out_of_range for a target outside 0..2.
  const std::vector<AttrDef> get_expanded_attrs(Target target) const;

 private:
  std::map<AttrExpander::Target, std::vector<AttrDef>> store_;
};

// The process-wide expander, filled on first use from the libraries named by
// EXPANDED_ATTRS_LIBRARY (each exports expand_expanded_attrs(AttrExpander*)).
BRELAN_EXPORT const AttrExpanderImp* attr_expander();

}  // namespace tarq
