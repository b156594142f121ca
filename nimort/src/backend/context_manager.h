#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/interfaces.h"

namespace nimort {

class DORVContext;

// A table of contexts by context id holding strong references. A registration that finds
// 128 or more entries first removes those only the table still holds, and adds the new
// one whatever was removed.
class ContextManager {
 public:
  static constexpr size_t kMaxContexts = 128;

  ContextManager() = default;
  ContextManager(const ContextManager&) = delete;
  ContextManager& operator=(const ContextManager&) = delete;
  virtual ~ContextManager();

  // False (and a warning) when the id is taken: the first context stays.
  bool register_context(const std::string& name, std::shared_ptr<IContext> context, uint32_t context_id);
  // The registered context, or empty.
  std::shared_ptr<IContext> get_context(const std::string& name, uint32_t context_id);
  bool contains(uint32_t context_id) const;
  // Removes the entries held by nobody but the table; true when one was removed.
  bool clean_stale_contexts();
  size_t size() const;

 private:
  // Lock held: takes out the entries held by nobody but the table, for the caller to drop
  // after the lock (a context's destructor runs no code of the table's under it).
  std::vector<std::shared_ptr<IContext>> take_stale_contexts_locked();
  // Short-held: one of the library's object locks (utils/fork_locks.h).
  std::mutex& mutex() const;

  std::map<uint32_t, std::shared_ptr<IContext>> contexts_;
};

// The key of shared DORV contexts: the context id and, for a context made from a kupabin
// image, the image's content checksum (empty otherwise). The library name is not part of
// it.
struct ContextKey {
  uint32_t context_id = 0;
  std::vector<uint8_t> image_key;
  bool operator==(const ContextKey&) const = default;
};

// FNV-1a 64 over the id's four bytes (least significant first, the last multiplication
// by 0x0CAEE32A7D4F6A63), combined with FNV-1a 64 of a non-empty image key as
// h ^ (g + 0x9E3779B97F4A7C15 + (h << 6) + (h >> 2)).
struct ContextKeyHash {
  size_t operator()(const ContextKey& key) const;
};

// The process-wide manager of DORV contexts: one context per key while some holder keeps
// it (NIMORT_DISABLE_WEAKSTORE=1: a new one per request).
class DORVContextManager final : public ContextManager {
 public:
  using ContextFactory = std::function<std::shared_ptr<DORVContext>()>;

  static DORVContextManager& instance();

  // The plain context of the id, made on `device` when there is none; the device must be
  // the one the context is bound to.
  std::shared_ptr<IContext> get_context(const std::string& lib_name, uint32_t context_id, const QosMap& qos,
                                        const std::shared_ptr<IDevice>& device);
  // The context of the id made from the kupabin image (shared by equal image bytes).
  std::shared_ptr<IContext> get_kupabin_context(const std::string& lib_name, const std::vector<uint8_t>& image,
                                                uint32_t context_id, const QosMap& qos,
                                                const std::shared_ptr<IDevice>& device);
  // Runs the factory; after a failure logs a warning, prunes the context store and runs
  // it once more, whose failure passes through.
  static std::shared_ptr<DORVContext> create_with_retry(const ContextFactory& factory);

 private:
  DORVContextManager() = default;
};

// The context for a runner: kind DORV from DORVContextManager on acquireDevice(DORV,
// device_id); kind CPU from the CPU context table (made when the id is absent); kind
// X86SIM a new context per call. Kinds that are not built, and unknown kinds, are logged
// and give an empty pointer.
std::shared_ptr<IContext> getContextForBackend(BackendKind kind, const std::string& lib_name, uint32_t context_id,
                                               const QosMap& qos, uint32_t device_id);

// The table of CPU contexts behind getContextForBackend.
ContextManager& cpu_context_table();

}  // namespace nimort
