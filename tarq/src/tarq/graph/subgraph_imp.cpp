/*
 * Keeps a tree of op sets over one graph and answers questions about it: membership, boundary,
 * order, template matches and a drawing. A parent owns its children, and an op added to a subgraph
 * is added to its ancestors too, so looking for an op can go down from parent to child. Additions
 * wait in a list at the root until op_set_() merges them, which is why the code here reads ops
 * through that accessor. Calls that add, split or merge children end by renumbering the whole
 * tree; the unnumbered variants leave that to their caller. Many non-const methods cast the result
 * of their const twin.
 */
#include "tarq/graph/subgraph_imp.h"

#include <boost/graph/depth_first_search.hpp>
#include <boost/graph/topological_sort.hpp>
#include <boost/graph/vf2_sub_graph_iso.hpp>

#include <algorithm>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "tarq/graph/dot_text.h"
#include "tarq/graph/graph_imp.h"
#include "tarq/graph/graph_template_imp.h"
#include "tarq/util/check.h"
#include "tarq/util/tool_function.h"

namespace tarq {

// The name depends only on the ops: an empty set gives "root", whatever the parent. The
// constructor does not enter the new object in the parent's children_; the caller that creates it
// does that.
SubgraphImp::SubgraphImp(GraphImp* graph, SubgraphImp* parent, std::set<Op*> ops)
    : graph_(graph), parent_(parent), ops_store_(std::move(ops)), attrs_(Attrs::create()) {
  if (ops_store_.empty()) {
    name_ = "root";
  } else {
    // The set is ordered by address, so the first element is arbitrary. Taking the smallest name
    // keeps the result independent of memory layout: ops "b", "a" and "c" give "subgraph_a".
    auto smallest = std::min_element(ops_store_.begin(), ops_store_.end(),
                                     [](const Op* a, const Op* b) { return a->get_name() < b->get_name(); });
    name_ = "subgraph_" + (*smallest)->get_name();
  }
}

SubgraphImp::~SubgraphImp() = default;

Subgraph* SubgraphImp::set_name(const std::string& name) {
  name_ = name;
  return this;
}

std::set<const Op*> SubgraphImp::get_ops() const { return internal::cast_to_const_set(op_set_()); }

// A linear scan over the ops of this subgraph. A tensor made by an op outside it gives nullptr,
// even when that op is elsewhere in the graph.
const Op* SubgraphImp::get_tensor_producer(const Tensor* tensor) const {
  for (const Op* op : op_set_()) {
    if (op->get_output_tensor() == tensor) return op;
  }
  return nullptr;
}

Op* SubgraphImp::get_tensor_producer(const Tensor* tensor) {
  return const_cast<Op*>(static_cast<const SubgraphImp*>(this)->get_tensor_producer(tensor));
}

bool SubgraphImp::has_op(const Op* op) const { return op_set_().count(const_cast<Op*>(op)) > 0; }

std::set<Op*> SubgraphImp::filter_op_by_name_(const std::string& name) const {
  std::set<Op*> found;
  for (Op* op : op_set_()) {
    if (op->get_name() == name) found.insert(op);
  }
  return found;
}

int SubgraphImp::count_op_(const std::set<std::string>& types) const {
  return static_cast<int>(
      std::count_if(op_set_().begin(), op_set_().end(), [&](const Op* op) { return types.count(op->get_type()) > 0; }));
}

// Unlike the pointer overload, this one scans all ops, and it treats two ops with the same name as
// a fatal error that lists each of them, because a name lookup would then have no single answer.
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

// Looks at direct children only and returns the first that holds the op. A leaf has no children,
// so it gives nullptr even when it holds the op itself.
const Subgraph* SubgraphImp::find_op(const std::string& op_name) const {
  if (!has_op(op_name)) return nullptr;
  for (const auto& child : children_) {
    if (child->has_op(op_name)) return child.get();
  }
  return nullptr;
}

// Descends as far as it can, in contrast to the const overload: the result is the innermost
// subgraph holding the op, which is this one when it is a leaf or when no child has the op.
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

// Counts the ancestors, so the root has depth 0 and its direct children have depth 1.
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
  auto* other = static_cast<SubgraphImp*>(subgraph);
  // A child of this subgraph has its own id; anything else is compared with every child.
  if (other->parent_ == this && children_.count(other) > 0) return true;
  // A subgraph that is not one of these child objects still counts when its id equals a child's
  // id. merge_children resolves such an argument to the child with that id by the same comparison.
  const unsigned id = other->id_;
  return std::any_of(children_.begin(), children_.end(), [&](const auto& child) { return child->id_ == id; });
}

const Graph* SubgraphImp::get_graph() const { return graph_; }
Graph* SubgraphImp::get_graph() { return graph_; }

// Searches depth first below this subgraph and does not test its own name. When several
// descendants share a name, the first one reached wins, and siblings are visited in address order.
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

// The caller owns the returned map, and changing it leaves this subgraph as it is. set_attrs may
// have stored null, in which case a fresh map is returned instead of null.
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
  // Dereferencing the unique_ptr gives a non-const Attrs even in a const method; the const
  // reference limits the read to const members.
  const Attrs& attrs = *attrs_;
  return attrs.get_attr(key);
}

Subgraph* SubgraphImp::set_attr(const std::string& key, const std::any& value) {
  if (!attrs_) attrs_ = Attrs::create();
  attrs_->set_attr(key, value);
  return this;
}

// With ",", "{" and "}" a root with two children and three ops reads "tarq::Subgraph{name = root,
// child_num = 2, ops_num = 3}". The space after each delimiter is part of the fixed text.
const std::string SubgraphImp::to_string(const std::string& delimiter, const std::string& left_bracket,
                                         const std::string& right_bracket) const {
  return "tarq::Subgraph" + left_bracket + "name = " + name_ + delimiter + " child_num = " +
         std::to_string(children_.size()) + delimiter + " ops_num = " + std::to_string(op_set_().size()) + right_bracket;
}

// Starts at the root whichever subgraph it is called on, since ids are unique only if one pass
// numbers the whole tree. Siblings are numbered in address order, so existing ids can shift with
// each call; do not keep them across tree changes.
void SubgraphImp::update_id_() { static_cast<SubgraphImp*>(get_root())->update_id_helper_(0); }

// Numbers parents before their children and returns the next free id. A root whose first child has
// two children and whose second has none gets 0, then 1, 2, 3 for the first branch and 4 for the
// second, and 5 is returned.
unsigned SubgraphImp::update_id_helper_(unsigned next) {
  id_ = next++;
  for (const auto& child : children_) next = child->update_id_helper_(next);
  return next;
}

// The new child is built already holding the op, so the helper starts at this subgraph and not at
// the child. A leaf stays a leaf and simply grows.
void SubgraphImp::add_op(Op* op) {
  if (!is_leaf()) {
    children_.insert(std::make_unique<SubgraphImp>(graph_, this, std::set<Op*>{op}));
    update_id_();
  }
  add_op_helper_(op);
}

void SubgraphImp::add_op_helper_(Op* op) {
  for (SubgraphImp* current = this; current; current = current->parent_) {
    if (current->is_root()) {
      // The root takes every op of the graph; it sorts them in when it is next read.
      current->pending_.push_back(op);
      // Set after the push, with release order, so a reader that sees the flag also sees the op in
      // pending_. No lock is taken here, so callers must keep additions apart from concurrent
      // reads.
      current->pending_dirty_.store(true, std::memory_order_release);
    } else {
      // New ops tend to lie above the ones before them: try the end first.
      current->ops_store_.insert(current->ops_store_.end(), op);
    }
  }
}

const std::set<Op*>& SubgraphImp::op_set_() const {
  // The acquire load pairs with the release store that clears the flag: a reader that sees false
  // also sees the finished set and can skip the mutex.
  if (pending_dirty_.load(std::memory_order_acquire)) {
    // Readers may share a graph that nobody changes; the first one sorts the ops in.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Another reader may have merged the ops while this one waited for the lock. The mutex already
    // orders the two, so a relaxed load is enough.
    if (pending_dirty_.load(std::memory_order_relaxed)) {
      // Sorted with the same ordering as the set, so the insertion runs in ascending order. An op
      // that was added twice ends up in the set once.
      std::sort(pending_.begin(), pending_.end(), std::less<Op*>());
      ops_store_.insert(pending_.begin(), pending_.end());
      pending_.clear();
      pending_.shrink_to_fit();
      // Cleared last: if it came before the insert, readers on the lock-free path could walk the
      // set while it is still being filled.
      pending_dirty_.store(false, std::memory_order_release);
    }
  }
  return ops_store_;
}

// Merges pending ops before handing out the set. Otherwise an op erased while still waiting in
// pending_ would come back with the next read.
std::set<Op*>& SubgraphImp::op_set_mut_() {
  op_set_();
  return ops_store_;
}

// Must start at the root because removal only walks downwards; started lower, the ancestors would
// keep the op. Ids are not renumbered afterwards, so gaps can appear while the remaining ids stay
// distinct.
void SubgraphImp::remove_op(Op* op) {
  CHECK(is_root()) << "Subgraph has to be root if you want to remove an op from it";
  CHECK(has_op(op)) << "Subgraph doesn't have the op you want to remove";
  remove_op_helper_(op);
}

void SubgraphImp::remove_op_helper_(Op* op) {
  SubgraphImp* current = this;
  while (true) {
    current->op_set_mut_().erase(op);
    if (current->is_leaf()) return;
    SubgraphImp* child = current->child_holding_(op);
    if (!child) return;
    // The child is known to hold the op, so a size of 1 means it holds nothing else, and its whole
    // subtree goes with it. With children {a} and {b}, removing a destroys the first and leaves
    // the root with {b}. The root itself remains even when it becomes empty.
    if (child->op_set_().size() == 1) {
      current->children_.erase(current->children_.find(child));
      return;
    }
    current = child;
  }
}

// ---- boundary ----

namespace {
std::vector<Op*> all_inputs_of(Op* op) { return internal::vec_input_ops(op->get_input_ops()); }
}  // namespace

// An op counts once one of its inputs is made outside this subgraph; an op without inputs does not
// count. In a chain a -> b -> c, the subgraph {b, c} has the single input op b, while the root has
// none.
std::set<const Op*> SubgraphImp::get_input_ops() const {
  std::set<const Op*> result;
  for (Op* op : op_set_()) {
    for (Op* input : all_inputs_of(op)) {
      if (!has_op(input)) {
        result.insert(op);
        break;
      }
    }
  }
  return result;
}
std::set<Op*> SubgraphImp::get_input_ops() {
  return internal::cast_from_const_set(static_cast<const SubgraphImp*>(this)->get_input_ops());
}

// An op without consumers counts as an output here, as does one with a consumer outside. In the
// chain a -> b -> c, {a, b} has output b, and the root has output c.
std::set<const Op*> SubgraphImp::get_output_ops() const {
  std::set<const Op*> result;
  for (Op* op : op_set_()) {
    const auto fanout = op->get_fanout_ops();
    if (fanout.empty() || std::any_of(fanout.begin(), fanout.end(), [&](Op* f) { return !has_op(f); })) {
      result.insert(op);
    }
  }
  return result;
}
std::set<Op*> SubgraphImp::get_output_ops() {
  return internal::cast_from_const_set(static_cast<const SubgraphImp*>(this)->get_output_ops());
}

// These tensors belong to producers outside the subgraph, unlike the output tensors, which are
// made inside. Two ops reading the same outside tensor yield it once.
std::set<const Tensor*> SubgraphImp::get_input_tensors() const {
  std::set<const Tensor*> result;
  for (Op* op : op_set_()) {
    for (Op* input : all_inputs_of(op)) {
      if (!has_op(input)) result.insert(input->get_output_tensor());
    }
  }
  return result;
}
std::set<Tensor*> SubgraphImp::get_input_tensors() {
  return internal::cast_from_const_set(static_cast<const SubgraphImp*>(this)->get_input_tensors());
}

std::set<const Tensor*> SubgraphImp::get_output_tensors() const {
  std::set<const Tensor*> result;
  for (const Op* op : get_output_ops()) result.insert(op->get_output_tensor());
  return result;
}
std::set<Tensor*> SubgraphImp::get_output_tensors() {
  return internal::cast_from_const_set(static_cast<const SubgraphImp*>(this)->get_output_tensors());
}

namespace {
// The comparison takes non-const pointers, hence the casts before and after the sort. It must be a
// strict weak ordering, and tensors it ranks equal come out in no guaranteed order.
std::vector<const Tensor*> sorted_tensors(const std::set<const Tensor*>& tensors,
                                          std::function<bool(Tensor*, Tensor*)> compare) {
  std::vector<Tensor*> list = internal::cast_from_const_vector(std::vector<const Tensor*>(tensors.begin(), tensors.end()));
  std::sort(list.begin(), list.end(), compare);
  return internal::cast_to_const_vector(list);
}
}  // namespace

std::vector<const Tensor*> SubgraphImp::get_sorted_input_tensors(
    const std::function<bool(Tensor*, Tensor*)>& compare) const {
  return sorted_tensors(get_input_tensors(), compare);
}
std::vector<Tensor*> SubgraphImp::get_sorted_input_tensors(const std::function<bool(Tensor*, Tensor*)>& compare) {
  return internal::cast_from_const_vector(static_cast<const SubgraphImp*>(this)->get_sorted_input_tensors(compare));
}
std::vector<const Tensor*> SubgraphImp::get_sorted_output_tensors(
    const std::function<bool(Tensor*, Tensor*)>& compare) const {
  return sorted_tensors(get_output_tensors(), compare);
}
std::vector<Tensor*> SubgraphImp::get_sorted_output_tensors(const std::function<bool(Tensor*, Tensor*)>& compare) {
  return internal::cast_from_const_vector(static_cast<const SubgraphImp*>(this)->get_sorted_output_tensors(compare));
}

// ---- tree changes ----

void SubgraphImp::create_children() {
  // Splitting a subgraph that already has children would put its ops into a second set of children
  // beside the first.
  CHECK(this->is_leaf()) << "Cannot create children for non-leaf subgraph!";
  create_children_unnumbered_();
  update_id_();
}

// Makes one child per op, and the parent keeps its own full set. The end position is only a hint
// for speed; the set still orders children by address. An empty subgraph gets no children and
// stays a leaf.
void SubgraphImp::create_children_unnumbered_() {
  for (Op* op : op_set_()) children_.insert(children_.end(), std::make_unique<SubgraphImp>(graph_, this, std::set<Op*>{op}));
}

Subgraph* SubgraphImp::merge_children(std::set<Subgraph*> subgraphs) {
  // Check every given subgraph before changing anything, so a failing check leaves the
  // tree as it was.
  for (Subgraph* subgraph : subgraphs) {
    CHECK(this->is_child(subgraph));
    // The merged child is built from op sets alone, so any children below the merged subgraphs
    // would be lost.
    CHECK(subgraph->is_leaf());
  }
  // Resolves all arguments before the merge destroys any child. Being a set, it also folds two
  // arguments that resolve to the same child into one. Pointers to the merged children dangle
  // after the call; use the returned one.
  std::set<SubgraphImp*> leaves;
  for (Subgraph* subgraph : subgraphs) {
    // Ids are unique in the tree: a child is the child of its own id.
    auto it = children_.find(static_cast<SubgraphImp*>(subgraph));
    if (it == children_.end()) {
      const unsigned id = static_cast<SubgraphImp*>(subgraph)->id_;
      it = std::find_if(children_.begin(), children_.end(), [&](const auto& child) { return child->id_ == id; });
    }
    if (it != children_.end()) leaves.insert(it->get());
  }
  Subgraph* result = merge_leaves_unnumbered_(leaves);
  update_id_();
  return result;
}

// Replaces the given children with one leaf holding the union of their ops: merging {a} and {b}
// out of {a}, {b}, {c} leaves {a, b} and {c}. The new child gets a name from its ops and a fresh
// attribute map; names and attributes of the old leaves are not carried over. Pointers that are
// not children here are skipped.
SubgraphImp* SubgraphImp::merge_leaves_unnumbered_(const std::set<SubgraphImp*>& leaves) {
  std::set<Op*> merged;
  for (SubgraphImp* leaf : leaves) {
    auto it = children_.find(leaf);
    if (it == children_.end()) continue;
    // The ops must be copied out before the erase, which destroys the leaf and its set.
    merged.insert((*it)->op_set_().begin(), (*it)->op_set_().end());
    children_.erase(it);
  }
  auto child = std::make_unique<SubgraphImp>(graph_, this, std::move(merged));
  SubgraphImp* result = child.get();
  children_.insert(std::move(child));
  return result;
}

// ---- sorting ----

std::vector<const Op*> SubgraphImp::topological_sort() const {
  // The root holds every op of the graph.
  if (is_root()) return graph_->topological_order_(nullptr);
  const std::vector<const Op*> members(op_set_().begin(), op_set_().end());
  return graph_->topological_order_(&members);
}

std::vector<Op*> SubgraphImp::topological_sort() {
  return internal::cast_from_const_vector(static_cast<const SubgraphImp*>(this)->topological_sort());
}

namespace {
// Sets its flag on a back edge of a depth-first search.
struct CycleDetector : public boost::dfs_visitor<> {
  explicit CycleDetector(bool& has_cycle) : has_cycle_(has_cycle) {}
  template <typename Edge, typename G>
  void back_edge(Edge, const G&) {
    has_cycle_ = true;
  }
  // A reference because Boost passes visitors by value: a plain bool would be set in a copy, and
  // the caller would see no cycle.
  bool& has_cycle_;
};
}  // namespace

std::vector<const Subgraph*> SubgraphImp::children_topological_sort() const {
  std::vector<SubgraphImp*> children;
  for (const auto& child : children_) children.push_back(child.get());
  // Numbers the vertices by name instead of address, so the order among independent children does
  // not change with memory layout as long as names differ.
  std::stable_sort(children.begin(), children.end(),
                   [](const SubgraphImp* a, const SubgraphImp* b) { return a->name_ < b->name_; });
  using ChildGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, SubgraphImp*>;
  ChildGraph deps(children.size());
  std::map<const SubgraphImp*, size_t> vertex_of;
  for (size_t i = 0; i < children.size(); ++i) {
    deps[i] = children[i];
    vertex_of[children[i]] = i;
  }
  // The first child in address order that holds each op (the const find_op), found once.
  std::unordered_map<const Op*, const SubgraphImp*> holder;
  for (const auto& child : children_) {
    for (Op* op : child->op_set_()) holder.emplace(op, child.get());
  }
  auto holder_of = [&](const Op* op) -> const SubgraphImp* {
    auto it = holder.find(op);
    return it == holder.end() ? nullptr : it->second;
  };
  auto by_name = [](const Op* a, const Op* b) { return a->get_name() < b->get_name(); };
  // Collects the ops on the far side of each edge that leaves the child but stays inside this
  // subgraph. An edge between two children is met from both ends and added twice, which creates no
  // cycle. Such an op must be held by some child, because at() throws for one that has no holder.
  for (SubgraphImp* child : children) {
    std::vector<Op*> ins, outs;
    for (Op* op : child->op_set_()) {
      for (Op* c : all_inputs_of(op)) {
        if (has_op(c) && holder_of(c) != child) ins.push_back(c);
      }
      for (Op* c : op->get_fanout_ops()) {
        if (has_op(c) && holder_of(c) != child) outs.push_back(c);
      }
    }
    // The order in which edges are added steers the depth-first search, so it is fixed by name as
    // well.
    std::sort(ins.begin(), ins.end(), by_name);
    std::sort(outs.begin(), outs.end(), by_name);
    const size_t me = vertex_of.at(child);
    for (Op* c : ins) boost::add_edge(vertex_of.at(holder_of(c)), me, deps);
    for (Op* c : outs) boost::add_edge(me, vertex_of.at(holder_of(c)), deps);
  }
  bool has_cycle = false;
  boost::depth_first_search(deps, boost::visitor(CycleDetector(has_cycle)));
  // Children can depend on each other in a circle even though the ops do not. In a chain a -> b ->
  // c, merging a and c gives {a, c} and {b}, each needing the other, and no order exists.
  CHECK(!has_cycle);
  std::vector<size_t> finished;
  boost::topological_sort(deps, std::back_inserter(finished));
  std::vector<const Subgraph*> order;
  // Boost emits a vertex after everything reachable from it, so the list is read backwards: for A
  // -> B it holds B, A and the result is A, B.
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) order.push_back(deps[*it]);
  return order;
}

std::vector<Subgraph*> SubgraphImp::children_topological_sort() {
  return internal::cast_from_const_vector(static_cast<const SubgraphImp*>(this)->children_topological_sort());
}

// ---- template matching ----

namespace {

// Backtracking search that assigns one op to each pattern vertex, one vertex at a time. It borrows
// the subgraph and the pattern, which must outlive it. build_order appends to order_, so an object
// serves for a single run.
class TemplateSearch {
 public:
  TemplateSearch(const SubgraphImp* subgraph, GraphTemplateImp* pattern)
      : subgraph_(subgraph), pattern_(pattern), g_(pattern->get_boost_graph()) {}

  std::vector<std::map<OpTemplate*, Op*>> run() {
    const size_t n = boost::num_vertices(g_);
    std::vector<std::map<OpTemplate*, Op*>> results;
    // build_order reads the first list element, so an empty pattern has to leave before it.
    if (n == 0) return results;
    build_order();
    std::map<PatternVertex, Op*> partial;
    std::vector<std::map<PatternVertex, Op*>> raw;
    extend(0, partial, raw);
    for (const auto& match : raw) {
      std::map<OpTemplate*, Op*> result;
      bool inside = true;
      for (const auto& [vertex, op] : match) {
        result[g_[vertex].get()] = op;
        // Only the op for the first vertex is known to lie in the subgraph. Later ones are reached
        // through graph edges, which may lead out of it, so a complete match is tested here before
        // the pattern's own filter sees it.
        inside = inside && subgraph_->has_op(op);
      }
      if (inside && pattern_->get_filter()(result)) results.push_back(std::move(result));
    }
    return results;
  }

 private:
  bool joined(PatternVertex a, PatternVertex b) const {
    return boost::edge(a, b, g_).second || boost::edge(b, a, g_).second;
  }

  // Vertices in order of rising multiplicity, then of rising candidate count; each later
  // vertex is joined to an earlier one.
  void build_order() {
    std::vector<PatternVertex> list = boost::vertex_order_by_mult(g_);
    // Starting from the rarest type keeps the top level of the search narrow: with 12 ops of one
    // type and 2 of another, it opens with at most 2 candidates.
    std::sort(list.begin(), list.end(), [&](PatternVertex a, PatternVertex b) {
      return subgraph_->count_op_(g_[a]->get_types()) < subgraph_->count_op_(g_[b]->get_types());
    });
    std::vector<bool> placed(list.size(), false);
    order_.push_back(list[0]);
    placed[0] = true;
    while (order_.size() < list.size()) {
      bool added = false;
      // Vertices not yet joined to the order wait for a later pass. For the list x, y, z with
      // edges x-z and z-y, the first pass skips y and adds z, and the second adds y, giving x, z,
      // y.
      for (size_t i = 0; i < list.size(); ++i) {
        if (placed[i]) continue;
        if (std::any_of(order_.begin(), order_.end(), [&](PatternVertex p) { return joined(p, list[i]); })) {
          order_.push_back(list[i]);
          placed[i] = true;
          added = true;
        }
      }
      // A pattern whose ops are not all joined by edges would never complete its order.
      CHECK(added) << "graph template " << pattern_->get_name()
                   << " is not connected: every template op must be joined to the others by edges.";
    }
  }

  bool matches(PatternVertex v, Op* op) const {
    const OpTemplate* t = g_[v].get();
    return t->get_types().count(op->get_type()) > 0 && t->get_filter()(op);
  }

  // Every pattern edge producer -> consumer needs the producer among the consumer's
  // inputs, under the edge's argument when it names one.
  bool satisfies(PatternVertex from, PatternVertex to, Op* producer, Op* consumer) const {
    // Parallel edges between the same two vertices are each tested, so a producer that must feed
    // two named arguments has to appear under both.
    for (auto [it, end] = boost::out_edges(from, g_); it != end; ++it) {
      if (boost::target(*it, g_) != to) continue;
      const std::string& argument = g_[*it];
      const auto inputs = argument.empty() ? all_inputs_of(consumer) : consumer->get_input_ops(argument);
      if (std::find(inputs.begin(), inputs.end(), producer) == inputs.end()) return false;
    }
    return true;
  }

  bool satisfies_with(PatternVertex c, Op* candidate, PatternVertex g, Op* matched) const {
    if (boost::edge(c, g, g_).second) return satisfies(c, g, candidate, matched);
    return satisfies(g, c, matched, candidate);
  }

  // Keeps one op from standing for two pattern vertices in the same match.
  static bool used(const std::map<PatternVertex, Op*>& partial, Op* op) {
    return std::any_of(partial.begin(), partial.end(), [&](const auto& entry) { return entry.second == op; });
  }

  std::vector<Op*> candidates(PatternVertex c, const std::map<PatternVertex, Op*>& partial) const {
    std::vector<Op*> list;
    if (partial.empty()) {
      // The first vertex has no matched neighbour to start from, so all ops of the subgraph are
      // tried. Topological order makes the sequence of matches follow the graph instead of op
      // addresses.
      for (Op* op : static_cast<Graph*>(const_cast<Graph*>(subgraph_->get_graph()))->topological_sort()) {
        if (subgraph_->has_op(op) && matches(c, op)) list.push_back(op);
      }
      return list;
    }
    bool first = true;
    for (const auto& [g, op_g] : partial) {
      if (!joined(c, g)) continue;
      if (first) {
        first = false;
        // The first matched neighbour supplies the pool. If c produces for g, candidates are among
        // the inputs of g's op; otherwise they are among its consumers.
        const std::vector<Op*> pool = boost::edge(c, g, g_).second ? all_inputs_of(op_g) : op_g->get_fanout_ops();
        for (Op* op : pool) {
          // An op can occur in the pool more than once, for instance when it feeds two arguments
          // of the same consumer. Keeping it once prevents the same match from being reported
          // repeatedly.
          if (!used(partial, op) && matches(c, op) && satisfies_with(c, op, g, op_g) &&
              std::find(list.begin(), list.end(), op) == list.end()) {
            list.push_back(op);
          }
        }
      } else {
        // Further matched neighbours can only narrow the list; type, filter and reuse were settled
        // when the op was added.
        std::erase_if(list, [&, &g = g, &op_g = op_g](Op* op) { return !satisfies_with(c, op, g, op_g); });
      }
    }
    return list;
  }

  // Tries each candidate for the vertex at this depth and recurses until every vertex has an op.
  // partial is shared by all levels, so complete matches are stored as copies.
  void extend(size_t depth, std::map<PatternVertex, Op*>& partial, std::vector<std::map<PatternVertex, Op*>>& raw) {
    const PatternVertex c = order_[depth];
    for (Op* op : candidates(c, partial)) {
      partial[c] = op;
      if (partial.size() == order_.size()) {
        raw.push_back(partial);
      } else {
        extend(depth + 1, partial, raw);
      }
      // Gives the caller its partial match back unchanged. A leftover entry would still count as
      // used and would make a later, shorter match look complete.
      partial.erase(c);
    }
  }

  const SubgraphImp* subgraph_;
  GraphTemplateImp* pattern_;
  const PatternGraph& g_;
  std::vector<PatternVertex> order_;
};

}  // namespace

// Interchangeable template ops give one match per assignment: if p and q both feed r with equal
// conditions and ops a and b feed c, both p=a, q=b and p=b, q=a are found unless the filter
// rejects one.
std::vector<std::map<OpTemplate*, Op*>> SubgraphImp::isomorphism(GraphTemplate* graph_template) {
  return TemplateSearch(this, static_cast<GraphTemplateImp*>(graph_template)).run();
}

// ---- drawing ----

namespace {

const char* device_color(const std::string& device) {
  if (device == "CPU") return "red";
  if (device == "KVU") return "blue";
  if (device == "USER") return "green";
  return nullptr;
}

}  // namespace

void SubgraphImp::save_to_dot(const std::string& file_name) const {
  std::ofstream out(file_name, std::ios::trunc);
  CHECK(out.is_open()) << "cannot open " << file_name << " to write the drawing of " << to_string(",", "{", "}")
                       << ".";
  std::map<const Op*, size_t> number;
  // The size is read before the insertion, so the ops get 0, 1, 2 and so on. The numbers follow op
  // addresses and can differ between runs.
  for (const Op* op : op_set_()) number.emplace(op, number.size());

  out << "digraph G0 {\n";
  out << "node [shape=\"box\", style=\"rounded\"];\n";
  // Clusters, depth first; each op is listed in the innermost cluster that holds it.
  int counter = 0;
  std::function<void(const SubgraphImp*)> cluster = [&](const SubgraphImp* sub) {
    // Graphviz draws a box around a subgraph only when its name begins with "cluster". The counter
    // keeps the names distinct, since equal names would be treated as one subgraph.
    out << "subgraph clustersubgraph" << counter++ << " {\n";
    out << "label=\"" << internal::dot_quoted(sub->name_) << "\";\n";
    out << "node [shape=\"box\", style=\"rounded\", width=\"x\"";
    if (sub->has_attr("device")) {
      if (const char* color = device_color(sub->get_attr<std::string>("device"))) out << ", color=\"" << color << "\"";
    }
    out << "];\n";
    for (const auto& child : sub->children_) cluster(child.get());
    for (Op* op : sub->op_set_()) {
      if (!sub->child_holding_(op)) out << number.at(op) << ";\n";
    }
    out << "}\n";
  };
  // This subgraph gets no box of its own. The clusters must come before the labels below, because
  // a node takes the defaults, such as the color, in force where it is first mentioned.
  for (const auto& child : children_) cluster(child.get());

  for (const Op* op : op_set_()) {
    const Tensor* tensor = op->get_output_tensor();
    const std::string label = internal::wrap_text("Name: " + op->get_name(), 50) + "\nType: " + op->get_type() +
                              internal::wrap_text("\nTensor: " + tensor->get_name(), 50) +
                              "\nShape: " + tarq::to_string(tensor->get_shape(), ",", "{", "}");
    out << number.at(op) << " [label=\"" << internal::dot_quoted(label) << "\"];\n";
  }
  for (Op* op : op_set_()) {
    for (Op* input : all_inputs_of(op)) {
      // Edges from producers outside this subgraph are left out; those ops have no number, and
      // at() would throw.
      if (has_op(input)) out << number.at(input) << "->" << number.at(op) << ";\n";
    }
  }
  out << "}\n";
  // Closing flushes the buffer, so a late write error, such as a full disk, is visible to the
  // check that follows.
  out.close();
  CHECK(!out.fail()) << "failed to write the drawing of " << to_string(",", "{", "}") << " to " << file_name << ".";
}

}  // namespace tarq
