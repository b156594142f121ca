#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarq/graph/graph.h"

namespace cpu_test {

// A subgraph of the root holding exactly `ops`, marked to be run by the CPU runner
// plug-in "wesk-cpu-runner".
inline tarq::Subgraph* cpu_subgraph_of(tarq::Graph* graph, const std::vector<tarq::Op*>& ops, const std::string& name) {
  tarq::Subgraph* root = graph->get_root_subgraph();
  if (root->get_children_num() == 0) root->create_children();
  std::set<tarq::Subgraph*> leaves;
  for (tarq::Op* op : ops) leaves.insert(graph->get_leaf_subgraph(op));
  tarq::Subgraph* sg = leaves.size() == 1 ? *leaves.begin() : root->merge_children(leaves);
  sg->set_name(name);
  sg->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
  return sg;
}

}  // namespace cpu_test
