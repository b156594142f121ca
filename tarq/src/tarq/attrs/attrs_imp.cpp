/*
 * Implements the string-keyed map of std::any values and the comparison of two such values. Reads
 * and writes meet in find_entry_ and entry_for_, which scan chunks of entries that never move, or
 * ask a hash index once the map has outgrown a small size. Deletion only marks an entry as not
 * live, and setting the key again revives it, so whoever gets an entry must test or set its live
 * flag and keep live_ in step.
 */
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
// std::vector<char> and the vector of std::int8_t below are distinct types: a value stored as one
// is not found when asked for as the other.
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

// Falls back to the raw type name when demangling fails. The demangled buffer comes from malloc,
// so it is copied into the string first and then released with free, which accepts null.
std::string type_name_of(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && readable) ? readable : type.name();
  std::free(readable);
  return name;
}

namespace {

using Comparator = bool (*)(const std::any&, const std::any&);

// Both values must hold exactly T, since the pointer form of any_cast gives null otherwise and is
// dereferenced here. cmp guarantees this by comparing the types before it picks a comparator.
// Floats follow ==, so a NaN differs from itself.
template <typename T>
bool equal_values(const std::any& a, const std::any& b) {
  return *std::any_cast<T>(&a) == *std::any_cast<T>(&b);
}

template <typename... Ts>
void add_comparators(std::unordered_map<std::type_index, Comparator>& table) {
  (table.emplace(std::type_index(typeid(Ts)), &equal_values<Ts>), ...);
}

// Registers Wrap<T> instead of T: with Vec and float, the entry is for std::vector<float>.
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

// Filled while the library loads: a forked child never meets it half made.
[[maybe_unused]] const auto& kComparatorsAtLoad = comparator_table();

}  // namespace

std::unique_ptr<Attrs> Attrs::create() { return std::make_unique<AttrsImp>(); }

// The argument must be an AttrsImp, as the cast does not check it. The copy is independent: later
// changes to either map do not reach the other.
std::unique_ptr<Attrs> Attrs::clone(Attrs* attrs) {
  CHECK(attrs != nullptr) << "Attrs::clone needs a map to copy.";
  return std::make_unique<AttrsImp>(*static_cast<AttrsImp*>(attrs));
}

// Returns 1 for equal, 0 for different values or types, and -1 when both have the same type but
// the table has no comparator for it. An int and a float give 0 even if both are 1; two const
// char* values or two empty std::any give -1.
int Attrs::cmp(const std::any& a, const std::any& b) {
  if (a.type() != b.type()) return 0;
  const auto& table = comparator_table();
  auto it = table.find(std::type_index(a.type()));
  if (it == table.end()) return -1;
  return it->second(a, b) ? 1 : 0;
}

// Inserts the live entries one by one instead of copying the members: the index holds pointers and
// string views into the other map's chunks, so it has to be built anew. Deleted entries are left
// behind, and the copy starts out packed.
AttrsImp::AttrsImp(const AttrsImp& other) : Attrs() {
  other.for_each_([&](const std::string& key, const std::any& value) {
    Entry& entry = entry_for_(key);
    entry.value = value;
    entry.live = true;
    ++live_;
  });
}

// May return a deleted entry, which entry_for_ needs in order to revive it; readers must check
// live. Once the index exists it covers all entries, so a miss there is final.
AttrsImp::Entry* AttrsImp::find_entry_(const std::string& key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }
  // The tag packs length, first and last byte: "axis" gives 4 << 16 | 0x61 << 8 | 0x73 =
  // 0x00046173. Different tags rule a key out without a string comparison; equal tags still need
  // one.
  const std::uint32_t tag = tag_of(key);
  Entry* found = nullptr;
  visit_([&](const Entry& entry) {
    if (entry.tag != tag || entry.key != key) return false;
    found = const_cast<Entry*>(&entry);
    return true;
  });
  return found;
}

// Returns the entry of the key, or makes one that is not yet live; the caller sets the value, the
// flag and live_.
AttrsImp::Entry& AttrsImp::entry_for_(const std::string& key) {
  if (Entry* entry = find_entry_(key)) return *entry;
  // The chunks before the last are full; the last takes the entry unless it is full too.
  size_t capacity = 0;
  for (size_t c = 0; c < chunks_.size(); ++c) capacity += chunk_size_(c);
  size_t before_last = chunks_.empty() ? 0 : capacity - chunk_size_(chunks_.size() - 1);
  // Chunks hold 8, 16, 32... entries. With 8 used, capacity is 8, so a chunk of 16 is added and
  // the new entry is its element 8 - 8 = 0. With 10 used, capacity is 24, before_last is 24 - 16 =
  // 8, and the entry is element 2 of the second chunk.
  if (used_ == capacity) {
    chunks_.push_back(std::make_unique<Entry[]>(chunk_size_(chunks_.size())));
    before_last = capacity;
  }
  Entry& entry = chunks_.back()[used_ - before_last];
  ++used_;
  entry.key = key;
  entry.tag = tag_of(key);
  // The index keys are views of entry.key, so the key must be assigned before this point and never
  // changed afterwards. The 17th entry triggers the build, which walks all entries, the new and
  // the deleted ones included; from then on each new entry is added singly.
  if (!index_.empty()) {
    index_.emplace(entry.key, &entry);
  } else if (used_ > kIndexedFrom) {
    visit_([&](const Entry& e) {
      index_.emplace(e.key, const_cast<Entry*>(&e));
      return false;
    });
  }
  return entry;
}

std::any& AttrsImp::get_attr(const std::string& key) {
  return const_cast<std::any&>(static_cast<const AttrsImp*>(this)->get_attr(key));
}

const std::any& AttrsImp::get_attr(const std::string& key) const {
  const Entry* entry = find_entry_(key);
  TARQ_CHECK_TEXT(entry && entry->live, "attrs_.count(key) > 0") << "Attrs doesn't contain attribute " << key;
  return entry->value;
}

Attrs* AttrsImp::set_attr(const std::string& key, const std::any& value) {
  Entry& entry = entry_for_(key);
  entry.value = value;
  if (!entry.live) {
    entry.live = true;
    ++live_;
  }
  return this;
}

// Same bookkeeping as set_attr, but the value is moved in rather than copied.
void AttrsImp::put_(const std::string& key, std::any&& value) {
  Entry& entry = entry_for_(key);
  entry.value = std::move(value);
  if (!entry.live) {
    entry.live = true;
    ++live_;
  }
}

bool AttrsImp::has_attr(const std::string& key, const std::type_info& type) const {
  const Entry* entry = find_entry_(key);
  if (!entry || !entry->live) return false;
  // typeid(void) stands for "whatever type"; otherwise the type must match exactly, without
  // conversion.
  return type == typeid(void) || entry->value.type() == type;
}

// Keys come in order of first insertion: one that was deleted and set again returns to its old
// position.
std::vector<std::string> AttrsImp::get_keys() const {
  std::vector<std::string> keys;
  keys.reserve(live_);
  for_each_([&](const std::string& key, const std::any&) { keys.push_back(key); });
  return keys;
}

bool AttrsImp::del_attr(const std::string& key) {
  Entry* entry = find_entry_(key);
  if (!entry || !entry->live) return false;
  // The entry stays, empty, so that the other values keep their places.
  entry->value.reset();
  // used_ is not lowered, as the slot remains taken by this key.
  entry->live = false;
  --live_;
  return true;
}

// Shows types, not values: an int under "axis" gives ["axis": int].
std::string AttrsImp::debug_info() const {
  if (live_ == 0) return "";
  std::string text = "[";
  bool first = true;
  for_each_([&](const std::string& key, const std::any& value) {
    if (!first) text += ", ";
    first = false;
    text += "\"" + key + "\": " + type_name_of(value.type());
  });
  return text + "]";
}

}  // namespace tarq

std::unique_ptr<tarq::Attrs> attrs_create_cif() { return tarq::Attrs::create(); }
