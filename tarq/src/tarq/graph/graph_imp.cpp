/*
 * Stores a graph as a vector of slots, each owning one op and heading a linked list of out-edges
 * in a shared edge array, next to an index from names to ops and output tensors. Adding an op
 * fills a new last slot, initializes the op and enters it in a subgraph and the index; removing
 * one undoes this, hands the op to the caller and leaves the slot empty. Empty slots are squeezed
 * out from time to time, so slot numbers must not be kept across a removal. Replacement combines
 * adding, rewiring and removing, and the sorts walk slots and edges.
 */
#include "tarq/graph/graph_imp.h"

#include <boost/config.hpp>
#include <boost/graph/exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <queue>
#include <unordered_set>

#include "platform/os/process.h"

#include "tarq/graph/subgraph_imp.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/util/check.h"

namespace tarq {

std::unique_ptr<Graph> Graph::create(std::string name) { return std::make_unique<GraphImp>(std::move(name)); }

GraphImp::GraphImp(std::string name)
    : name_(std::move(name)),
      root_subgraph_(std::make_unique<SubgraphImp>(this, nullptr, std::set<Op*>())),
      attrs_(Attrs::create()) {}

GraphImp::~GraphImp() {
  // Reverse field order: indexes, attributes, the subgraph tree, then the ops in the
  // order they were added.
  names_.clear();
  attrs_.reset();
  root_subgraph_.reset();
  for (Vertex& vertex : vertices_) vertex.op.reset();
}

SubgraphImp* GraphImp::root_imp_() const { return static_cast<SubgraphImp*>(root_subgraph_.get()); }

void GraphImp::reserve_(size_t ops) {
  names_.reserve(names_.size() + ops);
  vertices_.reserve(vertices_.size() + ops);
  // Most ops take one input or none.
  edges_.reserve(edges_.size() + ops);
  root_imp_()->reserve_pending_(ops);
}

// Keeps the latest look-ups in a small ring, where a new one overwrites the oldest, so runs of ops
// of the same type skip the factory. A null definition is stored but never served, so that type is
// asked for again next time.
const OpDef* GraphImp::def_for_new_op_(const std::string& op_name, const std::string& type) {
  for (const auto& [cached_type, def] : recent_defs_) {
    if (def && cached_type == type) return def;
  }
  const OpDef* def = op_def_factory()->op_def_for_new_op(op_name, type);
  recent_defs_[next_recent_def_] = {type, def};
  next_recent_def_ = (next_recent_def_ + 1) % recent_defs_.size();
  return def;
}

// A null subgraph means the root.
Op* GraphImp::add_op(const std::string& name, const std::string& type, std::unique_ptr<Attrs> attrs,
                     const InputOps& input_ops, const DataType& output_data_type, Subgraph* subgraph) {
  return add_op_at_(name, type, nullptr, std::move(attrs), input_ops, output_data_type,
                    subgraph ? static_cast<SubgraphImp*>(subgraph) : root_imp_());
}

Op* GraphImp::add_op(const std::string& name, const std::string& type, std::unique_ptr<Attrs> attrs,
                     const InputOps& input_ops, Subgraph* subgraph) {
  return add_op(name, type, std::move(attrs), input_ops, DataType(), subgraph);
}

Op* GraphImp::add_op_(const std::string& name, const std::string& type, const OpDef* def,
                      std::unique_ptr<Attrs> attrs, InputOps&& input_ops) {
  return add_op_at_(name, type, def, std::move(attrs), input_ops, DataType(), root_imp_());
}

Op* GraphImp::add_op_at_(const std::string& name, const std::string& type, const OpDef* def,
                         std::unique_ptr<Attrs> attrs, const InputOps& input_ops, const DataType& output_data_type,
                         SubgraphImp* target) {
  // A name is free when nothing holds it or when its holder is marked for removal. The latter lets
  // a replacement take the name of an op that is still in the graph.
  NameEntry& entry = names_.get(name);
  TARQ_CHECK_TEXT(entry.op == nullptr || entry.op->to_be_removed_,
                  "it == name_to_vertex_.end() || (*graph_)[it->second]->to_be_removed_")
      << name;
  // Entries of the index stay where they are while other names come and go, and an entry
  // that holds an op is never dropped.
  const auto slot = static_cast<std::uint32_t>(vertices_.size());
  vertices_.emplace_back();
  // The slot must own the op before initialize_ runs, because edges are drawn by indexing
  // vertices_ with the op's slot number.
  vertices_.back().op.reset(new (ops_) OpImp(slot, name, type, this));
  OpImp* op = vertices_.back().op.get();
  // removed_ holds bare addresses. The new op may sit at the address of one that was removed and
  // destroyed, and would then be taken for removed, so remove_input_edge_ would leave its edges in
  // place.
  if (!removed_.empty()) removed_.erase(op);
  ++live_;
  entry.op = op;
  if (!def) def = def_for_new_op_(name, type);
  // building_op_ and building_entry_ let replace_registered_tensor_ reach this op's index entry
  // without a look-up. The outer pair is put back afterwards in case this op is added while
  // another one is being initialized.
  const OpImp* outer_op = building_op_;
  NameEntry* outer_entry = building_entry_;
  building_op_ = op;
  building_entry_ = &entry;
  op->initialize_(def, std::move(attrs), input_ops, output_data_type);
  building_op_ = outer_op;
  building_entry_ = outer_entry;

  target->add_op(op);
  Tensor* tensor = op->get_output_tensor();
  // A tensor named like its op shares the op's index entry, which is already at hand; another name
  // needs its own entry.
  if (static_cast<const TensorImp*>(tensor)->name_view_() == name) {
    entry.tensor = tensor;
  } else {
    register_tensor(tensor);
  }
  return op;
}

// Takes the op out of the graph and passes its ownership to the caller. Consumers block the
// removal unless they are marked for removal themselves, so a marked group can be removed in
// whatever order.
std::unique_ptr<Op> GraphImp::remove_op(Op* op) {
  auto fanout_ops = op->get_fanout_ops();
  CHECK(fanout_ops.empty() || std::all_of( fanout_ops.begin(), fanout_ops.end(), [](Op* op) { return static_cast<OpImp*>(op)->to_be_removed_; }))
      << "Cannot remove " << op->to_string(",", "{", "}")
      << " from graph. Because there is at least one op who takes its output as input.";
  root_imp_()->remove_op(op);
  OpImp* imp = op_down_cast(op);
  unregister_tensor(imp->get_output_tensor());
  imp->to_be_removed_ = true;
  NameEntry* entry = names_.find(imp->name_view_());
  // A replacement may have taken over the name already; then the entry belongs to it and must
  // stay.
  if (entry && entry->op == imp) {
    entry->op = nullptr;
    names_.drop_if_unused(entry);
  }
  // The edges that end here are one per occurrence in the op's input lists.
  for (const auto& entry : imp->input_ops_view_()) {
    for (const Op* input : entry.second) remove_input_edge_(input, imp);
  }
  Vertex& vertex = vertices_[imp->vertex_];
  // Out-edges can still exist here, leading to marked consumers that are removed later.
  release_edges_of_(vertex);
  std::unique_ptr<Op> owned = std::move(vertex.op);
  ops_.take_heap_from_now();
  imp->in_graph_ = false;
  // When such a consumer is removed, remove_input_edge_ finds this op in the set and skips it, as
  // its edges are gone and its slot number no longer holds.
  removed_.insert(imp);
  --live_;
  // Comes last, since it may renumber the slots, after which `vertex` could refer to another op's
  // slot.
  compact_if_sparse_();
  return owned;
}

// Moves the whole out-edge list to the free list. The successor is read first because the same
// field then links the free edges.
void GraphImp::release_edges_of_(Vertex& vertex) {
  for (std::uint32_t e = vertex.first_out; e != kNone;) {
    const std::uint32_t next = edges_[e].next;
    edges_[e].next = free_edges_;
    free_edges_ = e;
    e = next;
  }
  vertex.first_out = vertex.last_out = kNone;
  vertex.out_degree = 0;
}

// Closes the gaps left by removed ops, keeping the order of the rest. It acts when at least 64
// slots are empty and they are no fewer than the live ones: 100 live and 99 empty stay as they
// are, 100 and 100 are compacted. During a replacement it does nothing, because slots_before must
// keep dividing old ops from added ones.
void GraphImp::compact_if_sparse_() {
  const size_t dead = vertices_.size() - live_;
  if (replacing_ > 0 || dead < 64 || dead < live_) return;
  std::vector<std::uint32_t> moved_to(vertices_.size(), kNone);
  size_t next = 0;
  for (size_t i = 0; i < vertices_.size(); ++i) {
    if (!vertices_[i].op) continue;
    moved_to[i] = static_cast<std::uint32_t>(next);
    // Ops ahead of the first gap stay in place, which also avoids moving a slot onto itself.
    if (next != i) vertices_[next] = std::move(vertices_[i]);
    vertices_[next].op->vertex_ = static_cast<std::uint32_t>(next);
    ++next;
  }
  vertices_.resize(next);
  // Each edge in use is in exactly one out-list, so it is renumbered once; free edges are not
  // touched. Targets are live slots, as remove_op takes an op's in-edges away before it empties
  // the slot.
  for (const Vertex& vertex : vertices_) {
    for (std::uint32_t e = vertex.first_out; e != kNone; e = edges_[e].next) edges_[e].target = moved_to[edges_[e].target];
  }
}

// Lets `replace` add new ops and return which old op each one stands for, then points the
// consumers of the old ops to the new ones and removes all of `ops`. The result holds the removed
// ops, now owned by the caller, and the new ops in the order of the old ops' addresses. An op in
// `ops` without a counterpart is removed too, which fails if an unmarked op still reads it.
std::pair<std::vector<std::unique_ptr<Op>>, std::vector<Op*>> GraphImp::replace_ops(std::map<std::string, Op*> ops,
                                                                                    ReplaceFunction replace) {
  // An empty function would leave the ops marked for good, and a marked op lets its name
  // be taken twice: refuse it before marking anything.
  if (!replace) throw std::bad_function_call();
  for (auto& entry : ops) op_down_cast(entry.second)->to_be_removed_ = true;
  // Ops the function adds take the slots after the current last one.
  const size_t slots_before = vertices_.size();
  std::map<Op*, Op*> replaced;
  // A counter rather than a flag, as a replacement may run inside another one.
  ++replacing_;
  try {
    replaced = replace(this, ops);
  } catch (...) {
    // The count drops only after the roll-back, so no compaction shifts slots while it works by
    // slot number.
    rollback_replacement_(ops, slots_before);
    --replacing_;
    throw;
  }
  --replacing_;
  std::pair<std::vector<std::unique_ptr<Op>>, std::vector<Op*>> result;
  for (auto& [old_op, new_op] : replaced) {
    // Rewiring has to precede the removals below: remove_op refuses an op whose output an unmarked
    // op still takes.
    for (Op* consumer : old_op->get_fanout_ops()) consumer->replace_input_op(old_op, new_op);
    result.second.push_back(new_op);
  }
  for (auto& entry : ops) result.first.push_back(remove_op(entry.second));
  return result;
}

// Removes the ops added since slots_before, then lifts the marks of the old ops and gives them
// their names back.
void GraphImp::rollback_replacement_(const std::map<std::string, Op*>& ops, size_t slots_before) {
  std::vector<Op*> added;
  for (size_t i = slots_before; i < vertices_.size(); ++i) {
    if (vertices_[i].op) added.push_back(vertices_[i].op.get());
  }
  // All added ops are marked before the first is removed, so that they do not block each other as
  // consumers. The pointers were gathered beforehand because remove_op empties the slots.
  for (Op* op : added) op_down_cast(op)->to_be_removed_ = true;
  for (auto op = added.rbegin(); op != added.rend(); ++op) remove_op(*op);
  for (auto& entry : ops) {
    OpImp* old_op = op_down_cast(entry.second);
    old_op->to_be_removed_ = false;
    // An added op may have taken this name, and its removal then cleared or dropped the entry, so
    // the entry is fetched or made again.
    names_.get(old_op->name_view_()).op = old_op;
    register_tensor(old_op->get_output_tensor());
  }
}

// Null when the name is unknown, and also when it belongs only to a tensor.
const Op* GraphImp::get_op(const std::string& name) const {
  const NameEntry* entry = names_.find(name);
  return entry ? entry->op : nullptr;
}

Op* GraphImp::get_op(const std::string& name) {
  return const_cast<Op*>(static_cast<const GraphImp*>(this)->get_op(name));
}

const Tensor* GraphImp::get_tensor(const std::string& name) const {
  const NameEntry* entry = names_.find(name);
  return entry ? entry->tensor : nullptr;
}

Tensor* GraphImp::get_tensor(const std::string& name) {
  return const_cast<Tensor*>(static_cast<const GraphImp*>(this)->get_tensor(name));
}

namespace {
// The set is ordered by address, so iterating it does not follow the order of adding or the data
// flow.
template <typename Keep>
std::set<const Op*> ops_where(const GraphImp& g, Keep keep) {
  std::set<const Op*> ops;
  g.for_each_op_([&](const Op* op) {
    if (keep(op)) ops.insert(op);
  });
  return ops;
}
}  // namespace

std::set<const Op*> GraphImp::get_ops() const {
  return ops_where(*this, [](const Op*) { return true; });
}
std::set<Op*> GraphImp::get_ops() { return internal::cast_from_const_set(static_cast<const GraphImp*>(this)->get_ops()); }

std::set<const Tensor*> GraphImp::get_tensors() const {
  std::set<const Tensor*> tensors;
  for_each_op_([&](const Op* op) { tensors.insert(op->get_output_tensor()); });
  return tensors;
}
std::set<Tensor*> GraphImp::get_tensors() {
  return internal::cast_from_const_set(static_cast<const GraphImp*>(this)->get_tensors());
}

std::set<const Op*> GraphImp::get_head_ops() const {
  return ops_where(*this, [](const Op* op) { return op->get_input_num() == 0; });
}
std::set<Op*> GraphImp::get_head_ops() {
  return internal::cast_from_const_set(static_cast<const GraphImp*>(this)->get_head_ops());
}

// An op with neither inputs nor consumers is both a head and a tail.
std::set<const Op*> GraphImp::get_tail_ops() const {
  return ops_where(*this, [](const Op* op) { return op->get_fanout_num() == 0; });
}
std::set<Op*> GraphImp::get_tail_ops() {
  return internal::cast_from_const_set(static_cast<const GraphImp*>(this)->get_tail_ops());
}

// Scans all slots and compares pointers, not names, so the cost grows with the graph.
const Op* GraphImp::get_tensor_producer(const Tensor* tensor) const {
  for (const Vertex& vertex : vertices_) {
    if (vertex.op && vertex.op->get_output_tensor() == tensor) return vertex.op.get();
  }
  return nullptr;
}
Op* GraphImp::get_tensor_producer(const Tensor* tensor) {
  return const_cast<Op*>(static_cast<const GraphImp*>(this)->get_tensor_producer(tensor));
}

// Depth-first search whose finishing order, reversed, puts each op before its consumers; null
// `members` means the whole graph. With edges 0 to 2 and 1 to 2, slots finish as 2, 0, 1, and the
// result is 1, 0, 2. The explicit stack keeps long chains of ops from exhausting the call stack.
std::vector<const Op*> GraphImp::topological_order_(const std::vector<const Op*>* members) const {
  // 0: not a member, 1: white, 2: gray, 3: black.
  std::vector<std::uint8_t> color(vertices_.size(), members ? 0 : 1);
  std::vector<std::uint32_t> starts;
  if (members) {
    starts.reserve(members->size());
    for (const Op* op : *members) {
      const std::uint32_t slot = op_down_cast_const(op)->vertex_;
      // An op listed twice is started once. Sorting the slots afterwards makes the result
      // independent of the order of `members`.
      if (color[slot] == 0) starts.push_back(slot);
      color[slot] = 1;
    }
    std::sort(starts.begin(), starts.end());
  }
  std::vector<std::uint32_t> finished;
  finished.reserve(members ? starts.size() : live_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // vertex, next out-edge
  auto visit = [&](std::uint32_t start) {
    color[start] = 2;
    stack.emplace_back(start, vertices_[start].first_out);
    while (!stack.empty()) {
      // These references point into the stack and dangle after a push, so `e` is advanced before
      // the next vertex is pushed.
      auto& [u, e] = stack.back();
      if (e == kNone) {
        color[u] = 3;
        finished.push_back(u);
        stack.pop_back();
        continue;
      }
      const std::uint32_t v = edges_[e].target;
      e = edges_[e].next;
      if (color[v] == 1) {
        color[v] = 2;
        stack.emplace_back(v, vertices_[v].first_out);
      } else if (color[v] == 2) {
        throw boost::not_a_dag();
      }
    }
  };
  if (members) {
    for (const std::uint32_t slot : starts) {
      if (color[slot] == 1) visit(slot);
    }
  } else {
    for (size_t slot = 0; slot < vertices_.size(); ++slot) {
      if (vertices_[slot].op && color[slot] == 1) visit(static_cast<std::uint32_t>(slot));
    }
  }
  std::vector<const Op*> order;
  order.reserve(finished.size());
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) order.push_back(vertices_[*it].op.get());
  return order;
}

// Also puts inputs before consumers, but stays as close to the order of adding as the edges
// permit: for edges 0 to 2 and 1 to 2 it gives 0, 1, 2, where topological_order_ gives 1, 0, 2.
std::vector<const Op*> GraphImp::file_order_() const {
  // Kahn's algorithm with the ready ops kept smallest slot first.
  std::vector<std::uint32_t> pending(vertices_.size(), 0);  // inputs not placed yet, one per edge
  for (const Vertex& v : vertices_) {
    if (!v.op) continue;
    for (std::uint32_t e = v.first_out; e != kNone; e = edges_[e].next) ++pending[edges_[e].target];
  }
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ready;
  for (size_t slot = 0; slot < vertices_.size(); ++slot) {
    if (vertices_[slot].op && pending[slot] == 0) ready.push(static_cast<std::uint32_t>(slot));
  }
  std::vector<const Op*> order;
  order.reserve(live_);
  while (!ready.empty()) {
    const std::uint32_t u = ready.top();
    ready.pop();
    order.push_back(vertices_[u].op.get());
    for (std::uint32_t e = vertices_[u].first_out; e != kNone; e = edges_[e].next) {
      const std::uint32_t v = edges_[e].target;
      // An op that reads the same input twice has two edges and a count of 2; both are taken off
      // when that input is placed.
      if (--pending[v] == 0 && vertices_[v].op) ready.push(v);
    }
  }
  // Ops on a cycle, and those fed by one, never reach zero and are missing from the order.
  if (order.size() != live_) throw boost::not_a_dag();
  return order;
}

std::vector<const Op*> GraphImp::topological_sort() const { return topological_order_(nullptr); }

std::vector<Op*> GraphImp::topological_sort() {
  return internal::cast_from_const_vector(static_cast<const GraphImp*>(this)->topological_sort());
}

// Goes in topological order so that an op's inputs have been through shape_infer before the op
// itself.
void GraphImp::infer_shape() {
  for (Op* op : topological_sort()) op->shape_infer();
}

std::vector<std::map<OpTemplate*, Op*>> GraphImp::isomorphism(GraphTemplate* graph_template) {
  return root_subgraph_->isomorphism(graph_template);
}

void GraphImp::save_to_dot(const std::string& file_name) const { root_subgraph_->save_to_dot(file_name); }

// For "g.png" and "png" it writes g.png.dot, runs dot -Tpng g.png.dot -o g.png and deletes
// g.png.dot. When dot fails, the check stops before the deletion, so the text remains for
// inspection.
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

// The op must belong to this graph; the check fails otherwise instead of returning null.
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
  // The root's own name is compared first, so it wins over a nested subgraph of the same name.
  if (root->get_name() == name) return root;
  return root->get_subgraph(name);
}

Subgraph* GraphImp::get_subgraph(const std::string& name) {
  return const_cast<Subgraph*>(static_cast<const GraphImp*>(this)->get_subgraph(name));
}

// Hands out a copy: changes to it reach the graph only through set_attrs. A graph without a map
// gives an empty one.
std::unique_ptr<Attrs> GraphImp::get_attrs() const { return attrs_ ? Attrs::clone(attrs_.get()) : Attrs::create(); }

Graph* GraphImp::set_attrs(std::unique_ptr<Attrs> attrs) {
  attrs_ = std::move(attrs);
  return this;
}

bool GraphImp::has_attr(const std::string& key) const { return attrs_ && attrs_->has_attr(key, typeid(void)); }

const std::any GraphImp::get_attr(const std::string& key) const {
  CHECK(attrs_ != nullptr) << to_string(",", "{", "}") << " has no attribute map.";
  // The const reference selects the const overload of get_attr; the value is then returned as a
  // copy.
  const Attrs& attrs = *attrs_;
  return attrs.get_attr(key);
}

Graph* GraphImp::set_attr(const std::string& key, const std::any& value) {
  // After set_attrs(nullptr) a value still needs a map to live in.
  if (!attrs_) attrs_ = Attrs::create();
  attrs_->set_attr(key, value);
  return this;
}

// With ",", "{" and "}", a graph g of two ops reads tarq::Graph{name = g, ops_num = 2}.
const std::string GraphImp::to_string(const std::string& delimiter, const std::string& left_bracket,
                                      const std::string& right_bracket) const {
  return "tarq::Graph" + left_bracket + "name = " + get_name() + delimiter + " ops_num = " +
         std::to_string(get_op_num()) + right_bracket;
}

// The last tensor registered under a name holds it, replacing an earlier one without complaint.
void GraphImp::register_tensor(Tensor* tensor) {
  if (tensor) names_.get(static_cast<const TensorImp*>(tensor)->name_view_()).tensor = tensor;
}

void GraphImp::unregister_tensor(Tensor* tensor) {
  if (!tensor) return;
  NameEntry* entry = names_.find(static_cast<const TensorImp*>(tensor)->name_view_());
  // Another tensor may have taken the name since; its registration is left alone.
  if (entry && entry->tensor == tensor) {
    entry->tensor = nullptr;
    names_.drop_if_unused(entry);
  }
}

// Moves the registration from an op's old output tensor to its new one; either may be null. With
// different names the old entry is released and the new one set.
void GraphImp::replace_registered_tensor_(const OpImp* op, Tensor* old_tensor, Tensor* replacement) {
  auto name_of = [](const Tensor* t) -> const std::string& { return static_cast<const TensorImp*>(t)->name_view_(); };
  if (old_tensor && replacement && name_of(old_tensor) == name_of(replacement)) {
    // Whoever held the name before, the replacement holds it afterwards.
    if (op == building_op_ && name_of(replacement) == op->name_view_()) {
      building_entry_->tensor = replacement;
    } else {
      names_.get(name_of(replacement)).tensor = replacement;
    }
    return;
  }
  unregister_tensor(old_tensor);
  register_tensor(replacement);
}

// Gives up the old name only if this op still holds it, then takes the new one from whoever had
// it. If both names are equal, the entry is cleared and set again.
void GraphImp::update_op_name(const std::string& old_name, const std::string& new_name, Op* op) {
  OpImp* imp = op_down_cast(op);
  NameEntry* entry = names_.find(old_name);
  if (entry && entry->op == imp) {
    entry->op = nullptr;
    names_.drop_if_unused(entry);
  }
  names_.get(new_name).op = imp;
}

void GraphImp::update_tensor_name(const std::string& old_name, const std::string& new_name, Tensor* tensor) {
  NameEntry* entry = names_.find(old_name);
  if (entry && entry->tensor == tensor) {
    entry->tensor = nullptr;
    names_.drop_if_unused(entry);
  }
  names_.get(new_name).tensor = tensor;
}

// Appends an edge to the out-list of `from`, so consumers stay in the order they were attached.
// Parallel edges are allowed, one per use of the input.
void GraphImp::add_edge_(const OpImp* from, const OpImp* to) {
  std::uint32_t e;
  if (free_edges_ != kNone) {
    e = free_edges_;
    // The free-list link must be read before the edge is overwritten below.
    free_edges_ = edges_[e].next;
  } else {
    e = static_cast<std::uint32_t>(edges_.size());
    edges_.emplace_back();
  }
  edges_[e] = Edge{to->vertex_, kNone};
  Vertex& source = vertices_[from->vertex_];
  if (source.last_out == kNone) {
    source.first_out = e;
  } else {
    edges_[source.last_out].next = e;
  }
  source.last_out = e;
  ++source.out_degree;
}

// The set is searched by address alone, so an input that has been removed, or even destroyed
// since, is not dereferenced.
void GraphImp::remove_input_edge_(const Op* input, const OpImp* consumer) {
  if (removed_.count(input) == 0) remove_one_edge_(op_down_cast_const(input), consumer);
}

// Takes away one edge only: if `to` reads `from` twice, the other edge remains. Without a match
// nothing changes.
void GraphImp::remove_one_edge_(const OpImp* from, const OpImp* to) {
  Vertex& source = vertices_[from->vertex_];
  std::uint32_t previous = kNone;
  for (std::uint32_t e = source.first_out; e != kNone; previous = e, e = edges_[e].next) {
    if (edges_[e].target != to->vertex_) continue;
    const std::uint32_t next = edges_[e].next;
    if (previous == kNone) {
      source.first_out = next;
    } else {
      edges_[previous].next = next;
    }
    // For a list of one edge `previous` is kNone, which leaves both ends at kNone, the empty list
    // that add_edge_ tests for.
    if (source.last_out == e) source.last_out = previous;
    edges_[e].next = free_edges_;
    free_edges_ = e;
    --source.out_degree;
    return;
  }
}

// Counts edges, not distinct consumers: one consumer reading the op twice makes 2, while fanout_
// lists it once.
int GraphImp::out_degree_(const OpImp* op) const {
  return holds_(op) ? static_cast<int>(vertices_[op->vertex_].out_degree) : 0;
}

// Lists each consumer once, in the order of its first edge; an op the graph does not hold has
// none.
std::vector<const Op*> GraphImp::fanout_(const OpImp* op) const {
  std::vector<const Op*> fanout;
  if (!holds_(op)) return fanout;
  const Vertex& vertex = vertices_[op->vertex_];
  // Few consumers are compared directly; many are remembered in a set.
  constexpr std::uint32_t kDirect = 16;
  std::unordered_set<std::uint32_t> seen;
  if (vertex.out_degree > kDirect) seen.reserve(vertex.out_degree);
  for (std::uint32_t e = vertex.first_out; e != kNone; e = edges_[e].next) {
    const std::uint32_t target = edges_[e].target;
    const Op* consumer = vertices_[target].op.get();
    // Up to 16 edges a linear search of the result is enough; beyond that it would grow
    // quadratically, so slots are looked up in the hash set.
    const bool fresh = vertex.out_degree > kDirect ? seen.insert(target).second
                                                   : std::find(fanout.begin(), fanout.end(), consumer) == fanout.end();
    if (fresh) fanout.push_back(consumer);
  }
  return fanout;
}

}  // namespace tarq
