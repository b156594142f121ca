#pragma once

#include <unordered_map>

#include "tarq/attrs/attrs.h"

namespace tarq {

class AttrsImp final : public Attrs {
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

  // For the graph file format: room for `n` attributes, a value moved in, a value or null.
  void reserve_(size_t n) { attrs_.reserve(n); }
  void put_(const std::string& key, std::any&& value) { attrs_.insert_or_assign(key, std::move(value)); }
  const std::any* find_(const std::string& key) const {
    auto it = attrs_.find(key);
    return it == attrs_.end() ? nullptr : &it->second;
  }
  bool empty_() const { return attrs_.empty(); }
  template <typename F>
  void for_each_(F&& f) const {
    for (const auto& [key, value] : attrs_) f(key, value);
  }

 private:
  std::unordered_map<std::string, std::any> attrs_;
};

}  // namespace tarq
