#pragma once

// Subgraph information files: one line per subgraph of a tree with its names,
// attributes, tensor shapes and strides, machine code in hexadecimal, profile and op
// information, and a 32-bit uid.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tarq/export.h"
#include "tarq/graph/subgraph.h"
#include "tarq/op/op.h"

namespace brelan::ai::trace {

class BRELAN_EXPORT OpInfo {
 public:
  explicit OpInfo(const tarq::Op* op);
  std::string to_string() const;

  std::string name;
  std::string type;
  std::vector<int> kernel;
  std::vector<int> shape;
  std::string op_type;  // the op's "type" attribute
  std::vector<int> stride;
  int stride_value = 0;  // "stride" of gstiling and tile-fix
};

class BRELAN_EXPORT SubgraphInfo {
 public:
  // The uid depends on the "kvu_name" of the last depth-1 subgraph described. This one
  // reads and updates the process's last such name; safe from any thread.
  SubgraphInfo(const tarq::Subgraph* subgraph, std::uint32_t& uid_counter);
  // The same within a walk of one's own: `walk_kvu_name` is the walk's last such name,
  // updated here (and the process's with it), so walks on other threads at the same time
  // do not change this walk's uids.
  SubgraphInfo(const tarq::Subgraph* subgraph, std::uint32_t& uid_counter, std::string& walk_kvu_name);
  void write(std::ostream& out) const;

  std::string subgraph_name;
  std::string kvu_name;
  std::string pdi_name;
  std::string device;
  std::string type;
  std::uint32_t depth = 0;
  std::uint64_t workload = 0;
  std::uint64_t workload_on_arch = 0;
  std::uint32_t op_num = 0;
  std::string op_list;
  std::vector<std::vector<int>> i_tensors_shape;
  std::vector<std::vector<int>> o_tensors_shape;
  std::vector<std::vector<int>> i_tensors_stride;
  std::vector<std::vector<int>> o_tensors_stride;
  std::string mc_code;
  std::string mc_code_register_pass;
  std::string profile_info;
  std::string op_info;
  std::uint32_t uid = 0;

 private:
  void build(const tarq::Subgraph* subgraph, std::uint32_t& uid_counter, std::string& walk_kvu_name);
};

// Writes the subgraph's line, then the lines of its children (pre-order). The walk starts
// from the process's last depth-1 "kvu_name" and keeps its own from there: trees written
// on several threads at once each get the uids they get alone. Safe from any thread.
BRELAN_EXPORT void write_subgraph_info_tree(const tarq::Subgraph* subgraph, std::ostream& out,
                                            std::uint32_t& uid_counter);

// Writes "<BRN_TRACE_DIR>brntrace_subgraph_info_<pid>_<n>" (n counts the calls of the
// process from 0) and returns the path, also when the file could not be made. The file
// is created new, never following a link, with mode 0600.
BRELAN_EXPORT std::string dump_subgraph_info(const tarq::Subgraph* subgraph);

}  // namespace brelan::ai::trace
