/*
 * Builds and edits a pattern of op templates kept in a Boost directed graph, sorts it and draws it
 * in dot form. An edge u -> v means that v takes u as an input, so in-edges answer questions about
 * inputs and out-edges those about fanout. An op template stores no edges itself: it keeps its
 * position in the graph and looks its neighbours up through it. Removing an op shifts later
 * positions, which are then written back to the remaining ops.
 */
#include "tarq/graph/graph_template_imp.h"

#include <boost/graph/topological_sort.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/os/process.h"
#include "tarq/graph/dot_text.h"
#include "tarq/util/check.h"

namespace tarq {

std::unique_ptr<GraphTemplate> GraphTemplate::create(std::string name) {
  return std::make_unique<GraphTemplateImp>(std::move(name));
}

OpTemplateImp::OpTemplateImp(size_t vertex, std::string name, std::set<std::string> types, GraphTemplateImp* graph)
    : vertex_(vertex), name_(std::move(name)), types_(std::move(types)), filter_([](Op*) { return true; }),
      graph_(graph) {}

// Counts edges, while get_input_ops collects distinct ops, so the two can differ. With inputs A
// and B, replacing A by B leaves two edges from B: this returns 2 and the set holds one op.
int OpTemplateImp::get_input_num() const {
  return static_cast<int>(boost::in_degree(vertex_, graph_->get_boost_graph()));
}

std::set<OpTemplate*> OpTemplateImp::get_input_ops() const {
  const auto& g = graph_->get_boost_graph();
  std::set<OpTemplate*> ops;
  for (auto [it, end] = boost::in_edges(vertex_, g); it != end; ++it) ops.insert(g[boost::source(*it, g)].get());
  return ops;
}

int OpTemplateImp::get_fanout_num() const {
  return static_cast<int>(boost::out_degree(vertex_, graph_->get_boost_graph()));
}

std::set<OpTemplate*> OpTemplateImp::get_fanout_ops() const {
  const auto& g = graph_->get_boost_graph();
  std::set<OpTemplate*> ops;
  for (auto [it, end] = boost::out_edges(vertex_, g); it != end; ++it) ops.insert(g[boost::target(*it, g)].get());
  return ops;
}

// Swaps a single edge, so get_input_num stays the same; when op_old is not an input, nothing
// changes. Both ops must belong to this graph, because their vertex_ values are used as positions
// in it.
void OpTemplateImp::replace_input_op(OpTemplate* op_old, OpTemplate* op_new) {
  CHECK(op_old != nullptr && op_new != nullptr) << "Op_old and op_new can not be empty!";
  if (get_input_ops().count(op_old) == 0) return;
  auto& g = graph_->get_boost_graph();
  const size_t old_vertex = static_cast<OpTemplateImp*>(op_old)->vertex_;
  auto [edge, found] = boost::edge(old_vertex, vertex_, g);
  if (found) boost::remove_edge(edge, g);
  boost::add_edge(static_cast<OpTemplateImp*>(op_new)->vertex_, vertex_, std::string(), g);
}

GraphTemplateImp::GraphTemplateImp(std::string name)
    : graph_(std::make_unique<PatternGraph>(boost::property<boost::graph_name_t, std::string>(std::move(name)))),
      filter_([](std::map<OpTemplate*, Op*>) { return true; }) {}

const std::string GraphTemplateImp::get_name() const { return boost::get_property(*graph_, boost::graph_name); }

OpTemplate* GraphTemplateImp::add_op(std::string name, std::set<std::string> types,
                                     std::map<OpTemplate*, std::string> input_ops) {
  using VertexD = PatternVertex;
  // Names must be unique because get_op returns the first match in position order.
  auto op_range = boost::vertices(*graph_);
  CHECK(std::find_if(op_range.first, op_range.second, [this, name](const VertexD& vd) -> bool { return (*graph_)[vd]->get_name() == name; }) == op_range.second)
      << name;
  // The new vertex takes the next position and holds a null op until the assignment below. Ops
  // live on the heap, so pointers handed out earlier stay valid when the vertex storage grows.
  const PatternVertex vertex = boost::add_vertex(*graph_);
  (*graph_)[vertex] = std::make_unique<OpTemplateImp>(vertex, name, std::move(types), this);
  // The map is keyed by op, so each input gives one edge here, added in pointer order.
  for (const auto& [input, argument] : input_ops) {
    boost::add_edge(static_cast<OpTemplateImp*>(input)->vertex_, vertex, argument, *graph_);
  }
  return (*graph_)[vertex].get();
}

OpTemplate* GraphTemplateImp::add_op(std::string name, std::set<std::string> types) {
  return add_op(std::move(name), std::move(types), {});
}

OpTemplate* GraphTemplateImp::get_op(std::string name) {
  for (auto [it, end] = boost::vertices(*graph_); it != end; ++it) {
    if ((*graph_)[*it]->get_name() == name) return (*graph_)[*it].get();
  }
  return nullptr;
}

void GraphTemplateImp::remove_op(OpTemplate* op) {
  CHECK(op != nullptr) << "Null pointer!";
  const std::string op_name = op->get_name();
  CHECK(get_op(op_name) != nullptr) << "Can not find " << op_name << " in graph template.";
  const auto fanout_ops = op->get_fanout_ops();
  CHECK(fanout_ops.size() == 0) << "Cannot remove " << op_name
                                << " from graph. Because there is at least one op who takes its output as input.";
  const size_t vertex = static_cast<OpTemplateImp*>(op)->vertex_;
  // Boost expects a vertex to have no edges left when it is removed. The fanout check has ruled
  // out out-edges, so clearing the in-edges is enough.
  boost::clear_in_edges(vertex, *graph_);
  // Destroys the op owned by this vertex, so the caller's pointer dangles afterwards. Of four ops,
  // removing position 1 turns positions 2 and 3 into 1 and 2.
  boost::remove_vertex(vertex, *graph_);
  // Later vertices moved down one position: keep every template op's position in step.
  for (auto [it, end] = boost::vertices(*graph_); it != end; ++it) {
    static_cast<OpTemplateImp*>((*graph_)[*it].get())->vertex_ = *it;
  }
}

std::set<OpTemplate*> GraphTemplateImp::get_ops() {
  std::set<OpTemplate*> ops;
  for (auto [it, end] = boost::vertices(*graph_); it != end; ++it) ops.insert((*graph_)[*it].get());
  return ops;
}

std::vector<OpTemplate*> GraphTemplateImp::topological_sort() const {
  std::vector<PatternVertex> finished;
  // Boost emits a vertex after everything it points to, so the list is read backwards below. For a
  // -> b it collects b, a and the result is a, b. A cycle throws boost::not_a_dag.
  boost::topological_sort(*graph_, std::back_inserter(finished));
  std::vector<OpTemplate*> order;
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) order.push_back((*graph_)[*it].get());
  return order;
}

// The returned writer captures this, so it must not outlive the template.
std::function<void(std::ostream&, const size_t&)> GraphTemplateImp::get_vertex_writer() const {
  return [this](std::ostream& out, const size_t& vertex) {
    const OpTemplate* op = (*graph_)[vertex].get();
    out << "[label=\"" << internal::wrap_text(op->get_name(), 30) << "\n(type=";
    for (const auto& type : op->get_types()) out << type << ", ";
    out << ")\",shape=box]";
  };
}

std::function<void(std::ostream&, const PatternEdge&)> GraphTemplateImp::get_edge_writer() const {
  return [](std::ostream& out, const PatternEdge&) { out << "[]"; };
}

void GraphTemplateImp::save_to_dot(const std::string& file_name) {
  std::ofstream out(file_name, std::ios::trunc);
  CHECK(out.is_open()) << "cannot open " << file_name << " to write the drawing of " << get_name() << ".";
  const auto vertex_writer = get_vertex_writer();
  const auto edge_writer = get_edge_writer();
  out << "digraph G {\n";
  out << "name=\"" << get_name() << "\";\n";
  for (auto [it, end] = boost::vertices(*graph_); it != end; ++it) {
    out << *it;
    vertex_writer(out, *it);
    out << ";\n";
  }
  for (auto [it, end] = boost::edges(*graph_); it != end; ++it) {
    out << boost::source(*it, *graph_) << "->" << boost::target(*it, *graph_) << " ";
    edge_writer(out, *it);
    out << ";\n";
  }
  out << "}\n";
  // Closing flushes the buffered text, so a failed last write shows up in the check below.
  out.close();
  CHECK(!out.fail()) << "failed to write the drawing of " << get_name() << " to " << file_name << ".";
}

// For p and png this writes p.dot, runs the dot program to make p.png, then removes p.dot.
void GraphTemplateImp::visualize(const std::string& file_name, const std::string& format) {
  const std::string dot_file = file_name + ".dot";
  save_to_dot(dot_file);
  const std::vector<std::string> command = {"dot", "-T" + format, dot_file, "-o", file_name + "." + format};
  int result = platform::os::spawn_and_wait(command);
  CHECK(result == 0) << "command: \"" << platform::os::command_line_text(command) << "\", std::system exit(" << result
                     << ")";
  result = std::remove(dot_file.c_str());
  CHECK(result == 0) << "failed to remove temporary file \"" << dot_file << "\", errno: " << errno;
}

}  // namespace tarq
