#include "tarq/graph/graph_imp.h"

#include <boost/graph/topological_sort.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/os/process.h"

#include "tarq/graph/subgraph_imp.h"
#include "tarq/util/check.h"

namespace tarq {

std::unique_ptr<Graph> Graph::create(std::string name) { return std::make_unique<GraphImp>(std::move(name)); }

GraphImp::GraphImp(std::string name)
    : graph_(std::make_unique<OpAdjacencyList>(boost::property<boost::graph_name_t, std::string>(std::move(name)))),
      root_subgraph_(std::make_unique<SubgraphImp>(this, nullptr, std::set<Op*>())),
      attrs_(Attrs::create()) {}

GraphImp::~GraphImp() {
  // Reverse field order: indexes, attributes, the subgraph tree, then the ops.
  name_to_tensor_.clear();
  name_to_vertex_.clear();
  attrs_.reset();
  root_subgraph_.reset();
  graph_.reset();
}

SubgraphImp* GraphImp::root_imp_() const { return static_cast<SubgraphImp*>(root_subgraph_.get()); }

const std::string GraphImp::get_name() const { return boost::get_property(*graph_, boost::graph_name); }

Op* GraphImp::add_op(const std::string& name, const std::string& type, std::unique_ptr<Attrs> attrs,
                     const InputOps& input_ops, const DataType& output_data_type, Subgraph* subgraph) {
  auto it = name_to_vertex_.find(name);
  CHECK(it == name_to_vertex_.end() || (*graph_)[it->second]->to_be_removed_) << name;
  SubgraphImp* target = subgraph ? static_cast<SubgraphImp*>(subgraph) : root_imp_();

  const OpVertexDescriptor vertex = boost::add_vertex(*graph_);
  (*graph_)[vertex].index = boost::num_vertices(*graph_) - 1;
  vertices_.insert(vertex);
  name_to_vertex_[name] = vertex;
  (*graph_)[vertex].op = std::make_unique<OpImp>(vertex, name, type, this);
  OpImp* op = (*graph_)[vertex].op.get();
  op->initialize_(std::move(attrs), input_ops, output_data_type);

  target->add_op(op);
  register_tensor(op->get_output_tensor());
  return op;
}

Op* GraphImp::add_op(const std::string& name, const std::string& type, std::unique_ptr<Attrs> attrs,
                     const InputOps& input_ops, Subgraph* subgraph) {
  return add_op(name, type, std::move(attrs), input_ops, DataType(), subgraph);
}

std::unique_ptr<Op> GraphImp::remove_op(Op* op) {
  auto fanout_ops = op->get_fanout_ops();
  CHECK(fanout_ops.empty() || std::all_of( fanout_ops.begin(), fanout_ops.end(), [](Op* op) { return static_cast<OpImp*>(op)->to_be_removed_; }))
      << "Cannot remove " << op->to_string(",", "{", "}")
      << " from graph. Because there is at least one op who takes its output as input.";
  root_imp_()->remove_op(op);
  OpImp* imp = op_down_cast(op);
  unregister_tensor(imp->get_output_tensor());
  imp->to_be_removed_ = true;
  const auto vertex = static_cast<OpVertexDescriptor>(imp->vd_);
  auto it = name_to_vertex_.find(imp->get_name());
  if (it != name_to_vertex_.end() && it->second == vertex) name_to_vertex_.erase(it);
  std::unique_ptr<Op> owned = std::move((*graph_)[vertex].op);
  vertices_.erase(vertex);
  boost::clear_vertex(vertex, *graph_);
  boost::remove_vertex(vertex, *graph_);
  vertex_index_stale_ = true;
  return owned;
}

std::pair<std::vector<std::unique_ptr<Op>>, std::vector<Op*>> GraphImp::replace_ops(std::map<std::string, Op*> ops,
                                                                                    ReplaceFunction replace) {
  // An empty function would leave the ops marked for good, and a marked op lets its name
  // be taken twice: refuse it before marking anything.
  if (!replace) throw std::bad_function_call();
  for (auto& entry : ops) op_down_cast(entry.second)->to_be_removed_ = true;
  // Ops the function adds are appended to the vertex list, after the current last vertex.
  const bool was_empty = boost::num_vertices(*graph_) == 0;
  const auto last_before = was_empty ? boost::vertices(*graph_).second : std::prev(boost::vertices(*graph_).second);
  std::map<Op*, Op*> replaced;
  try {
    replaced = replace(this, ops);
  } catch (...) {
    rollback_replacement_(ops, was_empty, last_before);
    throw;
  }
  std::pair<std::vector<std::unique_ptr<Op>>, std::vector<Op*>> result;
  for (auto& [old_op, new_op] : replaced) {
    for (Op* consumer : old_op->get_fanout_ops()) consumer->replace_input_op(old_op, new_op);
    result.second.push_back(new_op);
  }
  for (auto& entry : ops) result.first.push_back(remove_op(entry.second));
  return result;
}

void GraphImp::rollback_replacement_(const std::map<std::string, Op*>& ops, bool was_empty,
                                     OpAdjacencyList::vertex_iterator last_before) {
  std::vector<Op*> added;
  auto it = was_empty ? boost::vertices(*graph_).first : std::next(last_before);
  for (; it != boost::vertices(*graph_).second; ++it) added.push_back((*graph_)[*it].op.get());
  for (Op* op : added) op_down_cast(op)->to_be_removed_ = true;
  for (auto op = added.rbegin(); op != added.rend(); ++op) remove_op(*op);
  for (auto& entry : ops) {
    OpImp* old_op = op_down_cast(entry.second);
    old_op->to_be_removed_ = false;
    name_to_vertex_[old_op->get_name()] = static_cast<OpVertexDescriptor>(old_op->vd_);
    register_tensor(old_op->get_output_tensor());
  }
}

const Op* GraphImp::get_op(const std::string& name) const {
  auto it = name_to_vertex_.find(name);
  return it == name_to_vertex_.end() ? nullptr : (*graph_)[it->second].op.get();
}

Op* GraphImp::get_op(const std::string& name) {
  return const_cast<Op*>(static_cast<const GraphImp*>(this)->get_op(name));
}

const Tensor* GraphImp::get_tensor(const std::string& name) const {
  auto it = name_to_tensor_.find(name);
  return it == name_to_tensor_.end() ? nullptr : it->second;
}

Tensor* GraphImp::get_tensor(const std::string& name) {
  return const_cast<Tensor*>(static_cast<const GraphImp*>(this)->get_tensor(name));
}

namespace {
template <typename Keep>
std::set<const Op*> ops_where(const OpAdjacencyList& g, Keep keep) {
  std::set<const Op*> ops;
  for (auto [it, end] = boost::vertices(g); it != end; ++it) {
    const Op* op = g[*it].op.get();
    if (keep(op)) ops.insert(op);
  }
  return ops;
}
}  // namespace

std::set<const Op*> GraphImp::get_ops() const {
  return ops_where(*graph_, [](const Op*) { return true; });
}
std::set<Op*> GraphImp::get_ops() { return internal::cast_from_const_set(static_cast<const GraphImp*>(this)->get_ops()); }

std::set<const Tensor*> GraphImp::get_tensors() const {
  std::set<const Tensor*> tensors;
  for (auto [it, end] = boost::vertices(*graph_); it != end; ++it) tensors.insert((*graph_)[*it].op->get_output_tensor());
  return tensors;
}
std::set<Tensor*> GraphImp::get_tensors() {
  return internal::cast_from_const_set(static_cast<const GraphImp*>(this)->get_tensors());
}

std::set<const Op*> GraphImp::get_head_ops() const {
  return ops_where(*graph_, [](const Op* op) { return op->get_input_num() == 0; });
}
std::set<Op*> GraphImp::get_head_ops() {
  return internal::cast_from_const_set(static_cast<const GraphImp*>(this)->get_head_ops());
}

std::set<const Op*> GraphImp::get_tail_ops() const {
  return ops_where(*graph_, [](const Op* op) { return op->get_fanout_num() == 0; });
}
std::set<Op*> GraphImp::get_tail_ops() {
  return internal::cast_from_const_set(static_cast<const GraphImp*>(this)->get_tail_ops());
}

const Op* GraphImp::get_tensor_producer(const Tensor* tensor) const {
  for (auto [it, end] = boost::vertices(*graph_); it != end; ++it) {
    const Op* op = (*graph_)[*it].op.get();
    if (op->get_output_tensor() == tensor) return op;
  }
  return nullptr;
}
Op* GraphImp::get_tensor_producer(const Tensor* tensor) {
  return const_cast<Op*>(static_cast<const GraphImp*>(this)->get_tensor_producer(tensor));
}

void GraphImp::update_vertex_index() const {
  if (!vertex_index_stale_) return;
  std::size_t index = 0;
  for (auto [it, end] = boost::vertices(*graph_); it != end; ++it) (*graph_)[*it].index = index++;
  vertex_index_stale_ = false;
}

std::vector<const Op*> GraphImp::topological_sort() const {
  update_vertex_index();
  std::vector<OpVertexDescriptor> finished;
  finished.reserve(boost::num_vertices(*graph_));
  std::vector<boost::default_color_type> colors(boost::num_vertices(*graph_));
  boost::topological_sort(
      *graph_, std::back_inserter(finished),
      boost::color_map(boost::make_iterator_property_map(colors.begin(), boost::get(&OpVertex::index, *graph_))));
  std::vector<const Op*> order;
  order.reserve(finished.size());
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) order.push_back((*graph_)[*it].op.get());
  return order;
}

std::vector<Op*> GraphImp::topological_sort() {
  return internal::cast_from_const_vector(static_cast<const GraphImp*>(this)->topological_sort());
}

void GraphImp::infer_shape() {
  for (Op* op : topological_sort()) op->shape_infer();
}

std::vector<std::map<OpTemplate*, Op*>> GraphImp::isomorphism(GraphTemplate* graph_template) {
  return root_subgraph_->isomorphism(graph_template);
}

void GraphImp::save_to_dot(const std::string& file_name) const { root_subgraph_->save_to_dot(file_name); }

void GraphImp::visualize(const std::string& file_name, const std::string& format) const {
  const std::string dot_file = file_name + ".dot";
  save_to_dot(dot_file);
  int result = platform::os::spawn_and_wait({"dot", "-T" + format, dot_file, "-o", file_name});
  CHECK(result == 0) << "failed to run dot for output file \"" << file_name << "\", exit code: " << result;
  result = std::remove(dot_file.c_str());
  CHECK(result == 0) << "failed to remove temporary file \"" << dot_file << "\", errno: " << errno;
}

Subgraph* GraphImp::get_root_subgraph() { return root_subgraph_.get(); }
const Subgraph* GraphImp::get_root_subgraph() const { return root_subgraph_.get(); }

const Subgraph* GraphImp::get_leaf_subgraph(const Op* op) const {
  SubgraphImp* ret = root_imp_();
  CHECK(ret->has_op(op));
  return ret->find_op(op);
}

Subgraph* GraphImp::get_leaf_subgraph(const Op* op) {
  return const_cast<Subgraph*>(static_cast<const GraphImp*>(this)->get_leaf_subgraph(op));
}

const Subgraph* GraphImp::get_subgraph(const std::string& name) const {
  const Subgraph* root = root_subgraph_.get();
  if (root->get_name() == name) return root;
  return root->get_subgraph(name);
}

Subgraph* GraphImp::get_subgraph(const std::string& name) {
  return const_cast<Subgraph*>(static_cast<const GraphImp*>(this)->get_subgraph(name));
}

std::unique_ptr<Attrs> GraphImp::get_attrs() const { return attrs_ ? Attrs::clone(attrs_.get()) : Attrs::create(); }

Graph* GraphImp::set_attrs(std::unique_ptr<Attrs> attrs) {
  attrs_ = std::move(attrs);
  return this;
}

bool GraphImp::has_attr(const std::string& key) const { return attrs_ && attrs_->has_attr(key, typeid(void)); }

const std::any GraphImp::get_attr(const std::string& key) const {
  CHECK(attrs_ != nullptr) << to_string(",", "{", "}") << " has no attribute map.";
  const Attrs& attrs = *attrs_;
  return attrs.get_attr(key);
}

Graph* GraphImp::set_attr(const std::string& key, const std::any& value) {
  // After set_attrs(nullptr) a value still needs a map to live in.
  if (!attrs_) attrs_ = Attrs::create();
  attrs_->set_attr(key, value);
  return this;
}

const std::string GraphImp::to_string(const std::string& delimiter, const std::string& left_bracket,
                                      const std::string& right_bracket) const {
  return "tarq::Graph" + left_bracket + "name = " + get_name() + delimiter + " ops_num = " +
         std::to_string(get_op_num()) + right_bracket;
}

void GraphImp::register_tensor(Tensor* tensor) {
  if (tensor) name_to_tensor_[tensor->get_name()] = tensor;
}

void GraphImp::unregister_tensor(Tensor* tensor) {
  if (!tensor) return;
  auto it = name_to_tensor_.find(tensor->get_name());
  if (it != name_to_tensor_.end() && it->second == tensor) name_to_tensor_.erase(it);
}

void GraphImp::update_op_name(const std::string& old_name, const std::string& new_name, Op* op) {
  const auto vertex = static_cast<OpVertexDescriptor>(op_down_cast(op)->vd_);
  auto it = name_to_vertex_.find(old_name);
  if (it != name_to_vertex_.end() && it->second == vertex) name_to_vertex_.erase(it);
  name_to_vertex_[new_name] = vertex;
}

void GraphImp::update_tensor_name(const std::string& old_name, const std::string& new_name, Tensor* tensor) {
  auto it = name_to_tensor_.find(old_name);
  if (it != name_to_tensor_.end() && it->second == tensor) name_to_tensor_.erase(it);
  name_to_tensor_[new_name] = tensor;
}

void GraphImp::add_edge_(void* from, void* to) {
  boost::add_edge(static_cast<OpVertexDescriptor>(from), static_cast<OpVertexDescriptor>(to), *graph_);
}

void GraphImp::remove_one_edge_(void* from, void* to) {
  auto [edge, found] =
      boost::edge(static_cast<OpVertexDescriptor>(from), static_cast<OpVertexDescriptor>(to), *graph_);
  if (found) boost::remove_edge(edge, *graph_);
}

}  // namespace tarq
