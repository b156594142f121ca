#include "tarq/attrs/attrs_imp.h"

#include <cxxabi.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "tarq/util/check.h"

namespace tarq {

const std::type_index TYPE_INDEX_BOOL = typeid(bool);
const std::type_index TYPE_INDEX_INT8 = typeid(std::int8_t);
const std::type_index TYPE_INDEX_UINT8 = typeid(std::uint8_t);
const std::type_index TYPE_INDEX_INT16 = typeid(std::int16_t);
const std::type_index TYPE_INDEX_UINT16 = typeid(std::uint16_t);
const std::type_index TYPE_INDEX_INT32 = typeid(std::int32_t);
const std::type_index TYPE_INDEX_UINT32 = typeid(std::uint32_t);
const std::type_index TYPE_INDEX_INT64 = typeid(std::int64_t);
const std::type_index TYPE_INDEX_UINT64 = typeid(std::uint64_t);
const std::type_index TYPE_INDEX_FLOAT = typeid(float);
const std::type_index TYPE_INDEX_DOUBLE = typeid(double);
const std::type_index TYPE_INDEX_STRING = typeid(std::string);
const std::type_index TYPE_INDEX_BYTES = typeid(std::vector<char>);
const std::type_index TYPE_INDEX_BOOL_VEC = typeid(std::vector<bool>);
const std::type_index TYPE_INDEX_INT8_VEC = typeid(std::vector<std::int8_t>);
const std::type_index TYPE_INDEX_UINT8_VEC = typeid(std::vector<std::uint8_t>);
const std::type_index TYPE_INDEX_INT16_VEC = typeid(std::vector<std::int16_t>);
const std::type_index TYPE_INDEX_UINT16_VEC = typeid(std::vector<std::uint16_t>);
const std::type_index TYPE_INDEX_INT32_VEC = typeid(std::vector<std::int32_t>);
const std::type_index TYPE_INDEX_UINT32_VEC = typeid(std::vector<std::uint32_t>);
const std::type_index TYPE_INDEX_INT64_VEC = typeid(std::vector<std::int64_t>);
const std::type_index TYPE_INDEX_UINT64_VEC = typeid(std::vector<std::uint64_t>);
const std::type_index TYPE_INDEX_FLOAT_VEC = typeid(std::vector<float>);
const std::type_index TYPE_INDEX_DOUBLE_VEC = typeid(std::vector<double>);
const std::type_index TYPE_INDEX_STRING_VEC = typeid(std::vector<std::string>);
const std::type_index TYPE_INDEX_BYTES_VEC = typeid(std::vector<std::vector<char>>);
const std::type_index TYPE_INDEX_MAP_STR_2_INT32 = typeid(std::map<std::string, std::int32_t>);
const std::type_index TYPE_INDEX_MAP_STR_2_STR = typeid(std::map<std::string, std::string>);
const std::type_index TYPE_INDEX_MAP_STR_2_VEC_CHAR = typeid(std::map<std::string, std::vector<char>>);

std::string type_name_of(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && readable) ? readable : type.name();
  std::free(readable);
  return name;
}

namespace {

using Comparator = bool (*)(const std::any&, const std::any&);

template <typename T>
bool equal_values(const std::any& a, const std::any& b) {
  return *std::any_cast<T>(&a) == *std::any_cast<T>(&b);
}

template <typename... Ts>
void add_comparators(std::unordered_map<std::type_index, Comparator>& table) {
  (table.emplace(std::type_index(typeid(Ts)), &equal_values<Ts>), ...);
}

template <template <typename> class Wrap, typename... Ts>
void add_wrapped(std::unordered_map<std::type_index, Comparator>& table) {
  add_comparators<Wrap<Ts>...>(table);
}

template <typename T>
using Vec = std::vector<T>;
template <typename T>
using MapOf = std::map<std::string, T>;
template <typename T>
using MapOfVec = std::map<std::string, std::vector<T>>;

// The value types the system compares; everything else compares as "unknown".
const std::unordered_map<std::type_index, Comparator>& comparator_table() {
  static const std::unordered_map<std::type_index, Comparator> table = [] {
    std::unordered_map<std::type_index, Comparator> t;
    add_comparators<bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                    std::uint32_t, std::int64_t, std::uint64_t, float, double, std::string>(t);
    add_wrapped<Vec, std::int8_t, bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                std::uint32_t, std::int64_t, std::uint64_t, float, double, std::string,
                std::vector<std::int8_t>>(t);
    add_wrapped<MapOf, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                std::uint32_t, std::int64_t, std::uint64_t, float, double, std::string>(t);
    add_wrapped<MapOfVec, std::int8_t, bool, std::uint8_t, std::int16_t, std::uint16_t,
                std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double,
                std::string, std::vector<std::int8_t>>(t);
    add_comparators<std::nullptr_t>(t);
    return t;
  }();
  return table;
}

}  // namespace

std::unique_ptr<Attrs> Attrs::create() { return std::make_unique<AttrsImp>(); }

std::unique_ptr<Attrs> Attrs::clone(Attrs* attrs) {
  CHECK(attrs != nullptr) << "Attrs::clone needs a map to copy.";
  return std::make_unique<AttrsImp>(*static_cast<AttrsImp*>(attrs));
}

int Attrs::cmp(const std::any& a, const std::any& b) {
  if (a.type() != b.type()) return 0;
  const auto& table = comparator_table();
  auto it = table.find(std::type_index(a.type()));
  if (it == table.end()) return -1;
  return it->second(a, b) ? 1 : 0;
}

std::any& AttrsImp::get_attr(const std::string& key) {
  return const_cast<std::any&>(static_cast<const AttrsImp*>(this)->get_attr(key));
}

const std::any& AttrsImp::get_attr(const std::string& key) const {
  CHECK(attrs_.count(key) > 0) << "Attrs doesn't contain attribute " << key;
  return attrs_.at(key);
}

Attrs* AttrsImp::set_attr(const std::string& key, const std::any& value) {
  attrs_[key] = value;
  return this;
}

bool AttrsImp::has_attr(const std::string& key, const std::type_info& type) const {
  auto it = attrs_.find(key);
  if (it == attrs_.end()) return false;
  return type == typeid(void) || it->second.type() == type;
}

std::vector<std::string> AttrsImp::get_keys() const {
  std::vector<std::string> keys;
  keys.reserve(attrs_.size());
  for (const auto& entry : attrs_) keys.push_back(entry.first);
  return keys;
}

bool AttrsImp::del_attr(const std::string& key) { return attrs_.erase(key) > 0; }

std::string AttrsImp::debug_info() const {
  if (attrs_.empty()) return "";
  std::string text = "[";
  bool first = true;
  for (const auto& entry : attrs_) {
    if (!first) text += ", ";
    first = false;
    text += "\"" + entry.first + "\": " + type_name_of(entry.second.type());
  }
  return text + "]";
}

}  // namespace tarq

std::unique_ptr<tarq::Attrs> attrs_create_cif() { return tarq::Attrs::create(); }
