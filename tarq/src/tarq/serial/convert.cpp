// Graphs, ops, tensors, subgraphs and op definitions to and from serial_v2 messages.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "tarq/attrs/attr_def.h"
#include "tarq/attrs/attrs_imp.h"
#include "tarq/graph/graph_imp.h"
#include "tarq/graph/subgraph_imp.h"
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
    // The root holds every op: it lists them as the op nodes do.
    const auto* imp = static_cast<const SubgraphImp*>(subgraph);
    const std::vector<const Op*> order = imp->is_root()
                                             ? static_cast<const GraphImp*>(subgraph->get_graph())->file_order_()
                                             : subgraph->topological_sort();
    for (const Op* op : order) msg.add_op_name(op->get_name());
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

// Attributes from outside must hold the value types their op definition declares: the
// shape functions and constraints read them with those types.
void check_attribute_types(const AttrsImp& attrs, const OpDef& def, const std::string& op_name) {
  for (const AttrDef& attr : def.attrs()) {
    const std::any* value = attrs.find_(attr.name);
    if (!value) continue;
    const std::type_info& held = value->type();
    CHECK(held == attr.data_type) << "the attribute \"" << attr.name << "\" of the op \"" << op_name << "\" (type "
                                  << def.name() << ") holds a value of type " << type_name_of(held)
                                  << ", but its definition asks for " << type_name_of(attr.data_type);
  }
}

// The kinds of DataType::Type, INT to UNKNOWN.
bool known_kind(std::int32_t kind) { return kind >= DataType::INT && kind <= DataType::UNKNOWN; }
constexpr const char* kKindNames = "INT, UINT, XINT, XUINT, FLOAT, BFLOAT and UNKNOWN";
constexpr std::int32_t kWidestElement = 64;

// The element type of a tensor message. A kind outside the enumeration, or a width no
// element type has, would otherwise be accepted and written back.
DataType data_type_of(const internal::TensorView& msg, const std::string* graph_name, const std::string* op_name) {
  auto tensor_text = [&](std::ostream& out) -> std::ostream& {
    if (graph_name) out << "the graph \"" << *graph_name << "\": the output tensor \"" << msg.name << "\"";
    else out << "the tensor \"" << msg.name << "\"";
    if (op_name) out << " of the op \"" << *op_name << "\"";
    return out;
  };
  if (!known_kind(msg.data_type)) {
    tensor_text(LOG(FATAL) << "Check failed: known_kind(msg.data_type()) ")
        << " has the data type kind " << msg.data_type << ", which is none of " << kKindNames;
  }
  if (msg.bit_width > kWidestElement) {
    tensor_text(LOG(FATAL) << "Check failed: msg.tensor_bit_width() <= kWidestElement ")
        << " has a bit width of " << msg.bit_width << ", above " << kWidestElement;
  }
  return DataType(static_cast<DataType::Type>(msg.data_type), msg.bit_width);
}

std::vector<int> shape_of(const internal::TensorView& msg) {
  return std::vector<int>(msg.dims, msg.dims + msg.dim_count);
}

internal::TensorView view_of(const serial_v2::Tensor& msg) {
  internal::TensorView view;
  view.name = msg.tensor_name();
  view.dims = msg.tensor_dim().data();
  view.dim_count = static_cast<size_t>(msg.tensor_dim_size());
  view.data_type = msg.data_type();
  view.bit_width = msg.tensor_bit_width();
  view.attrs.map = &msg.tensor_attr();
  return view;
}

// `args` holds the argument views the node view points to.
internal::OpNodeView view_of(const serial_v2::OPNode& msg, std::vector<internal::ArgView>* args) {
  args->clear();
  for (const serial_v2::OpArg& arg : msg.args()) {
    internal::ArgView view;
    view.name = arg.arg_name();
    view.message_ops = &arg.arg_ops();
    args->push_back(view);
  }
  internal::OpNodeView view;
  view.name = msg.op_name();
  view.type = msg.op_type();
  view.attrs.map = &msg.op_attr();
  view.args = args->data();
  view.arg_count = args->size();
  view.tensor = view_of(msg.output_tensor());
  return view;
}

// The definitions a file carries are not registered, but they must be readable: every
// enumeration value inside its enumeration, every default value of a readable case.
void check_op_definitions(const serial_v2::Graph& msg) {
  const std::string& graph_name = msg.graph_name();
  for (const serial_v2::OpDef& def : msg.op_defs()) {
    for (const serial_v2::OpArgDef& arg : def.input_args()) {
      CHECK(serial_v2::OpArgDef::OccurType_IsValid(arg.occur_type()))
          << "the graph \"" << graph_name << "\": the op definition \"" << def.name() << "\" gives its input argument \""
          << arg.name() << "\" the occurrence " << static_cast<int>(arg.occur_type())
          << ", which is none of REQUIRED, OPTIONAL, REPEATED and REQUIRED_AND_REPEATED";
      CHECK(known_kind(arg.data_type())) << "the graph \"" << graph_name << "\": the op definition \"" << def.name()
                                         << "\" gives its input argument \"" << arg.name() << "\" the data type kind "
                                         << arg.data_type() << ", which is none of " << kKindNames;
    }
    for (const serial_v2::AttrDef& attr : def.attrs()) {
      CHECK(serial_v2::AttrDef::OccurType_IsValid(attr.occur_type()))
          << "the graph \"" << graph_name << "\": the op definition \"" << def.name() << "\" gives its attribute \""
          << attr.name() << "\" the occurrence " << static_cast<int>(attr.occur_type())
          << ", which is none of REQUIRED and OPTIONAL";
      // Only a value without a case cannot be read; reading it states what is wrong.
      if (!internal::value_readable(attr.default_value())) {
        internal::value_from_message(attr.default_value(), attr.name(),
                                     internal::AttrOwner{"op definition", &def.name(), &graph_name});
      }
    }
  }
}

// The ops a read added last. Inputs are mostly ops added shortly before, which these
// find without a look-up in the graph's index.
class RecentOps {
 public:
  Op* find(std::string_view name) const {
    // Newest first: an op mostly takes the one added just before.
    for (size_t k = 1; k <= ops_.size(); ++k) {
      Op* op = ops_[(next_ + ops_.size() - k) % ops_.size()];
      if (op && op_down_cast(op)->name_view_() == name) return op;
    }
    return nullptr;
  }
  void add(Op* op) {
    ops_[next_] = op;
    next_ = (next_ + 1) % ops_.size();
  }

 private:
  std::array<Op*, 8> ops_ = {};
  size_t next_ = 0;
};

Op* find_input_op(Graph* graph, std::string_view name, const std::string& arg_name, const RecentOps* recent) {
  if (recent) {
    if (Op* op = recent->find(name)) return op;
  }
  return find_named_op(graph, std::string(name), "op argument", arg_name);
}

// An op node of the file: the op of add_op, then the output tensor of the file.
Op* read_op_node(const internal::OpNodeView& node, GraphImp* graph, RecentOps* recent) {
  const std::string& graph_name = graph->name_view_();
  const std::string op_name(node.name);
  // An op without attributes needs no map.
  std::unique_ptr<Attrs> attrs;
  if (!node.attrs.empty()) attrs = node.attrs.take(internal::AttrOwner{"op", &op_name, &graph_name});
  // An absent output tensor reads as an empty one.
  const internal::TensorView& tensor_msg = node.tensor;
  const DataType data_type = data_type_of(tensor_msg, &graph_name, &op_name);
  const std::uint32_t* dims = tensor_msg.dims;
  const std::uint32_t* dims_end = dims + tensor_msg.dim_count;
  if (!data_type.valid() ||
      std::any_of(dims, dims_end, [](std::uint32_t dim) { return static_cast<int>(dim) < -1; })) {
    TensorImp::check_fields_(std::string(tensor_msg.name), shape_of(tensor_msg), data_type);
  }
  std::unique_ptr<Attrs> tensor_attrs;
  if (!tensor_msg.attrs.empty()) {
    const std::string tensor_name(tensor_msg.name);
    tensor_attrs = tensor_msg.attrs.take(internal::AttrOwner{"tensor", &tensor_name, &graph_name});
  }
  Graph::InputOps inputs;
  for (size_t a = 0; a < node.arg_count; ++a) {
    const internal::ArgView& arg = node.args[a];
    const std::string arg_name(arg.name);
    std::vector<Op*> ops;
    ops.reserve(arg.size());
    for (size_t k = 0; k < arg.size(); ++k) ops.push_back(find_input_op(graph, arg.op(k), arg_name, recent));
    // A later entry of the same argument replaces the earlier one.
    inputs.insert_or_assign(arg_name, std::move(ops));
  }
  // The same definition add_op creates the op with (an unknown type gets its fallback
  // definition here, with the warning).
  const std::string op_type(node.type);
  const OpDef* def = graph->def_for_new_op_(op_name, op_type);
  if (attrs) check_attribute_types(static_cast<const AttrsImp&>(*attrs), *def, op_name);
  Op* op = graph->add_op_(op_name, op_type, def, std::move(attrs), std::move(inputs));
  // The file's tensor takes over name, shape, data type and attributes; one that equals
  // what the op computed leaves the computed one in place.
  const auto* computed = static_cast<const TensorImp*>(op->get_output_tensor());
  const ShapeDims& computed_shape = computed->shape_view_();
  const bool same = !tensor_attrs && computed->attrs_empty_() && computed->name_view_() == tensor_msg.name &&
                    computed->get_data_type() == data_type && computed_shape.size() == tensor_msg.dim_count &&
                    std::equal(dims, dims_end, computed_shape.begin(),
                               [](std::uint32_t dim, int computed_dim) { return static_cast<int>(dim) == computed_dim; });
  if (!same) {
    auto tensor = std::make_unique<TensorImp>(std::string(tensor_msg.name), shape_of(tensor_msg), data_type);
    tensor->set_attrs(tensor_attrs ? std::move(tensor_attrs) : Attrs::create());
    op->replace_output_tensor(std::move(tensor));
  }
  if (recent) recent->add(op);
  return op;
}

// The ops named by a subgraph message and every message below it.
void collect_ops(const serial_v2::SubGraph& msg, Graph* graph, std::set<Op*>* ops) {
  for (const std::string& name : msg.op_name()) {
    ops->insert(find_named_op(graph, name, "subgraph", msg.subgraph_name()));
  }
  for (const serial_v2::SubGraph& child : msg.subg_child()) collect_ops(child, graph, ops);
}

// Rebuilds the children messages under `parent`: each message becomes one child holding
// exactly the ops of its subtree, and ops no message names stay in children of one op.
// Subgraph ids are numbered once, after the whole tree.
void rebuild_children(const RepeatedOf<serial_v2::SubGraph>& children, SubgraphImp* parent, GraphImp* graph) {
  const std::string& graph_name = graph->name_view_();
  // The child of `parent` that holds each op, and the children that earlier messages made.
  std::unordered_map<const Op*, SubgraphImp*> holder;
  std::unordered_set<const SubgraphImp*> rebuilt;
  for (const serial_v2::SubGraph& msg : children) {
    const bool has_subg = msg.subg_child_size() > 0;
    const bool has_op = msg.op_name_size() > 0;
    if (has_subg == has_op) {
      CHECK(false) << " a subg cannot have both op and subg. or neither of them:"
                   << "has_subg " << has_subg << " " << "has_op " << has_op << " ";
    }
    std::set<Op*> ops;
    collect_ops(msg, graph, &ops);
    if (parent->is_leaf()) {
      parent->create_children_unnumbered_();
      holder.reserve(static_cast<size_t>(parent->get_op_num()));
      parent->for_each_child_([&](SubgraphImp* child) {
        for (Op* op : child->ops_view_()) holder[op] = child;
      });
    }
    std::set<SubgraphImp*> leaves;
    for (Op* op : ops) {
      auto it = holder.find(op);
      SubgraphImp* s = it == holder.end() ? nullptr : it->second;
      CHECK(s != nullptr) << "cannot find subgraph!" << "op->name " << op->get_name() << " "
                          << "parent->get_name() " << parent->get_name() << " "
                          << "parent->get_children_num() " << parent->get_children_num() << " ";
      CHECK(rebuilt.count(s) == 0) << "the graph \"" << graph_name << "\": the subgraphs \"" << s->get_name()
                                   << "\" and \"" << msg.subgraph_name() << "\" under \"" << parent->get_name()
                                   << "\" both hold the op \"" << op->get_name() << "\"";
      leaves.insert(s);
    }
    SubgraphImp* merged = parent->merge_leaves_unnumbered_(leaves);
    for (Op* op : merged->ops_view_()) holder[op] = merged;
    rebuilt.insert(merged);
    merged->set_name(msg.subgraph_name());
    merged->set_attrs(internal::attrs_from_message(msg.subg_attr(),
                                                   internal::AttrOwner{"subgraph", &msg.subgraph_name(), &graph_name}));
    rebuild_children(msg.subg_child(), merged, graph);
  }
}

// `same_as_node[i]` tells whether the i-th name of the root's list is the name of the i-th
// op node (compared while the node was read).
void rebuild_tree(const serial_v2::Graph& msg, GraphImp* graph, const std::vector<bool>& same_as_node) {
  const serial_v2::SubGraph& root_msg = msg.subg_root();
  const std::string& graph_name = graph->name_view_();
  auto* root = static_cast<SubgraphImp*>(graph->get_root_subgraph());
  // The root holds every op anyway; a name in its list must still be one of them. The
  // writer lists them in the order of the op nodes, which need no look-up.
  for (int i = 0; i < root_msg.op_name_size(); ++i) {
    const std::string& name = root_msg.op_name(i);
    if (same_as_node[static_cast<size_t>(i)]) continue;
    CHECK(graph->get_op(name) != nullptr) << "the graph \"" << graph_name << "\": the root subgraph \""
                                          << root_msg.subgraph_name() << "\" lists the op \"" << name
                                          << "\", which is no op of the graph";
  }
  root->set_name(root_msg.subgraph_name());
  root->set_attrs(internal::attrs_from_message(
      root_msg.subg_attr(), internal::AttrOwner{"subgraph", &root_msg.subgraph_name(), &graph_name}));
  rebuild_children(root_msg.subg_child(), root, graph);
  root->update_id_();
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
  for (const Op* op : static_cast<const GraphImp*>(graph)->file_order_()) *msg.add_op_node() = op_to_message(op);
  *msg.mutable_subg_root() = subgraph_to_message(graph->get_root_subgraph());
  *msg.mutable_graph_attr() = attrs_to_message(graph->get_attrs().get());
  OpDefFactoryImp* factory = op_def_factory();
  for (const std::string& type : factory->get_registered_ops()) {
    *msg.add_op_defs() = convert_t<OpDef, serial_v2::OpDef>::fun(*factory->create(type));
  }
  return msg;
}

std::unique_ptr<Graph> graph_from_nodes(const serial_v2::Graph& msg, NodeSource& nodes) {
  std::unique_ptr<Graph> graph = Graph::create(msg.graph_name());
  auto* imp = static_cast<GraphImp*>(graph.get());
  const GraphUnderConstruction building(graph.get());
  // The file comes from outside: whatever the graph IR throws on its content ends the
  // read as a fatal error, like its checks do.
  try {
    check_op_definitions(msg);
    const size_t count = nodes.count();
    imp->reserve_(count);
    RecentOps recent;
    const auto& root_names = msg.subg_root().op_name();
    const size_t root_count = static_cast<size_t>(root_names.size());
    std::vector<bool> same_as_node(root_count, false);
    std::string ahead;
    for (size_t i = 0; i < count; ++i) {
      // The index slot of an op a few nodes on is far away in a large graph.
      if (i + 2 < count) {
        ahead.assign(nodes.name(i + 2));
        imp->prefetch_name_(ahead);
      }
      const OpNodeView node = nodes.node(i);
      read_op_node(node, imp, &recent);
      if (i < root_count) same_as_node[i] = std::string_view(root_names.Get(static_cast<int>(i))) == node.name;
    }
    if (msg.has_subg_root()) rebuild_tree(msg, imp, same_as_node);
    graph->set_attrs(attrs_from_message(msg.graph_attr(), AttrOwner{"graph", &msg.graph_name(), nullptr}));
  } catch (const std::exception& error) {
    TARQ_FATAL() << "the graph \"" << msg.graph_name() << "\" cannot be built from its message: " << error.what();
  }
  return graph;
}

namespace {

// The op nodes of a parsed message.
class MessageNodes final : public NodeSource {
 public:
  explicit MessageNodes(const serial_v2::Graph& msg) : msg_(msg) {}
  size_t count() const override { return static_cast<size_t>(msg_.op_node_size()); }
  OpNodeView node(size_t i) override { return view_of(msg_.op_node(static_cast<int>(i)), &args_); }
  std::string_view name(size_t i) const override { return msg_.op_node(static_cast<int>(i)).op_name(); }

 private:
  const serial_v2::Graph& msg_;
  std::vector<ArgView> args_;
};

}  // namespace

std::unique_ptr<Graph> graph_from_message(const serial_v2::Graph& msg) {
  MessageNodes nodes(msg);
  return graph_from_nodes(msg, nodes);
}

bool write_deterministic(const google::protobuf::MessageLite& msg, std::string* out) {
  out->clear();
  google::protobuf::io::StringOutputStream stream(out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  // Refuses (and logs) a message above protobuf's limit, as SerializeToString does.
  return msg.SerializeToCodedStream(&coded) && !coded.HadError();
}

bool write_deterministic(const google::protobuf::MessageLite& msg, void* data, int capacity) {
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) return msg.SerializeToArray(data, capacity);  // refused and logged
  if (capacity < 0 || size > static_cast<size_t>(capacity)) return false;
  google::protobuf::io::ArrayOutputStream stream(data, static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  return msg.SerializeToCodedStream(&coded) && !coded.HadError();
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
  std::vector<internal::ArgView> args;
  return read_op_node(view_of(from, &args), static_cast<GraphImp*>(graph_under_construction("op node")), nullptr);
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
  const internal::TensorView view = view_of(from);
  auto tensor = std::make_unique<TensorImp>(from.tensor_name(), shape_of(view), data_type_of(view, nullptr, nullptr));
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
