/*
 * Collects what a test-vector generator context needs and writes it into the config map, throwing
 * as soon as a required piece is missing. populate_tvg_config drives the rest: it locates the
 * subgraph's folder and IR, asks for the Python path and the device batch size, has the ports
 * checked, and then stores the kernel argument indices with their formats. Keys are written along
 * the way, so after an exception the config may be partly filled. The functions keep no state
 * between calls; the environment and the files are read anew each time.
 */
#include "runner/tvg_init_config.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/subgraph_kernel_layout.h"
#include "utils/archive_path.h"
#include "utils/env.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

namespace {

namespace fs = std::filesystem;
constexpr const char* kWhere = "nimort::populate_tvg_config";

}  // namespace

// VIRTUAL_ENV wins if both variables are set, and an empty value counts as unset. The search
// expects the layout "<root>/lib/python3.x/site-packages".
std::string resolve_tvg_python_path() {
  std::string root = get_env_or("VIRTUAL_ENV", "");
  if (root.empty()) root = get_env_or("CONDA_PREFIX", "");
  if (root.empty()) {
    NIMORT_THROW(
        "TVG init_context: Python environment required. Activate a Python virtual environment (venv) or Conda "
        "environment before running.");
  }
  const fs::path lib = fs::path(root) / "lib";
  if (exists_or_throw(lib) && fs::is_directory(lib)) {
    // Directory order is unspecified, so if several python3.x folders have a site-packages,
    // whichever comes first is used.
    for (const fs::directory_entry& entry : fs::directory_iterator(lib)) {
      const std::string name = entry.path().filename().string();
      // "python3." has 8 characters and must stand at the very start: "python3.11" passes,
      // "python3" and "mypython3.11" do not.
      if (!entry.is_directory() || name.size() < 8 || name.rfind("python3.", 0) != 0) continue;
      const fs::path site = entry.path() / "site-packages";
      if (exists_or_throw(site)) {
        NIMORT_LOG_DEBUG(kWhere, "TVG init_context: using site-packages path: {}", site.string());
        return site.string();
      }
    }
  }
  NIMORT_LOG_DEBUG(kWhere,
                   "TVG init_context: site-packages not found, using env root: {} (gen_ifms_and_ofms module must be in "
                   "sys.path)",
                   root);
  return root;
}

// An absent file or member means 1, but a file that exists and cannot be parsed, or a value that
// is not a positive integer, throws.
int64_t read_tvg_dp_size(const std::string& partition_path) {
  std::ifstream file(partition_path);
  if (!file) {
    NIMORT_LOG_DEBUG(kWhere, "TVG init_context: partition-info.json not found at {}, using default dp_size=1",
                     partition_path);
    return 1;
  }
  // The false argument turns parse exceptions off, and bad input comes back as a discarded value
  // that the next line tests.
  const nlohmann::json doc = nlohmann::json::parse(file, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) NIMORT_THROW("TVG init_context: failed to parse " + partition_path);
  const auto it = doc.find("dp_size");
  if (it == doc.end()) {
    NIMORT_LOG_DEBUG(kWhere, "TVG init_context: no dp_size in {}, using default dp_size=1", partition_path);
    return 1;
  }
  // An unsigned value above the signed range reads as negative and is refused.
  const int64_t value = it->is_number_integer() ? it->get<int64_t>() : 0;
  // Values that are not integers, such as 2.0 or "2", were turned into 0 above, so they are
  // refused here together with zero and negative numbers.
  if (value <= 0) {
    NIMORT_THROW("TVG init_context: dp_size in " + partition_path + " must be a positive integer, got " + it->dump());
  }
  NIMORT_LOG_DEBUG(kWhere, "TVG init_context: read dp_size={} from {}", value, partition_path);
  return value;
}

// Adds the port's argument index to seen, which the caller must pass on from port to port for
// sharing to be noticed.
void check_tvg_port(std::set<int32_t>& seen, const std::string& kind, uint64_t index,
                    const zav::ITensorTransformationInfoView* port) {
  if (port == nullptr || !port->isValid() || !port->hasNpuSpan()) {
    NIMORT_THROW(format_message("TVG init_context: declared {} {} has no valid NpuBufferSpan", kind, index));
  }
  const zav::NpuSpanValue span = port->npuSpan();
  if (span.offset != 0) {
    NIMORT_THROW(format_message(
        "TVG init_context: {} {} is at offset {} in kernel_arg_idx={}; TVG backend does not support coalesced buffers",
        kind, index, span.offset, span.kernel_arg_idx));
  }
  // insert reports false in second when the index is already in the set, which means an earlier
  // port uses the same kernel argument.
  if (!seen.insert(span.kernel_arg_idx).second) {
    NIMORT_THROW(format_message(
        "TVG init_context: {} {} shares kernel_arg_idx={} with another input/output; TVG backend requires one buffer "
        "per tensor",
        kind, index, span.kernel_arg_idx));
  }
}

// One set serves both loops, so an input and an output with the same argument are refused just
// like two inputs.
void validate_tvg_ports(const zav::ISubgraphView& subgraph) {
  std::set<int32_t> seen;
  for (uint64_t i = 0; i < subgraph.inputCount(); ++i) check_tvg_port(seen, "input", i, subgraph.getInput(i).get());
  for (uint64_t i = 0; i < subgraph.outputCount(); ++i) check_tvg_port(seen, "output", i, subgraph.getOutput(i).get());
}

void populate_tvg_config(const zav::ISubgraphView& subgraph, const std::string& root_dir,
                         const std::string& python_options, ContextConfig& config) {
  // The subgraph's name comes from the archive: its folder must stay inside root_dir.
  const std::string subgraph_dir = resolve_archive_file(subgraph.name(), root_dir);
  // The IR lies in the "0" subfolder, while partition-info.json is read from the subgraph folder
  // itself.
  const std::string folder = subgraph_dir + "/0";
  const std::string ir_path = folder + "/par.subgraph.dse.mlir";
  if (!exists_or_throw(ir_path)) {
    NIMORT_THROW("TVG init_context: IR file not found at " + ir_path +
                 ". Ensure the subgraph has been compiled with TVG support.");
  }
  const std::string output_dir = (fs::path(folder) / "tvg_output.dir.mlir.batch_").string();
  config["tvg_ir_path"] = ir_path;
  config["tvg_output_dir"] = output_dir;
  NIMORT_LOG_DEBUG(kWhere, "TVG init_context: ir_path={} output_dir={}", ir_path, output_dir);
  config["tvg_python_path"] = resolve_tvg_python_path();
  // Empty options are passed on as the text of an empty JSON object.
  config["tvg_python_options"] = python_options.empty() ? std::string("{}") : python_options;
  // The cast cannot lose a sign, since read_tvg_dp_size returns only values of 1 or more.
  config["tvg_device_batch_size"] = static_cast<size_t>(read_tvg_dp_size(subgraph_dir + "/partition-info.json"));
  validate_tvg_ports(subgraph);
  std::vector<int32_t> ofm;
  if (!query_subgraph_ofm_args(subgraph, ofm)) {
    NIMORT_THROW("TVG init_context: failed to resolve the subgraph's declared output kernel_arg_idxs");
  }
  std::vector<int32_t> ifm;
  if (!query_subgraph_ifm_args(subgraph, ifm)) {
    NIMORT_THROW("TVG init_context: failed to resolve the subgraph's declared input kernel_arg_idxs");
  }
  // The counts are taken before the vectors are moved into the config, because their sizes can't
  // be relied on afterwards.
  const size_t ifm_count = ifm.size();
  const size_t ofm_count = ofm.size();
  config["tvg_ofm_arg_idxs"] = std::move(ofm);
  config["tvg_ifm_arg_idxs"] = std::move(ifm);
  // The format lists have one entry per kernel argument: three inputs give three times "NCHW" in
  // both input lists.
  config["tvg_input_hw_formats"] = std::vector<std::string>(ifm_count, "NCHW");
  config["tvg_input_cpu_formats"] = std::vector<std::string>(ifm_count, "NCHW");
  config["tvg_output_hw_formats"] = std::vector<std::string>(ofm_count, "NCHW");
  config["tvg_output_cpu_formats"] = std::vector<std::string>(ofm_count, "NCHW");
  NIMORT_LOG_DEBUG(kWhere, "TVG init_context: ifm_count={} ofm_count={}", ifm_count, ofm_count);
}

}  // namespace nimort
