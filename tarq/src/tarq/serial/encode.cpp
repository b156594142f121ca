#include "tarq/serial/encode.h"

#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/os/fork.h"
#include "tarq/attrs/attrs_imp.h"
#include "tarq/graph/graph_imp.h"
#include "tarq/graph/subgraph_imp.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/serial/convert_internal.h"
#include "tarq/tensor/tensor_imp.h"
#include "tarq/util/check.h"
#include "tarq/util/fork_order.h"

namespace tarq::v2::internal {

namespace {

using WFL = google::protobuf::internal::WireFormatLite;

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLength = 2;
constexpr std::uint32_t kFixed32 = 5;

size_t varint_size(std::uint64_t value) { return static_cast<size_t>((63 - std::countl_zero(value | 1)) / 7 + 1); }
// int32 fields carry negative values as ten-byte varints of their 64-bit sign extension.
std::uint64_t int32_bits(std::int32_t value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }
size_t tag_size(std::uint32_t field) { return varint_size(std::uint64_t{field} << 3); }

// The attribute value types that have an encoding, with their case of the oneof.
enum class Kind : std::uint8_t {
  kBool = 4, kInt32, kUint32, kInt64, kUint64, kFloat, kDouble, kString, kBytes, kBoolVec, kInt32Vec, kUint32Vec,
  kInt64Vec, kUint64Vec, kFloatVec, kDoubleVec, kStringVec, kBytesVec, kMapInt32, kMapUint32, kMapInt64,
  kMapUint64, kMapString, kMapBytes, kMapInt32Vec, kMapUint32Vec, kMapInt64Vec, kMapUint64Vec, kMapStringVec,
};

using S = std::string;
using Bytes = std::vector<char>;
template <typename T>
using MapOf = std::map<S, T>;

const std::unordered_map<std::type_index, Kind>& kinds() {
  static const std::unordered_map<std::type_index, Kind> table = {
      {typeid(bool), Kind::kBool},
      {typeid(std::int32_t), Kind::kInt32},
      {typeid(std::uint32_t), Kind::kUint32},
      {typeid(std::int64_t), Kind::kInt64},
      {typeid(std::uint64_t), Kind::kUint64},
      {typeid(float), Kind::kFloat},
      {typeid(double), Kind::kDouble},
      {typeid(S), Kind::kString},
      {typeid(Bytes), Kind::kBytes},
      {typeid(std::vector<bool>), Kind::kBoolVec},
      {typeid(std::vector<std::int32_t>), Kind::kInt32Vec},
      {typeid(std::vector<std::uint32_t>), Kind::kUint32Vec},
      {typeid(std::vector<std::int64_t>), Kind::kInt64Vec},
      {typeid(std::vector<std::uint64_t>), Kind::kUint64Vec},
      {typeid(std::vector<float>), Kind::kFloatVec},
      {typeid(std::vector<double>), Kind::kDoubleVec},
      {typeid(std::vector<S>), Kind::kStringVec},
      {typeid(std::vector<Bytes>), Kind::kBytesVec},
      {typeid(MapOf<std::int32_t>), Kind::kMapInt32},
      {typeid(MapOf<std::uint32_t>), Kind::kMapUint32},
      {typeid(MapOf<std::int64_t>), Kind::kMapInt64},
      {typeid(MapOf<std::uint64_t>), Kind::kMapUint64},
      {typeid(MapOf<S>), Kind::kMapString},
      {typeid(MapOf<Bytes>), Kind::kMapBytes},
      {typeid(MapOf<std::vector<std::int32_t>>), Kind::kMapInt32Vec},
      {typeid(MapOf<std::vector<std::uint32_t>>), Kind::kMapUint32Vec},
      {typeid(MapOf<std::vector<std::int64_t>>), Kind::kMapInt64Vec},
      {typeid(MapOf<std::vector<std::uint64_t>>), Kind::kMapUint64Vec},
      {typeid(MapOf<std::vector<S>>), Kind::kMapStringVec},
  };
  return table;
}
// Filled while the library loads: a forked child never meets it half made.
[[maybe_unused]] const auto& kKindsAtLoad = kinds();

// The kind of a value, or false for a type without an encoding.
bool find_kind(const std::any& value, Kind* kind) {
  // The types attributes hold most, compared by the address of their type information;
  // values made in other libraries may carry other copies of it.
  static const std::pair<const std::type_info*, Kind> common[] = {
      {&typeid(std::vector<std::int32_t>), Kind::kInt32Vec}, {&typeid(S), Kind::kString},
      {&typeid(std::int32_t), Kind::kInt32},                 {&typeid(float), Kind::kFloat},
      {&typeid(bool), Kind::kBool},                          {&typeid(Bytes), Kind::kBytes},
      {&typeid(std::vector<float>), Kind::kFloatVec},        {&typeid(std::int64_t), Kind::kInt64},
  };
  const std::type_info* type = &value.type();
  for (const auto& [known, k] : common) {
    if (known == type) {
      *kind = k;
      return true;
    }
  }
  const auto& table = kinds();
  auto it = table.find(std::type_index(*type));
  if (it == table.end()) return false;
  *kind = it->second;
  return true;
}

Kind kind_of(const std::any& value) {
  Kind kind{};
  if (!find_kind(value, &kind)) TARQ_FATAL() << "not supported type for attr." << "type_id: " << value.type().name();
  return kind;
}

// Writes `value` as a varint at `at` and gives the place after it.
std::uint8_t* varint_to(std::uint8_t* at, std::uint64_t value) {
  while (value >= 0x80) {
    *at++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<std::uint8_t>(value);
  return at;
}

// Appends `n` bytes to `text` and gives their place.
char* grow_by(std::string& text, size_t n) {
  const size_t at = text.size();
  text.resize(at + n);
  return text.data() + at;
}

bool memory_only(const std::string& name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

template <typename T>
const T& as(const std::any& value) {
  return *std::any_cast<T>(&value);
}

// The op_defs bytes last made, for the number of registered types they were made for. The
// lock is held briefly, and by the forking thread across a fork: a forked child finds them
// whole and the lock free.
constinit std::mutex g_kept_defs_mutex;
constinit std::shared_ptr<const std::string> g_kept_defs;
constinit size_t g_kept_defs_count = 0;
[[maybe_unused]] const bool g_kept_defs_held_across_fork =
    (platform::os::hold_across_fork(g_kept_defs_mutex, tarq::internal::kGraphForkLockOrder), true);

// The registered definitions as the op_defs fields of a graph message. They are the same
// for every write while nothing new is registered.
std::shared_ptr<const std::string> op_definition_bytes() {
  OpDefFactoryImp* factory = op_def_factory();
  const size_t count = factory->registered_count();
  {
    std::lock_guard<std::mutex> lock(g_kept_defs_mutex);
    if (g_kept_defs && g_kept_defs_count == count) return g_kept_defs;
  }
  // Writers that meet here at once each make the same bytes.
  serial_v2::Graph defs;
  for (const std::string& type : factory->get_registered_ops()) {
    *defs.add_op_defs() = convert_t<OpDef, serial_v2::OpDef>::fun(*factory->create(type));
  }
  auto bytes = std::make_shared<std::string>();
  write_deterministic(defs, bytes.get());
  // A text that is not valid UTF-8 is logged by every write, so such bytes are not kept.
  serial_v2::Graph check;
  if (check.ParseFromString(*bytes)) {
    std::lock_guard<std::mutex> lock(g_kept_defs_mutex);
    g_kept_defs = bytes;
    g_kept_defs_count = count;
  }
  return bytes;
}

}  // namespace

namespace {

// Appends the attributes to `out` in key order, as protobuf's deterministic serialization
// writes a map: the bytes then depend on the attributes alone, not on the order they were
// set in, so a graph read and written again gives the same file. Maps read from a file
// are in order already and need no sort. Keys of another Attrs implementation are kept in
// `names`, so that they outlive the pass.
void append_in_key_order(const Attrs* attrs, std::vector<std::pair<const std::string*, const std::any*>>& out,
                         std::deque<std::string>& names) {
  using Entry = std::pair<const std::string*, const std::any*>;
  const size_t first = out.size();
  bool ordered = true;
  if (const auto* imp = dynamic_cast<const AttrsImp*>(attrs)) {
    imp->for_each_([&](const std::string& key, const std::any& value) {
      if (out.size() > first && !(*out.back().first < key)) ordered = false;
      out.emplace_back(&key, &value);
    });
  } else {
    for (std::string& name : attrs->get_keys()) {
      names.push_back(std::move(name));
      out.emplace_back(&names.back(), &attrs->get_attr(names.back()));
    }
    ordered = false;
  }
  if (!ordered) {
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const Entry& a, const Entry& b) { return *a.first < *b.first; });
  }
}

}  // namespace

// The two passes walk the graph alike; a pass offers the field primitives.
//   str(field, text, utf8_name, always): a string field, left out when empty unless `always`
//   varint(field, value), fixed32(field, bits), fixed64(field, bits): written always
//   nested(field, body): a length-delimited field whose content `body` writes
//   element_varint(value), element_fixed32(bits), element_fixed64(bits): packed elements
//   attributes(attrs, f): f(name, value) on each attribute, in key order
class Sizer {
 public:
  explicit Sizer(GraphBytes& out) : out_(out) {}

  bool str(std::uint32_t field, std::string_view text, const char*, bool always) {
    if (text.empty() && !always) return true;
    size_ += tag_size(field) + varint_size(text.size()) + text.size();
    return true;
  }
  void varint(std::uint32_t field, std::uint64_t value) { size_ += tag_size(field) + varint_size(value); }
  void fixed32(std::uint32_t field, std::uint32_t) { size_ += tag_size(field) + 4; }
  void fixed64(std::uint32_t field, std::uint64_t) { size_ += tag_size(field) + 8; }
  void element_varint(std::uint64_t value) { size_ += varint_size(value); }
  void element_fixed32(std::uint32_t) { size_ += 4; }
  void element_fixed64(std::uint64_t) { size_ += 8; }
  template <typename Body>
  void nested(std::uint32_t field, Body&& body) {
    const size_t slot = out_.lengths_.size();
    out_.lengths_.push_back(0);
    const size_t outer = size_;
    size_ = 0;
    body();
    const size_t length = size_;
    out_.lengths_[slot] = length;
    size_ = outer + tag_size(field) + varint_size(length) + length;
  }
  void raw(const std::string& bytes) { size_ += bytes.size(); }
  // The order is found here and kept for the write of the same piece.
  template <typename F>
  void attributes(const Attrs* attrs, F&& f) {
    auto& entries = out_.attr_entries_;
    const size_t first = entries.size();
    append_in_key_order(attrs, entries, out_.attr_names_);
    out_.attr_counts_.push_back(entries.size() - first);
    for (size_t i = first; i < entries.size(); ++i) f(*entries[i].first, *entries[i].second);
  }
  void list_root_name(std::string_view, bool) {}
  const std::string* root_names() const { return out_.root_names_ready_(); }

  Kind kind(const std::any& value) { return kind_of(value); }
  const std::vector<const Op*>& leaf_order(const SubgraphImp* subgraph) {
    // The root holds every op: its order is the graph's.
    if (subgraph->is_root()) return out_.order_;
    out_.leaf_orders_.push_back(subgraph->topological_sort());
    return out_.leaf_orders_.back();
  }
  const std::vector<const Subgraph*>& child_order(const SubgraphImp* subgraph) {
    out_.child_orders_.push_back(subgraph->children_topological_sort());
    return out_.child_orders_.back();
  }
  size_t size() const { return size_; }

 private:
  GraphBytes& out_;
  size_t size_ = 0;
};

class Writer {
 public:
  Writer(GraphBytes& in, char* out, size_t size)
      : in_(in), begin_(reinterpret_cast<std::uint8_t*>(out)), at_(begin_), end_(begin_ + size) {}

  // False for a text that is not valid UTF-8 (written all the same).
  bool str(std::uint32_t field, std::string_view text, const char* utf8_name, bool always) {
    if (text.empty() && !always) return true;
    bool valid = true;
    if (utf8_name) valid = WFL::VerifyUtf8String(text.data(), static_cast<int>(text.size()), WFL::SERIALIZE, utf8_name);
    put_tag(field, kLength);
    put_varint(text.size());
    put_bytes(text.data(), text.size());
    return valid;
  }
  void varint(std::uint32_t field, std::uint64_t value) {
    put_tag(field, kVarint);
    put_varint(value);
  }
  void fixed32(std::uint32_t field, std::uint32_t bits) {
    put_tag(field, kFixed32);
    element_fixed32(bits);
  }
  void fixed64(std::uint32_t field, std::uint64_t bits) {
    put_tag(field, kFixed64);
    element_fixed64(bits);
  }
  void element_varint(std::uint64_t value) { put_varint(value); }
  void element_fixed32(std::uint32_t bits) {
    const std::uint32_t little = std::endian::native == std::endian::little ? bits : __builtin_bswap32(bits);
    put_bytes(&little, 4);
  }
  void element_fixed64(std::uint64_t bits) {
    const std::uint64_t little = std::endian::native == std::endian::little ? bits : __builtin_bswap64(bits);
    put_bytes(&little, 8);
  }
  template <typename Body>
  void nested(std::uint32_t field, Body&& body) {
    const size_t length = in_.lengths_[next_length_++];
    put_tag(field, kLength);
    put_varint(length);
    const std::uint8_t* start = at_;
    body();
    CHECK(static_cast<size_t>(at_ - start) == length) << "the graph message changed while it was written";
  }

  Kind kind(const std::any& value) { return kind_of(value); }
  const std::vector<const Op*>& leaf_order(const SubgraphImp* subgraph) {
    return subgraph->is_root() ? in_.order_ : in_.leaf_orders_[next_leaf_++];
  }
  const std::vector<const Subgraph*>& child_order(const SubgraphImp*) { return in_.child_orders_[next_children_++]; }

  void raw(const std::string& bytes) { put_bytes(bytes.data(), bytes.size()); }
  template <typename F>
  void attributes(const Attrs*, F&& f) {
    const size_t n = in_.attr_counts_[next_attrs_++];
    for (size_t i = 0; i < n; ++i) {
      const auto& [name, value] = in_.attr_entries_[next_attr_entry_++];
      f(*name, *value);
    }
  }
  // The root's list of op names repeats every op's name in the same order: its entries are
  // made while each op is written, as the op's name is then still in the cache.
  void list_root_name(std::string_view name, bool valid) {
    std::string& list = in_.root_names_;
    auto* at = reinterpret_cast<std::uint8_t*>(grow_by(list, tag_size(3) + varint_size(name.size()) + name.size()));
    at = varint_to(at, (3 << 3) | kLength);
    at = varint_to(at, name.size());
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    ++in_.root_names_count_;
    // Such a name is logged again for the list: the list is then written name by name.
    if (!valid) in_.root_names_clean_ = false;
  }
  const std::string* root_names() const { return in_.root_names_ready_(); }
  size_t written() const { return static_cast<size_t>(at_ - begin_); }

 private:
  void room(size_t n) const {
    if (static_cast<size_t>(end_ - at_) < n) [[unlikely]] grew(n);
  }
  // Out of line, so that the primitives stay small enough to be inlined.
  [[gnu::noinline, gnu::cold]] void grew(size_t n) const {
    CHECK(static_cast<size_t>(end_ - at_) >= n) << "the graph message grew while it was written";
  }
  void put_bytes(const void* data, size_t n) {
    room(n);
    if (n > 0) std::memcpy(at_, data, n);
    at_ += n;
  }
  void put_varint(std::uint64_t value) {
    room(varint_size(value));
    at_ = varint_to(at_, value);
  }
  void put_tag(std::uint32_t field, std::uint32_t wire_type) { put_varint((std::uint64_t{field} << 3) | wire_type); }

  GraphBytes& in_;
  std::uint8_t* const begin_;
  std::uint8_t* at_;
  std::uint8_t* const end_;
  size_t next_length_ = 0;
  size_t next_leaf_ = 0;
  size_t next_children_ = 0;
  size_t next_attrs_ = 0;
  size_t next_attr_entry_ = 0;
};

namespace {

// ---- attribute values ----

template <class P>
void bytes_message(P& p, const Bytes& bytes) {
  p.str(1, std::string_view(bytes.data(), bytes.size()), nullptr, false);
}

template <class P, typename T, typename Element>
void packed(P& p, const std::vector<T>& list, Element&& element) {
  if (list.empty()) return;
  p.nested(1, [&] {
    for (const T& value : list) element(value);
  });
}

template <class P>
void int32_list(P& p, const std::vector<std::int32_t>& list) {
  packed(p, list, [&](std::int32_t v) { p.element_varint(int32_bits(v)); });
}
template <class P>
void uint32_list(P& p, const std::vector<std::uint32_t>& list) {
  packed(p, list, [&](std::uint32_t v) { p.element_varint(v); });
}
template <class P>
void int64_list(P& p, const std::vector<std::int64_t>& list) {
  packed(p, list, [&](std::int64_t v) { p.element_varint(static_cast<std::uint64_t>(v)); });
}
template <class P>
void uint64_list(P& p, const std::vector<std::uint64_t>& list) {
  packed(p, list, [&](std::uint64_t v) { p.element_varint(v); });
}
template <class P>
void string_list(P& p, const std::vector<S>& list) {
  for (const S& text : list) p.str(1, text, "serial_v2.StringVec.value", true);
}

// One entry of a map wrapper: the key, then the value that `value` writes as field 2.
template <class P, typename V, typename Value>
void map_message(P& p, const MapOf<V>& map, const char* key_name, Value&& value) {
  for (const auto& [key, v] : map) {
    p.nested(1, [&, &key = key, &v = v] {
      p.str(1, key, key_name, true);
      value(v);
    });
  }
}

// A map wrapper holding `value`, a map of string to V, in field `field`.
template <typename V, class P, typename Value>
void map_field(P& p, std::uint32_t field, const std::any& value, const char* key_name, Value&& write_value) {
  p.nested(field, [&] { map_message(p, as<MapOf<V>>(value), key_name, write_value); });
}

// The content of an AttrValue message holding `value`.
template <class P>
void value_message(P& p, Kind kind, const std::any& value) {
  const auto field = static_cast<std::uint32_t>(kind);
  switch (kind) {
    case Kind::kBool: return p.varint(field, as<bool>(value) ? 1 : 0);
    case Kind::kInt32: return p.varint(field, int32_bits(as<std::int32_t>(value)));
    case Kind::kUint32: return p.varint(field, as<std::uint32_t>(value));
    case Kind::kInt64: return p.varint(field, static_cast<std::uint64_t>(as<std::int64_t>(value)));
    case Kind::kUint64: return p.varint(field, as<std::uint64_t>(value));
    case Kind::kFloat: return p.fixed32(field, std::bit_cast<std::uint32_t>(as<float>(value)));
    case Kind::kDouble: return p.fixed64(field, std::bit_cast<std::uint64_t>(as<double>(value)));
    case Kind::kString: return static_cast<void>(p.str(field, as<S>(value), "serial_v2.AttrValue.string_value", true));
    case Kind::kBytes: return p.nested(field, [&] { bytes_message(p, as<Bytes>(value)); });
    case Kind::kBoolVec:
      return p.nested(field, [&] {
        const auto& list = as<std::vector<bool>>(value);
        if (list.empty()) return;
        p.nested(1, [&] {
          for (const bool b : list) p.element_varint(b ? 1 : 0);
        });
      });
    case Kind::kInt32Vec: return p.nested(field, [&] { int32_list(p, as<std::vector<std::int32_t>>(value)); });
    case Kind::kUint32Vec: return p.nested(field, [&] { uint32_list(p, as<std::vector<std::uint32_t>>(value)); });
    case Kind::kInt64Vec: return p.nested(field, [&] { int64_list(p, as<std::vector<std::int64_t>>(value)); });
    case Kind::kUint64Vec: return p.nested(field, [&] { uint64_list(p, as<std::vector<std::uint64_t>>(value)); });
    case Kind::kFloatVec:
      return p.nested(field, [&] {
        packed(p, as<std::vector<float>>(value), [&](float v) { p.element_fixed32(std::bit_cast<std::uint32_t>(v)); });
      });
    case Kind::kDoubleVec:
      return p.nested(field, [&] {
        packed(p, as<std::vector<double>>(value), [&](double v) { p.element_fixed64(std::bit_cast<std::uint64_t>(v)); });
      });
    case Kind::kStringVec: return p.nested(field, [&] { string_list(p, as<std::vector<S>>(value)); });
    case Kind::kBytesVec:
      return p.nested(field, [&] {
        for (const Bytes& bytes : as<std::vector<Bytes>>(value)) p.nested(1, [&] { bytes_message(p, bytes); });
      });
    case Kind::kMapInt32:
      return map_field<std::int32_t>(p, field, value, "serial_v2.MapString2Int32.ValueEntry.key",
                                     [&](std::int32_t v) { p.varint(2, int32_bits(v)); });
    case Kind::kMapUint32:
      return map_field<std::uint32_t>(p, field, value, "serial_v2.MapString2Uint32.ValueEntry.key",
                                      [&](std::uint32_t v) { p.varint(2, v); });
    case Kind::kMapInt64:
      return map_field<std::int64_t>(p, field, value, "serial_v2.MapString2Int64.ValueEntry.key",
                                     [&](std::int64_t v) { p.varint(2, static_cast<std::uint64_t>(v)); });
    case Kind::kMapUint64:
      return map_field<std::uint64_t>(p, field, value, "serial_v2.MapString2Uint64.ValueEntry.key",
                                      [&](std::uint64_t v) { p.varint(2, v); });
    case Kind::kMapString:
      return map_field<S>(p, field, value, "serial_v2.MapString2String.ValueEntry.key",
                          [&](const S& v) { p.str(2, v, "serial_v2.MapString2String.ValueEntry.value", true); });
    case Kind::kMapBytes:
      return map_field<Bytes>(p, field, value, "serial_v2.MapString2Bytes.ValueEntry.key",
                              [&](const Bytes& v) { p.nested(2, [&] { bytes_message(p, v); }); });
    case Kind::kMapInt32Vec:
      return map_field<std::vector<std::int32_t>>(p, field, value, "serial_v2.MapString2Int32Vec.ValueEntry.key",
                                                  [&](const auto& v) { p.nested(2, [&] { int32_list(p, v); }); });
    case Kind::kMapUint32Vec:
      return map_field<std::vector<std::uint32_t>>(p, field, value, "serial_v2.MapString2Uint32Vec.ValueEntry.key",
                                                   [&](const auto& v) { p.nested(2, [&] { uint32_list(p, v); }); });
    case Kind::kMapInt64Vec:
      return map_field<std::vector<std::int64_t>>(p, field, value, "serial_v2.MapString2Int64Vec.ValueEntry.key",
                                                  [&](const auto& v) { p.nested(2, [&] { int64_list(p, v); }); });
    case Kind::kMapUint64Vec:
      return map_field<std::vector<std::uint64_t>>(p, field, value, "serial_v2.MapString2Uint64Vec.ValueEntry.key",
                                                   [&](const auto& v) { p.nested(2, [&] { uint64_list(p, v); }); });
    case Kind::kMapStringVec:
      return map_field<std::vector<S>>(p, field, value, "serial_v2.MapString2StringVec.ValueEntry.key",
                                       [&](const auto& v) { p.nested(2, [&] { string_list(p, v); }); });
  }
}

// A map of attribute values in field `field`; names beginning with "__" stay in memory.
template <class P>
void attribute_map(P& p, std::uint32_t field, const Attrs* attrs, const char* key_name) {
  if (!attrs) return;
  p.attributes(attrs, [&](const std::string& name, const std::any& value) {
    if (memory_only(name)) return;
    const Kind kind = p.kind(value);
    p.nested(field, [&] {
      p.str(1, name, key_name, true);
      p.nested(2, [&] { value_message(p, kind, value); });
    });
  });
}

// ---- graph objects ----

template <class P>
void tensor_message(P& p, const TensorImp* tensor) {
  p.str(1, tensor->name_view_(), "serial_v2.Tensor.tensor_name", false);
  const ShapeDims& shape = tensor->shape_view_();
  if (!shape.empty()) {
    p.nested(2, [&] {
      for (const int dim : shape) p.element_varint(static_cast<std::uint32_t>(dim));
    });
  }
  const DataType& type = tensor->get_data_type();
  if (type.type != 0) p.varint(5, int32_bits(static_cast<std::int32_t>(type.type)));
  if (type.bit_width != 0) p.varint(6, int32_bits(type.bit_width));
  attribute_map(p, 10, tensor->attrs_view_(), "serial_v2.Tensor.TensorAttrEntry.key");
}

template <class P>
void op_message(P& p, const OpImp* op) {
  const bool valid_name = p.str(1, op->name_view_(), "serial_v2.OPNode.op_name", false);
  p.list_root_name(op->name_view_(), valid_name);
  p.str(2, op->type_view_(), "serial_v2.OPNode.op_type", false);
  attribute_map(p, 3, op->attrs_view_(), "serial_v2.OPNode.OpAttrEntry.key");
  const InputListsView inputs = op->input_ops_view_();
  for (const OpArgDef& arg : op->get_opdef()->input_args()) {
    p.nested(4, [&] {
      p.str(1, arg.name, "serial_v2.OpArg.arg_name", false);
      const auto ops = inputs.find(arg.name);
      if (!ops) return;
      for (const Op* input : *ops) p.str(2, op_down_cast_const(input)->name_view_(), "serial_v2.OpArg.arg_ops", true);
    });
  }
  const auto* tensor = static_cast<const TensorImp*>(op->get_output_tensor());
  CHECK(tensor != nullptr);
  p.nested(5, [&] { tensor_message(p, tensor); });
}

template <class P>
void subgraph_message(P& p, const SubgraphImp* subgraph) {
  p.str(1, subgraph->name_view_(), "serial_v2.SubGraph.subgraph_name", false);
  if (const std::string* names = subgraph->is_root() && subgraph->is_leaf() ? p.root_names() : nullptr) {
    p.raw(*names);
  } else if (subgraph->is_leaf()) {
    for (const Op* op : p.leaf_order(subgraph)) {
      p.str(3, op_down_cast_const(op)->name_view_(), "serial_v2.SubGraph.op_name", true);
    }
  }
  attribute_map(p, 5, subgraph->attrs_view_(), "serial_v2.SubGraph.SubgAttrEntry.key");
  if (!subgraph->is_leaf()) {
    for (const Subgraph* child : p.child_order(subgraph)) {
      p.nested(10, [&] { subgraph_message(p, static_cast<const SubgraphImp*>(child)); });
    }
  }
}

}  // namespace

GraphBytes::GraphBytes(const GraphImp* graph) : graph_(graph), order_(graph->file_order_()) {}

GraphBytes::~GraphBytes() = default;

// Pieces: the name, one per op node, the subgraph tree, the graph attributes, then the
// definitions, which come last as their field number is the highest.
size_t GraphBytes::piece_count() const { return order_.size() + 4; }

template <class P>
void GraphBytes::piece(P& p, size_t index) {
  const size_t ops = order_.size();
  if (index == 0) {
    p.str(1, graph_->name_view_(), "serial_v2.Graph.graph_name", false);
  } else if (index <= ops) {
    p.nested(5, [&] { op_message(p, op_down_cast_const(order_[index - 1])); });
  } else if (index == ops + 1) {
    p.nested(10, [&] { subgraph_message(p, static_cast<const SubgraphImp*>(graph_->get_root_subgraph())); });
  } else if (index == ops + 2) {
    attribute_map(p, 11, graph_->attrs_view_(), "serial_v2.Graph.GraphAttrEntry.key");
  } else {
    if (!op_defs_) op_defs_ = op_definition_bytes();
    p.raw(*op_defs_);
  }
}

namespace {

void prefetch_lines(const void* at, size_t bytes) {
  const char* first = static_cast<const char*>(at);
  for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(first + offset);
}

}  // namespace

// The parts of an op are scattered over the heap and reached through chains of pointers:
// each level is asked for one piece after the level that points to it, so that it has
// arrived by then, and the op is complete in the cache when its piece is measured.
void GraphBytes::prefetch_ahead_(size_t index) const {
  auto op_at = [&](size_t ahead) -> const OpImp* {
    const size_t k = index + ahead;  // piece index + ahead - 1 is the op's place in order_
    return k >= 1 && k <= order_.size() ? op_down_cast_const(order_[k - 1]) : nullptr;
  };
  auto imp_attrs = [](const Attrs* attrs) { return dynamic_cast<const AttrsImp*>(attrs); };
  if (const OpImp* op = op_at(9)) prefetch_lines(op, sizeof(OpImp));
  if (const OpImp* op = op_at(7)) {
    if (const Attrs* attrs = op->attrs_view_()) prefetch_lines(attrs, sizeof(AttrsImp));
    // Few inputs live in the op itself, more in one block.
    if (const void* block = op->input_ops_view_().lists().heap_block()) __builtin_prefetch(block);
    if (const Attrs* attrs = static_cast<const TensorImp*>(op->get_output_tensor())->attrs_view_()) {
      prefetch_lines(attrs, sizeof(AttrsImp));
    }
  }
  if (const OpImp* op = op_at(5)) {
    if (const AttrsImp* attrs = imp_attrs(op->attrs_view_())) attrs->prefetch_chunks_();
  }
  if (const OpImp* op = op_at(3)) {
    if (const AttrsImp* attrs = imp_attrs(op->attrs_view_())) attrs->prefetch_entries_();
    for (const Op* input : op->input_ops_view_().lists().all()) {
      __builtin_prefetch(&op_down_cast_const(input)->name_view_());
    }
  }
}

size_t GraphBytes::measure(size_t index) {
  lengths_.clear();
  leaf_orders_.clear();
  child_orders_.clear();
  attr_counts_.clear();
  attr_entries_.clear();
  attr_names_.clear();
  Sizer sizer(*this);
  piece(sizer, index);
  return sizer.size();
}

void GraphBytes::write_piece(size_t index, char* out, size_t size) {
  Writer writer(*this, out, size);
  piece(writer, index);
  CHECK(writer.written() == size) << "the graph message changed while it was written";
}

size_t GraphBytes::size() {
  size_t total = 0;
  for (size_t i = 0; i < piece_count(); ++i) total += measure(i);
  return total;
}

void GraphBytes::start_() {
  root_names_.clear();
  root_names_count_ = 0;
  root_names_clean_ = true;
}

bool GraphBytes::append_to(std::string* out, size_t limit) {
  start_();
  const size_t start = out->size();
  for (size_t i = 0; i < piece_count(); ++i) {
    prefetch_ahead_(i);
    const size_t n = measure(i);
    const size_t at = out->size();
    if (at - start + n > limit) return false;
    out->resize(at + n);
    write_piece(i, out->data() + at, n);
  }
  return true;
}

void GraphBytes::write(char* out) {
  start_();
  for (size_t i = 0; i < piece_count(); ++i) {
    prefetch_ahead_(i);
    const size_t n = measure(i);
    write_piece(i, out, n);
    out += n;
  }
}

}  // namespace tarq::v2::internal
