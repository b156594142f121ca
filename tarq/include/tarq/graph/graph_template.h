#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tarq/export.h"
#include "tarq/op/op.h"

namespace tarq {

// One op of a pattern: the op types it accepts and a predicate over a candidate op.
class BRELAN_EXPORT OpTemplate {
 public:
  virtual const std::string get_name() const = 0;
  virtual std::set<std::string> get_types() const = 0;
  virtual void set_types(std::set<std::string> types) = 0;
  virtual int get_input_num() const = 0;
  virtual std::set<OpTemplate*> get_input_ops() const = 0;
  virtual int get_fanout_num() const = 0;
  virtual std::set<OpTemplate*> get_fanout_ops() const = 0;
  virtual void set_filter(const std::function<bool(Op*)>& filter) = 0;
  virtual const std::function<bool(Op*)>& get_filter() const = 0;
  // Moves one in-edge from op_old to op_new; the moved edge names no argument.
  virtual void replace_input_op(OpTemplate* op_old, OpTemplate* op_new) = 0;
  virtual ~OpTemplate() = default;
};

// A pattern graph to search for in graphs: template ops joined by edges that name the
// input argument through which one feeds the next (empty: any argument), plus a
// predicate over a whole match.
class BRELAN_EXPORT GraphTemplate {
 public:
  using MatchFilter = std::function<bool(std::map<OpTemplate*, Op*>)>;

  virtual const std::string get_name() const = 0;
  virtual OpTemplate* add_op(std::string name, std::set<std::string> types,
                             std::map<OpTemplate*, std::string> input_ops) = 0;
  virtual OpTemplate* add_op(std::string name, std::set<std::string> types) = 0;
  virtual OpTemplate* get_op(std::string name) = 0;
  // Destroys a template op that feeds no other.
  virtual void remove_op(OpTemplate* op) = 0;
  virtual std::set<OpTemplate*> get_ops() = 0;
  virtual void set_filter(const MatchFilter& filter) = 0;
  virtual const MatchFilter& get_filter() const = 0;
  virtual int get_op_num() const = 0;
  virtual std::vector<OpTemplate*> topological_sort() const = 0;
  // Fatal when the file cannot be written.
  virtual void save_to_dot(const std::string& file_name) = 0;
  // Renders with the Graphviz dot program into file_name + "." + format.
  virtual void visualize(const std::string& file_name, const std::string& format) = 0;
  virtual ~GraphTemplate() = default;

  static std::unique_ptr<GraphTemplate> create(std::string name);
};

}  // namespace tarq
