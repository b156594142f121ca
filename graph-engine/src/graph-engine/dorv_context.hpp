#pragma once

// The graph engine's one registry of device-runtime objects: the NPU, and per context
// index its kupabin, hardware context, QoS configuration, users and kernels.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dorv/dorv.h"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"

namespace GraphEngine {
struct ContextAndKernels;
}  // namespace GraphEngine

// Graph runners with the same context index ("ctx_idx") share one hardware context and
// its kernels; negative indices are the automatic ones handed out by choose_ctx_idx.
// Addresses of kupabin and kernel entries stay valid until the last user's release of
// their index erases them (or until the process ends).
//
// The registry keeps only what the users of its indices need: the last user's release of
// an index erases its count, kernels and QoS entry with the rest, so its size, and the cost
// of a build and destroy, stay flat however many runners a host builds and destroys.
//
// One lock guards every registry of the process (the process-wide one and any a test
// builds): made at load, never destroyed, held for a few steps of device-object creation
// and release at a time (no thread waits for a job while it holds it), and held by the
// forking thread across a fork, so a forked child finds the registry whole and may build,
// run and destroy runners on it.
class BRELAN_EXPORT DorvContext {
 public:
  using QosMap = std::map<std::string, std::uint32_t>;

  // The process-wide registry over NPU 0, built on the first call. A device that cannot
  // be opened throws here, and a later call tries again.
  static DorvContext& GetInstance();

  // Opens the NPU; probes the device runtime library for "dorvVersionFeature".
  explicit DorvContext(std::uint32_t device_index);
  ~DorvContext();
  DorvContext(const DorvContext&) = delete;
  DorvContext& operator=(const DorvContext&) = delete;

  // The getters create an empty entry for a missing key and return it.
  std::shared_ptr<dorv::hw_context> get_hw_context(int ctx_idx);
  dorv::kernel* get_kernel(int ctx_idx, const std::string& name);
  dorv::kupabin* get_kupabin(int ctx_idx);
  dorv::device* get_device() { return &device_; }

  // A context index for a runner that has none: the next automatic index while fewer
  // than 8 indices are initialized, else the least-used initialized one (the earliest on
  // a tie).
  int choose_ctx_idx();
  void add_user(int ctx_idx);
  // Whether the index is an automatic one that choose_ctx_idx handed out and that has
  // users now.
  bool is_auto_ctx_idx_in_use(int ctx_idx) const;
  // Whether the index's context is set up (it is in the list of initialized indices).
  bool is_initialized(int ctx_idx) const;
  // Gives one user back. With users left, the runner's QoS share comes off the totals
  // (once, however many subgraphs of the runner joined); the last user erases the
  // index's user count, kernels (every kernel entry of the index) and QoS entry, and,
  // unless EN_BRNTRACE is a number other than 0, its hardware context and kupabin. The
  // last release of an index that was never initialized throws "Internal error:
  // ctx_indices_ mismatch", unless its first initialization failed and was rolled back,
  // or the releasing user never had a context on it (`expect_context` false: a runner
  // without NPU subgraphs, or on the host's own device objects), so that nothing is
  // missing.
  void release(int ctx_idx, const QosMap& runner_qos, bool expect_context = true);

  bool has_version_feature() const { return has_version_feature_; }

  // What the registry holds, copied without creating entries (for tests and reports).
  struct Snapshot {
    std::vector<int> ctx_indices;
    std::set<int> kupabin_indices;     // indices with a kupabin entry (empty or not)
    std::set<int> hw_context_indices;  // indices with a hardware-context entry
    std::map<std::pair<int, std::string>, bool> kernels;  // key -> entry holds a kernel
    // Names of the kernels made from kupabins (a KVU kernel, PDI partitions) for indices
    // not released since, in the order first made, once per index.
    std::vector<std::string> kernel_names;
    std::map<int, std::uint32_t> users;  // indices with users
    std::map<int, QosMap> qos;
    std::map<int, std::size_t> qos_contributors;  // runners whose share is in the totals
    std::map<int, std::vector<std::string>> elf_kernel_names;
    std::set<int> full_elf_contexts;
    int next_auto_ctx_idx = -1;
    std::string kupabin_file;
  };
  Snapshot snapshot() const;

  // For tests: back to a freshly built registry on a fresh emulated device. Erases every
  // entry, resets the device runtime's test state (dorv::testing::reset), opens the
  // device again, probes the library again and clears the device's call log.
  void reset_for_testing();
  // For tests: pretends the device runtime library has (or lacks) the version feature.
  void set_version_feature_for_testing(bool present);

 private:
  friend struct GraphEngine::ContextAndKernels;

  enum class PdiVariant { shared, not_shared };

  // The lock of every registry (see above).
  static std::mutex& registry_mutex();

  // Creates the kernel of one child subgraph that is a PDI partition ("type" "PDI");
  // other children are skipped. Runs while the lock is held.
  void create_pdi_kernel(const tarq::Subgraph* child, int ctx_idx, bool fast_pm, PdiVariant variant);

  // The share of one runner in an index's "gops" and "latency" totals.
  struct QosShare {
    bool has_gops = false;
    std::uint32_t gops = 0;
    bool has_latency = false;
    std::uint32_t latency = 0;
  };
  static QosShare share_of(const QosMap& runner_qos);
  // Adds a runner's share to the index's totals unless it is already there; false when it
  // was. Runs while the lock is held.
  bool add_qos_share(int ctx_idx, const QosMap& runner_qos);
  // Sends the index's QoS entry to its hardware context when the library has the version
  // feature and the context exists. Runs while the lock is held.
  void push_qos(int ctx_idx);
  // Undoes a first initialization that failed midway. The users of the index (the failing
  // runner gives its own back right after) then leave an uninitialized index: their last
  // release has nothing to tear down. Runs while the lock is held.
  void roll_back(int ctx_idx);
  // The index is initialized now: a roll-back before no longer counts. Runs while the lock
  // is held.
  void mark_initialized(int ctx_idx);
  // The index's users (0 where it has no entry). Runs while the lock is held.
  std::uint32_t users_of(int ctx_idx) const;
  // Records a kupabin kernel made for the index, once. Runs while the lock is held.
  void note_kernel_name(int ctx_idx, const std::string& name);
  // Erases every kernel entry of the index, and its made names. Runs while the lock is held.
  void erase_kernels(int ctx_idx);
  void probe_version_feature();

  std::uint32_t device_index_;
  dorv::device device_;
  std::vector<int> ctx_indices_;
  std::unordered_map<std::uint32_t, dorv::kupabin> kupabins_;
  std::unordered_map<std::uint32_t, std::shared_ptr<dorv::hw_context>> hw_contexts_;
  std::map<std::pair<int, std::string>, dorv::kernel> kernels_;
  // (index, name) of the kupabin kernels made, while their index lives.
  std::vector<std::pair<int, std::string>> kernel_names_;
  // Indices with users, and how many; an index leaves at its last release.
  std::unordered_map<std::uint32_t, std::uint32_t> context_users_;
  std::unordered_map<std::uint32_t, QosMap> context_qos_;
  // Per index, the runners (by their QoS map) whose share is in context_qos_, with it.
  std::unordered_map<std::uint32_t, std::map<const QosMap*, QosShare>> qos_contributors_;
  int next_auto_ctx_idx_ = -1;
  std::string kupabin_file_;
  bool has_version_feature_ = false;
  std::unordered_map<std::uint32_t, std::vector<std::string>> elf_kernel_names_;
  std::unordered_set<std::uint32_t> full_elf_contexts_;
  // Indices whose first initialization was rolled back while they had users.
  std::unordered_set<std::uint32_t> rolled_back_;
};
