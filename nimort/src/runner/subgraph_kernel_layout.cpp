#include "runner/subgraph_kernel_layout.h"

#include <filesystem>

#include "utils/env.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

namespace {

namespace fs = std::filesystem;

// The span of a declared port; false when the port is missing, invalid or has none.
bool port_span(const std::unique_ptr<zav::ITensorTransformationInfoView>& port, zav::NpuSpanValue& span) {
  if (!port || !port->isValid() || !port->hasNpuSpan()) return false;
  span = port->npuSpan();
  return true;
}

bool query_port_args(const zav::ISubgraphView& subgraph, bool outputs, std::vector<int32_t>& kernel_arg_idxs) {
  const char* const where = outputs ? "nimort::query_subgraph_ofm_args" : "nimort::query_subgraph_ifm_args";
  const char* const query = outputs ? "query_subgraph_ofm_args" : "query_subgraph_ifm_args";
  const char* const kind = outputs ? "output" : "input";
  kernel_arg_idxs.clear();
  const uint64_t count = outputs ? subgraph.outputCount() : subgraph.inputCount();
  for (uint64_t i = 0; i < count; ++i) {
    zav::NpuSpanValue span;
    if (!port_span(outputs ? subgraph.getOutput(i) : subgraph.getInput(i), span)) {
      NIMORT_THROW(format_message("{}: declared {} {} has no valid NpuBufferSpan -- cannot resolve its kernel_arg_idx",
                                  query, kind, i));
    }
    NIMORT_LOG_TRACE(where, "{}: {} {} -> kernel_arg_idx={}", query, kind, i, span.kernel_arg_idx);
    kernel_arg_idxs.push_back(span.kernel_arg_idx);
  }
  return !kernel_arg_idxs.empty();
}

}  // namespace

bool query_subgraph_ofm_arg(const zav::ISubgraphView& subgraph, int32_t& kernel_arg_idx) {
  const uint64_t count = subgraph.outputCount();
  if (count == 0) {
    kernel_arg_idx = -1;
    return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    zav::NpuSpanValue span;
    if (!port_span(subgraph.getOutput(i), span)) {
      NIMORT_THROW(format_message(
          "query_subgraph_ofm_arg: declared output {} has no valid NpuBufferSpan -- cannot resolve its kernel_arg_idx",
          i));
    }
    if (i >= 1) NIMORT_THROW("query_subgraph_ofm_arg: multi-output subgraphs are not yet supported");
    kernel_arg_idx = span.kernel_arg_idx;
  }
  return true;
}

bool query_subgraph_ifm_args(const zav::ISubgraphView& subgraph, std::vector<int32_t>& kernel_arg_idxs) {
  return query_port_args(subgraph, false, kernel_arg_idxs);
}

bool query_subgraph_ofm_args(const zav::ISubgraphView& subgraph, std::vector<int32_t>& kernel_arg_idxs) {
  return query_port_args(subgraph, true, kernel_arg_idxs);
}

std::string resolve_x86sim_weights_path(const std::string& lib_path, const std::string& configured_wts_path) {
  if (!configured_wts_path.empty()) return configured_wts_path;
  if (lib_path.empty()) return {};
  const fs::path dir = fs::path(lib_path).parent_path();
  const fs::path beside = dir / "wts32.bin";
  if (exists_or_throw(beside)) return beside.string();
  const fs::path above = (dir / ".." / ".." / ".." / "wts32.bin").lexically_normal();
  if (exists_or_throw(above)) return above.string();
  return {};
}

std::shared_ptr<IBuffer> find_buffer_by_kernel_arg_idx(const std::vector<std::shared_ptr<IBuffer>>& buffers,
                                                       int32_t kernel_arg_idx) {
  for (const auto& buffer : buffers) {
    if (buffer && buffer->info().kernel_arg_idx == kernel_arg_idx) return buffer;
  }
  return nullptr;
}

}  // namespace nimort
