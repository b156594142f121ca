// Graphs, ops, tensors, subgraphs and op definitions to and from serial_v2 messages.
#include <exception>
#include <set>

#include "tarq/attrs/attr_def.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/serial/convert_internal.h"
#include "tarq/tensor/tensor_imp.h"
#include "tarq/util/check.h"

namespace tarq::v2 {

namespace {

// The graph a read is building on this thread; op nodes and op arguments resolve their
// names in it.
thread_local Graph* t_graph_under_construction = nullptr;

class GraphUnderConstruction {
 public:
  explicit GraphUnderConstruction(Graph* graph) : previous_(t_graph_under_construction) {
    t_graph_under_construction = graph;
  }
  ~GraphUnderConstruction() { t_graph_under_construction = previous_; }
  GraphUnderConstruction(const GraphUnderConstruction&) = delete;
  GraphUnderConstruction& operator=(const GraphUnderConstruction&) = delete;

 private:
  Graph* previous_;
};

Graph* graph_under_construction(const char* what) {
  CHECK(t_graph_under_construction != nullptr)
      << "the " << what << " message can only be converted while a graph is read";
  return t_graph_under_construction;
}

// Keeps a borrowed object in a unique_ptr for the length of one call, never freeing it.
template <typename T>
struct Borrowed {
  explicit Borrowed(const T* object) : ptr(const_cast<T*>(object)) {}
  ~Borrowed() { ptr.release(); }
  std::unique_ptr<T> ptr;
};

template <typename To, typename From>
RepeatedOf<To> list_to_repeated(const std::vector<From>& list) {
  RepeatedOf<To> out;
  out.Reserve(static_cast<int>(list.size()));
  for (const From& element : list) *out.Add() = convert_t<From, To>::fun(element);
  return out;
}

template <typename To, typename From>
std::vector<To> repeated_to_list(const RepeatedOf<From>& repeated) {
  std::vector<To> list;
  list.reserve(static_cast<size_t>(repeated.size()));
  for (const From& element : repeated) list.push_back(convert_t<From, To>::fun(element));
  return list;
}

serial_v2::Tensor tensor_to_message(const Tensor* tensor) {
  CHECK(tensor != nullptr);
  serial_v2::Tensor msg;
  msg.set_tensor_name(tensor->get_name());
  const std::vector<int> shape = tensor->get_shape();
  auto* dims = msg.mutable_tensor_dim();
  dims->Reserve(static_cast<int>(shape.size()));
  for (const int dim : shape) dims->Add(static_cast<std::uint32_t>(dim));
  msg.set_data_type(static_cast<std::int32_t>(tensor->get_data_type().type));
  msg.set_tensor_bit_width(tensor->get_data_type().bit_width);
  *msg.mutable_tensor_attr() = internal::attrs_to_message(tensor->get_attrs().get());
  return msg;
}

serial_v2::OPNode op_to_message(const Op* op) {
  serial_v2::OPNode msg;
  msg.set_op_name(op->get_name());
  msg.set_op_type(op->get_type());
  *msg.mutable_op_attr() = internal::attrs_to_message(op->get_attrs().get());
  const OpDef* def = op_def_factory()->create(op->get_type());
  for (const OpArgDef& arg : def->input_args()) {
    serial_v2::OpArg* out = msg.mutable_args()->Add();
    out->set_arg_name(arg.name);
    for (const Op* input : op->get_input_ops(arg.name)) out->add_arg_ops(input->get_name());
  }
  *msg.mutable_output_tensor() = tensor_to_message(op->get_output_tensor());
  return msg;
}

serial_v2::SubGraph subgraph_to_message(const Subgraph* subgraph) {
  serial_v2::SubGraph msg;
  msg.set_subgraph_name(subgraph->get_name());
  *msg.mutable_subg_attr() = internal::attrs_to_message(subgraph->get_attrs().get());
  if (subgraph->is_leaf()) {
    for (const Op* op : subgraph->topological_sort()) msg.add_op_name(op->get_name());
  } else {
    for (const Subgraph* child : subgraph->children_topological_sort()) {
      *msg.add_subg_child() = subgraph_to_message(child);
    }
  }
  return msg;
}

Op* find_named_op(Graph* graph, const std::string& name, const char* holder_kind, const std::string& holder) {
  Op* op = graph->get_op(name);
  CHECK(op != nullptr) << "the " << holder_kind << " \"" << holder << "\" names the op \"" << name
                       << "\", which is not in the graph read so far";
  return op;
}

// The ops named by a subgraph message and every message below it.
void collect_ops(const serial_v2::SubGraph& msg, Graph* graph, std::set<Op*>* ops) {
  for (const std::string& name : msg.op_name()) {
    ops->insert(find_named_op(graph, name, "subgraph", msg.subgraph_name()));
  }
  for (const serial_v2::SubGraph& child : msg.subg_child()) collect_ops(child, graph, ops);
}

void rebuild_subgraph(const serial_v2::SubGraph& msg, Subgraph* parent, Graph* graph) {
  const bool has_subg = msg.subg_child_size() > 0;
  const bool has_op = msg.op_name_size() > 0;
  if (has_subg == has_op) {
    CHECK(false) << " a subg cannot have both op and subg. or neither of them:"
                 << "has_subg " << has_subg << " " << "has_op " << has_op << " ";
  }
  std::set<Op*> ops;
  collect_ops(msg, graph, &ops);
  if (parent->is_leaf()) parent->create_children();
  std::set<Subgraph*> holders;
  for (Op* op : ops) {
    Subgraph* s = parent->find_op(op);
    CHECK(s != nullptr) << "cannot find subgraph!" << "op->name " << op->get_name() << " "
                        << "parent->get_name() " << parent->get_name() << " "
                        << "parent->get_children_num() " << parent->get_children_num() << " ";
    holders.insert(s);
  }
  Subgraph* merged = parent->merge_children(holders);
  merged->set_name(msg.subgraph_name());
  merged->set_attrs(convert_t<AttrValueMap, std::unique_ptr<Attrs>>::fun(msg.subg_attr()));
  for (const serial_v2::SubGraph& child : msg.subg_child()) rebuild_subgraph(child, merged, graph);
}

// Attributes from outside must hold the value types their op definition declares: the
// shape functions and constraints read them with those types.
void check_attribute_types(const Attrs& attrs, const OpDef& def, const std::string& op_name) {
  for (const AttrDef& attr : def.attrs()) {
    if (!attrs.has_attr(attr.name)) continue;
    const std::type_info& held = attrs.get_attr(attr.name).type();
    CHECK(held == attr.data_type) << "the attribute \"" << attr.name << "\" of the op \"" << op_name << "\" (type "
                                  << def.name() << ") holds a value of type " << type_name_of(held)
                                  << ", but its definition asks for " << type_name_of(attr.data_type);
  }
}

}  // namespace

namespace internal {

AttrValueMap attrs_to_message(const Attrs* attrs) {
  const Borrowed<Attrs> borrowed(attrs);
  return convert_t<std::unique_ptr<Attrs>, AttrValueMap>::fun(borrowed.ptr);
}

serial_v2::Graph graph_to_message(const Graph* graph) {
  serial_v2::Graph msg;
  msg.set_graph_name(graph->get_name());
  for (const Op* op : graph->topological_sort()) *msg.add_op_node() = op_to_message(op);
  *msg.mutable_subg_root() = subgraph_to_message(graph->get_root_subgraph());
  *msg.mutable_graph_attr() = attrs_to_message(graph->get_attrs().get());
  OpDefFactoryImp* factory = op_def_factory();
  for (const std::string& type : factory->get_registered_ops()) {
    *msg.add_op_defs() = convert_t<OpDef, serial_v2::OpDef>::fun(*factory->create(type));
  }
  return msg;
}

std::unique_ptr<Graph> graph_from_message(const serial_v2::Graph& msg) {
  std::unique_ptr<Graph> graph = Graph::create(msg.graph_name());
  const GraphUnderConstruction building(graph.get());
  // The file comes from outside: whatever the graph IR throws on its content ends the
  // read as a fatal error, like its checks do.
  try {
    for (const serial_v2::OpDef& def : msg.op_defs()) convert_t<serial_v2::OpDef, OpDef>::fun(def);
    for (const serial_v2::OPNode& node : msg.op_node()) convert_t<serial_v2::OPNode, Op*>::fun(node);
    if (msg.has_subg_root()) {
      const serial_v2::SubGraph& root_msg = msg.subg_root();
      Subgraph* root = graph->get_root_subgraph();
      root->set_name(root_msg.subgraph_name());
      root->set_attrs(convert_t<AttrValueMap, std::unique_ptr<Attrs>>::fun(root_msg.subg_attr()));
      for (const serial_v2::SubGraph& child : root_msg.subg_child()) rebuild_subgraph(child, root, graph.get());
    }
    graph->set_attrs(convert_t<AttrValueMap, std::unique_ptr<Attrs>>::fun(msg.graph_attr()));
  } catch (const std::exception& error) {
    TARQ_FATAL() << "the graph \"" << msg.graph_name() << "\" cannot be built from its message: " << error.what();
  }
  return graph;
}

}  // namespace internal

// ---- graph objects to messages ----

serial_v2::Graph convert_t<std::unique_ptr<Graph>, serial_v2::Graph>::fun(const std::unique_ptr<Graph>& from) {
  return internal::graph_to_message(from.get());
}

serial_v2::OPNode convert_t<Op*, serial_v2::OPNode>::fun(Op* const& from) { return op_to_message(from); }

serial_v2::OpArg convert_t<OpArg, serial_v2::OpArg>::fun(const OpArg& from) {
  serial_v2::OpArg msg;
  msg.set_arg_name(from.name);
  for (const Op* op : from.ops) msg.add_arg_ops(op->get_name());
  return msg;
}

serial_v2::Tensor convert_t<std::unique_ptr<Tensor>, serial_v2::Tensor>::fun(const std::unique_ptr<Tensor>& from) {
  return tensor_to_message(from.get());
}

serial_v2::SubGraph convert_t<Subgraph*, serial_v2::SubGraph>::fun(Subgraph* const& from) {
  return subgraph_to_message(from);
}

serial_v2::OpDef convert_t<OpDef, serial_v2::OpDef>::fun(const OpDef& from) {
  serial_v2::OpDef msg;
  msg.set_name(from.name());
  *msg.mutable_input_args() = list_to_repeated<serial_v2::OpArgDef>(from.input_args());
  *msg.mutable_attrs() = list_to_repeated<serial_v2::AttrDef>(from.attrs());
  msg.set_annotation(from.annotation());
  return msg;
}

serial_v2::OpArgDef convert_t<OpArgDef, serial_v2::OpArgDef>::fun(const OpArgDef& from) {
  serial_v2::OpArgDef msg;
  msg.set_name(from.name);
  msg.set_occur_type(static_cast<serial_v2::OpArgDef::OccurType>(from.occur_type));
  msg.set_data_type(static_cast<std::int32_t>(from.data_type));
  msg.set_annotation(from.annotation);
  return msg;
}

serial_v2::AttrDef convert_t<AttrDef, serial_v2::AttrDef>::fun(const AttrDef& from) {
  serial_v2::AttrDef msg;
  msg.set_name(from.name);
  msg.set_occur_type(static_cast<serial_v2::AttrDef::OccurType>(from.occur_type));
  *msg.mutable_default_value() = convert_t<std::any, serial_v2::AttrValue>::fun(from.default_value);
  msg.set_list_length(from.list_length);
  msg.set_annotation(from.annotation);
  return msg;
}

// ---- messages to graph objects ----

std::unique_ptr<Graph> convert_t<serial_v2::Graph, std::unique_ptr<Graph>>::fun(const serial_v2::Graph& from) {
  return internal::graph_from_message(from);
}

Op* convert_t<serial_v2::OPNode, Op*>::fun(const serial_v2::OPNode& from) {
  Graph* graph = graph_under_construction("op node");
  std::unique_ptr<Attrs> attrs = convert_t<AttrValueMap, std::unique_ptr<Attrs>>::fun(from.op_attr());
  std::unique_ptr<Tensor> output = convert_t<serial_v2::Tensor, std::unique_ptr<Tensor>>::fun(from.output_tensor());
  Graph::InputOps inputs;
  for (const serial_v2::OpArg& arg : from.args()) {
    OpArg converted = convert_t<serial_v2::OpArg, OpArg>::fun(arg);
    inputs[converted.name] = std::move(converted.ops);
  }
  // The same definition add_op creates the op with (an unknown type gets its fallback
  // definition here, with the warning).
  const OpDef* def = op_def_factory()->op_def_for_new_op(from.op_name(), from.op_type());
  check_attribute_types(*attrs, *def, from.op_name());
  Op* op = graph->add_op(from.op_name(), from.op_type(), std::move(attrs), inputs);
  op->replace_output_tensor(std::move(output));
  return op;
}

OpArg convert_t<serial_v2::OpArg, OpArg>::fun(const serial_v2::OpArg& from) {
  Graph* graph = graph_under_construction("op argument");
  OpArg arg;
  arg.name = from.arg_name();
  arg.ops.reserve(static_cast<size_t>(from.arg_ops_size()));
  for (const std::string& name : from.arg_ops()) arg.ops.push_back(find_named_op(graph, name, "op argument", arg.name));
  return arg;
}

std::unique_ptr<Tensor> convert_t<serial_v2::Tensor, std::unique_ptr<Tensor>>::fun(const serial_v2::Tensor& from) {
  std::vector<int> shape;
  shape.reserve(static_cast<size_t>(from.tensor_dim_size()));
  for (const std::uint32_t dim : from.tensor_dim()) shape.push_back(static_cast<int>(dim));
  const DataType data_type(static_cast<DataType::Type>(from.data_type()), from.tensor_bit_width());
  auto tensor = std::make_unique<TensorImp>(from.tensor_name(), shape, data_type);
  tensor->set_attrs(convert_t<AttrValueMap, std::unique_ptr<Attrs>>::fun(from.tensor_attr()));
  return tensor;
}

OpDef convert_t<serial_v2::OpDef, OpDef>::fun(const serial_v2::OpDef& from) {
  return OpDef(from.name(), repeated_to_list<OpArgDef>(from.input_args()), repeated_to_list<AttrDef>(from.attrs()),
               nullptr, from.annotation());
}

OpArgDef convert_t<serial_v2::OpArgDef, OpArgDef>::fun(const serial_v2::OpArgDef& from) {
  return OpArgDef{from.name(), static_cast<OpArgDef::OccurType>(from.occur_type()),
                  static_cast<DataType::Type>(from.data_type()), from.annotation()};
}

AttrDef convert_t<serial_v2::AttrDef, AttrDef>::fun(const serial_v2::AttrDef& from) {
  return AttrDef{from.name(), typeid(bool), static_cast<AttrDef::OccurenceType>(from.occur_type()),
                 from.list_length(), from.annotation(),
                 convert_t<serial_v2::AttrValue, std::any>::fun(from.default_value())};
}

// ---- lists ----

#define TARQ_V2_TO_REPEATED(FROM, TO)                                                 \
  RepeatedOf<TO> convert_t<std::vector<FROM>, RepeatedOf<TO>>::fun(const std::vector<FROM>& from) { \
    return list_to_repeated<TO>(from);                                                \
  }
TARQ_V2_TO_REPEATED(Op*, serial_v2::OPNode)
TARQ_V2_TO_REPEATED(OpArg, serial_v2::OpArg)
TARQ_V2_TO_REPEATED(Subgraph*, serial_v2::SubGraph)
TARQ_V2_TO_REPEATED(OpDef, serial_v2::OpDef)
TARQ_V2_TO_REPEATED(OpArgDef, serial_v2::OpArgDef)
TARQ_V2_TO_REPEATED(AttrDef, serial_v2::AttrDef)
#undef TARQ_V2_TO_REPEATED

#define TARQ_V2_FROM_REPEATED(FROM, TO)                                               \
  std::vector<TO> convert_t<RepeatedOf<FROM>, std::vector<TO>>::fun(const RepeatedOf<FROM>& from) { \
    return repeated_to_list<TO>(from);                                                \
  }
TARQ_V2_FROM_REPEATED(serial_v2::OPNode, Op*)
TARQ_V2_FROM_REPEATED(serial_v2::OpArg, OpArg)
TARQ_V2_FROM_REPEATED(serial_v2::OpDef, OpDef)
TARQ_V2_FROM_REPEATED(serial_v2::OpArgDef, OpArgDef)
TARQ_V2_FROM_REPEATED(serial_v2::AttrDef, AttrDef)
#undef TARQ_V2_FROM_REPEATED

}  // namespace tarq::v2
