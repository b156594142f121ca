#pragma once

#include <unordered_map>

#include "tarq/attrs/attrs.h"

namespace tarq {

class AttrsImp : public Attrs {
 public:
  AttrsImp() = default;
  AttrsImp(const AttrsImp& other) = default;

  std::any& get_attr(const std::string& key) override;
  const std::any& get_attr(const std::string& key) const override;
  Attrs* set_attr(const std::string& key, const std::any& value) override;
  bool has_attr(const std::string& key, const std::type_info& type = typeid(void)) const override;
  std::vector<std::string> get_keys() const override;
  bool del_attr(const std::string& key) override;
  std::string debug_info() const override;

  using Attrs::get_attr;

 private:
  std::unordered_map<std::string, std::any> attrs_;
};

}  // namespace tarq
