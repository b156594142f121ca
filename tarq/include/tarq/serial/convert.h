#pragma once

// Conversions between graph objects and the messages of the graph file schema: one
// convert_t<From, To> per pair of types.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarq/serial/graph_proto.h"

#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/graph/graph.h"
#include "tarq/op/op_def.h"

namespace tarq::v2 {

template <typename From, typename To>
struct convert_t;

// One input argument of an op on its way to or from a message. The ops are borrowed.
struct BRELAN_EXPORT OpArg {
  std::string name;
  std::vector<Op*> ops;
};

using AttrValueMap = google::protobuf::Map<std::string, serial_v2::AttrValue>;
template <typename T>
using RepeatedOf = google::protobuf::RepeatedPtrField<T>;

#define TARQ_V2_CONVERT(FROM, TO)                            \
  template <>                                                \
  struct BRELAN_EXPORT convert_t<FROM, TO> {                 \
    static TO fun(FROM const& from);                         \
  };
#define TARQ_V2_CONVERT_BOTH(A, B) TARQ_V2_CONVERT(A, B) TARQ_V2_CONVERT(B, A)

// Scalars and strings pass through unchanged.
TARQ_V2_CONVERT(bool, bool)
TARQ_V2_CONVERT(std::int32_t, std::int32_t)
TARQ_V2_CONVERT(std::uint32_t, std::uint32_t)
TARQ_V2_CONVERT(std::int64_t, std::int64_t)
TARQ_V2_CONVERT(std::uint64_t, std::uint64_t)
TARQ_V2_CONVERT(float, float)
TARQ_V2_CONVERT(double, double)
TARQ_V2_CONVERT(std::string, std::string)

// One attribute value, and whole attribute objects. Names beginning with "__" are not
// written; the reverse direction returns a new attribute object.
TARQ_V2_CONVERT_BOTH(std::any, serial_v2::AttrValue)
TARQ_V2_CONVERT_BOTH(std::unique_ptr<Attrs>, AttrValueMap)

namespace internal {
using MapStr2Int32 = std::map<std::string, std::int32_t>;
using MapStr2Uint32 = std::map<std::string, std::uint32_t>;
using MapStr2Int64 = std::map<std::string, std::int64_t>;
using MapStr2Uint64 = std::map<std::string, std::uint64_t>;
using MapStr2Str = std::map<std::string, std::string>;
using MapStr2Bytes = std::map<std::string, std::vector<char>>;
using MapStr2Int32Vec = std::map<std::string, std::vector<std::int32_t>>;
using MapStr2Uint32Vec = std::map<std::string, std::vector<std::uint32_t>>;
using MapStr2Int64Vec = std::map<std::string, std::vector<std::int64_t>>;
using MapStr2Uint64Vec = std::map<std::string, std::vector<std::uint64_t>>;
using MapStr2StrVec = std::map<std::string, std::vector<std::string>>;
}  // namespace internal

// The wrapper messages of list, bytes and map values.
TARQ_V2_CONVERT_BOTH(std::vector<char>, serial_v2::Bytes)
TARQ_V2_CONVERT_BOTH(std::vector<bool>, serial_v2::BoolVec)
TARQ_V2_CONVERT_BOTH(std::vector<std::int32_t>, serial_v2::Int32Vec)
TARQ_V2_CONVERT_BOTH(std::vector<std::uint32_t>, serial_v2::Uint32Vec)
TARQ_V2_CONVERT_BOTH(std::vector<std::int64_t>, serial_v2::Int64Vec)
TARQ_V2_CONVERT_BOTH(std::vector<std::uint64_t>, serial_v2::Uint64Vec)
TARQ_V2_CONVERT_BOTH(std::vector<float>, serial_v2::FloatVec)
TARQ_V2_CONVERT_BOTH(std::vector<double>, serial_v2::DoubleVec)
TARQ_V2_CONVERT_BOTH(std::vector<std::string>, serial_v2::StringVec)
TARQ_V2_CONVERT_BOTH(std::vector<std::vector<char>>, serial_v2::BytesVec)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Int32, serial_v2::MapString2Int32)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Uint32, serial_v2::MapString2Uint32)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Int64, serial_v2::MapString2Int64)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Uint64, serial_v2::MapString2Uint64)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Str, serial_v2::MapString2String)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Bytes, serial_v2::MapString2Bytes)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Int32Vec, serial_v2::MapString2Int32Vec)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Uint32Vec, serial_v2::MapString2Uint32Vec)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Int64Vec, serial_v2::MapString2Int64Vec)
TARQ_V2_CONVERT_BOTH(internal::MapStr2Uint64Vec, serial_v2::MapString2Uint64Vec)
TARQ_V2_CONVERT_BOTH(internal::MapStr2StrVec, serial_v2::MapString2StringVec)

// Graph objects to messages. Pointers, and the graph and tensor held by the unique_ptr
// parameters, are borrowed: the callers release them again.
TARQ_V2_CONVERT(std::unique_ptr<Graph>, serial_v2::Graph)
TARQ_V2_CONVERT(Op*, serial_v2::OPNode)
TARQ_V2_CONVERT(OpArg, serial_v2::OpArg)
TARQ_V2_CONVERT(std::unique_ptr<Tensor>, serial_v2::Tensor)
TARQ_V2_CONVERT(Subgraph*, serial_v2::SubGraph)
TARQ_V2_CONVERT(OpDef, serial_v2::OpDef)
TARQ_V2_CONVERT(OpArgDef, serial_v2::OpArgDef)
TARQ_V2_CONVERT(AttrDef, serial_v2::AttrDef)

// Messages to graph objects. Op nodes and op arguments are resolved in the graph that
// the graph converter is building on this thread; outside of it they are fatal.
TARQ_V2_CONVERT(serial_v2::Graph, std::unique_ptr<Graph>)
TARQ_V2_CONVERT(serial_v2::OPNode, Op*)
TARQ_V2_CONVERT(serial_v2::OpArg, OpArg)
TARQ_V2_CONVERT(serial_v2::Tensor, std::unique_ptr<Tensor>)
TARQ_V2_CONVERT(serial_v2::OpDef, OpDef)
TARQ_V2_CONVERT(serial_v2::OpArgDef, OpArgDef)
TARQ_V2_CONVERT(serial_v2::AttrDef, AttrDef)

// Lists, element by element in order.
TARQ_V2_CONVERT(std::vector<Op*>, RepeatedOf<serial_v2::OPNode>)
TARQ_V2_CONVERT(std::vector<OpArg>, RepeatedOf<serial_v2::OpArg>)
TARQ_V2_CONVERT(std::vector<Subgraph*>, RepeatedOf<serial_v2::SubGraph>)
TARQ_V2_CONVERT(std::vector<OpDef>, RepeatedOf<serial_v2::OpDef>)
TARQ_V2_CONVERT(std::vector<OpArgDef>, RepeatedOf<serial_v2::OpArgDef>)
TARQ_V2_CONVERT(std::vector<AttrDef>, RepeatedOf<serial_v2::AttrDef>)
TARQ_V2_CONVERT(RepeatedOf<serial_v2::OPNode>, std::vector<Op*>)
TARQ_V2_CONVERT(RepeatedOf<serial_v2::OpArg>, std::vector<OpArg>)
TARQ_V2_CONVERT(RepeatedOf<serial_v2::OpDef>, std::vector<OpDef>)
TARQ_V2_CONVERT(RepeatedOf<serial_v2::OpArgDef>, std::vector<OpArgDef>)
TARQ_V2_CONVERT(RepeatedOf<serial_v2::AttrDef>, std::vector<AttrDef>)

#undef TARQ_V2_CONVERT_BOTH
#undef TARQ_V2_CONVERT

}  // namespace tarq::v2
