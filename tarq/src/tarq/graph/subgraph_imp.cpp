#include "tarq/graph/subgraph_imp.h"

#include <algorithm>

#include "tarq/graph/graph_imp.h"
#include "tarq/util/check.h"

namespace tarq {

SubgraphImp::SubgraphImp(GraphImp* graph, SubgraphImp* parent, std::set<Op*> ops)
    : graph_(graph), parent_(parent), ops_(std::move(ops)), attrs_(Attrs::create()) {
  if (ops_.empty()) {
    name_ = "root";
  } else {
    auto smallest = std::min_element(ops_.begin(), ops_.end(),
                                     [](const Op* a, const Op* b) { return a->get_name() < b->get_name(); });
    name_ = "subgraph_" + (*smallest)->get_name();
  }
}

SubgraphImp::~SubgraphImp() = default;

Subgraph* SubgraphImp::set_name(const std::string& name) {
  name_ = name;
  return this;
}

std::set<const Op*> SubgraphImp::get_ops() const { return internal::cast_to_const_set(ops_); }

const Op* SubgraphImp::get_tensor_producer(const Tensor* tensor) const {
  for (const Op* op : ops_) {
    if (op->get_output_tensor() == tensor) return op;
  }
  return nullptr;
}

Op* SubgraphImp::get_tensor_producer(const Tensor* tensor) {
  return const_cast<Op*>(static_cast<const SubgraphImp*>(this)->get_tensor_producer(tensor));
}

bool SubgraphImp::has_op(const Op* op) const { return ops_.count(const_cast<Op*>(op)) > 0; }

std::set<Op*> SubgraphImp::filter_op_by_name_(const std::string& name) const {
  std::set<Op*> found;
  for (Op* op : ops_) {
    if (op->get_name() == name) found.insert(op);
  }
  return found;
}

int SubgraphImp::count_op_(const std::set<std::string>& types) const {
  return static_cast<int>(
      std::count_if(ops_.begin(), ops_.end(), [&](const Op* op) { return types.count(op->get_type()) > 0; }));
}

bool SubgraphImp::has_op(const std::string& op_name) const {
  const std::set<Op*> found = filter_op_by_name_(op_name);
  if (found.empty()) return false;
  if (found.size() == 1) return true;
  std::string text = "Find more than one op named as {" + op_name + "} in " + to_string(",", "{", "}") + ": ";
  size_t i = 0;
  for (const Op* op : found) {
    text += op->to_string(",", "{", "}") + (++i < found.size() ? ", " : ".");
  }
  TARQ_FATAL() << text;
  return false;
}

SubgraphImp* SubgraphImp::child_holding_(const Op* op) const {
  for (const auto& child : children_) {
    if (child->has_op(op)) return child.get();
  }
  return nullptr;
}

const Subgraph* SubgraphImp::find_op(const std::string& op_name) const {
  if (!has_op(op_name)) return nullptr;
  for (const auto& child : children_) {
    if (child->has_op(op_name)) return child.get();
  }
  return nullptr;
}

Subgraph* SubgraphImp::find_op(const std::string& op_name) {
  if (!has_op(op_name)) return nullptr;
  SubgraphImp* current = this;
  while (!current->is_leaf()) {
    SubgraphImp* next = nullptr;
    for (const auto& child : current->children_) {
      if (child->has_op(op_name)) next = child.get();
    }
    if (!next) break;
    current = next;
  }
  return current;
}

const Subgraph* SubgraphImp::find_op(const Op* op) const { return child_holding_(op); }

Subgraph* SubgraphImp::find_op(const Op* op) {
  if (!has_op(op)) return nullptr;
  SubgraphImp* current = this;
  while (!current->is_leaf()) {
    SubgraphImp* next = current->child_holding_(op);
    if (!next) break;
    current = next;
  }
  return current;
}

const Subgraph* SubgraphImp::get_root() const {
  const SubgraphImp* current = this;
  while (current->parent_) current = current->parent_;
  return current;
}

Subgraph* SubgraphImp::get_root() { return const_cast<Subgraph*>(static_cast<const SubgraphImp*>(this)->get_root()); }

int SubgraphImp::get_depth() const {
  int depth = 0;
  for (const SubgraphImp* current = parent_; current; current = current->parent_) ++depth;
  return depth;
}

std::set<const Subgraph*> SubgraphImp::get_children() const {
  std::set<const Subgraph*> children;
  for (const auto& child : children_) children.insert(child.get());
  return children;
}

std::set<Subgraph*> SubgraphImp::get_children() {
  return internal::cast_from_const_set(static_cast<const SubgraphImp*>(this)->get_children());
}

bool SubgraphImp::is_child(Subgraph* subgraph) const {
  const unsigned id = static_cast<SubgraphImp*>(subgraph)->id_;
  return std::any_of(children_.begin(), children_.end(), [&](const auto& child) { return child->id_ == id; });
}

const Graph* SubgraphImp::get_graph() const { return graph_; }
Graph* SubgraphImp::get_graph() { return graph_; }

const Subgraph* SubgraphImp::get_subgraph(const std::string& name) const {
  for (const auto& child : children_) {
    if (child->name_ == name) return child.get();
    if (const Subgraph* hit = child->get_subgraph(name)) return hit;
  }
  return nullptr;
}

Subgraph* SubgraphImp::get_subgraph(const std::string& name) {
  return const_cast<Subgraph*>(static_cast<const SubgraphImp*>(this)->get_subgraph(name));
}

std::unique_ptr<Attrs> SubgraphImp::get_attrs() const {
  return attrs_ ? Attrs::clone(attrs_.get()) : Attrs::create();
}

Subgraph* SubgraphImp::set_attrs(std::unique_ptr<Attrs> attrs) {
  attrs_ = std::move(attrs);
  return this;
}

bool SubgraphImp::has_attr(const std::string& key) const { return attrs_ && attrs_->has_attr(key, typeid(void)); }

const std::any SubgraphImp::get_attr(const std::string& key) const {
  CHECK(attrs_ != nullptr) << to_string(",", "{", "}") << " has no attribute map.";
  const Attrs& attrs = *attrs_;
  return attrs.get_attr(key);
}

Subgraph* SubgraphImp::set_attr(const std::string& key, const std::any& value) {
  if (!attrs_) attrs_ = Attrs::create();
  attrs_->set_attr(key, value);
  return this;
}

const std::string SubgraphImp::to_string(const std::string& delimiter, const std::string& left_bracket,
                                         const std::string& right_bracket) const {
  return "tarq::Subgraph" + left_bracket + "name = " + name_ + delimiter + " child_num = " +
         std::to_string(children_.size()) + delimiter + " ops_num = " + std::to_string(ops_.size()) + right_bracket;
}

void SubgraphImp::update_id_() { static_cast<SubgraphImp*>(get_root())->update_id_helper_(0); }

unsigned SubgraphImp::update_id_helper_(unsigned next) {
  id_ = next++;
  for (const auto& child : children_) next = child->update_id_helper_(next);
  return next;
}

void SubgraphImp::add_op(Op* op) {
  if (!is_leaf()) {
    children_.insert(std::make_unique<SubgraphImp>(graph_, this, std::set<Op*>{op}));
    update_id_();
  }
  add_op_helper_(op);
}

void SubgraphImp::add_op_helper_(Op* op) {
  for (SubgraphImp* current = this; current; current = current->parent_) current->ops_.insert(op);
}

void SubgraphImp::remove_op(Op* op) {
  CHECK(is_root()) << "Subgraph has to be root if you want to remove an op from it";
  CHECK(has_op(op)) << "Subgraph doesn't have the op you want to remove";
  remove_op_helper_(op);
}

void SubgraphImp::remove_op_helper_(Op* op) {
  SubgraphImp* current = this;
  while (true) {
    current->ops_.erase(op);
    if (current->is_leaf()) return;
    SubgraphImp* child = current->child_holding_(op);
    if (!child) return;
    if (child->ops_.size() == 1) {
      current->children_.erase(current->children_.find(child));
      return;
    }
    current = child;
  }
}

}  // namespace tarq
