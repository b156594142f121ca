#pragma once

// The graph engine's functions for hosts: graph runners from a graph file, a graph or a
// subgraph; a single KVU kernel runner; host buffers for a runner's tensors; run
// attributes; runlists; the fix-point scale factors of a runner's tensors. The buffer
// copies are in copy_buffer.hpp.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graph-engine/graph_runner.hpp"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/graph/graph.h"
#include "tarq/graph/subgraph.h"
#include "wesk/runner/runner.h"
#include "wesk/runner/tensor_buffer.h"

namespace GraphEngine {

// A GraphRunner over the root subgraph of the graph file (the runner owns the graph it
// read), of the graph, or over the subgraph itself; bypass_pad goes to the runner's
// constructor. A given graph or subgraph must outlive the runner. Errors of reading
// (read_graph_file) and of the runner pass on unchanged.
BRELAN_EXPORT std::unique_ptr<wesk::RunnerExt> create_graph_runner(const std::string& path, tarq::Attrs* attrs,
                                                                   bool bypass_pad);
BRELAN_EXPORT std::unique_ptr<wesk::RunnerExt> create_graph_runner(const tarq::Graph* graph, tarq::Attrs* attrs,
                                                                   bool bypass_pad);
BRELAN_EXPORT std::unique_ptr<wesk::RunnerExt> create_graph_runner(const tarq::Subgraph* subgraph,
                                                                   tarq::Attrs* attrs, bool bypass_pad);

// The "KvuKernelRunner" of one NPU subgraph, without a graph runner around it: for a
// graph (or a graph file) the first child of the root, in topological order, whose
// string "device" is "KVU" (children without one are passed over); an empty owner when
// there is none. A runner made from a file owns the graph. The runner keeps attrs (not
// owned): the caller's map must outlive it.
BRELAN_EXPORT std::unique_ptr<wesk::Runner> create_kvu_runner(const std::string& path, tarq::Attrs* attrs);
BRELAN_EXPORT std::unique_ptr<wesk::Runner> create_kvu_runner(const tarq::Graph* graph, tarq::Attrs* attrs);
BRELAN_EXPORT std::unique_ptr<wesk::Runner> create_kvu_runner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs);

// New host buffers, owned by the caller. wesk::Runner forms: those of a kernel runner
// (such as create_kvu_runner's); wesk::RunnerExt forms: those of a GraphRunner (its first
// kernel runner's inputs, its last one's outputs). Any other runner gets an empty vector.
BRELAN_EXPORT std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs(std::unique_ptr<wesk::Runner>& runner);
BRELAN_EXPORT std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs(wesk::Runner* runner);
BRELAN_EXPORT std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs(std::unique_ptr<wesk::RunnerExt>& runner);
BRELAN_EXPORT std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs(wesk::RunnerExt* runner);
BRELAN_EXPORT std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs(std::unique_ptr<wesk::Runner>& runner);
BRELAN_EXPORT std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs(wesk::Runner* runner);
BRELAN_EXPORT std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs(std::unique_ptr<wesk::RunnerExt>& runner);
BRELAN_EXPORT std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs(wesk::RunnerExt* runner);

// The runner's set_run_attrs.
BRELAN_EXPORT int set_run_attrs(std::unique_ptr<wesk::RunnerExt>& runner, std::unique_ptr<tarq::Attrs>& attrs);

// Runlist `index` of a GraphRunner's first kernel runner. Another runner throws
// std::invalid_argument "submit_runlist requires a GraphRunner" ("wait_runlist ...").
BRELAN_EXPORT void submit_runlist(wesk::RunnerExt* runner, std::uint32_t index);
BRELAN_EXPORT void wait_runlist(wesk::RunnerExt* runner, std::uint32_t index);

// Per input tensor of a GraphRunner 2^fix_point (the factor a host multiplies floats by
// to get fixed point), per output tensor 2^-fix_point; empty for any other runner. A
// "fix_point" that is no int throws std::bad_any_cast.
BRELAN_EXPORT std::vector<float> get_input_scale_factors(std::unique_ptr<wesk::RunnerExt>& runner);
BRELAN_EXPORT std::vector<float> get_input_scale_factors(wesk::RunnerExt* runner);
BRELAN_EXPORT std::vector<float> get_output_scale_factors(std::unique_ptr<wesk::RunnerExt>& runner);
BRELAN_EXPORT std::vector<float> get_output_scale_factors(wesk::RunnerExt* runner);

}  // namespace GraphEngine

// The create_graph_runner forms under plain names, for hosts that bind by name.
BRELAN_CXX_RESULTS_BEGIN
BRELAN_C_EXPORT std::unique_ptr<wesk::RunnerExt> create_graph_runner_cif(const std::string& path, tarq::Attrs* attrs,
                                                                        bool bypass_pad);
BRELAN_C_EXPORT std::unique_ptr<wesk::RunnerExt> create_graph_runner_graph_cif(const tarq::Graph* graph,
                                                                              tarq::Attrs* attrs, bool bypass_pad);
BRELAN_C_EXPORT std::unique_ptr<wesk::RunnerExt> create_graph_runner_subgraph_cif(const tarq::Subgraph* subgraph,
                                                                                 tarq::Attrs* attrs, bool bypass_pad);
BRELAN_CXX_RESULTS_END
