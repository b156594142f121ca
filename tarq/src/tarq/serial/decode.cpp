// A graph file's op nodes read straight from the bytes. The decoder walks the top-level
// fields of the Graph message and every OPNode, and the plain attribute values (scalars,
// strings, bytes, numeric lists); the few other top-level fields and the other values
// still go through protobuf's parser. It accepts a subset of what protobuf accepts, with
// the same meaning, and gives up (null) on everything else before the graph is built.
#include "tarq/serial/decode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tarq/serial/convert_internal.h"

namespace tarq::v2::internal {

namespace {

std::atomic<bool> g_direct_decoding{true};
std::atomic<size_t> g_direct_reads{0};

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// protobuf's default nesting limit is 100 levels from the Graph message; an attribute
// value sits at most five levels down. Parsing it alone with a smaller budget accepts
// only what the whole parse accepts too.
constexpr int kValueRecursionBudget = 90;

// One length-delimited stretch of the input, read front to back. Every read checks the
// bytes left; a false return means "not handled here", never "malformed" alone.
class Cursor {
 public:
  Cursor(const unsigned char* begin, const unsigned char* end) : p_(begin), end_(end) {}
  bool done() const { return p_ == end_; }
  const unsigned char* position() const { return p_; }

  // A varint of at most `max_bytes` bytes (protobuf allows ten; the fields read here
  // need five, longer forms are left to protobuf).
  bool varint(std::uint64_t* out, int max_bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ == end_) return false;
      const unsigned char byte = *p_++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        *out = value;
        return true;
      }
    }
    return false;
  }
  // A varint as protobuf reads one, in up to ten bytes; a tenth byte above 1 (bits past
  // the 64th) is left to protobuf.
  bool varint64(std::uint64_t* out) {
    const unsigned char* start = p_;
    if (!varint(out, 10)) return false;
    return p_ - start < 10 || p_[-1] <= 1;
  }
  // A fixed32 or fixed64 value, little-endian as on the machines this runs on.
  bool fixed(void* out, size_t n) {
    static_assert(std::endian::native == std::endian::little);
    if (size() < n) return false;
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  bool tag(std::uint32_t* field, std::uint32_t* wire) {
    std::uint64_t value = 0;
    if (!varint(&value, 5) || value > UINT32_MAX) return false;
    *field = static_cast<std::uint32_t>(value >> 3);
    *wire = static_cast<std::uint32_t>(value & 7);
    return *field != 0;
  }
  // A length-delimited field's bytes.
  bool bytes(Cursor* out) {
    std::uint64_t size = 0;
    if (!varint(&size, 5) || size > static_cast<std::uint64_t>(end_ - p_)) return false;
    *out = Cursor(p_, p_ + size);
    p_ += size;
    return true;
  }
  bool string(std::string_view* out) {
    Cursor inner(nullptr, nullptr);
    if (!bytes(&inner)) return false;
    // protobuf's own check of proto3 strings, so that both paths accept the same texts.
    if (!google::protobuf::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(inner.p_),
                                                             static_cast<int>(inner.end_ - inner.p_))) {
      return false;
    }
    *out = std::string_view(reinterpret_cast<const char*>(inner.p_), static_cast<size_t>(inner.end_ - inner.p_));
    return true;
  }
  // A non-negative int32 or any uint32 in at most five bytes.
  bool uint32(std::uint32_t* out, std::uint64_t limit) {
    std::uint64_t value = 0;
    if (!varint(&value, 5) || value > limit) return false;
    *out = static_cast<std::uint32_t>(value);
    return true;
  }
  // Steps over a field of a wire type without nested fields.
  bool skip(std::uint32_t wire) {
    std::uint64_t ignored = 0;
    Cursor inner(nullptr, nullptr);
    switch (wire) {
      case kVarint:
        return varint(&ignored, 10);
      case kFixed64:
        return advance(8);
      case kLength:
        return bytes(&inner);
      case kFixed32:
        return advance(4);
      default:
        return false;  // groups and the invalid wire types
    }
  }
  const unsigned char* begin() const { return p_; }
  size_t size() const { return static_cast<size_t>(end_ - p_); }

 private:
  bool advance(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// protobuf logs a string field that is not UTF-8 when it parses one. The decoder hands
// an attribute value to protobuf only when every string in it is valid, so a value it
// gives up on is logged once, by the parse that reads the file after it.
bool strings_valid(Cursor in, bool (*field_valid)(std::uint32_t field, std::uint32_t wire, Cursor& in)) {
  while (!in.done()) {
    std::uint32_t field = 0;
    std::uint32_t wire = 0;
    if (!in.tag(&field, &wire) || !field_valid(field, wire, in)) return false;
  }
  return true;
}

bool string_field(Cursor& in) {
  std::string_view ignored;
  return in.string(&ignored);
}

// StringVec: its strings, field 1.
bool string_list_field(std::uint32_t field, std::uint32_t wire, Cursor& in) {
  if (field != 1) return in.skip(wire);
  return wire == kLength && string_field(in);
}

bool string_list(Cursor& in) {
  Cursor body(nullptr, nullptr);
  return in.bytes(&body) && strings_valid(body, string_list_field);
}

// The entries of the map values: string keys, and for some maps strings or string lists
// as values.
template <int kValueStrings>
bool map_entry_field(std::uint32_t field, std::uint32_t wire, Cursor& in) {
  if (field == 1) return wire == kLength && string_field(in);
  if (field == 2 && kValueStrings == 1) return wire == kLength && string_field(in);
  if (field == 2 && kValueStrings == 2) return wire == kLength && string_list(in);
  return in.skip(wire);
}

template <int kValueStrings>
bool map_field(std::uint32_t field, std::uint32_t wire, Cursor& in) {
  if (field != 1) return in.skip(wire);
  Cursor body(nullptr, nullptr);
  return wire == kLength && in.bytes(&body) && strings_valid(body, map_entry_field<kValueStrings>);
}

bool map_value(Cursor& in, bool (*field_valid)(std::uint32_t, std::uint32_t, Cursor&)) {
  Cursor body(nullptr, nullptr);
  return in.bytes(&body) && strings_valid(body, field_valid);
}

bool attr_value_field(std::uint32_t field, std::uint32_t wire, Cursor& in) {
  switch (field) {
    case serial_v2::AttrValue::kStringValueFieldNumber:
      return wire == kLength && string_field(in);
    case serial_v2::AttrValue::kStringVecValueFieldNumber:
      return wire == kLength && string_list(in);
    case serial_v2::AttrValue::kMapString2StringValueFieldNumber:
      return wire == kLength && map_value(in, map_field<1>);
    case serial_v2::AttrValue::kMapString2StringVecValueFieldNumber:
      return wire == kLength && map_value(in, map_field<2>);
    default:
      if (field >= serial_v2::AttrValue::kMapString2Int32ValueFieldNumber &&
          field <= serial_v2::AttrValue::kMapString2Uint64VecValueFieldNumber) {
        return wire == kLength && map_value(in, map_field<0>);
      }
      return in.skip(wire);
  }
}

// ---- the plain attribute values, read as protobuf reads them ----
//
// A value is built here only where it holds one member of the oneof, of the wire type
// the writer gives it, with nothing else beside it; integers that protobuf would
// truncate are left to protobuf too. The value built is the one the message path
// builds, through the same constructors.

template <typename E>
constexpr std::uint32_t kWireOf = std::is_floating_point_v<E> ? (sizeof(E) == 4 ? kFixed32 : kFixed64) : kVarint;

template <typename E>
bool element_of(std::uint64_t v, E* out) {
  if constexpr (std::is_same_v<E, bool>) {
    if (v > 1) return false;
  } else if constexpr (std::is_same_v<E, std::int32_t>) {
    // Negative values come as ten-byte varints of their 64-bit sign extension.
    const auto s = static_cast<std::int64_t>(v);
    if (s < INT32_MIN || s > INT32_MAX) return false;
  } else if constexpr (std::is_same_v<E, std::uint32_t>) {
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<E>(v);
  return true;
}

template <typename E>
bool read_element(Cursor& in, E* out) {
  if constexpr (std::is_floating_point_v<E>) {
    return in.fixed(out, sizeof(E));
  } else {
    std::uint64_t v = 0;
    return in.varint64(&v) && element_of(v, out);
  }
}

template <typename E>
bool plain_scalar(Cursor& in, std::uint32_t wire, std::any* out) {
  E value{};
  if (wire != kWireOf<E> || !read_element(in, &value) || !in.done()) return false;
  *out = value;
  return true;
}

// A list message: its elements packed, one by one, or both, in the order given (as
// protobuf merges them).
template <typename E>
bool plain_list(Cursor& in, std::uint32_t wire, std::vector<E>* scratch, std::any* out) {
  Cursor body(nullptr, nullptr);
  if (wire != kLength || !in.bytes(&body) || !in.done()) return false;
  scratch->clear();
  while (!body.done()) {
    std::uint32_t field = 0;
    std::uint32_t element_wire = 0;
    if (!body.tag(&field, &element_wire) || field != 1) return false;
    E value{};
    if (element_wire == kLength) {
      Cursor packed(nullptr, nullptr);
      if (!body.bytes(&packed)) return false;
      while (!packed.done()) {
        if (!read_element(packed, &value)) return false;
        scratch->push_back(value);
      }
    } else if (element_wire == kWireOf<E>) {
      if (!read_element(body, &value)) return false;
      scratch->push_back(value);
    } else {
      return false;
    }
  }
  *out = list_of(scratch->data(), scratch->data() + scratch->size());
  return true;
}

bool plain_bytes(Cursor& in, std::uint32_t wire, std::any* out) {
  Cursor body(nullptr, nullptr);
  if (wire != kLength || !in.bytes(&body) || !in.done()) return false;
  Cursor data(nullptr, nullptr);
  bool has_data = false;
  while (!body.done()) {
    std::uint32_t field = 0;
    std::uint32_t data_wire = 0;
    if (!body.tag(&field, &data_wire) || field != 1 || data_wire != kLength || has_data || !body.bytes(&data)) {
      return false;
    }
    has_data = true;
  }
  *out = bytes_of(reinterpret_cast<const char*>(data.begin()), data.size());
  return true;
}

bool plain_string(Cursor& in, std::uint32_t wire, std::any* out) {
  std::string_view text;
  if (wire != kLength || !in.string(&text) || !in.done()) return false;
  *out = std::string(text);
  return true;
}

// Reused element buffers of the list kinds read here.
using ListScratch = std::tuple<std::vector<std::int32_t>, std::vector<std::uint32_t>, std::vector<std::int64_t>,
                               std::vector<std::uint64_t>, std::vector<float>, std::vector<double>>;

// The value of an AttrValue message's bytes, or false where protobuf's parser must read it.
bool plain_value(Cursor in, ListScratch* scratch, std::any* out) {
  using Msg = serial_v2::AttrValue;
  std::uint32_t field = 0;
  std::uint32_t wire = 0;
  if (!in.tag(&field, &wire)) return false;
  switch (field) {
    case Msg::kBoolValueFieldNumber:
      return plain_scalar<bool>(in, wire, out);
    case Msg::kInt32ValueFieldNumber:
      return plain_scalar<std::int32_t>(in, wire, out);
    case Msg::kUint32ValueFieldNumber:
      return plain_scalar<std::uint32_t>(in, wire, out);
    case Msg::kInt64ValueFieldNumber:
      return plain_scalar<std::int64_t>(in, wire, out);
    case Msg::kUint64ValueFieldNumber:
      return plain_scalar<std::uint64_t>(in, wire, out);
    case Msg::kFloatValueFieldNumber:
      return plain_scalar<float>(in, wire, out);
    case Msg::kDoubleValueFieldNumber:
      return plain_scalar<double>(in, wire, out);
    case Msg::kStringValueFieldNumber:
      return plain_string(in, wire, out);
    case Msg::kBytesValueFieldNumber:
      return plain_bytes(in, wire, out);
    case Msg::kInt32VecValueFieldNumber:
      return plain_list(in, wire, &std::get<std::vector<std::int32_t>>(*scratch), out);
    case Msg::kUint32VecValueFieldNumber:
      return plain_list(in, wire, &std::get<std::vector<std::uint32_t>>(*scratch), out);
    case Msg::kInt64VecValueFieldNumber:
      return plain_list(in, wire, &std::get<std::vector<std::int64_t>>(*scratch), out);
    case Msg::kUint64VecValueFieldNumber:
      return plain_list(in, wire, &std::get<std::vector<std::uint64_t>>(*scratch), out);
    case Msg::kFloatVecValueFieldNumber:
      return plain_list(in, wire, &std::get<std::vector<float>>(*scratch), out);
    case Msg::kDoubleVecValueFieldNumber:
      return plain_list(in, wire, &std::get<std::vector<double>>(*scratch), out);
    default:
      return false;
  }
}

constexpr std::uint64_t kInt32Max = INT32_MAX;
constexpr std::uint64_t kUint32Max = UINT32_MAX;

// Ranges into the decoder's pools: records stay valid while the pools grow.
struct Range {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

struct ArgRecord {
  std::string_view name;
  Range ops;
};

struct NodeRecord {
  std::string_view name;
  std::string_view type;
  Range attrs;
  Range args;
  std::string_view tensor_name;
  Range dims;
  std::int32_t data_type = 0;
  std::int32_t bit_width = 0;
  Range tensor_attrs;
};

class Decoder final : public NodeSource {
 public:
  // The first pass: every op node into records, the other top-level fields into `rest_`.
  bool decode(const unsigned char* data, size_t size) {
    Cursor top(data, data + size);
    while (!top.done()) {
      const unsigned char* field_start = top.position();
      std::uint32_t field = 0;
      std::uint32_t wire = 0;
      if (!top.tag(&field, &wire) || wire != kLength) return false;
      Cursor body(nullptr, nullptr);
      if (!top.bytes(&body)) return false;
      switch (field) {
        case 5:
          if (!node(body)) return false;
          break;
        case 1:   // graph_name
        case 10:  // subg_root
        case 11:  // graph_attr
        case 101:  // op_defs
          rest_.append(reinterpret_cast<const char*>(field_start), static_cast<size_t>(top.position() - field_start));
          break;
        default:
          return false;
      }
    }
    return nodes_.size() <= UINT32_MAX && entries_.size() <= UINT32_MAX;
  }

  const std::string& rest() const { return rest_; }

  size_t count() const override { return nodes_.size(); }
  std::string_view name(size_t i) const override { return nodes_[i].name; }
  OpNodeView node(size_t i) override {
    const NodeRecord& r = nodes_[i];
    arg_views_.clear();
    for (std::uint32_t a = r.args.begin; a < r.args.end; ++a) {
      ArgView view;
      view.name = args_[a].name;
      view.ops = op_names_.data() + args_[a].ops.begin;
      view.count = args_[a].ops.end - args_[a].ops.begin;
      arg_views_.push_back(view);
    }
    OpNodeView view;
    view.name = r.name;
    view.type = r.type;
    view.attrs = attrs_of(r.attrs);
    view.args = arg_views_.data();
    view.arg_count = arg_views_.size();
    view.tensor.name = r.tensor_name;
    view.tensor.dims = dims_.data() + r.dims.begin;
    view.tensor.dim_count = r.dims.end - r.dims.begin;
    view.tensor.data_type = r.data_type;
    view.tensor.bit_width = r.bit_width;
    view.tensor.attrs = attrs_of(r.tensor_attrs);
    return view;
  }

 private:
  AttrsView attrs_of(Range range) {
    AttrsView view;
    view.entries = entries_.data() + range.begin;
    view.count = range.end - range.begin;
    return view;
  }

  static std::uint32_t index(size_t n) { return static_cast<std::uint32_t>(n); }

  bool node(Cursor in) {
    NodeRecord r;
    bool has_name = false;
    bool has_type = false;
    bool has_tensor = false;
    r.attrs.begin = r.attrs.end = index(entries_.size());
    r.args.begin = index(args_.size());
    r.dims.begin = r.dims.end = index(dims_.size());
    while (!in.done()) {
      std::uint32_t field = 0;
      std::uint32_t wire = 0;
      if (!in.tag(&field, &wire) || wire != kLength) return false;
      switch (field) {
        case 1:
          if (has_name || !in.string(&r.name)) return false;
          has_name = true;
          break;
        case 2:
          if (has_type || !in.string(&r.type)) return false;
          has_type = true;
          break;
        case 3:
          // The entries of one map stay together in the pool: after the tensor's map
          // they would not.
          if (has_tensor || !entry(in)) return false;
          r.attrs.end = index(entries_.size());
          break;
        case 4:
          if (!arg(in)) return false;
          break;
        case 5: {
          if (has_tensor) return false;
          has_tensor = true;
          Cursor body(nullptr, nullptr);
          if (!in.bytes(&body) || !tensor(body, &r)) return false;
          break;
        }
        default:
          return false;
      }
    }
    r.args.end = index(args_.size());
    nodes_.push_back(r);
    return true;
  }

  bool arg(Cursor& in) {
    Cursor body(nullptr, nullptr);
    if (!in.bytes(&body)) return false;
    ArgRecord a;
    bool has_name = false;
    a.ops.begin = index(op_names_.size());
    while (!body.done()) {
      std::uint32_t field = 0;
      std::uint32_t wire = 0;
      if (!body.tag(&field, &wire) || wire != kLength) return false;
      std::string_view text;
      if (!body.string(&text)) return false;
      if (field == 1) {
        if (has_name) return false;
        has_name = true;
        a.name = text;
      } else if (field == 2) {
        op_names_.push_back(text);
      } else {
        return false;
      }
    }
    a.ops.end = index(op_names_.size());
    args_.push_back(a);
    return true;
  }

  bool tensor(Cursor in, NodeRecord* r) {
    bool has_name = false;
    bool has_type = false;
    bool has_width = false;
    r->tensor_attrs.begin = r->tensor_attrs.end = index(entries_.size());
    while (!in.done()) {
      std::uint32_t field = 0;
      std::uint32_t wire = 0;
      if (!in.tag(&field, &wire)) return false;
      if (field == 1 && wire == kLength) {
        if (has_name || !in.string(&r->tensor_name)) return false;
        has_name = true;
      } else if (field == 2 && wire == kLength) {
        // Packed dimensions; several runs add up as in protobuf.
        Cursor packed(nullptr, nullptr);
        if (!in.bytes(&packed)) return false;
        while (!packed.done()) {
          std::uint32_t dim = 0;
          if (!packed.uint32(&dim, kUint32Max)) return false;
          dims_.push_back(dim);
        }
        r->dims.end = index(dims_.size());
      } else if (field == 5 && wire == kVarint) {
        std::uint32_t value = 0;
        if (has_type || !in.uint32(&value, kInt32Max)) return false;
        has_type = true;
        r->data_type = static_cast<std::int32_t>(value);
      } else if (field == 6 && wire == kVarint) {
        std::uint32_t value = 0;
        if (has_width || !in.uint32(&value, kInt32Max)) return false;
        has_width = true;
        r->bit_width = static_cast<std::int32_t>(value);
      } else if (field == 10 && wire == kLength) {
        if (!entry(in)) return false;
        r->tensor_attrs.end = index(entries_.size());
      } else {
        return false;
      }
    }
    return true;
  }

  // One map entry: its key once, its value once, nothing else.
  bool entry(Cursor& in) {
    Cursor body(nullptr, nullptr);
    if (!in.bytes(&body)) return false;
    std::string_view key;
    Cursor value(nullptr, nullptr);
    bool has_key = false;
    bool has_value = false;
    while (!body.done()) {
      std::uint32_t field = 0;
      std::uint32_t wire = 0;
      if (!body.tag(&field, &wire) || wire != kLength) return false;
      if (field == 1) {
        if (has_key || !body.string(&key)) return false;
        has_key = true;
      } else if (field == 2) {
        if (has_value || !body.bytes(&value)) return false;
        has_value = true;
      } else {
        return false;
      }
    }
    if (!has_key || !has_value) return false;
    AttrEntry& e = entries_.emplace_back();
    e.key = key;
    if (plain_value(value, &scratch_, &e.value)) return true;
    if (!strings_valid(value, attr_value_field)) return false;
    google::protobuf::io::CodedInputStream stream(value.begin(), static_cast<int>(value.size()));
    stream.SetRecursionLimit(kValueRecursionBudget);
    if (!value_.ParseFromCodedStream(&stream) || !stream.ConsumedEntireMessage()) return false;
    return read_value(value_, &e.value);
  }

  std::vector<NodeRecord> nodes_;
  std::vector<AttrEntry> entries_;
  std::vector<ArgRecord> args_;
  std::vector<std::string_view> op_names_;
  std::vector<std::uint32_t> dims_;
  std::vector<ArgView> arg_views_;
  std::string rest_;
  serial_v2::AttrValue value_;
  ListScratch scratch_;
};

}  // namespace

void set_direct_decoding_for_testing(bool on) { g_direct_decoding.store(on); }
size_t direct_reads_for_testing() { return g_direct_reads.load(); }
bool direct_decoding_enabled() { return g_direct_decoding.load(std::memory_order_relaxed); }

std::unique_ptr<Graph> graph_from_bytes(const void* data, size_t size, bool* malformed) {
  *malformed = false;
  if (!direct_decoding_enabled() || size > static_cast<size_t>(INT_MAX)) return nullptr;
  Decoder decoder;
  if (!decoder.decode(static_cast<const unsigned char*>(data), size)) return nullptr;
  // The op nodes parse in protobuf as they did here, and protobuf parses field after
  // field: the whole message parses exactly when the other fields do, and a failure
  // logs what the whole parse would log.
  serial_v2::Graph rest;
  if (!rest.ParseFromString(decoder.rest())) {
    *malformed = true;
    return nullptr;
  }
  std::unique_ptr<Graph> graph = graph_from_nodes(rest, decoder);
  g_direct_reads.fetch_add(1, std::memory_order_relaxed);
  return graph;
}

}  // namespace tarq::v2::internal
