// Attribute values and attribute objects to and from serial_v2.AttrValue messages.
#include <type_traits>
#include <typeindex>
#include <unordered_map>

#include "tarq/attrs/attrs_imp.h"
#include "tarq/serial/convert_internal.h"
#include "tarq/util/check.h"

namespace tarq::v2 {

namespace {

using google::protobuf::RepeatedField;
using google::protobuf::RepeatedPtrField;

template <typename T>
void append(RepeatedField<T>* out, T value) {
  out->Add(value);
}
template <typename T>
void append(RepeatedPtrField<T>* out, T&& value) {
  *out->Add() = std::move(value);
}

// List values: each element through its own converter, order kept.
template <typename Msg, typename E>
Msg list_to_message(const std::vector<E>& list) {
  Msg msg;
  auto* out = msg.mutable_value();
  using Element = typename std::remove_pointer_t<decltype(out)>::value_type;
  out->Reserve(static_cast<int>(list.size()));
  for (const auto& element : list) append(out, convert_t<E, Element>::fun(element));
  return msg;
}

template <typename E, typename Msg>
std::vector<E> list_from_message(const Msg& msg) {
  using Element = typename std::decay_t<decltype(msg.value())>::value_type;
  if constexpr (std::is_same_v<Element, E> && std::is_arithmetic_v<E>) {
    return internal::list_of(msg.value().data(), msg.value().data() + msg.value_size());
  } else {
    std::vector<E> list;
    list.reserve(static_cast<size_t>(msg.value_size()));
    for (const auto& element : msg.value()) list.push_back(convert_t<Element, E>::fun(element));
    return list;
  }
}

template <typename Msg, typename V>
Msg map_to_message(const std::map<std::string, V>& map) {
  Msg msg;
  auto& out = *msg.mutable_value();
  using Mapped = typename std::decay_t<decltype(out)>::mapped_type;
  for (const auto& [key, value] : map) out[key] = convert_t<V, Mapped>::fun(value);
  return msg;
}

template <typename V, typename Msg>
std::map<std::string, V> map_from_message(const Msg& msg) {
  using Mapped = typename std::decay_t<decltype(msg.value())>::mapped_type;
  std::map<std::string, V> map;
  for (const auto& [key, value] : msg.value()) map[key] = convert_t<Mapped, V>::fun(value);
  return map;
}

using Encoder = void (*)(const std::any&, serial_v2::AttrValue*);
using Decoder = std::any (*)(const serial_v2::AttrValue&);

// The highest case number of the oneof.
constexpr int kLastCase = serial_v2::AttrValue::kMapString2StringVecValue;

struct Tables {
  std::unordered_map<std::type_index, Encoder> encoders;
  // By case number; null where no row has the case.
  Decoder decoders[kLastCase + 1] = {};
};

// The 29 storable value types, each with its member of the oneof. Scalars and strings
// are copied; the other values go through their wrapper message.
#define TARQ_V2_SCALAR_ROWS(X)                                   \
  X(bool, bool_value, kBoolValue)                                \
  X(std::int32_t, int32_value, kInt32Value)                      \
  X(std::uint32_t, uint32_value, kUint32Value)                   \
  X(std::int64_t, int64_value, kInt64Value)                      \
  X(std::uint64_t, uint64_value, kUint64Value)                   \
  X(float, float_value, kFloatValue)                             \
  X(double, double_value, kDoubleValue)                          \
  X(std::string, string_value, kStringValue)

#define TARQ_V2_WRAPPED_ROWS(X)                                                                         \
  X(std::vector<char>, bytes_value, kBytesValue)                                                        \
  X(std::vector<bool>, bool_vec_value, kBoolVecValue)                                                   \
  X(std::vector<std::int32_t>, int32_vec_value, kInt32VecValue)                                         \
  X(std::vector<std::uint32_t>, uint32_vec_value, kUint32VecValue)                                      \
  X(std::vector<std::int64_t>, int64_vec_value, kInt64VecValue)                                         \
  X(std::vector<std::uint64_t>, uint64_vec_value, kUint64VecValue)                                      \
  X(std::vector<float>, float_vec_value, kFloatVecValue)                                                \
  X(std::vector<double>, double_vec_value, kDoubleVecValue)                                             \
  X(std::vector<std::string>, string_vec_value, kStringVecValue)                                        \
  X(std::vector<std::vector<char>>, bytes_vec_value, kBytesVecValue)                                    \
  X(internal::MapStr2Int32, map_string_2_int32_value, kMapString2Int32Value)                            \
  X(internal::MapStr2Uint32, map_string_2_uint32_value, kMapString2Uint32Value)                         \
  X(internal::MapStr2Int64, map_string_2_int64_value, kMapString2Int64Value)                            \
  X(internal::MapStr2Uint64, map_string_2_uint64_value, kMapString2Uint64Value)                         \
  X(internal::MapStr2Str, map_string_2_string_value, kMapString2StringValue)                            \
  X(internal::MapStr2Bytes, map_string_2_bytes_value, kMapString2BytesValue)                            \
  X(internal::MapStr2Int32Vec, map_string_2_int32_vec_value, kMapString2Int32VecValue)                  \
  X(internal::MapStr2Uint32Vec, map_string_2_uint32_vec_value, kMapString2Uint32VecValue)               \
  X(internal::MapStr2Int64Vec, map_string_2_int64_vec_value, kMapString2Int64VecValue)                  \
  X(internal::MapStr2Uint64Vec, map_string_2_uint64_vec_value, kMapString2Uint64VecValue)               \
  X(internal::MapStr2StrVec, map_string_2_string_vec_value, kMapString2StringVecValue)

const Tables& tables() {
  static const Tables tables = [] {
    Tables t;
#define TARQ_V2_SCALAR_ROW(TYPE, MEMBER, CASE)                                                   \
  t.encoders[typeid(TYPE)] = [](const std::any& value, serial_v2::AttrValue* out) {              \
    out->set_##MEMBER(*std::any_cast<TYPE>(&value));                                             \
  };                                                                                             \
  t.decoders[serial_v2::AttrValue::CASE] = [](const serial_v2::AttrValue& in) {                  \
    return std::any(static_cast<TYPE>(in.MEMBER()));                                             \
  };
#define TARQ_V2_WRAPPED_ROW(TYPE, MEMBER, CASE)                                                   \
  t.encoders[typeid(TYPE)] = [](const std::any& value, serial_v2::AttrValue* out) {               \
    using Msg = std::decay_t<decltype(out->MEMBER())>;                                            \
    *out->mutable_##MEMBER() = convert_t<TYPE, Msg>::fun(*std::any_cast<TYPE>(&value));           \
  };                                                                                              \
  t.decoders[serial_v2::AttrValue::CASE] = [](const serial_v2::AttrValue& in) {                   \
    using Msg = std::decay_t<decltype(in.MEMBER())>;                                              \
    return std::any(convert_t<Msg, TYPE>::fun(in.MEMBER()));                                      \
  };
    TARQ_V2_SCALAR_ROWS(TARQ_V2_SCALAR_ROW)
    TARQ_V2_WRAPPED_ROWS(TARQ_V2_WRAPPED_ROW)
#undef TARQ_V2_SCALAR_ROW
#undef TARQ_V2_WRAPPED_ROW
    return t;
  }();
  return tables;
}

Decoder decoder_of(const serial_v2::AttrValue& msg) {
  const int value_case = static_cast<int>(msg.value_case());
  return value_case >= 0 && value_case <= kLastCase ? tables().decoders[value_case] : nullptr;
}

// Filled while the library loads, before any conversion can run.
[[maybe_unused]] const Tables& kTablesAtLoad = tables();

bool memory_only(const std::string& name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

}  // namespace

#define TARQ_V2_IDENTITY(T) \
  T convert_t<T, T>::fun(const T& from) { return from; }
TARQ_V2_IDENTITY(bool)
TARQ_V2_IDENTITY(std::int32_t)
TARQ_V2_IDENTITY(std::uint32_t)
TARQ_V2_IDENTITY(std::int64_t)
TARQ_V2_IDENTITY(std::uint64_t)
TARQ_V2_IDENTITY(float)
TARQ_V2_IDENTITY(double)
TARQ_V2_IDENTITY(std::string)
#undef TARQ_V2_IDENTITY

serial_v2::Bytes convert_t<std::vector<char>, serial_v2::Bytes>::fun(const std::vector<char>& from) {
  serial_v2::Bytes msg;
  msg.set_value(from.data(), from.size());
  return msg;
}

std::vector<char> convert_t<serial_v2::Bytes, std::vector<char>>::fun(const serial_v2::Bytes& from) {
  return internal::bytes_of(from.value().data(), from.value().size());
}

#define TARQ_V2_LIST(TYPE, MSG)                                                               \
  MSG convert_t<TYPE, MSG>::fun(const TYPE& from) { return list_to_message<MSG>(from); }     \
  TYPE convert_t<MSG, TYPE>::fun(const MSG& from) { return list_from_message<TYPE::value_type>(from); }
TARQ_V2_LIST(std::vector<bool>, serial_v2::BoolVec)
TARQ_V2_LIST(std::vector<std::int32_t>, serial_v2::Int32Vec)
TARQ_V2_LIST(std::vector<std::uint32_t>, serial_v2::Uint32Vec)
TARQ_V2_LIST(std::vector<std::int64_t>, serial_v2::Int64Vec)
TARQ_V2_LIST(std::vector<std::uint64_t>, serial_v2::Uint64Vec)
TARQ_V2_LIST(std::vector<float>, serial_v2::FloatVec)
TARQ_V2_LIST(std::vector<double>, serial_v2::DoubleVec)
TARQ_V2_LIST(std::vector<std::string>, serial_v2::StringVec)
TARQ_V2_LIST(std::vector<std::vector<char>>, serial_v2::BytesVec)
#undef TARQ_V2_LIST

#define TARQ_V2_MAP(TYPE, MSG)                                                             \
  MSG convert_t<TYPE, MSG>::fun(const TYPE& from) { return map_to_message<MSG>(from); }   \
  TYPE convert_t<MSG, TYPE>::fun(const MSG& from) { return map_from_message<TYPE::mapped_type>(from); }
TARQ_V2_MAP(internal::MapStr2Int32, serial_v2::MapString2Int32)
TARQ_V2_MAP(internal::MapStr2Uint32, serial_v2::MapString2Uint32)
TARQ_V2_MAP(internal::MapStr2Int64, serial_v2::MapString2Int64)
TARQ_V2_MAP(internal::MapStr2Uint64, serial_v2::MapString2Uint64)
TARQ_V2_MAP(internal::MapStr2Str, serial_v2::MapString2String)
TARQ_V2_MAP(internal::MapStr2Bytes, serial_v2::MapString2Bytes)
TARQ_V2_MAP(internal::MapStr2Int32Vec, serial_v2::MapString2Int32Vec)
TARQ_V2_MAP(internal::MapStr2Uint32Vec, serial_v2::MapString2Uint32Vec)
TARQ_V2_MAP(internal::MapStr2Int64Vec, serial_v2::MapString2Int64Vec)
TARQ_V2_MAP(internal::MapStr2Uint64Vec, serial_v2::MapString2Uint64Vec)
TARQ_V2_MAP(internal::MapStr2StrVec, serial_v2::MapString2StringVec)
#undef TARQ_V2_MAP

serial_v2::AttrValue convert_t<std::any, serial_v2::AttrValue>::fun(const std::any& from) {
  const auto& encoders = tables().encoders;
  auto it = encoders.find(std::type_index(from.type()));
  if (it == encoders.end()) TARQ_FATAL() << "not supported type for attr." << "type_id: " << from.type().name();
  serial_v2::AttrValue msg;
  it->second(from, &msg);
  return msg;
}

std::any convert_t<serial_v2::AttrValue, std::any>::fun(const serial_v2::AttrValue& from) {
  const Decoder decoder = decoder_of(from);
  if (!decoder) TARQ_FATAL() << " AttrValue=" << from.DebugString();
  return decoder(from);
}

AttrValueMap convert_t<std::unique_ptr<Attrs>, AttrValueMap>::fun(const std::unique_ptr<Attrs>& from) {
  AttrValueMap map;
  if (!from) return map;
  for (const std::string& name : from->get_keys()) {
    if (memory_only(name)) continue;
    map[name] = convert_t<std::any, serial_v2::AttrValue>::fun(from->get_attr(name));
  }
  return map;
}

std::unique_ptr<Attrs> convert_t<AttrValueMap, std::unique_ptr<Attrs>>::fun(const AttrValueMap& from) {
  return internal::attrs_from_message(from, internal::AttrOwner{});
}

namespace internal {

std::ostream& operator<<(std::ostream& out, const AttrOwner& owner) {
  if (owner.kind) out << " of the " << owner.kind << " \"" << *owner.name << "\"";
  if (owner.graph) out << " in the graph \"" << *owner.graph << "\"";
  return out;
}

std::any value_from_message(const serial_v2::AttrValue& msg, const std::string& key, const AttrOwner& owner) {
  const Decoder decoder = decoder_of(msg);
  if (!decoder) {
    TARQ_FATAL() << "the attribute \"" << key << "\"" << owner << " holds a value of the value case "
                 << static_cast<int>(msg.value_case()) << ", which no attribute type has." << " AttrValue="
                 << msg.DebugString();
  }
  return decoder(msg);
}

bool value_readable(const serial_v2::AttrValue& msg) { return decoder_of(msg) != nullptr; }

bool read_value(const serial_v2::AttrValue& msg, std::any* out) {
  const Decoder decoder = decoder_of(msg);
  if (!decoder) return false;
  *out = decoder(msg);
  return true;
}

std::unique_ptr<Attrs> AttrsView::take(const AttrOwner& owner) const {
  if (map) return attrs_from_message(*map, owner);
  auto attrs = std::make_unique<AttrsImp>();
  // A key given twice keeps its last value, as in the message's map.
  for (size_t i = 0; i < count; ++i) attrs->put_(std::string(entries[i].key), std::move(entries[i].value));
  return attrs;
}

std::unique_ptr<Attrs> attrs_from_message(const AttrValueMap& map, const AttrOwner& owner) {
  auto attrs = std::make_unique<AttrsImp>();
  for (const auto& [name, value] : map) attrs->put_(name, value_from_message(value, name, owner));
  return attrs;
}

}  // namespace internal

}  // namespace tarq::v2
