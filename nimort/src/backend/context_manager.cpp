/*
 * Finds or makes the runtime context for a backend kind and id. DORV contexts come from a
 * process-wide weak store and do not outlive their last user; CPU contexts sit in a table that
 * holds them strongly until a cleanup drops the unused ones; an X86SIM request gets a new context
 * each time. A DORV look-up goes through shared_context, on a miss through create_with_retry, and
 * ends with a device check, since the device is not part of the key. ContextManager guards its map
 * with a mutex and releases dropped contexts only after unlocking it.
 */
#include "backend/context_manager.h"

#include <exception>
#include <iterator>
#include <unordered_set>

#include "backend/cpu/cpu_context.h"
#include "backend/device_store.h"
#include "backend/dorv/dorv_context.h"
#include "backend/x86sim/x86sim_context.h"
#include "utils/errors.h"
#include "utils/hash.h"
#include "utils/logger.h"
#include "utils/weak_store.h"

namespace nimort {

// ---------------------------------------------------------------- ContextManager

ContextManager::~ContextManager() = default;

std::mutex& ContextManager::mutex() const { return platform::os::object_lock_of(this); }

bool ContextManager::register_context(const std::string& name, std::shared_ptr<IContext> context, uint32_t context_id) {
  const char* const where = "nimort::ContextManager::register_context";
  // Declared before the lock guard so that it is destroyed after it: the dropped contexts'
  // destructors then run without the mutex held.
  std::vector<std::shared_ptr<IContext>> stale;
  std::lock_guard<std::mutex> lock(mutex());
  // The first registration under an id wins; a later one gets false and the stored context stays.
  if (contexts_.count(context_id) != 0) {
    NIMORT_LOG_WARN(where, "Context already registered, id: {} (name: {})", context_id, name);
    return false;
  }
  // Reaching the maximum starts a cleanup but refuses nothing: if all contexts are in use, the new
  // one is still added.
  if (contexts_.size() >= kMaxContexts) {
    NIMORT_LOG_WARN(where, "{}", "Maximum number of contexts hit, cleaning stale contexts");
    stale = take_stale_contexts_locked();
  }
  NIMORT_LOG_DEBUG(where, "Registering context, id: {} (name: {})", context_id, name);
  contexts_[context_id] = std::move(context);
  return true;
}

// Looks up by id alone; the name goes only to the log. The returned copy raises the use count,
// which keeps the context from counting as stale while the caller holds it.
std::shared_ptr<IContext> ContextManager::get_context(const std::string& name, uint32_t context_id) {
  const char* const where = "nimort::ContextManager::get_context";
  std::lock_guard<std::mutex> lock(mutex());
  auto it = contexts_.find(context_id);
  if (it != contexts_.end()) {
    NIMORT_LOG_TRACE(where, "Context found in cache, id: {}", context_id);
    return it->second;
  }
  NIMORT_LOG_TRACE(where, "Context not found and no factory available, id: {} (name: {})", context_id, name);
  return nullptr;
}

bool ContextManager::contains(uint32_t context_id) const {
  std::lock_guard<std::mutex> lock(mutex());
  return contexts_.count(context_id) != 0;
}

bool ContextManager::clean_stale_contexts() {
  // Outlives the lock guard, as in register_context.
  std::vector<std::shared_ptr<IContext>> stale;
  std::lock_guard<std::mutex> lock(mutex());
  stale = take_stale_contexts_locked();
  return !stale.empty();
}

size_t ContextManager::size() const {
  std::lock_guard<std::mutex> lock(mutex());
  return contexts_.size();
}

std::vector<std::shared_ptr<IContext>> ContextManager::take_stale_contexts_locked() {
  std::vector<std::shared_ptr<IContext>> stale;
  for (auto it = contexts_.begin(); it != contexts_.end();) {
    // A count of 1 means that the table holds the only strong reference, and with the mutex held
    // get_context cannot hand out another. Null entries are left in place.
    if (it->second && it->second.use_count() == 1) {
      NIMORT_LOG_DEBUG("nimort::ContextManager::clean_stale_contexts", "Removing stale context, id: {}", it->first);
      stale.push_back(std::move(it->second));
      it = contexts_.erase(it);
    } else {
      ++it;
    }
  }
  return stale;
}

// ---------------------------------------------------------------- context store

size_t ContextKeyHash::operator()(const ContextKey& key) const {
  constexpr uint64_t kLastMultiplier = 0x0CAEE32A7D4F6A63ull;
  uint64_t h = kFnv1a64OffsetBasis;
  // Takes the id byte by byte, lowest first, so the hash does not depend on the host's byte order.
  for (int i = 0; i < 4; ++i) {
    h ^= (key.context_id >> (8 * i)) & 0xFFu;
    h *= i == 3 ? kLastMultiplier : kFnv1a64Prime;
  }
  // A context without an image hashes by its id alone; otherwise the image key is mixed in, to
  // spread contexts that have the same id but different images.
  if (key.image_key.empty()) return static_cast<size_t>(h);
  const uint64_t g = fnv1a_64(key.image_key.data(), key.image_key.size());
  return static_cast<size_t>(h ^ (g + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2)));
}

namespace {

// The shared DORV contexts, and the keys published into them (for the size that the
// creation log reports: the store itself does not tell it).
struct ContextStore {
  // Holds weak references, so an entry here does not keep its context alive.
  WeakStore<ContextKey, DORVContext, ContextKeyHash> contexts;
  std::mutex keys_mutex;
  std::unordered_set<ContextKey, ContextKeyHash> keys;

  void note(const ContextKey& key) {
    std::lock_guard<std::mutex> lock(keys_mutex);
    // A key noted again on a hit changes nothing, as this is a set.
    keys.insert(key);
  }
  // Contexts published and still alive.
  size_t live_count() {
    std::lock_guard<std::mutex> lock(keys_mutex);
    for (auto it = keys.begin(); it != keys.end();) {
      // Keys of contexts that are gone are dropped here and nowhere else, so the set shrinks only
      // when the count is taken. erase returns the next iterator, which keeps the loop valid.
      it = contexts.find(*it) ? std::next(it) : keys.erase(it);
    }
    return keys.size();
  }
};

ContextStore& context_store() {
  // Leaked on purpose: contexts may be released by other static destructors.
  static ContextStore* store = new ContextStore();
  return *store;
}

// Made at load, the keys' mutex held across forks.
[[maybe_unused]] const bool g_context_store_ready =
    (platform::os::hold_across_fork(context_store().keys_mutex, kContextKeysForkOrder), true);

// The context must be on the requested device when both are known.
void check_device(const IContext& context, const std::shared_ptr<IDevice>& requested, uint32_t context_id) {
  std::shared_ptr<IDevice> bound = context.device();
  // Compares the device objects, not their names: two objects for one device would count as
  // different. If either side is null the check passes.
  if (bound && requested && bound != requested) {
    NIMORT_THROW(format_message("context_id {} is bound to device '{}', requested device '{}'", context_id,
                                bound->name(), requested->name()));
  }
}

std::shared_ptr<IContext> shared_context(const ContextKey& key, const DORVContextManager::ContextFactory& factory) {
  ContextStore& store = context_store();
  std::shared_ptr<DORVContext> context = store.contexts.get_or_create(key, factory);
  // Comes after the look-up, so a factory that throws leaves no key behind.
  store.note(key);
  return context;
}

}  // namespace

// ---------------------------------------------------------------- DORVContextManager

DORVContextManager& DORVContextManager::instance() {
  static DORVContextManager manager;
  return manager;
}

// Gives creation a second chance: the first exception is logged and swallowed, expired store
// entries are pruned, and the factory runs once more. The factory must therefore be callable
// twice.
std::shared_ptr<DORVContext> DORVContextManager::create_with_retry(const ContextFactory& factory) {
  const char* const where = "nimort::DORVContextManager::create_with_retry";
  try {
    return factory();
  } catch (const std::exception& e) {
    NIMORT_LOG_WARN(where, "Retrying dorv context creation and cleanup: {}", e.what());
  } catch (...) {
    NIMORT_LOG_WARN(where, "{}", "Retrying dorv context creation and cleanup (unknown error)");
  }
  // Runs inside the creator given to get_or_create, as live_count does, and so relies on the store
  // not holding its lock while it creates.
  context_store().contexts.prune_expired();
  // Outside the try block, so a second failure reaches the caller.
  return factory();
}

std::shared_ptr<IContext> DORVContextManager::get_context(const std::string& lib_name, uint32_t context_id,
                                                          const QosMap& qos, const std::shared_ptr<IDevice>& device) {
  const char* const where = "nimort::DORVContextManager::get_context";
  NIMORT_LOG_TRACE(where, "Getting DORV context, context_id = {} (lib_name: {})", context_id, lib_name);
  // The key is the id with an empty image part. The library name and qos are not in it, so on a
  // hit the context keeps the values of whoever created it and the ones passed now have no effect.
  std::shared_ptr<IContext> context = shared_context(ContextKey{context_id, {}}, [&] {
    NIMORT_LOG_TRACE(where, "{}", "DORV context not found in cache, creating new one");
    NIMORT_LOG_TRACE(where, "Current cache size: {}", context_store().live_count());
    return create_with_retry([&] { return std::make_shared<DORVContext>(lib_name, qos, device); });
  });
  // A hit may be bound to another device. If id 3 is live on device 0, a request for id 3 on
  // device 1 throws here instead of returning the wrong context.
  check_device(*context, device, context_id);
  return context;
}

std::shared_ptr<IContext> DORVContextManager::get_kupabin_context(const std::string& lib_name,
                                                                  const std::vector<uint8_t>& image,
                                                                  uint32_t context_id, const QosMap& qos,
                                                                  const std::shared_ptr<IDevice>& device) {
  const char* const where = "nimort::DORVContextManager::get_kupabin_context";
  if (image.empty()) {
    NIMORT_THROW("DORVContextManager::get_kupabin_context - empty kupabin image (lib_name: " + lib_name + ")");
  }
  // Keyed by the image's content as well, so one id can have several live contexts, one for each
  // different image, while equal images share one even if they are separate vectors.
  ContextKey key{context_id, content_checksum(image.data(), image.size())};
  NIMORT_LOG_TRACE(where, "Getting kupabin-backed DORV context, context_id = {} (lib_name: {})", context_id, lib_name);
  std::shared_ptr<IContext> context = shared_context(key, [&] {
    NIMORT_LOG_TRACE(where, "{}", "kupabin-backed DORV context not found in cache, creating one");
    return create_with_retry([&] { return std::make_shared<DORVContext>(lib_name, image, qos, device); });
  });
  check_device(*context, device, context_id);
  return context;
}

// ---------------------------------------------------------------- getContextForBackend

ContextManager& cpu_context_table() {
  // Leaked on purpose, like the other process-wide stores.
  static ContextManager* table = new ContextManager();
  return *table;
}

namespace {

// The process-wide tables are made at load: a fork while another thread made one on first
// use would leave its guard held in the child.
[[maybe_unused]] const bool g_context_tables_made = (DORVContextManager::instance(), cpu_context_table(), true);

}  // namespace

std::shared_ptr<IContext> getContextForBackend(BackendKind kind, const std::string& lib_name, uint32_t context_id,
                                               const QosMap& qos, uint32_t device_id) {
  const char* const where = "nimort::getContextForBackend";
  switch (kind) {
    case BackendKind::DORV: {
      // Acquired before the look-up, because a hit needs the device too, for the check against the
      // one it is bound to.
      std::shared_ptr<IDevice> device = acquireDevice(BackendKind::DORV, device_id);
      return DORVContextManager::instance().get_context(lib_name, context_id, qos, device);
    }
    case BackendKind::CPU: {
      std::shared_ptr<IDevice> device = acquireDevice(BackendKind::CPU, device_id);
      ContextManager& table = cpu_context_table();
      if (!table.contains(context_id)) {
        // Presence test and registration are two steps: a thread that lost the race to
        // register keeps its own context, and the table the first one.
        auto context = std::make_shared<CpuContext>(device);
        // The result is ignored on purpose of the race described above: false only means that the
        // table kept another thread's context.
        table.register_context(lib_name, context, context_id);
        return context;
      }
      std::shared_ptr<IContext> context = table.get_context(lib_name, context_id);
      // A cleanup may have removed the entry since the presence test, so the pointer can be null
      // here and is then returned as it is.
      if (context) check_device(*context, device, context_id);
      return context;
    }
    // Not registered anywhere; the id, name, qos and device number play no part.
    case BackendKind::X86SIM: return std::make_shared<X86simContext>();
    default: break;
  }
  // The built kinds have returned by now, so a null text can only mean a number outside the enum.
  if (const char* text = unbuilt_backend_text(kind)) {
    NIMORT_LOG_ERROR(where, "{}", text);
  } else {
    NIMORT_LOG_ERROR(where, "{}", "Unknown backend kind");
  }
  // A kind that cannot be served gives null and a log line, not an exception: CORVEL logs its "not
  // built" text and ends here. Callers have to test the result.
  return nullptr;
}

}  // namespace nimort
