/*
 * Turns a subgraph into a chain of kernel runners and drives jobs through it. Construction first
 * settles the device context index and the attribute map, then creates the kernel runners, then
 * the buffer lists that link each one to the next; a failure on the way undoes these steps. A job,
 * inline or handed to the engine, takes the runner's turn and walks the chain from front to back,
 * because all jobs share the lists in between. Attributes, QoS entries and the index stay with the
 * runner until it is destroyed, when jobs end first, kernel runners and buffers go next and the
 * index is given back after them. Two factory functions at the end, entered in the static plug-in
 * table, hand such runners to callers.
 */
#include "graph-engine/graph_runner.hpp"

#include <glog/logging.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <unordered_map>
#include <stdexcept>

#include "graph-engine/attr_access.hpp"
#include "graph-engine/engine.hpp"
#include "graph-engine/error.hpp"
#include "graph-engine/kernel_creation.hpp"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph-engine/kernel_runners/OpRunner.hpp"
#include "graph-engine/kupabin_location.hpp"
#include "graph-engine/settings.hpp"
#include "graph-engine/step_events.hpp"
#include "platform/os/turn_lock.h"
#include "tarq/op/op.h"
#include "wesk/runner/static_plugin.h"
#include "wesk/trace/subgraph_info.h"
#include "wesk/trace/trace.h"

using GraphEngine::DEBUG_GRAPH_RUNNER;
using GraphEngine::internal::EventFrame;
using GraphEngine::internal::ProfiledStep;
using GraphEngine::internal::provider_event;

namespace {

using PerfMap = std::map<std::string, std::uint32_t>;

const char* const kNegativeIndexText = "All negative context_ids are reserved, cannot be used by user!";
// Shared by the event and the exception, which differ in punctuation: apply_context_index_rules
// adds "!" for the event and throws the bare text.
const char* const kMissingObjectsText = "dorv_device, dorv_kupabin or dorv_hw_context is missing from attributes";
const char* const kNoKernelRunnerText = "Could not determine KernelRunner for any subgraphs";
// Compared with the "priority" entry in parse_qos_attrs at construction and in set_run_attrs
// between runs, so both refuse the same value.
const std::uint32_t kRealtimePriority = 256;

const void* address_of(const GraphRunner* runner) { return static_cast<const void*>(runner); }

// The product wraps modulo 2^64, which the hash relies on. The cast to an unsigned byte matters
// where char is signed: a byte 0xFF would otherwise widen to 64 one-bits and change the hash, and
// find_model_override would look for another file name. An empty vector gives the start value.
std::uint64_t fnv1a_64(const std::vector<char>& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return hash;
}

// ceil(count / 1e9) as the 32-bit figure of a QoS map, saturated: a count near 2^64
// gives more than 32 bits.
std::uint32_t giga_ceil(std::uint64_t count) {
  // Any started unit counts as a whole one: 0 gives 0, 1 gives 1, 2,500,000,000 gives 2.5 and so
  // 3.
  const double giga = std::ceil(static_cast<double>(count) / 1e9);
  // Compared while still a double, since converting a double that does not fit the integer type is
  // undefined. A count of 2^64 - 1 gives about 18.4e9, above the limit of 4,294,967,295, and
  // returns that limit.
  if (giga >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(giga);
}

// "perf_pref" of a recognised preference; nothing for any other text.
void put_preference(const std::string& pref, PerfMap& perf_map) {
  // Writes at most one key, so the map's size tells add_npu_kernel_runner whether there is a
  // preference to send.
  if (pref == "HighEfficiencyMode") {
    perf_map["perf_pref"] = 1;
  } else if (pref == "Default") {
    perf_map["perf_pref"] = 0;
  }
}

bool is_single_pad_fix(const tarq::Subgraph* subgraph) {
  const std::set<const tarq::Op*> ops = subgraph->get_ops();
  // The size test comes first and guards the dereference: begin() of an empty set must not be
  // read.
  return ops.size() == 1 && (*ops.begin())->get_type() == "pad-fix";
}

}  // namespace

namespace GraphEngine {

std::unique_ptr<tarq::Graph> read_graph_file(const std::string& path) {
  // The graph reader ends the process on a file it cannot open: refuse it here first.
  std::error_code ignored;
  // With the error_code overload a path that does not exist gives false here instead of throwing,
  // and the open attempt below then refuses it. Directories need their own test because on some
  // platforms opening one for reading succeeds.
  const bool directory = std::filesystem::is_directory(path, ignored);
  if (directory || !std::ifstream(path, std::ios::in | std::ios::binary).is_open()) {
    GE_THROW(std::runtime_error, "cannot open graph file = " << path);
  }
  return tarq::Graph::deserialize(path);
}

}  // namespace GraphEngine

// The order inside is fixed: the override decides which subgraph everything later reads, and the
// index rules leave attrs_ non-null, which build relies on. The turn lock is made in the
// initializer list, before jobs_ takes its raw pointer, as members are initialized in the order of
// their declaration.
GraphRunner::GraphRunner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs, bool bypass_pad)
    : attrs_(attrs), dorv_context_(&DorvContext::GetInstance()), turn_(std::make_unique<platform::os::TurnLock>()) {
  EventFrame frame("GraphRunner::GraphRunner instance", address_of(this));
  if (subgraph == nullptr) GE_THROW(std::invalid_argument, "GraphRunner needs a subgraph");
  // Replaces the -1 of the declaration. It remains 0 when the host gives all three device objects
  // and no "ctx_idx", the one accepted case in which no index is chosen or read.
  ctx_idx_ = 0;
  try {
    subgraph_ = DEBUG_GRAPH_RUNNER ? find_model_override(subgraph) : subgraph;
    provider_event("attrs = ", static_cast<const void*>(attrs));
    apply_context_index_rules();
    build(bypass_pad);
    // While this runner holds its user, only a roll-back (which releases quietly) can
    // take the index out of the list.
    index_initialized_ = release_ctx_idx_ && dorv_context_->is_initialized(ctx_idx_);
  } catch (...) {
    // The destructor does not run for a failed construction: give back what it would.
    destroy_runners_and_buffers();
    // Here index_initialized_ is still false, since it is set by the last statement of the try
    // block; the registry is told so in the release. When the failure came before take_user
    // finished, this call does nothing.
    release_user();
    throw;
  }
}

GraphRunner::~GraphRunner() {
  EventFrame frame("GraphRunner::~GraphRunner", address_of(this));
  // A job still in flight uses the kernel runners and the buffers.
  jobs_.close();
  // Comes before the index is released and before owned_attrs_ is reset, because the kernel
  // runners were created with attrs_ and may use a context registered under that index.
  destroy_runners_and_buffers();
  release_user();
  owned_attrs_.reset();
}

void GraphRunner::destroy_runners_and_buffers() {
  // Resetting one by one destroys the kernel runners from first to last; clear() alone does not
  // promise an order. The raw pointer lists are emptied before the buffers they point to are
  // deleted.
  for (std::unique_ptr<KernelRunner>& runner : kernel_runners_) runner.reset();
  kernel_runners_.clear();
  tensor_buffer_ptrs_.clear();
  for (auto& list : tensor_buffers_) {
    for (std::unique_ptr<wesk::TensorBuffer>& buffer : list) buffer.reset();
  }
  tensor_buffers_.clear();
}

// A runner that is no user of its index has nothing to give back, which counts as success. Nothing
// may be thrown from here: the destructor calls it, and so does the constructor's handler, where a
// new exception would replace the original error.
bool GraphRunner::release_user() noexcept {
  if (!release_ctx_idx_) return true;
  // Cleared before the attempt, so a release that fails is not tried a second time and one
  // add_user is never matched by two releases.
  release_ctx_idx_ = false;
  try {
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner release ctx_idx_ : " << ctx_idx_;
    // The runner's own qos_map_ goes along so that its share is withdrawn together with its user.
    dorv_context_->release(ctx_idx_, qos_map_, index_initialized_);
    return true;
  } catch (const std::exception& e) {
    LOG(WARNING) << "graph-runner release of ctx_idx " << ctx_idx_ << " failed: " << e.what();
  } catch (...) {
    LOG(WARNING) << "graph-runner release of ctx_idx " << ctx_idx_ << " failed";
  }
  return false;
}

void GraphRunner::adopt_graph(std::unique_ptr<tarq::Graph> graph) {
  if (graph) owned_graphs_.push_back(std::move(graph));
}

// ---- construction ----

const tarq::Subgraph* GraphRunner::find_model_override(const tarq::Subgraph* given) {
  namespace fs = std::filesystem;
  const fs::path folder = GraphEngine::norvane_override_folder();
  // The first child with a matching file decides for the whole runner: the search stops there and
  // the root of that file's graph replaces the given subgraph. Children without "mc_code" are
  // passed over.
  for (const tarq::Subgraph* child : given->children_topological_sort()) {
    if (!child->has_attr("mc_code")) continue;
    // The hash is written in decimal: a hash of 42 looks for "42.tmodel". The file may lie at any
    // depth below the folder, but its full name must match.
    const std::string target = std::to_string(fnv1a_64(child->get_attr<std::vector<char>>("mc_code"))) + ".tmodel";
    // A missing folder is no error. Without this test the recursive iterator would throw on it and
    // the construction would fail.
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().filename() != target) continue;
      const std::string path = entry.path().string();
      LOG(INFO) << "graph-runner use model override " << path << " for subgraph " << child->get_name();
      // Stored before its root is returned: the subgraph pointer is valid just as long as the
      // graph lives, and owned_graphs_ keeps it until the runner's other members are gone.
      owned_graphs_.push_back(GraphEngine::read_graph_file(path));
      return owned_graphs_.back()->get_root_subgraph();
    }
  }
  return given;
}

void GraphRunner::take_user() {
  dorv_context_->add_user(ctx_idx_);
  // Set after add_user has returned. If that call throws, the flag stays false and the clean-up
  // does not release a user that was not added.
  release_ctx_idx_ = true;
}

void GraphRunner::apply_context_index_rules() {
  if (attrs_ == nullptr) {
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner create without attrs";
    // With no map from the caller the runner makes one, so the code from build onwards can use
    // attrs_ without a null test. "internal_attr_obj" marks such a map.
    owned_attrs_ = tarq::Attrs::create();
    owned_attrs_->set_attr("default_initialize", true);
    owned_attrs_->set_attr("internal_attr_obj", true);
    ctx_idx_ = dorv_context_->choose_ctx_idx();
    owned_attrs_->set_attr("ctx_idx", ctx_idx_);
    take_user();
    attrs_ = owned_attrs_.get();
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner create without attrs, generate ctx_idx: " << ctx_idx_;
    return;
  }

  // Counts which of the three attributes are present, 0 to 3, without looking at their values. A
  // null "dorv_kupabin" therefore counts here and is refused later, in add_npu_kernel_runner.
  const int objects = static_cast<int>(attrs_->has_attr("dorv_device")) +
                      static_cast<int>(attrs_->has_attr("dorv_kupabin")) +
                      static_cast<int>(attrs_->has_attr("dorv_hw_context"));
  if (attrs_->has_attr("ctx_idx")) {
    ctx_idx_ = attrs_->get_attr<int>("ctx_idx");
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner create with ctx_idx: " << ctx_idx_;
    // With all three objects "default_initialize" is left as the map has it, and a negative index
    // is accepted without asking the registry.
    if (objects != 3) {
      // Negative indices are the registry's automatic ones: a host may pass one on only
      // while the registry has it in use (a map that an earlier runner filled in).
      if (ctx_idx_ < 0 && !dorv_context_->is_auto_ctx_idx_in_use(ctx_idx_)) {
        provider_event(kNegativeIndexText);
        GE_THROW(std::runtime_error, kNegativeIndexText);
      }
      attrs_->set_attr("default_initialize", true);
    }
    take_user();
    return;
  }

  if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner create without ctx_idx";
  if (objects == 3) {
    // Returns without take_user: the host brought its own context, so the registry gets no user
    // and release_user later has nothing to do.
    attrs_->set_attr("default_initialize", false);
    return;
  }
  if (objects != 0) {
    provider_event(std::string(kMissingObjectsText) + "!");
    GE_THROW(std::runtime_error, kMissingObjectsText);
  }
  attrs_->set_attr("default_initialize", true);
  ctx_idx_ = dorv_context_->choose_ctx_idx();
  // Because the index lands in the caller's map, a second runner built from the same map takes the
  // "ctx_idx" branch above and shares the context, as long as the registry still has that index in
  // use.
  attrs_->set_attr("ctx_idx", ctx_idx_);
  take_user();
  if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner create without ctx_idx, generate ctx_idx: " << ctx_idx_;
  provider_event("Warning: no user setting context-id, use reserved", ctx_idx_);
}

void GraphRunner::build(bool bypass_pad) {
  if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner create with pypass_pad value: " << (bypass_pad ? 1 : 0);
  if (!attrs_->has_attr("bypass_pad")) {
    attrs_->set_attr("bypass_pad", bypass_pad);
  } else {
    // A true argument wins; a false one leaves the value already in the map. So argument false
    // with attribute true stays true.
    attrs_->set_attr("bypass_pad", bypass_pad ? true : attrs_->get_attr<bool>("bypass_pad"));
  }
  if (attrs_->has_attr("async_exec")) async_exec_ = attrs_->get_attr<bool>("async_exec");

  // Must precede the loop below, since create_kernel_runner finds its creators by name.
  KernelRunnerFactory::register_builtin_creators();
  OpRunnerFactory::register_builtin_creators();

  std::vector<const tarq::Subgraph*> work;
  // A subgraph that is itself for the KVU is the whole work. Otherwise its children are taken in
  // topological order, which becomes the order of kernel_runners_ and so the order of execution: a
  // producer has to run before its consumers.
  if (GraphEngine::internal::subgraph_string_is(subgraph_, "device", "KVU")) {
    work.push_back(subgraph_);
  } else {
    work = subgraph_->children_topological_sort();
  }
  for (const tarq::Subgraph* subgraph : work) add_kernel_runners(subgraph, bypass_pad);
  // The rest of the class calls front() and back() on the kernel runners and on the buffer lists
  // without a test. This refusal of an empty chain is what makes that valid.
  if (kernel_runners_.empty()) {
    provider_event(std::string(kNoKernelRunnerText) + "!");
    GE_THROW(std::runtime_error, kNoKernelRunnerText << ".");
  }

  // N kernel runners give N + 1 lists. With three, lists 0, 1 and 2 are the inputs of runners 0, 1
  // and 2, and list 3 holds the outputs of runner 2; no separate output list exists for runners 0
  // and 1.
  for (const std::unique_ptr<KernelRunner>& runner : kernel_runners_) tensor_buffers_.push_back(runner->create_inputs());
  tensor_buffers_.push_back(kernel_runners_.back()->create_outputs());
  // Plain pointers to the same buffers, in the same order, as run and the getters need them.
  // tensor_buffers_ stays the owner, so the two must be filled and cleared together.
  for (const auto& list : tensor_buffers_) tensor_buffer_ptrs_.push_back(brelan::ai::vector_unique_ptr_get(list));
}

void GraphRunner::create_kernel_runner(const std::string& kind, const tarq::Subgraph* subgraph) {
  std::unique_ptr<KernelRunner> runner = KernelRunnerFactory::create(kind, Engine::instance(), subgraph, attrs_);
  // A null entry must not enter the chain, where build would dereference it when it asks for the
  // inputs.
  if (!runner) {
    GE_THROW(std::runtime_error, "the creator of " << kind << " made no kernel runner for subgraph "
                                                   << subgraph->get_name());
  }
  kernel_runners_.push_back(std::move(runner));
}

// The tests are independent, so one subgraph can add more than one kernel runner: a "KVU" device
// with kernel "TestKernelRunner" adds the KVU runner first and the test runner after it. A
// subgraph that matches none adds nothing, and build complains only if that holds for all of them.
void GraphRunner::add_kernel_runners(const tarq::Subgraph* subgraph, bool bypass_pad) {
  if (subgraph->has_attr("device")) {
    const std::string device = subgraph->get_attr<std::string>("device");
    if (!bypass_pad && !GraphEngine::internal::attrs_flag(attrs_, "bypass_cpu") && device == "CPU" &&
        is_single_pad_fix(subgraph)) {
      create_kernel_runner("CpuKernelRunner", subgraph);
    }
    const bool fake_kvu = GraphEngine::internal::attrs_flag(attrs_, "fake_kvu");
    if (!fake_kvu && device == "KVU") add_npu_kernel_runner(subgraph);
    if (fake_kvu && device == "KVU") create_kernel_runner("FakeKvuKernelRunner", subgraph);
  }
  if (subgraph->has_attr("kernel") && subgraph->get_attr<std::string>("kernel") == "TestKernelRunner") {
    create_kernel_runner("TestKernelRunner", subgraph);
  }
}

void GraphRunner::add_npu_kernel_runner(const tarq::Subgraph* subgraph) {
  // Workload figures: an entry already in the map (an earlier NPU subgraph's) stays.
  if (GraphEngine::GET_WORKLOADONARCH_BY_EGOPS != 0) {
    // Held in a non-const local because operator[] inserts a missing key: a figure that is not
    // reported counts as 0.
    std::unordered_map<std::string, std::uint64_t> figures = GraphEngine::get_subgraph_workloads(subgraph);
    qos_map_.emplace("gops", giga_ceil(figures["workload"]));
    qos_map_.emplace("egops", giga_ceil(figures["workload_on_arch"]));
    provider_event("gops from tmodel", static_cast<double>(figures["workload"]) / 1e9, ", graph-runner: ",
                   address_of(this), ", ctx_idx_ = ", ctx_idx_);
  } else if (subgraph->has_attr("workload")) {
    const std::uint64_t workload = subgraph->get_attr<std::uint64_t>("workload");
    qos_map_.emplace("gops", giga_ceil(workload));
    provider_event("gops from tmodel", static_cast<double>(workload) / 1e9, ", graph-runner: ", address_of(this),
                   ", ctx_idx_ = ", ctx_idx_);
  }

  PerfMap perf_map;
  // Runs after the workload figures are in and before the map is handed to
  // default_initialize_attrs. As entries are added with emplace, a "gops" from the host does not
  // replace the figure computed above.
  parse_qos_attrs(perf_map);

  if (GraphEngine::internal::attrs_flag(attrs_, "default_initialize")) {
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner create with default_initialize";
    GraphEngine::default_initialize_attrs(subgraph, attrs_, qos_map_, dorv_context_);
  } else {
    // On this path the host's own kupabin is used, so it has to be shown to fit the subgraph
    // before a kernel runner is built on it. Without a fingerprint there is nothing to compare.
    if (!subgraph->has_attr("kvu_fingerprint")) {
      provider_event("Error: subgraph doesn't have kvu_fingerprint attr!");
      GE_THROW(std::runtime_error, "subgraph doesn't have kvu_fingerprint attr!");
    }
    const std::uint64_t fingerprint = subgraph->get_attr<std::uint64_t>("kvu_fingerprint");
    const dorv::kupabin* kupabin = attrs_->get_attr<dorv::kupabin*>("dorv_kupabin");
    if (kupabin == nullptr || !GraphEngine::check_kupabin_fingerprint(*kupabin, fingerprint)) {
      provider_event("the fingerprint of given kupabin object doesn't match subgraph's!");
      GE_THROW(std::runtime_error, "the fingerprint of given kupabin object doesn't match subgraph's");
    }
  }

  // The preference goes to the context the kernel runner is handed: the registry's after
  // default initialization, the host's own otherwise (the registry may have none, or one
  // of other runners, under this index).
  preference_context_ =
      attrs_->has_attr("dorv_hw_context") ? attrs_->get_attr<dorv::hw_context*>("dorv_hw_context") : nullptr;
  // The size is 1 when put_preference recognised the text and 0 otherwise. With 0 a missing
  // context is no error here, as there is nothing to send.
  if (perf_map.size() == 1) {
    if (preference_context_ == nullptr) {
      GE_THROW(std::runtime_error, "no hardware context for the performance preference of subgraph "
                                       << subgraph->get_name() << ": \"dorv_hw_context\" is missing or null");
    }
    preference_context_->update_qos(perf_map);
  }
  // Last, because default initialization may have to fill attrs_ first, and the kernel runner is
  // created from that same map.
  create_kernel_runner("KvuKernelRunner", subgraph);
}

// ---- performance preference and QoS ----

void GraphRunner::parse_qos_attrs(std::map<std::string, std::uint32_t>& perf_map) {
  const bool has_pref = attrs_->has_attr("performance_preference");
  const bool has_qos = attrs_->has_attr("qos_params");
  if (!has_pref && !has_qos) {
    provider_event("No PerformancePreference or QoS given");
    // Leaves both maps as they are, so add_npu_kernel_runner sends no preference.
    return;
  }
  const std::string pref = has_pref ? attrs_->get_attr<std::string>("performance_preference") : std::string();
  if (has_qos) {
    if (DEBUG_GRAPH_RUNNER) {
      LOG(INFO) << (has_pref ? "graph-runner create with attrs include performance preference and QoS"
                             : "graph-runner create with attrs include QoS only");
    }
    const PerfMap qos = attrs_->get_attr<PerfMap>("qos_params");
    // The map yields its keys in alphabetical order, so "fps" and "latency" have already joined
    // qos_map_ when a refused "priority" throws. In the constructor that does not matter, as the
    // whole runner is given up.
    for (const auto& [key, value] : qos) {
      if (has_pref && key == "priority" && value == kRealtimePriority && pref == "HighEfficiencyMode") {
        GE_THROW(std::runtime_error, "Realtime priority cannot mix with HighEfficiencyMode");
      }
      // An unknown key is marked in the event but still added below.
      const bool known = key == "fps" || key == "latency" || key == "priority";
      provider_event(known ? "QoS from User" : "QoS from User[Warning]", key, " ==> ", value);
      // This runs again for each further NPU subgraph; emplace makes the repetition harmless,
      // since the key is then already present.
      qos_map_.emplace(key, value);
    }
  } else if (DEBUG_GRAPH_RUNNER) {
    LOG(INFO) << "graph-runner create with attrs include performance preference only";
  }
  if (has_pref) put_preference(pref, perf_map);
}

// The result is 0 whenever the call returns; a refused combination is reported by an exception.
// The reference to the pointer is read and not moved from, so the attributes remain the caller's.
int GraphRunner::set_run_attrs(std::unique_ptr<tarq::Attrs>& attrs) {
  provider_event("Called GraphRunner::set_run_attrs\n");
  if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "Called GraphRunner::set_run_attrs";
  // A null pointer behaves like a map without either attribute and ends in the last branch.
  const bool has_pref = attrs && attrs->has_attr("performance_preference");
  const bool has_qos = attrs && attrs->has_attr("qos_params");

  // Checks against the QoS entries kept since construction, not against those in the given
  // attributes. A runner built with "priority" 256 refuses both recognised preferences, "Default"
  // too, whereas construction refuses just "HighEfficiencyMode".
  if (has_pref && !qos_map_.empty()) {
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner set_run_attrs with attrs include performance preference and QoS";
    const std::string pref = attrs->get_attr<std::string>("performance_preference");
    auto priority = qos_map_.find("priority");
    if (priority != qos_map_.end() && priority->second == kRealtimePriority &&
        (pref == "HighEfficiencyMode" || pref == "Default")) {
      GE_THROW(std::runtime_error, "Cannot mix realtime priority with a change in performance preference.");
    }
  }

  if (has_qos) {
    const char* text = "[WARNING] Only QoS given, no performance preference. Not supported. Not action taken.";
    provider_event(std::string(text) + "\n");
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << text;
  } else if (has_pref) {
    const char* text = "Only performance preference given. Setting perf pref.";
    provider_event(std::string(text) + "\n");
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << text;
    PerfMap perf_map;
    put_preference(attrs->get_attr<std::string>("performance_preference"), perf_map);
    if (preference_context_ != nullptr) {
      preference_context_->update_qos(perf_map);
    } else {
      // A runner without NPU subgraphs has no device whose preference could change.
      LOG(WARNING) << "graph-runner set_run_attrs: no hardware context for the performance preference (ctx_idx "
                   << ctx_idx_ << "), nothing sent";
    }
  } else {
    provider_event("No PerformancePreference or QoS given");
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "No PerformancePreference or QoS given";
  }
  return 0;
}

// ---- execution ----

std::pair<std::uint32_t, int> GraphRunner::execute_async(const Buffers& inputs, const Buffers& outputs) {
  ProfiledStep step("GE_EXECUTE_ASYNC");
  // Inline execution returns this 0; wait then ignores the id, because the run has already ended.
  std::uint32_t job_id = 0;
  if (async_exec_) {
    // The job keeps its own copies of the two lists: callers pass temporaries. The buffers
    // they point to are still the caller's until the wait.
    job_id = jobs_.submit(Engine::instance(), [this, inputs, outputs] { run(inputs, outputs); });
    provider_event("execute_async", job_id, ", graph-runner: ", address_of(this), ", ctx_idx_ = ", ctx_idx_);
  } else {
    run(inputs, outputs);
  }
  step.finish();
  return {job_id, 0};
}

void GraphRunner::run(const Buffers& inputs, const Buffers& outputs) {
  // Held until the method returns, also when a kernel runner throws. Without it, two jobs could
  // overwrite each other's data in the intermediate lists.
  const JobTurn turn(*turn_, "a job of this graph runner");
  ProfiledStep step("GE_RUN");
  EventFrame frame(" GraphRunner::run", address_of(this), ", ctx_idx_ = ", ctx_idx_);
  const size_t count = kernel_runners_.size();
  for (size_t i = 0; i < count; ++i) {
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner run idx: " << i;
    // The ends of the chain use the caller's buffers, the links between use the runner's own. With
    // three kernel runners: inputs to list 1, list 1 to list 2, list 2 to outputs. With one,
    // inputs go straight to outputs and no internal list is touched.
    const Buffers& in = i == 0 ? inputs : tensor_buffer_ptrs_[i];
    const Buffers& out = i + 1 == count ? outputs : tensor_buffer_ptrs_[i + 1];
    kernel_runners_[i]->run(in, out);
  }
  step.finish();
}

int GraphRunner::wait(std::uint32_t job_id, int timeout_ms) {
  // An inline runner has no job to collect, so any id and time-out are accepted and 0 comes back
  // at once.
  if (async_exec_) jobs_.wait(Engine::instance(), job_id, timeout_ms);
  provider_event("wait", job_id, ", graph-runner: ", address_of(this), ", ctx_idx_ = ", ctx_idx_);
  return 0;
}

std::pair<std::uint32_t, int> GraphRunner::execute_and_wait(const Buffers& inputs, const Buffers& outputs,
                                                            int timeout_ms) {
  const std::uint32_t job_id = execute_async(inputs, outputs).first;
  // Inline, an error of the run has already left through execute_async, so there is no job to give
  // up.
  if (!async_exec_) return {job_id, wait(job_id, timeout_ms)};
  return {job_id, jobs_.wait_or_give_up(Engine::instance(), job_id, [&] { return wait(job_id, timeout_ms); })};
}

// ---- buffers and tensors ----

namespace {

std::vector<const tarq::Tensor*> tensors_of(const GraphRunner::Buffers& buffers) {
  // The pointers come from the runner's own buffers, so they should not be kept beyond the runner.
  return brelan::ai::vec_map(buffers, [](wesk::TensorBuffer* buffer) { return buffer->get_tensor(); });
}

}  // namespace

std::vector<const tarq::Tensor*> GraphRunner::get_input_tensors() const { return tensors_of(tensor_buffer_ptrs_.front()); }
std::vector<const tarq::Tensor*> GraphRunner::get_output_tensors() const { return tensors_of(tensor_buffer_ptrs_.back()); }
GraphRunner::Buffers GraphRunner::get_inputs() { return tensor_buffer_ptrs_.front(); }
GraphRunner::Buffers GraphRunner::get_outputs() { return tensor_buffer_ptrs_.back(); }

std::vector<std::unique_ptr<wesk::TensorBuffer>> GraphRunner::create_inputs() {
  // Each call asks the kernel runner for another set, unlike get_inputs, which returns pointers to
  // the buffers the runner keeps.
  return kernel_runners_.front()->create_inputs();
}

std::vector<std::unique_ptr<wesk::TensorBuffer>> GraphRunner::create_outputs() {
  return kernel_runners_.back()->create_outputs();
}

// ---- forwarded extension operations ----

void GraphRunner::set_input_ptrs(const std::vector<void*>& ptrs) {
  for (const std::unique_ptr<KernelRunner>& runner : kernel_runners_) runner->set_input_ptrs(ptrs);
}

void GraphRunner::set_output_ptrs(const std::vector<void*>& ptrs) {
  for (const std::unique_ptr<KernelRunner>& runner : kernel_runners_) runner->set_output_ptrs(ptrs);
}

std::uint32_t GraphRunner::get_input_buffer_size() {
  for (const std::unique_ptr<KernelRunner>& runner : kernel_runners_) {
    // A kernel runner that reports 0 is skipped: sizes 0, 0 and 64 give 64, and those after the
    // first hit are not asked.
    if (const std::uint32_t size = runner->get_input_buffer_size(); size != 0) return size;
  }
  return 0;
}

std::uint32_t GraphRunner::get_output_buffer_size() {
  for (const std::unique_ptr<KernelRunner>& runner : kernel_runners_) {
    if (const std::uint32_t size = runner->get_output_buffer_size(); size != 0) return size;
  }
  return 0;
}

dorv::bo* GraphRunner::create_input_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) {
  // The sizes arrive by value and are moved on, which spares a second copy of the vector.
  return kernel_runners_.front()->create_input_bo(ptrs, std::move(sizes));
}

dorv::bo* GraphRunner::create_input_sub_bo(dorv::bo* parent, size_t size, size_t offset) {
  return kernel_runners_.front()->create_input_sub_bo(parent, size, offset);
}

dorv::bo* GraphRunner::create_output_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) {
  // Asks the same kernel runner as create_input_bo, whereas create_outputs goes to the last one.
  return kernel_runners_.front()->create_output_bo(ptrs, std::move(sizes));
}

dorv::bo* GraphRunner::create_output_sub_bo(dorv::bo* parent, size_t size, size_t offset) {
  return kernel_runners_.front()->create_output_sub_bo(parent, size, offset);
}

void GraphRunner::sync_bos(dorv::bo* first, dorv::bo* second) { kernel_runners_.front()->sync_bos(first, second); }
void GraphRunner::sync_bo_from_device(dorv::bo* bo) { kernel_runners_.front()->sync_bo_from_device(bo); }
void GraphRunner::build_runlist(void* arg0, void* arg1, std::uint32_t index) {
  kernel_runners_.front()->build_runlist(arg0, arg1, index);
}
void GraphRunner::execute_runlist(std::uint32_t index) { kernel_runners_.front()->execute_runlist(index); }
void GraphRunner::clear_runlists() { kernel_runners_.front()->clear_runlists(); }

// ---- plug-in factories ----

namespace GraphEngine {

// A null subgraph ends in the constructor's std::invalid_argument; the new expression frees the
// memory when the constructor throws.
wesk::Runner* create_runner(const tarq::Subgraph* subgraph) { return new GraphRunner(subgraph, nullptr, false); }

wesk::Runner* create_runner_with_attrs(const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  namespace trace = brelan::ai::trace;
  // Sits before the device test, so while tracing is on a subgraph that gets no runner is recorded
  // too.
  if (trace::is_enabled() && subgraph != nullptr) {
    // Made once, at the first traced call, and reused afterwards; the language makes this
    // initialization thread-safe. The pointer may be null and is tested before use.
    static trace::traceclass* const subgraph_info = trace::new_traceclass("subgraph_info", {"info_file"});
    const std::string info_file = trace::dump_subgraph_info(subgraph);
    if (subgraph_info != nullptr) subgraph_info->trace(info_file);
  }
  // Refuses by returning null instead of throwing, so the caller has to test the result. The null
  // test must stand first, as the device lookup needs a subgraph.
  if (subgraph == nullptr || !internal::subgraph_string_is(subgraph, "device", "KVU")) return nullptr;
  return new GraphRunner(subgraph, attrs, false);
}

namespace internal {

// The graph engine's entries of the static plug-in table, made while the library loads;
// reserved_symbols[0] points here.
struct PluginRegistration {
  PluginRegistration() {
    // The table stores untyped addresses, so the compiler cannot check a signature here: whoever
    // looks a name up must cast back to exactly the type of the factory.
    void* with_attrs = reinterpret_cast<void*>(&create_runner_with_attrs);
    void* plain = reinterpret_cast<void*>(&create_runner);
    // Both library names are entered on whatever platform this is built, so a lookup under either
    // name finds the same two functions.
    brelan::ai::register_static_lib_symbol("libgraph-engine.so", "create_runner_with_attrs", with_attrs);
    brelan::ai::register_static_lib_symbol("graph-engine.dll", "create_runner_with_attrs", with_attrs);
    brelan::ai::register_static_lib_symbol("libgraph-engine.so", "create_runner", plain);
    brelan::ai::register_static_lib_symbol("graph-engine.dll", "create_runner", plain);
  }
};

// Constructing this object performs the registration. It is neither static nor in an unnamed
// namespace, so other source files can refer to it by name.
PluginRegistration plugin_registration;

}  // namespace internal

}  // namespace GraphEngine
