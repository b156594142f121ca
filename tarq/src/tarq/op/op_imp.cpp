/*
 * Implements a graph node: its checked attributes, its input lists, the edges that mirror them in
 * the graph, and its output tensor. An op is constructed bare and then passes through
 * initialize_(), which checks attributes and inputs against the definition, links the edges, makes
 * a provisional output and lets the shape function settle it. Later changes to inputs have to
 * update both the op's own lists and the graph's edges, and a new output has to be registered with
 * the graph. The definition pointer is read by most checks, so it must be set before they run.
 * Destruction is announced to a process-wide list of observers.
 */
#include "tarq/op/op_imp.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "tarq/attrs/attrs_imp.h"
#include "tarq/graph/graph_imp.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/tensor/tensor_imp.h"
#include "tarq/util/check.h"
#include "tarq/util/tool_function.h"

namespace tarq {

// The definition, attribute and output pointers stay null here, so methods that read them need
// initialize_() first.
OpImp::OpImp(std::uint32_t vertex, const std::string& name, const std::string& type, GraphImp* graph)
    : vertex_(vertex), name_(name), type_(type), graph_(graph) {}

namespace {

// The observers, in the order they were added: a list that only grows, walked without a
// lock, so that no lock is held while ops go (a forked child may destroy its ops whatever
// another thread of the parent was destroying at the fork). Nodes are never freed and the
// head is constant-initialized: the list is whole at exit, while statics are destroyed.
struct ObserverNode {
  OpDestroyedObserver observer;
  std::atomic<ObserverNode*> next{nullptr};
};
constinit std::atomic<ObserverNode*> g_first_observer{nullptr};

}  // namespace

// May run in several threads at once. The release on success pairs with the acquire loads in
// ~OpImp(), so a thread that sees the node also sees its observer. Adding the same observer twice
// makes it run twice for each op.
void add_op_destroyed_observer(OpDestroyedObserver observer) {
  auto* node = new ObserverNode{observer};  // never freed
  // Linked after the last node: the first null link that this thread's exchange fills.
  std::atomic<ObserverNode*>* link = &g_first_observer;
  // The expected value: null means that the link is still free. A failed exchange overwrites it
  // with what the link really holds.
  ObserverNode* seen = nullptr;
  while (!link->compare_exchange_weak(seen, node, std::memory_order_release, std::memory_order_acquire)) {
    // A non-null value is a node that is already linked, so the search moves on to its next link
    // and expects null again. If seen is still null, the weak exchange failed spuriously and the
    // same link is tried once more.
    if (seen != nullptr) {
      link = &seen->next;
      seen = nullptr;
    }
  }
}

// The observers run before the members are destroyed, so the op's name, type and attributes can
// still be read through the pointer they get.
OpImp::~OpImp() {
  for (ObserverNode* node = g_first_observer.load(std::memory_order_acquire); node != nullptr;
       node = node->next.load(std::memory_order_acquire))
    node->observer(this);
}

void OpImp::initialize_(const OpDef* def, std::unique_ptr<Attrs> attrs, const InputOps& input_ops,
                        const DataType& data_type) {
  // Must come first: the attribute check, the argument look-ups and the shape function below all
  // go through def_.
  def_ = def;
  attrs_ = check_attrs_(std::move(attrs));
  // This pass goes over the declared arguments, so it catches one that is missing: a REQUIRED
  // argument without an entry counts as 0 and fails. The loop over input_ops further down catches
  // the reverse, a name that the definition doesn't declare.
  for (const auto& arg : def_->input_args()) {
    auto it = input_ops.find(arg.name);
    check_input_count_(arg, it == input_ops.end() ? 0 : static_cast<int>(it->second.size()));
  }
  // As set_input_ops for each argument in ascending name order; the lists start empty,
  // so each group goes after the ones before it.
  std::size_t total = 0;
  // Sizes the storage once: one group per argument name and one slot per op over all arguments.
  for (const auto& entry : input_ops) total += entry.second.size();
  inputs_.reserve(static_cast<std::uint32_t>(input_ops.size()), static_cast<std::uint32_t>(total));
  const auto& args = def_->input_args();
  for (const auto& [arg, ops] : input_ops) {
    auto iter_arg =
        std::find_if(args.begin(), args.end(), [&arg = arg](const OpArgDef& def) { return def.name == arg; });
    CHECK(iter_arg != def_->input_args().end()) << arg;
    check_input_count_(*iter_arg, static_cast<int>(ops.size()));
    // Checks that each op belongs to this graph before the group is stored.
    add_input_edges_(ops);
    // The group is stored under the argument's position in the definition, not under its name. The
    // order of the definition's arguments must therefore not change while ops use it.
    inputs_.append(static_cast<std::uint32_t>(iter_arg - args.begin()), ops);
  }
  // Needs the inputs in place, as the type is taken from the first "input" op. It must also
  // precede the shape function, which reads the name and type of the present output.
  create_output_tensor_(data_type);
  // Opens the window in which unseen_output_() offers the output for reshaping in place. It closes
  // after the shape function, because from then on others may hold the tensor.
  first_output_ = output_;
  def_->shape_infer()(this);
  first_output_ = nullptr;
  // Constraints run last, so they see the final attributes, inputs and output shape.
  for (const auto& constraint : def_->constraints()) constraint(this);
}

// Takes the map over and hands it back completed. Only declared attributes are looked at, so
// undeclared ones pass through unchanged.
std::unique_ptr<Attrs> OpImp::check_attrs_(std::unique_ptr<Attrs> attrs) const {
  // An empty map pointer counts as a map without attributes, and stays empty while no
  // default needs a place.
  for (const auto& attr : def_->attrs()) {
    const bool present = attrs && attrs->has_attr(attr.name);
    TARQ_CHECK_TEXT(attr.occur_type != AttrDef::REQUIRED || present,
                    "attr.occur_type != AttrDef::REQUIRED || attrs->has_attr(attr.name)")
        << to_string(",", "{", "}") << " : Attr " << attr.name << " has type REQUIRED, but not set.";
    if (attr.occur_type == AttrDef::OPTIONAL && !present) {
      // The map is made at the first default that is needed. An op whose definition has no
      // attributes keeps a null map, which the readers below treat as empty.
      if (!attrs) attrs = Attrs::create();
      attrs->set_attr(attr.name, attr.default_value);
    }
  }
  return attrs;
}

// For 0, 1 and 2 ops: REQUIRED accepts only 1, OPTIONAL accepts 0 and 1, REQUIRED_AND_REPEATED
// accepts 1 and 2, and REPEATED accepts all three.
void OpImp::check_input_count_(const OpArgDef& arg, int num) const {
  switch (arg.occur_type) {
    case OpArgDef::REQUIRED:
      CHECK(num == 1) << "Arg " << arg.name << " has type REQUIRED, but try set " << num << " elements";
      break;
    case OpArgDef::OPTIONAL:
      CHECK(num < 2) << "Arg " << arg.name << " has type OPTIONAL, but try set " << num << " elements";
      break;
    case OpArgDef::REPEATED:
      break;
    case OpArgDef::REQUIRED_AND_REPEATED:
      CHECK(num > 0) << "Arg " << arg.name << " has type REQUIRED_AND_REPEATED, but try set " << num << " elements";
      break;
    default:
      TARQ_FATAL();
  }
}

void OpImp::create_output_tensor_(const DataType& data_type) {
  // Until its shape function runs, an op with inputs has an output of one element.
  static constexpr std::int32_t kPlaceholder[] = {1};
  const std::int32_t* dims = kPlaceholder;
  size_t rank = 1;
  DataType type;
  // Only the argument called "input" supplies a type. An op without it, such as a constant, has to
  // describe its output by attributes.
  const auto input = input_ops_view_().find("input");
  if (input && !input->empty()) {
    type = input->front()->get_output_tensor()->get_data_type();
  } else {
    TARQ_CHECK_TEXT(attrs_ && attrs_->has_attr("shape") && attrs_->has_attr("data_type"),
                    "this->attrs_->has_attr(\"shape\") && this->attrs_->has_attr(\"data_type\")");
    // The pointer form of any_cast avoids copying the list, but gives null for another type
    // instead of throwing. The throw below restores the behaviour of the value form.
    const auto* shape = std::any_cast<std::vector<int>>(&attrs_->get_attr("shape"));
    if (!shape) throw std::bad_any_cast();
    // Points into the attribute map, which must stay unchanged until the tensor has been built.
    dims = shape->data();
    rank = shape->size();
    type = DataType(attrs_->get_attr<std::string>("data_type"));
  }
  // A type passed by the creator wins over both the input's type and the "data_type" attribute.
  if (data_type.valid()) type = data_type;
  own_output_.emplace(name_, ShapeDims(dims, rank), type);
  own_output_->set_producer_(this);
  output_ = &*own_output_;
}

// An argument without a list counts as 0, even if the definition doesn't know the name.
int OpImp::get_input_num(std::string arg) const {
  const auto ops = input_ops_view_().find(arg);
  return ops ? static_cast<int>(ops->size()) : 0;
}

int OpImp::get_input_num() const { return static_cast<int>(inputs_.op_count()); }

// Gives an empty list for an absent argument, whereas get_input_op() fails for one.
std::vector<const Op*> OpImp::get_input_ops(std::string arg) const {
  const auto ops = input_ops_view_().find(arg);
  if (!ops) return {};
  return std::vector<const Op*>(ops->begin(), ops->end());
}

std::vector<Op*> OpImp::get_input_ops(std::string arg) {
  return internal::cast_from_const_vector(static_cast<const OpImp*>(this)->get_input_ops(arg));
}

namespace {
// The map of an op's input lists, with lists of `T*`.
template <typename T>
std::map<std::string, std::vector<T*>> input_map(const InputListsView& inputs) {
  std::map<std::string, std::vector<T*>> out;
  for (const auto& [arg, ops] : inputs) out.emplace_hint(out.end(), arg, std::vector<T*>(ops.begin(), ops.end()));
  return out;
}
}  // namespace

std::map<std::string, std::vector<const Op*>> OpImp::get_input_ops() const {
  return input_map<const Op>(input_ops_view_());
}

// The map is a fresh copy: changing its lists doesn't rewire the op. Use set_input_ops() or
// replace_input_op() for that.
std::map<std::string, std::vector<Op*>> OpImp::get_input_ops() { return input_map<Op>(input_ops_view_()); }

const Op* OpImp::get_input_op(std::string arg_name, int idx) const {
  const auto ops = input_ops_view_().find(arg_name);
  TARQ_CHECK_TEXT(ops.has_value(), "input_ops_.count(arg_name) > 0") << arg_name;
  const std::span<Op* const> list = *ops;
  // The index is tested as a signed number, so -1 is reported instead of turning into a huge
  // position.
  TARQ_CHECK_TEXT(idx >= 0 && idx < static_cast<int>(list.size()),
                  "idx >= 0 && idx < static_cast<int>(input_ops_.at(arg_name).size())")
      << idx << " out of range. num of " << arg_name << " is " << list.size();
  return list[idx];
}

Op* OpImp::get_input_op(std::string arg, int idx) {
  return const_cast<Op*>(static_cast<const OpImp*>(this)->get_input_op(arg, idx));
}

void OpImp::add_input_edges_(std::span<Op* const> ops) {
  // One edge is added per list entry, so the list {a, a} asks the graph for two edges from a.
  for (Op* input_op : ops) {
    TARQ_CHECK_TEXT(graph_->holds_(op_down_cast(input_op)),
                    "std::find(op_range.first, op_range.second, input_op->vd_) != op_range.second")
        << input_op->get_name();
    graph_->add_edge_(op_down_cast(input_op), this);
  }
}

// Replaces the whole list of one argument. The output keeps its present shape; call shape_infer()
// afterwards if the new inputs may change it.
Op* OpImp::set_input_ops(std::string arg, std::vector<Op*> ops) {
  const auto& args = def_->input_args();
  auto iter_arg = std::find_if(args.begin(), args.end(), [&](const OpArgDef& def) { return def.name == arg; });
  CHECK(iter_arg != def_->input_args().end()) << arg;
  check_input_count_(*iter_arg, static_cast<int>(ops.size()));
  const InputLists::Slot slot = inputs_.locate(args, arg);
  // An optional argument that had no ops has no group yet. One is inserted at the place locate()
  // found, which keeps the groups in name order.
  if (!slot.found) inputs_.insert_group(slot.group, static_cast<std::uint32_t>(iter_arg - args.begin()));
  // The old edges are removed while the old list is still stored, since assign() overwrites it.
  for (Op* old : inputs_.ops_of(slot.group)) graph_->remove_input_edge_(old, this);
  inputs_.assign(slot.group, ops);
  add_input_edges_(inputs_.ops_of(slot.group));
  return this;
}

// Replaces every use of op_old, in whichever argument it occurs: with inputs {a, b, a}, replacing
// a by c gives {c, b, c}. The equal shapes required here are why the output isn't inferred again.
// If op_old isn't an input, nothing changes.
void OpImp::replace_input_op(Op* op_old, Op* op_new) {
  TARQ_CHECK_TEXT(graph_->holds_(op_down_cast(op_new)),
                  "std::find(op_range.first, op_range.second, static_cast<OpImp*>(op_new)->vd_) != op_range.second")
      << op_new->to_string(",", "{", "}") << " is not in the current graph.";
  const std::vector<int> ori_shape = op_old->get_output_tensor()->get_shape();
  const std::vector<int> new_shape = op_new->get_output_tensor()->get_shape();
  CHECK(ori_shape == new_shape) << "Using " << op_new->to_string(",", "{", "}") << " to replace "
                                << to_string(",", "{", "}") << "'s input " << op_old->to_string(",", "{", "}")
                                << " failed. Size is unmatching, the original input shape is "
                                << tarq::to_string(ori_shape, ",", "{", "}") << " but the new input shape is "
                                << tarq::to_string(new_shape, ",", "{", "}") << ".";
  // The one array holds the groups in name order, each list in its order.
  for (Op*& input : inputs_.all()) {
    if (input != op_old) continue;
    // One edge is removed and one added per replaced entry, so edges and entries stay equal in
    // number.
    graph_->remove_input_edge_(op_old, this);
    input = op_new;
    graph_->add_edge_(op_down_cast(op_new), this);
  }
}

int OpImp::get_fanout_num() const { return graph_->out_degree_(this); }

std::vector<const Op*> OpImp::get_fanout_ops() const { return graph_->fanout_(this); }

std::vector<Op*> OpImp::get_fanout_ops() {
  return internal::cast_from_const_vector(static_cast<const OpImp*>(this)->get_fanout_ops());
}

namespace {
// TensorT follows the constness of OpT: const ops yield const tensors.
template <typename TensorT, typename OpT>
std::vector<TensorT*> output_tensors_of(const std::vector<OpT*>& ops) {
  std::vector<TensorT*> tensors;
  tensors.reserve(ops.size());
  for (OpT* op : ops) tensors.push_back(op->get_output_tensor());
  return tensors;
}
}  // namespace

std::vector<const Tensor*> OpImp::get_input_tensors(std::string arg) const {
  return output_tensors_of<const Tensor>(get_input_ops(arg));
}

std::vector<Tensor*> OpImp::get_input_tensors(std::string arg) {
  return internal::cast_from_const_vector(static_cast<const OpImp*>(this)->get_input_tensors(arg));
}

// Covers all arguments, sorted by argument name and not in the order of the definition.
std::vector<const Tensor*> OpImp::get_input_tensors() const {
  std::vector<const Tensor*> tensors;
  tensors.reserve(inputs_.op_count());
  for (const Op* op : inputs_.all()) tensors.push_back(op->get_output_tensor());
  return tensors;
}

std::vector<Tensor*> OpImp::get_input_tensors() {
  return internal::cast_from_const_vector(static_cast<const OpImp*>(this)->get_input_tensors());
}

const Tensor* OpImp::get_input_tensor(std::string arg, int idx) const {
  return get_input_op(arg, idx)->get_output_tensor();
}

Tensor* OpImp::get_input_tensor(std::string arg, int idx) {
  return const_cast<Tensor*>(static_cast<const OpImp*>(this)->get_input_tensor(arg, idx));
}

// Gives null outside creation, and also during it once the shape function has put another tensor
// in place.
TensorImp* OpImp::unseen_output_() const {
  return first_output_ && output_ == first_output_ ? static_cast<TensorImp*>(output_) : nullptr;
}

// Takes ownership of the tensor, which must not be null. Pointers to the tensor that lives inside
// the op dangle after this call, so callers must fetch the output again.
void OpImp::replace_output_tensor(std::unique_ptr<Tensor> tensor) {
  static_cast<TensorImp*>(tensor.get())->set_producer_(this);
  // Runs while output_ still names the old tensor, as the graph is given both the old and the new
  // one.
  graph_->replace_registered_tensor_(this, output_, tensor.get());
  Tensor* old = std::exchange(output_, tensor.get());
  // The output replaced before goes away with this one.
  const std::unique_ptr<Tensor> old_replaced = std::exchange(replaced_output_, std::move(tensor));
  // The first output is no longer current, so later steps of the same shape function can't reshape
  // it in place.
  if (old == first_output_) first_output_ = nullptr;
  // Compares addresses, so the embedded tensor is destroyed only when it is the one being
  // replaced.
  if (own_output_ && old == &*own_output_) own_output_.reset();
}

const Graph* OpImp::get_graph() const { return graph_; }
Graph* OpImp::get_graph() { return graph_; }

// Returns a map of its own, so edits to it reach the op only through set_attrs().
std::unique_ptr<Attrs> OpImp::get_attrs() const { return attrs_ ? Attrs::clone(attrs_.get()) : Attrs::create(); }

// Replaces the whole map: attributes absent from the new one are gone, apart from defaults that
// are filled in again. Shapes are not inferred anew.
Op* OpImp::set_attrs(std::unique_ptr<Attrs> attrs) {
  attrs_ = check_attrs_(std::move(attrs));
  return this;
}

bool OpImp::has_attr(const std::string& key) const { return attrs_ && attrs_->has_attr(key); }

const std::any OpImp::get_attr(const std::string& key) const { return attr_ref_(key); }

// The reference points into the op's map, so it must not be kept across set_attrs() or a change of
// that attribute.
const std::any& OpImp::attr_ref_(const std::string& key) const {
  // An op without a map holds no attribute: it fails as an empty map's look-up does.
  TARQ_CHECK_TEXT(attrs_, "attrs_.count(key) > 0") << "Attrs doesn't contain attribute " << key;
  return attrs_->get_attr(key);
}

Op* OpImp::set_attr(const std::string& key, const std::any& value) {
  if (!attrs_) attrs_ = Attrs::create();
  attrs_->set_attr(key, value);
  return this;
}

// Attributes declared by the definition can't be deleted, so what check_attrs_() established keeps
// holding. The result is false when there was nothing to delete.
bool OpImp::del_attr(const std::string& key) {
  CHECK(std::none_of(def_->attrs().begin(), def_->attrs().end(), [key](const AttrDef& attr) { return attr.name == key; }))
      << "attr " << key << " is protected and can't be deleted.";
  return attrs_ && attrs_->del_attr(key);
}

Op* OpImp::rename(const std::string& name) {
  // Without this return, the look-up below would find the op itself and refuse the name as taken.
  if (name == name_) return this;
  const Op* holder = graph_->get_op(name);
  CHECK(graph_->get_op(name) == nullptr) << name_ << " can't be renamed to " << name
                                         << ", because this name is already used as" << holder->to_string(",", "{", "}");
  // The graph needs the old name to find its entry, so name_ is changed only afterwards.
  graph_->update_op_name(name_, name, this);
  name_ = name;
  return this;
}

// Outside creation there is no unseen output, so a shape function that changes the output makes a
// new tensor. Output pointers fetched before this call must be fetched again.
void OpImp::shape_infer() { def_->shape_infer()(this); }

const std::string OpImp::to_string(const std::string& delimiter, const std::string& left_bracket,
                                   const std::string& right_bracket) const {
  // With ",", "{" and "}", an op named a of type relu gives "tarq::Op{name = a, type = relu}".
  return "tarq::Op" + left_bracket + "name = " + name_ + delimiter + " type = " + type_ + right_bracket;
}

}  // namespace tarq
