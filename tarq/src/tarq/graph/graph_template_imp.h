/*
 * Implements op and graph templates on top of a Boost graph whose vertices own the op templates.
 * The graph template creates the ops and hands out raw pointers to them, while each op points back
 * to its graph template to answer queries about inputs and fanout. The two stay in step through
 * the position stored in each op.
 */
#pragma once

#include <boost/graph/adjacency_list.hpp>
#include <ostream>

#include "tarq/graph/graph_template.h"

namespace tarq {

class GraphTemplateImp;

// Vertices are positions 0..n-1 in order of addition; an edge carries an argument name.
using PatternGraph =
    boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, std::unique_ptr<OpTemplate>, std::string,
                          boost::property<boost::graph_name_t, std::string>, boost::listS>;
using PatternVertex = PatternGraph::vertex_descriptor;
using PatternEdge = PatternGraph::edge_descriptor;

// Created by GraphTemplateImp::add_op and destroyed with its vertex, so pointers to it last until
// remove_op or the end of the graph template.
class OpTemplateImp : public OpTemplate {
 public:
  OpTemplateImp(size_t vertex, std::string name, std::set<std::string> types, GraphTemplateImp* graph);

  const std::string get_name() const override { return name_; }
  std::set<std::string> get_types() const override { return types_; }
  void set_types(std::set<std::string> types) override { types_ = std::move(types); }
  int get_input_num() const override;
  std::set<OpTemplate*> get_input_ops() const override;
  int get_fanout_num() const override;
  std::set<OpTemplate*> get_fanout_ops() const override;
  void set_filter(const std::function<bool(Op*)>& filter) override { filter_ = filter; }
  const std::function<bool(Op*)>& get_filter() const override { return filter_; }
  void replace_input_op(OpTemplate* op_old, OpTemplate* op_new) override;

  // Position of this op in the pattern graph. It is public and mutable because GraphTemplateImp
  // reads it to make edges and rewrites it after a removal, so a copy kept elsewhere can go stale.
  size_t vertex_;

 private:
  std::string name_;
  std::set<std::string> types_;
  std::function<bool(Op*)> filter_;
  // Not owned; the graph template owns this op through its vertex.
  GraphTemplateImp* graph_;
};

class GraphTemplateImp : public GraphTemplate {
 public:
  explicit GraphTemplateImp(std::string name);

  const std::string get_name() const override;
  OpTemplate* add_op(std::string name, std::set<std::string> types,
                     std::map<OpTemplate*, std::string> input_ops) override;
  OpTemplate* add_op(std::string name, std::set<std::string> types) override;
  OpTemplate* get_op(std::string name) override;
  void remove_op(OpTemplate* op) override;
  std::set<OpTemplate*> get_ops() override;
  void set_filter(const MatchFilter& filter) override { filter_ = filter; }
  const MatchFilter& get_filter() const override { return filter_; }
  int get_op_num() const override { return static_cast<int>(boost::num_vertices(*graph_)); }
  std::vector<OpTemplate*> topological_sort() const override;
  void save_to_dot(const std::string& file_name) override;
  void visualize(const std::string& file_name, const std::string& format) override;

  PatternGraph& get_boost_graph() { return *graph_; }
  const PatternGraph& get_boost_graph() const { return *graph_; }
  std::function<void(std::ostream&, const size_t&)> get_vertex_writer() const;
  std::function<void(std::ostream&, const PatternEdge&)> get_edge_writer() const;

 private:
  // Owns the ops through its vertex properties, and also stores the template's name as a graph
  // property.
  std::unique_ptr<PatternGraph> graph_;
  MatchFilter filter_;
};

}  // namespace tarq
